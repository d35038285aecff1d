/*
 * Lists and removes the staging images kept in attempt folders under the logs folder, working
 * through directory descriptors opened without following links, so each step stays inside the
 * folder the previous step opened. kept_staging_images reads the folder names, opens each attempt
 * folder, checks for a regular image and tries the attempt log's lock to report whether a process
 * still uses it. remove_staging_image takes that same lock and keeps it across the check and the
 * unlink, so both see the same state.
 */
#include "diagnostics/staging_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/posix_file.h"
#include "diagnostics/attempt_log.h"

namespace kelvora {
namespace fs = std::filesystem;
namespace {

std::vector<std::string> folder_names(int logs_fd) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so it works on a
    // copy and the caller's logs_fd stays open.
    int copy = ::dup(logs_fd);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        // fdopendir failed, so the copy is still ours to close; an unreadable folder yields an
        // empty list.
        if (copy >= 0) ::close(copy);
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    // readdir gives no particular order; sorting gives the name order the header promises.
    std::sort(names.begin(), names.end());
    return names;
}

UniqueFd open_attempt(int logs_fd, const std::string& name) {
    // O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder entry fail to open, so callers skip
    // it or report it.
    return UniqueFd(::openat(logs_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

/// The size of the regular staging image in the folder, or nothing.
std::optional<std::int64_t> image_bytes(int attempt_fd) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW means a link named like the image is seen as a link, fails S_ISREG and
    // is not counted.
    if (::fstatat(attempt_fd, STAGING_IMAGE_FILE, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

/// The attempt's log, locked against every attempt log while it is held; absent when one has it open. A
/// folder without a log never had an attempt log, so nothing can be using its image.
struct LogLock {
    bool in_use = false;
    UniqueFd fd;
};

LogLock lock_log(int attempt_fd) {
    LogLock lock;
    // A missing log leaves fd empty and in_use false: nothing can be using that image.
    lock.fd = UniqueFd(::openat(attempt_fd, ATTEMPT_LOG_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock.fd) return lock;
    // LOCK_NB makes the exclusive lock fail at once while an attempt log holds its shared lock;
    // EINTR retries, and any other failure is also counted as in use.
    while (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        lock.in_use = true;
        break;
    }
    return lock;
}

}  // namespace

fs::path KeptStagingImage::image() const { return attempt_dir / STAGING_IMAGE_FILE; }

std::vector<KeptStagingImage> kept_staging_images(const fs::path& logs) {
    std::vector<KeptStagingImage> kept;
    UniqueFd logs_fd = open_folder(logs);
    if (!logs_fd) return kept;
    for (const auto& name : folder_names(logs_fd.get())) {
        UniqueFd attempt = open_attempt(logs_fd.get(), name);
        if (!attempt) continue;
        auto bytes = image_bytes(attempt.get());
        if (!bytes) continue;
        // The temporary LogLock is destroyed at the end of this statement, releasing the lock, so
        // in_use describes only the moment of the check.
        kept.push_back({logs / name, *bytes, lock_log(attempt.get()).in_use});
    }
    return kept;
}

StagingRemoval remove_staging_image(const fs::path& logs, const std::string& name) {
    UniqueFd logs_fd = open_folder(logs);
    if (!logs_fd) throw_file_error("Cannot open folder", logs);
    UniqueFd attempt = open_attempt(logs_fd.get(), name);
    if (!attempt) {
        // errno still holds openat's failure: a folder that no longer exists counts as GONE, not
        // as an error.
        if (errno == ENOENT) return StagingRemoval::GONE;
        throw_file_error("Cannot open folder", logs / name);
    }
    LogLock lock = lock_log(attempt.get());
    // `lock` stays held until the function returns, covering the image check and the unlink below.
    if (lock.in_use) return StagingRemoval::IN_USE;
    if (!image_bytes(attempt.get())) return StagingRemoval::GONE;
    if (::unlinkat(attempt.get(), STAGING_IMAGE_FILE, 0) != 0) {
        // The image vanished between the check and the unlink.
        if (errno == ENOENT) return StagingRemoval::GONE;
        throw_file_error("Cannot remove", logs / name / STAGING_IMAGE_FILE);
    }
    return StagingRemoval::REMOVED;
}

}  // namespace kelvora
