/*
 * Wraps POSIX descriptor calls in throwing helpers for durable state: an owning descriptor type,
 * whole reads and writes that retry EINTR, checks and creation of private folders, an exclusive
 * lock file, and replacement of a file inside a folder held open by descriptor. Most helpers take
 * a folder descriptor and a name and use *at calls with O_NOFOLLOW, so the name is resolved inside
 * that folder and a link at the final name is refused. Failures become std::system_error through
 * throw_file_error, whose path is used only in the message. replace_file_at runs its durable steps
 * through a DurableCalls object, so tests can substitute failing calls.
 */
#include "core/posix_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace kelvora {
namespace fs = std::filesystem;

// Closes the held descriptor, if any, without checking the result, then adopts `fd`; the default
// -1 leaves the object empty.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void UniqueFd::close_checked(const fs::path& shown) {
    // Releasing first leaves the object empty even when close throws, so the destructor never
    // closes the same number a second time.
    int fd = release();
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (fd >= 0 && ::close(fd) != 0) throw_file_error("Cannot close", shown);
}

void throw_file_error(const std::string& what, const fs::path& path, int error) {
    // Read errno before formatting the message, which may allocate and change it.
    const int code = error != 0 ? error : errno;
    throw std::system_error(code, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

void write_all(int fd, std::string_view data, const fs::path& shown) {
    while (!data.empty()) {
        // A short write returns fewer bytes than asked; the written prefix is dropped and the rest
        // goes out on the next pass, so 10 of 25 bytes written leaves 15.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("Cannot write", shown);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

UniqueFd open_folder(const fs::path& folder, bool follow_links) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    // An empty path opens the current folder, so a bare relative name still has a base for *at
    // calls.
    return UniqueFd(::open(folder.empty() ? "." : folder.c_str(), flags));
}

std::optional<std::string> private_folder_refusal(int folder_fd, const fs::path& shown) {
    struct stat st {};
    if (::fstat(folder_fd, &st) != 0) return fmt::format("Cannot examine folder {}", shown.string());
    // All three must hold: a folder, owned by the effective user, with no group or other write
    // bit; mode 0755 passes, while 0775 is refused for its group write bit.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    return fmt::format(
        "The folder {} is not private (mode {:04o}, owner {}): it must belong to user {} and must not be "
        "writable by group or others",
        shown.string(), st.st_mode & 07777, st.st_uid, ::geteuid());
}

UniqueFd open_private_folder(const fs::path& folder, bool follow_links) {
    UniqueFd dir = open_folder(folder, follow_links);
    if (!dir) throw_file_error("Cannot open folder", folder);
    if (auto refusal = private_folder_refusal(dir.get(), folder))
        throw std::system_error(EPERM, std::generic_category(), *refusal);
    return dir;
}

void create_private_folders(const fs::path& folder) {
    // Fails like std::filesystem::create_directories, which callers knew before.
    auto fail = [&](const char* what, int error) {
        throw fs::filesystem_error(what, folder, std::error_code(error, std::generic_category()));
    };
    if (folder.empty()) return;
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing folder, and an existing
    // folder keeps whatever mode it has.
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail("Not a folder", ENOTDIR);
        return;
    }
    if (errno != ENOENT) fail("Cannot examine folder", errno);
    const fs::path parent = folder.parent_path();
    // Parents are created first; the inequality stops the recursion at a root, whose parent_path
    // is itself.
    if (!parent.empty() && parent != folder) create_private_folders(parent);
    // EEXIST is tolerated so that another process creating the same folder between the stat and
    // the mkdir is not an error; the 0700 is further reduced by the umask.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("Cannot create folder", errno);
}

UniqueFd lock_file_at(int folder_fd, const char* name, const fs::path& shown) {
    // Non-blocking open, so that a FIFO planted as the lock file cannot hang us before we see what it is.
    UniqueFd lock(::openat(folder_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock) throw_file_error("Cannot open", shown);
    struct stat st {};
    // The type is checked on the opened descriptor rather than by name, so it is the type of the
    // file actually opened.
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw_file_error("Not a regular file:", shown, EINVAL);
    // flock blocks until the current holder releases the lock; only EINTR is retried.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) throw_file_error("Cannot lock", shown);
    return lock;
}

void sync_folder(int folder_fd, const fs::path& shown) {
    if (::fsync(folder_fd) != 0) throw_file_error("Cannot sync folder", shown);
}

void sync_folder(const fs::path& folder) {
    UniqueFd fd = open_folder(folder);
    if (!fd) throw_file_error("Cannot open folder", folder);
    sync_folder(fd.get(), folder);
}

std::string temporary_name_for(const std::string& name) {
    std::random_device random;
    // Two random_device draws, each padded to at least eight hex digits, follow the leading dot;
    // the .tmp suffix keeps the name apart from `name` itself.
    return fmt::format(".{}.{:08x}{:08x}.tmp", name, random(), random());
}

void DurableCalls::write_all(int fd, std::string_view data, const fs::path& shown) const {
    kelvora::write_all(fd, data, shown);
}

int DurableCalls::fsync(int fd) const { return ::fsync(fd); }

int DurableCalls::renameat(int old_folder, const char* old_name, int new_folder, const char* new_name) const {
    return ::renameat(old_folder, old_name, new_folder, new_name);
}

const DurableCalls& system_durable_calls() {
    // Constructed once, on the first call, and shared by every later caller.
    static const DurableCalls calls;
    return calls;
}

std::string read_to_end(int fd, const fs::path& shown) {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("Cannot read", shown);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string read_up_to(int fd, std::size_t limit, const fs::path& shown) {
    std::string data;
    char buffer[65536];
    while (data.size() < limit) {
        // Each read asks for no more than what remains, so the result never exceeds `limit`; with
        // a limit of 100000 the reads ask for 65536 and then at most 34464.
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("Cannot read", shown);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

std::string read_regular_file_at(int folder_fd, const std::string& name, std::size_t limit, const fs::path& shown) {
    UniqueFd file(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) throw_file_error("Cannot open", shown);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw_file_error("Not a regular file:", shown, EINVAL);
    return read_up_to(file.get(), limit + 1, shown);
}

std::optional<std::string> read_regular_at(int folder_fd, const std::string& name, std::size_t limit) {
    try {
        // `name` serves as the shown path because the message is discarded; only std::system_error
        // becomes absent, so other exceptions such as std::bad_alloc still propagate.
        return read_regular_file_at(folder_fd, name, limit, name);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void replace_file_at(int folder_fd, const std::string& name, std::string_view data, mode_t mode,
                     const fs::path& shown_folder) {
    replace_file_at(folder_fd, name, data, mode, shown_folder, temporary_name_for(name), system_durable_calls());
}

void replace_file_at(int folder_fd, const std::string& name, std::string_view data, mode_t mode,
                     const fs::path& shown_folder, const std::string& temp_name, const DurableCalls& calls) {
    // The whole view becomes a single-piece FileContent; the lambda copies the view, not the
    // bytes, so `data` must stay valid for the call.
    replace_file_at(
        folder_fd, name, [data](const auto& write) { write(data); }, mode, shown_folder, temp_name, calls);
}

void replace_file_at(int folder_fd, const std::string& name, const FileContent& content, mode_t mode,
                     const fs::path& shown_folder) {
    replace_file_at(folder_fd, name, content, mode, shown_folder, temporary_name_for(name), system_durable_calls());
}

void replace_file_at(int folder_fd, const std::string& name, const FileContent& content, mode_t mode,
                     const fs::path& shown_folder, const std::string& temp_name, const DurableCalls& calls) {
    const fs::path temp_shown = shown_folder / temp_name;
    // O_EXCL fails if anything already has the temporary name, so an existing file or link there
    // is never written through; the final mode is also reduced by the umask.
    UniqueFd temp(::openat(folder_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!temp) throw_file_error("Cannot create", temp_shown);
    try {
        // Each piece is written as soon as `content` hands it over; an exception from either the
        // producer or the write reaches the catch below.
        content([&](std::string_view piece) { calls.write_all(temp.get(), piece, temp_shown); });
        // The data is synced before the rename, so the name never refers to a file whose contents
        // are not yet on stable storage.
        if (calls.fsync(temp.get()) != 0) throw_file_error("Cannot sync", temp_shown);
        // The close is checked because a filesystem may report a deferred write error only at
        // close.
        temp.close_checked(temp_shown);
        if (calls.renameat(folder_fd, temp_name.c_str(), folder_fd, name.c_str()) != 0)
            throw_file_error("Cannot replace", shown_folder / name);
    } catch (...) {
        // The descriptor is closed before the unlink; the unlink result is ignored so the original
        // exception is the one rethrown.
        temp.reset();
        ::unlinkat(folder_fd, temp_name.c_str(), 0);
        throw;
    }
    // This step is outside the try because after the rename the temporary name no longer exists
    // and there is nothing to remove; syncing the folder makes the rename itself durable.
    if (calls.fsync(folder_fd) != 0) throw_file_error("Cannot sync folder", shown_folder);
}

}  // namespace kelvora
