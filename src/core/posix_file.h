// One home for the file-descriptor work that durable state builds on: an owning descriptor, complete
// writes, folder syncs and atomic replacement inside a folder held open by descriptor.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvora {

/// Owns one file descriptor and closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    /// Closes now and reports the result, for writes whose close can still fail; throws std::system_error.
    void close_checked(const std::filesystem::path& shown);

private:
    int fd_ = -1;
};

/// Throws std::system_error with errno (or `error`) and "{what} {path}".
[[noreturn]] void throw_file_error(const std::string& what, const std::filesystem::path& path, int error = 0);

/// Writes every byte, retrying short writes and EINTR; throws std::system_error naming `shown`.
void write_all(int fd, std::string_view data, const std::filesystem::path& shown);

/// Opens a folder for use as a base of *at calls; `follow_links` false refuses a link as the folder itself.
/// Returns an empty descriptor with errno set on failure.
UniqueFd open_folder(const std::filesystem::path& folder, bool follow_links = true);

/// Why the open folder must not hold private state, or nothing when it may. It must belong to the user and
/// must not be writable by group or others; otherwise another user could remove what it holds or plant what
/// the user cannot remove. The text names `shown` and the folder's mode in octal.
std::optional<std::string> private_folder_refusal(int folder_fd, const std::filesystem::path& shown);

/// Opens `folder` (a link as the folder itself refused unless `follow_links`) and applies the rule of
/// private_folder_refusal. Throws std::system_error; for a folder the rule refuses, EPERM with the refusal
/// as its text.
UniqueFd open_private_folder(const std::filesystem::path& folder, bool follow_links = false);

/// Creates `folder` and its missing parents, each with mode 0700; folders that exist are left as they are.
/// Throws std::filesystem::filesystem_error.
void create_private_folders(const std::filesystem::path& folder);

/// Opens (creating it with mode 0600) the lock file `name` inside the open folder, never through a link and
/// only if it is a regular file, and takes an exclusive advisory lock on it, waiting for the holder; the lock
/// lasts as long as the descriptor. Throws std::system_error naming `shown`.
UniqueFd lock_file_at(int folder_fd, const char* name, const std::filesystem::path& shown);

/// Flushes a folder's entries (after a create, rename or unlink in it) to stable storage; throws.
void sync_folder(int folder_fd, const std::filesystem::path& shown);
void sync_folder(const std::filesystem::path& folder);

/// Replaces `name` inside the open folder with `data` whole or not at all: a new temporary file beside it
/// (exclusive create, no links followed), write, fsync, rename over the name, fsync the folder. On failure
/// the old content stays and the temporary file is removed; throws std::system_error naming the step.
/// `shown_folder` is only for messages.
void replace_file_at(int folder_fd, const std::string& name, std::string_view data, mode_t mode,
                     const std::filesystem::path& shown_folder);

/// Hands the content of a new file over in pieces, each to `write`, for content too large to hold twice.
using FileContent = std::function<void(const std::function<void(std::string_view)>& write)>;
/// `replace_file_at` with content made while it is written; an exception from `content` fails the
/// replacement like a failed write.
void replace_file_at(int folder_fd, const std::string& name, const FileContent& content, mode_t mode,
                     const std::filesystem::path& shown_folder);

/// A name for a temporary file beside `name`: ".{name}.{random hex}.tmp".
std::string temporary_name_for(const std::string& name);

/// Reads from the descriptor's position to the end, retrying EINTR; throws std::system_error naming `shown`.
std::string read_to_end(int fd, const std::filesystem::path& shown);

/// Reads from the descriptor's position until the end or until `limit` bytes, retrying EINTR; throws
/// std::system_error naming `shown`.
std::string read_up_to(int fd, std::size_t limit, const std::filesystem::path& shown);

/// Reads at most `limit` + 1 bytes of the regular file `name` inside the open folder, never through a link;
/// the one byte over the limit shows that a file is too large. Throws std::system_error naming `shown` when it
/// cannot be opened, is not a regular file or cannot be read.
std::string read_regular_file_at(int folder_fd, const std::string& name, std::size_t limit,
                                 const std::filesystem::path& shown);
/// The same, absent instead of an error, for readers to whom an unreadable file is no file.
std::optional<std::string> read_regular_at(int folder_fd, const std::string& name, std::size_t limit);

/// The calls that make a replacement durable, behind an interface so that tests can fail or interrupt any
/// one of them. Each behaves like the system call of its name (errno set on a -1 result), except
/// `write_all`, which throws like the free function.
class DurableCalls {
public:
    virtual ~DurableCalls() = default;
    virtual void write_all(int fd, std::string_view data, const std::filesystem::path& shown) const;
    virtual int fsync(int fd) const;
    virtual int renameat(int old_folder, const char* old_name, int new_folder, const char* new_name) const;
};

/// The system's own calls.
const DurableCalls& system_durable_calls();

/// `replace_file_at` with a chosen temporary name and the calls to make; the steps and guarantees are the
/// same.
void replace_file_at(int folder_fd, const std::string& name, std::string_view data, mode_t mode,
                     const std::filesystem::path& shown_folder, const std::string& temp_name,
                     const DurableCalls& calls);
void replace_file_at(int folder_fd, const std::string& name, const FileContent& content, mode_t mode,
                     const std::filesystem::path& shown_folder, const std::string& temp_name,
                     const DurableCalls& calls);

}  // namespace kelvora
