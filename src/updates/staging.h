// Self-update of the running AppImage: deciding whether it may replace itself, downloading and checking
// the new version into a private folder beside it, and swapping it in with a hard-linked backup.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/clock.h"
#include "net/https.h"
#include "updates/config.h"
#include "updates/policy.h"
#include "updates/policy_store.h"

namespace kelvora {

inline constexpr std::string_view STAGING_PREFIX = ".kelvora-update-";
inline constexpr const char* STAGED_ARTIFACT_NAME = "new.AppImage";
inline constexpr const char* STAGED_POLICY_NAME = "policy.json";
inline constexpr const char* BACKUP_NAME = "previous.AppImage";
inline constexpr const char* STAGED_HELPER_NAME = "helper";
inline constexpr std::int64_t ARTIFACT_TIMEOUT_MS = 300000;

/// What tells one file version from another: any change of content, place or replacement shows in one of
/// the four.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

/// "[device, inode, size, mtime_ns]", the form handed to the helper on its command line.
std::string identity_json(const FileIdentity& identity);

/// The identity in `text` when it is a JSON array of exactly four integers; absent otherwise.
std::optional<FileIdentity> parse_identity_json(std::string_view text);

/// The identity of an owned, singly linked regular file that only the user may write, examined without
/// following a link. Throws Rejection, or std::system_error when it cannot be examined.
FileIdentity identity(const std::filesystem::path& path);

/// The identity of an AppImage this user may safely replace: an absolute canonical path whose folders only
/// the user or root control, a file only the user writes, carrying the type-2 mark. Never for root.
/// Throws Rejection, or std::system_error when a folder or the file cannot be examined.
FileIdentity safe_target(const std::filesystem::path& path);

/// True when the open file carries the AppImage type-2 mark at bytes 8 to 10.
bool has_type2_mark(int fd);

/// A mountinfo field with its octal escapes (\040, \011, \012, \134) turned back into characters.
std::string unescape_mountinfo(std::string_view field);

/// What the running program knows about itself; every part can be replaced in tests.
struct RunningProgram {
    std::optional<std::string> appimage;  // APPIMAGE
    std::optional<std::string> appdir;    // APPDIR
    std::filesystem::path executable = "/proc/self/exe";
    /// The process's mount table; absent when it cannot be read.
    std::function<std::optional<std::string>()> mountinfo;
    uid_t uid = 0;
    /// False for a build run from a development tree, which must never replace anything.
    bool packaged = false;

    /// The process's own environment, executable, mount table and user, and this build's packaging.
    static RunningProgram current();
};

/// True when `running`'s APPIMAGE and APPDIR match reality: the executable lies inside the mount
/// directory, and the process's mount table shows that directory as a read-only FUSE mount of a file named
/// like the AppImage, mounted by this user. Never throws.
bool appimage_binding_holds(const RunningProgram& running) noexcept;

/// The path of the running AppImage when it may replace itself, else absent. Never throws.
std::optional<std::filesystem::path> appimage_target(
    const RunningProgram& running = RunningProgram::current()) noexcept;

/// Everything a policy is checked against: the trusted keys and hosts, the channel and version of the
/// running program, the wall clock, and the policy cache.
struct UpdateContext {
    TrustConfig trust = build_trust_config();
    std::string channel = kelvora::channel();
    std::string version = std::string(APP_VERSION);
    const Clock* clock = &system_clock();
    /// The policy cache folder; empty for the state directory's "updates".
    std::filesystem::path policy_root;

    Policy verify_policy(std::string_view document) const;
    PolicyStore policy_store() const;
};

/// A verified update waiting beside the installed AppImage.
struct StagedUpdate {
    std::filesystem::path target;
    std::filesystem::path directory;
    std::filesystem::path artifact;
    std::filesystem::path policy;
    FileIdentity original_identity;

    /// The staged update of `target` in `directory`, with the fixed file names.
    static StagedUpdate in(const std::filesystem::path& target, const std::filesystem::path& directory,
                           const FileIdentity& original);

    /// Removes the staging folder and everything in it, but only a folder beside the target whose name
    /// marks it as ours; links inside are removed, never followed. Returns false when it refused or could
    /// not remove everything. Never throws.
    bool cleanup() const noexcept;
};

/// The staged policy document, read without following a link, at most one byte over the policy limit.
/// Throws std::system_error.
std::string read_staged_policy(const StagedUpdate& staged);

using StageProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

struct StageOptions {
    /// The download; the bounded HTTPS request when empty.
    Fetch fetch;
    StageProgress progress;
    const std::atomic<bool>* cancelled = nullptr;
    UpdateContext context;
};

/// Downloads the policy's artifact into a new private folder beside `target`, checking its size while it
/// arrives and its digest and mark at the end, and keeps the policy beside it. On any failure or
/// cancellation the folder is removed before the failure passes on. Throws Rejection, the download's
/// failures, or std::system_error.
StagedUpdate stage(const std::filesystem::path& target, const Policy& policy, const StageOptions& options = {});

/// Starts the replaced program at the path and returns only once it confirmed its start-up; throws
/// otherwise.
using RestartOperation = std::function<void(const std::filesystem::path& target)>;

/// Checks the staged update and the installed AppImage once more, accepts the staged policy into the
/// cache, keeps a hard link of the installed file as the backup, moves the artifact over it and restarts.
/// When the swap or the restart fails, the old file is put back. Returns the backup's path. Throws
/// Rejection, std::system_error, or what `restart` throws.
std::filesystem::path replace_verified(const StagedUpdate& staged, const RestartOperation& restart,
                                       const UpdateContext& context = {});

}  // namespace kelvora
