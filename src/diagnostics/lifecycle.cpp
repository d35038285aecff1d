#include "diagnostics/lifecycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace kelvora {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MAX_PREVIOUS = 64;

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// In place, so the locked file stays the one every instance opens.
void write_marker(int fd, std::string_view content, const fs::path& path) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) fail("Cannot truncate", path);
    if (::fsync(fd) != 0) fail("Cannot sync", path);
}

}  // namespace

LifecycleMarker::LifecycleMarker(fs::path directory) : directory_(std::move(directory)) {}

LifecycleMarker::~LifecycleMarker() {
    if (fd_ >= 0) ::close(fd_);
}

bool LifecycleMarker::begin() {
    if (fd_ >= 0) return false;
    fs::create_directories(directory_);
    fs::path path = file();
    bool existed = ::access(path.c_str(), F_OK) == 0;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) fail("Cannot open", path);
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) fail("Cannot inspect", path);
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            fail("Not a regular file:", path);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) fail("Cannot lock", path);
            ::close(fd);
            return false;  // another running instance owns it
        }
        std::string previous(MAX_PREVIOUS, '\0');
        ssize_t n;
        do {
            n = ::pread(fd, previous.data(), previous.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) fail("Cannot read", path);
        previous.resize(static_cast<std::size_t>(n));
        if (::fchmod(fd, 0600) != 0) fail("Cannot set permissions of", path);
        write_marker(fd, MARKER_RUNNING, path);
        if (!existed) {
            // A new entry is only durable once its folder is.
            int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) fail("Cannot open folder", directory_);
            int rc = ::fsync(dir);
            int err = errno;
            ::close(dir);
            errno = err;
            if (rc != 0) fail("Cannot sync folder", directory_);
        }
        fd_ = fd;
        return previous == MARKER_RUNNING;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void LifecycleMarker::finish(bool clean) {
    if (fd_ < 0) return;
    int fd = std::exchange(fd_, -1);
    try {
        if (clean) write_marker(fd, MARKER_CLOSED, file());
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

}  // namespace kelvora
