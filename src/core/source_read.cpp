#include "core/source_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace kelvora {
namespace fs = std::filesystem;

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

[[noreturn]] void changed_since_scan(const std::string& shown, const std::string& how) {
    throw SourceChangedError(fmt::format("{} changed since it was scanned ({})", shown, how));
}

bool is_gone(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

FileVersion file_version(const struct stat& st) {
    return {st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim),
            nanoseconds(st.st_ctim)};
}

SourceRead::SourceRead(const fs::path& path, std::string shown, std::int64_t scanned_size,
                       std::int64_t scanned_mtime_ns)
    : path_(path), shown_(std::move(shown)) {
    // The version read is the one the descriptor holds, so the look-up is the open itself and the descriptor
    // is held to the scan: two system calls a file fewer than a look-up by path before the open. Non-blocking,
    // so that a source swapped for a FIFO fails instead of hanging; access times are left alone where the owner
    // allows it.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    fd_ = UniqueFd(::open(path.c_str(), flags | O_NOATIME));
    if (!fd_ && errno == EPERM) fd_ = UniqueFd(::open(path.c_str(), flags));
    struct stat st {};
    if (!fd_) {
        const int error = errno;
        if (is_gone(error)) changed_since_scan(shown_, "file disappeared");
        // A socket, say, cannot be opened at all: it is still a file that is no longer regular.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            changed_since_scan(shown_, "no longer a regular file");
        throw_file_error("Cannot open", path, error);
    }
    if (::fstat(fd_.get(), &st) != 0) throw_file_error("Cannot stat", path);
    if (!S_ISREG(st.st_mode)) changed_since_scan(shown_, "no longer a regular file");
    before_ = file_version(st);
    if (before_.size != scanned_size)
        changed_since_scan(shown_, fmt::format("size changed {} -> {}", scanned_size, before_.size));
    if (scanned_mtime_ns != 0 && before_.mtime_ns != scanned_mtime_ns)
        changed_since_scan(shown_, "modification time changed");
}

void SourceRead::check_unchanged() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw_file_error("Cannot stat", path_);
    if (file_version(st) != before_)
        throw SourceChangedError(fmt::format("{} changed while it was being read", shown_));
}

}  // namespace kelvora
