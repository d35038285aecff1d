/*
 * Records in a marker file whether the program is running, so that a start can tell the previous
 * run never finished. begin opens and exclusively locks the file, reads its old content, writes
 * MARKER_RUNNING and keeps the descriptor in fd_, reporting true only if the old content was
 * exactly MARKER_RUNNING. finish takes the descriptor out of fd_ and, for a clean finish,
 * overwrites the file with MARKER_CLOSED; an unclean finish leaves the running marker for the next
 * begin to see.
 */
#include "diagnostics/lifecycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace kelvora {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MAX_PREVIOUS = 64;

// In place, so the locked file stays the one every instance opens.
void write_marker(int fd, std::string_view content, const fs::path& path) {
    if (::lseek(fd, 0, SEEK_SET) != 0) throw_file_error("Cannot write", path);
    write_all(fd, content, path);
    // Truncating after the write removes the tail that a longer earlier marker would leave.
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) throw_file_error("Cannot truncate", path);
    if (::fsync(fd) != 0) throw_file_error("Cannot sync", path);
}

}  // namespace

LifecycleMarker::LifecycleMarker(fs::path directory) : directory_(std::move(directory)) {}

bool LifecycleMarker::begin() {
    // Returns false without touching the file if this marker already holds it.
    if (fd_) return false;
    create_private_folders(directory_);
    fs::path path = file();
    bool existed = ::access(path.c_str(), F_OK) == 0;
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps a FIFO at this path from blocking
    // the open; the type check below then rejects anything but a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) throw_file_error("Cannot open", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_file_error("Cannot inspect", path);
    if (!S_ISREG(st.st_mode)) throw_file_error("Not a regular file:", path, EINVAL);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) throw_file_error("Cannot lock", path);
        return false;  // another running instance owns it
    }
    std::string previous(MAX_PREVIOUS, '\0');
    ssize_t n;
    do {
        n = ::pread(fd.get(), previous.data(), previous.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_file_error("Cannot read", path);
    previous.resize(static_cast<std::size_t>(n));
    // The 0600 mode given to open applies only on creation, so an existing file is set here.
    if (::fchmod(fd.get(), 0600) != 0) throw_file_error("Cannot set permissions of", path);
    write_marker(fd.get(), MARKER_RUNNING, path);
    // A new entry is only durable once its folder is.
    if (!existed) sync_folder(directory_);
    fd_ = std::move(fd);
    return previous == MARKER_RUNNING;
}

void LifecycleMarker::finish(bool clean) {
    if (!fd_) return;
    UniqueFd fd = std::move(fd_);
    if (clean) write_marker(fd.get(), MARKER_CLOSED, file());
}

}  // namespace kelvora
