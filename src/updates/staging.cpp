/*
 * Stages and installs a self-update of the running AppImage. `safe_target` walks from "/" to the
 * target without following links, checks each folder's owner and permissions, and returns the
 * file's identity (device, inode, size, mtime). `appimage_binding_holds` confirms from mountinfo
 * that the program runs from a read-only FUSE mount of that file for this user. `stage`
 * re-verifies the policy, downloads the artifact into a fresh 0700 folder next to the target while
 * hashing it, and stores the policy envelope beside it. `replace_verified` then re-checks and
 * re-hashes everything, accepts the policy into the cache, keeps a hard-link backup, renames the
 * new file over the target and calls `restart`, undoing the swap if any of that throws.
 */
#include "updates/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/posix_file.h"
#include "core/sha256.h"
#include "updates/build_config.h"

namespace kelvora {
namespace fs = std::filesystem;
namespace {

// Offset of the three bytes that `mark_at` compares with TYPE2_MARK.
constexpr std::size_t TYPE2_MARK_OFFSET = 8;
constexpr unsigned char TYPE2_MARK[3] = {0x41, 0x49, 0x02};

// Mtime becomes one nanosecond count: 2 s plus 5 ns gives 2000000005. Size and mtime are included,
// so rewriting a file in place changes its identity.
FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The rules of an owned file, on what lstat or fstat reported.
FileIdentity checked_identity(const struct stat& st) {
    // Only a regular file owned by the effective user with one link passes. A link, a folder, or a
    // file with a second hard link is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        throw Rejection("Expected owned regular file");
    // Group or other write permission is refused, while read and execute bits for them are
    // allowed.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw Rejection("Unsafe file permissions");
    return identity_of(st);
}

// Judges the entry itself relative to an open folder, so a link at `name` fails as a non-regular
// file.
FileIdentity identity_at(int folder_fd, const std::string& name, const fs::path& shown) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_file_error("Cannot examine", shown);
    return checked_identity(st);
}

// Absolute, and no ".", "..", empty or trailing parts: the path a user would see, with nothing to resolve.
bool is_normal_form(const std::string& text) {
    // "/" fails on length, "/a/" on the trailing slash, and "/a//b", "/a/./b" or "/a/../b" on one
    // of their parts.
    if (text.size() < 2 || text.front() != '/' || text.back() == '/') return false;
    std::size_t start = 1;
    // Since the text does not end with '/', the last part ends at the text's end and `start` then
    // passes it.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view part(text.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Expects normal form: "/home/u/x.AppImage" gives {"home", "u", "x.AppImage"}.
std::vector<std::string> components_of(const std::string& normal) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start < normal.size()) {
        std::size_t end = normal.find('/', start);
        if (end == std::string::npos) end = normal.size();
        parts.emplace_back(normal.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Walks down from the root one folder at a time, never through a link, and returns each folder's status
// (root first) and a handle on the immediate parent.
std::vector<struct stat> folder_chain(const std::vector<std::string>& parts, const fs::path& shown, UniqueFd& parent) {
    std::vector<struct stat> chain;
    // O_PATH handles allow fstat and openat on folders the user cannot list.
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) throw_file_error("Cannot open folder", "/");
    for (std::size_t i = 0;; ++i) {
        struct stat st {};
        if (::fstat(current.get(), &st) != 0) throw_file_error("Cannot examine", shown);
        chain.push_back(st);
        // For parts {"home", "u", "x.AppImage"} the chain holds "/", "home" and "u", and `parent`
        // ends on "u". For "/x.AppImage" only "/" is stat'ed. A non-folder stops the walk with a
        // shorter chain.
        if (i + 1 == parts.size() || !S_ISDIR(st.st_mode)) break;
        // A link is opened as itself, and then fails the folder check above on the next round.
        UniqueFd next(::openat(current.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) throw_file_error("Cannot open folder", shown);
        current = std::move(next);
    }
    parent = std::move(current);
    return chain;
}

// A short read, such as from a file under 11 bytes, counts as no mark.
bool mark_at(int fd) {
    unsigned char mark[3] = {};
    ssize_t n = ::pread(fd, mark, sizeof mark, TYPE2_MARK_OFFSET);
    return n == static_cast<ssize_t>(sizeof mark) && std::equal(mark, mark + 3, TYPE2_MARK);
}

// Two draws from random_device, each printed as at least eight hex digits.
std::string random_suffix() {
    std::random_device random;
    return fmt::format("{:08x}{:08x}", random(), random());
}

// Empty parts are kept: "a,,b" gives {"a", "", "b"} and empty text gives {""}.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Runs of spaces or tabs separate fields, and leading or trailing whitespace yields none.
std::vector<std::string> whitespace_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field) fields.push_back(field);
    return fields;
}

bool contains(const std::vector<std::string>& items, const std::string& wanted) {
    return std::find(items.begin(), items.end(), wanted) != items.end();
}

// A file that cannot be opened, or a read error, yields nullopt rather than partial text.
std::optional<std::string> read_proc_mountinfo() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Removes everything inside the open folder without following links; false when something stayed.
bool empty_folder_at(int folder_fd) {
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a
    // duplicate is handed over and the caller's descriptor stays open.
    int copy = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return false;
    }
    // All names are collected and the listing closed before anything is removed.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry whose status cannot be read is treated as a file and unlinked.
        bool is_folder = ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(name, is_folder);
    }
    ::closedir(listing);
    bool complete = true;
    for (const auto& [name, is_folder] : entries) {
        if (is_folder) {
            UniqueFd inner(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Each removal is attempted before `&& complete` is evaluated, so one failure still
            // lets every other entry be tried. The subfolder is removed even when emptying it
            // failed.
            complete = inner && empty_folder_at(inner.get()) && complete;
            complete = ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0 && complete;
        } else {
            complete = ::unlinkat(folder_fd, name.c_str(), 0) == 0 && complete;
        }
    }
    return complete;
}

void sync_or_throw(int fd, const fs::path& shown) {
    if (::fsync(fd) != 0) throw_file_error("Cannot flush", shown);
}

// Hashes the open file from its start; returns the byte count and the digest.
std::pair<std::int64_t, std::string> hash_open_file(int fd, const fs::path& shown) {
    Sha256 digest;
    std::vector<char> buffer(HASH_CHUNK_BYTES);
    std::int64_t total = 0;
    off_t offset = 0;
    while (true) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("Cannot read", shown);
        }
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
        total += n;
        offset += n;
    }
    return {total, digest.hex_digest()};
}

}  // namespace

// A four-element array in field order: device, inode, size, mtime in nanoseconds.
std::string identity_json(const FileIdentity& id) {
    return fmt::format("[{}, {}, {}, {}]", id.device, id.inode, id.size, id.mtime_ns);
}

std::optional<FileIdentity> parse_identity_json(std::string_view text) {
    JsonParse parsed = parse_json_strict(text);
    // Anything other than exactly four elements of strictly parsed JSON is refused.
    if (!parsed.ok() || !parsed.value.is_array() || parsed.value.size() != 4) return std::nullopt;
    // Non-negative integers only; size and time must also fit a signed 64-bit number.
    for (const auto& item : parsed.value) {
        if (!item.is_number_integer()) return std::nullopt;
        // Negative values are refused; device and inode may use the full unsigned range.
        if (!item.is_number_unsigned() && item.get<std::int64_t>() < 0) return std::nullopt;
    }
    const Json& v = parsed.value;
    constexpr auto max_signed = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Index 2 is size and 3 is mtime. Each must fit int64, so 9223372036854775808 is refused
    // there.
    for (int i : {2, 3})
        if (v[i].is_number_unsigned() && v[i].get<std::uint64_t>() > max_signed) return std::nullopt;
    return FileIdentity{v[0].get<std::uint64_t>(), v[1].get<std::uint64_t>(), v[2].get<std::int64_t>(),
                        v[3].get<std::int64_t>()};
}

// Only the final path part is examined without following a link; links in earlier folders are
// resolved.
FileIdentity identity(const fs::path& path) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_file_error("Cannot examine", path);
    return checked_identity(st);
}

bool has_type2_mark(int fd) { return mark_at(fd); }

FileIdentity safe_target(const fs::path& path) {
    const std::string text = path.string();
    // Running as root is refused, as is any path that is relative or not named `*.AppImage`.
    if (::geteuid() == 0 || text.empty() || text.front() != '/' || !text.ends_with(".AppImage"))
        throw Rejection("Self-update requires a regular-user AppImage");
    if (!is_normal_form(text)) throw Rejection("Noncanonical AppImage path");

    const std::vector<std::string> parts = components_of(text);
    UniqueFd parent;
    std::vector<struct stat> chain = folder_chain(parts, path, parent);
    // A link or file in place of a folder ends the walk early; it is judged with the folder rules.
    const std::size_t walked = chain.size();
    // Checks go from the immediate parent up to "/".
    for (std::size_t i = walked; i-- > 0;) {
        const struct stat& st = chain[i];
        const bool immediate = i + 1 == parts.size();
        // The sticky bit excuses group or other write only on folders above the immediate parent.
        // A shared sticky folder may be an ancestor but not the folder holding the file.
        const bool shared_sticky = (st.st_mode & S_ISVTX) != 0 && !immediate;
        if (!S_ISDIR(st.st_mode) || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !shared_sticky))
            throw Rejection("Unsafe AppImage directory");
        // Every folder on the path must belong to root or the effective user.
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) throw Rejection("Untrusted directory owner");
    }
    if (walked != parts.size()) throw Rejection("Unsafe AppImage directory");
    const struct stat& folder = chain.back();
    // The immediate parent must belong to the user and be writable by them, since the backup link
    // and the rename happen there.
    if (folder.st_uid != ::geteuid() || (folder.st_mode & S_IWUSR) == 0)
        throw Rejection("AppImage directory is not user-writable");

    const std::string& name = parts.back();
    struct stat st {};
    // The file is examined through the walked parent handle, not by path, so no link can be
    // substituted for it.
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_file_error("Cannot examine", path);
    const FileIdentity found = checked_identity(st);
    // The owner must be able to write and execute the file.
    if ((st.st_mode & S_IWUSR) == 0 || (st.st_mode & S_IXUSR) == 0)
        throw Rejection("AppImage is not writable/executable");

    // The mark is read from the file just examined: the same inode, reached without a link.
    UniqueFd file(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    // The opened descriptor must show the identity just checked before its mark is read.
    // O_NONBLOCK keeps the open from waiting if the name is a FIFO.
    if (!file || ::fstat(file.get(), &opened) != 0 || identity_of(opened) != found || !mark_at(file.get()))
        throw Rejection("Not a type-2 AppImage");
    return found;
}

// Decodes only the escapes for space, tab, newline and backslash: "a\040b" becomes "a b". Any
// other backslash is kept as written.
std::string unescape_mountinfo(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            std::string_view code = field.substr(i + 1, 3);
            char value = 0;
            if (code == "040") value = ' ';
            if (code == "011") value = '\t';
            if (code == "012") value = '\n';
            if (code == "134") value = '\\';
            if (value != 0) {
                out.push_back(value);
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Mountinfo is stored as a function, so the table is read only when a binding is checked.
RunningProgram RunningProgram::current() {
    RunningProgram running;
    running.appimage = environment_value("APPIMAGE");
    running.appdir = environment_value("APPDIR");
    running.mountinfo = read_proc_mountinfo;
    running.uid = ::geteuid();
    running.packaged = KELVORA_PACKAGED_BUILD != 0;
    return running;
}

bool appimage_binding_holds(const RunningProgram& running) noexcept {
    try {
        if (!running.appimage || !running.appdir || running.appdir->empty() || !running.mountinfo) return false;
        std::error_code ec;
        // Both APPDIR and the executable are resolved through links, and failure means no binding.
        const fs::path mount = fs::canonical(*running.appdir, ec);
        if (ec) return false;
        const fs::path executable = fs::canonical(running.executable, ec);
        if (ec) return false;
        // The trailing slash stops "/tmp/.mount_abc/bin" from counting as inside "/tmp/.mount_ab".
        const std::string inside = mount.string() == "/" ? "/" : mount.string() + "/";
        if (!executable.string().starts_with(inside)) return false;

        // Only APPIMAGE's file name is compared with the last part of the mount's source.
        const std::string file_name = fs::path(*running.appimage).filename().string();
        if (file_name.empty()) return false;
        const std::optional<std::string> table = running.mountinfo();
        if (!table) return false;
        const std::string user_id = "user_id=" + std::to_string(running.uid);

        std::istringstream lines(*table);
        std::string line;
        while (std::getline(lines, line)) {
            const std::vector<std::string> fields = whitespace_fields(line);
            // The optional fields start at the seventh; "-" ends them.
            std::size_t dash = 6;
            while (dash < fields.size() && fields[dash] != "-") ++dash;
            // Needs the filesystem type, the source and the super options after "-". A line
            // without them is skipped.
            if (dash + 3 >= fields.size()) continue;
            const std::string& type = fields[dash + 1];
            const std::string source = unescape_mountinfo(fields[dash + 2]);
            const std::vector<std::string> super_options = split(fields[dash + 3], ',');
            // Field 4 is the mount point and must equal the resolved APPDIR.
            if (unescape_mountinfo(fields[4]) != mount.string()) continue;
            if (!type.starts_with("fuse.")) continue;
            const std::size_t slash = source.rfind('/');
            if ((slash == std::string::npos ? source : source.substr(slash + 1)) != file_name) continue;
            // Field 5, the per-mount options, must include "ro".
            if (!contains(split(fields[5], ','), "ro")) continue;
            // The super options must name the effective uid, for example "user_id=1000".
            if (!contains(super_options, user_id)) continue;
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Requires a packaged build, both variables, a target that passes `safe_target`, and a holding
// mount binding. Any exception means no target.
std::optional<fs::path> appimage_target(const RunningProgram& running) noexcept {
    try {
        if (!running.packaged || !running.appimage || !running.appdir) return std::nullopt;
        const fs::path target = *running.appimage;
        safe_target(target);
        if (!appimage_binding_holds(running)) return std::nullopt;
        return target;
    } catch (...) {
        return std::nullopt;
    }
}

// Checks at the context's clock with expiry refused, using the context's keys, channel and hosts.
Policy UpdateContext::verify_policy(std::string_view document) const {
    return verify(document, trust.public_keys, channel, wall_clock_seconds(*clock), false, trust.official_hosts);
}

// An empty `policy_root` falls back to the default "updates" folder in the state directory.
PolicyStore UpdateContext::policy_store() const {
    return PolicyStore(policy_root.empty() ? state_dir() / "updates" : policy_root, trust, channel, *clock);
}

StagedUpdate StagedUpdate::in(const fs::path& target, const fs::path& directory, const FileIdentity& original) {
    return StagedUpdate{target, directory, directory / STAGED_ARTIFACT_NAME, directory / STAGED_POLICY_NAME, original};
}

// Refuses to touch anything except a sibling of the target named STAGING_PREFIX plus a non-empty
// suffix.
bool StagedUpdate::cleanup() const noexcept {
    try {
        const std::string name = directory.filename().string();
        if (directory.parent_path() != target.parent_path() || !name.starts_with(STAGING_PREFIX) ||
            name.size() == STAGING_PREFIX.size())
            return false;
        UniqueFd parent = open_folder(target.parent_path(), false);
        if (!parent) return false;
        UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A staging folder that is already gone counts as cleaned; other open failures do not.
        if (!folder) return errno == ENOENT;
        bool complete = empty_folder_at(folder.get());
        // The folder's handle is closed before the folder itself is removed.
        folder.reset();
        complete = ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 && complete;
        ::fsync(parent.get());
        return complete;
    } catch (...) {
        return false;
    }
}

std::string read_staged_policy(const StagedUpdate& staged) {
    UniqueFd folder = open_folder(staged.directory, false);
    if (!folder) throw_file_error("Cannot open folder", staged.directory);
    return read_regular_file_at(folder.get(), STAGED_POLICY_NAME, MAX_POLICY_BYTES, staged.policy);
}

StagedUpdate stage(const fs::path& target, const Policy& policy, const StageOptions& options) {
    const UpdateContext& context = options.context;
    // Only the envelope bytes of the given policy are used; they are verified again under this
    // context's keys, channel and clock.
    const Policy checked = context.verify_policy(policy.envelope());
    // "mandatory" and "optional" both proceed; only "current" stops here.
    if (checked.status(context.version) == "current") throw Rejection("No newer version to install");
    const std::int64_t size = checked.payload().at("artifact_size").get<std::int64_t>();
    const std::string expected_digest = checked.text("artifact_sha256");
    const std::string url = checked.text("artifact_url");

    // The target is checked before anything is created, and its identity is kept for the check
    // after the download.
    const FileIdentity original = safe_target(target);
    const fs::path folder_path = target.parent_path();
    UniqueFd parent = open_folder(folder_path, false);
    if (!parent) throw_file_error("Cannot open folder", folder_path);

    const std::string name = std::string(STAGING_PREFIX) + random_suffix();
    // mkdirat fails when the name already exists, so an existing folder is not reused.
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) throw_file_error("Cannot create", folder_path / name);
    const StagedUpdate staged = StagedUpdate::in(target, folder_path / name, original);
    try {
        UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) throw_file_error("Cannot open folder", staged.directory);
        // The mode given to mkdirat is reduced by the umask, so fchmod sets exactly 0700.
        if (::fchmod(folder.get(), 0700) != 0) throw_file_error("Cannot protect", staged.directory);

        // Read as well as written: the mark is checked on the same descriptor once the download is complete.
        UniqueFd artifact(
            ::openat(folder.get(), STAGED_ARTIFACT_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!artifact) throw_file_error("Cannot create", staged.artifact);

        Sha256 digest;
        std::uint64_t received = 0;
        // `verify` holds the size between 1 and MAX_ARTIFACT_BYTES, so the unsigned cast keeps its
        // value.
        const auto expected = static_cast<std::uint64_t>(size);
        RequestOptions request_options;
        request_options.limit = expected;
        request_options.timeout = std::chrono::milliseconds(ARTIFACT_TIMEOUT_MS);
        request_options.cancelled = options.cancelled;
        request_options.dns_slot = &update_dns_slot();
        // The count is checked before each chunk is hashed or written, so bytes past the expected
        // size never reach the file. Progress reports received bytes against the expected total.
        request_options.sink = [&](std::string_view chunk) {
            received += chunk.size();
            if (received > expected) throw Rejection("Artifact too large");
            digest.update(chunk.data(), chunk.size());
            write_all(artifact.get(), chunk, staged.artifact);
            if (options.progress) options.progress(received, expected);
        };
        if (options.fetch)
            options.fetch(url, request_options);
        else
            request(url, request_options);
        // A cancelled download is reported as Interrupted instead of as an integrity failure.
        if (options.cancelled && options.cancelled->load()) throw Interrupted("Download cancelled");

        // Both the exact byte count and the digest text must match the policy.
        if (received != expected || digest.hex_digest() != expected_digest)
            throw Rejection("Artifact integrity check failed");
        // Data is flushed before the file becomes executable, and the mark is checked on this same
        // read-write descriptor.
        sync_or_throw(artifact.get(), staged.artifact);
        // Mode 0700 lets only the owner execute the new file.
        if (::fchmod(artifact.get(), 0700) != 0) throw_file_error("Cannot set permissions of", staged.artifact);
        if (!mark_at(artifact.get())) throw Rejection("Invalid AppImage artifact");
        artifact.close_checked(staged.artifact);

        UniqueFd policy_file(
            ::openat(folder.get(), STAGED_POLICY_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // O_EXCL refuses an existing policy file in the staging folder.
        if (!policy_file) throw_file_error("Cannot create", staged.policy);
        // The canonical envelope is written, and `replace_verified` reads it back and verifies it
        // again.
        write_all(policy_file.get(), checked.envelope(), staged.policy);
        sync_or_throw(policy_file.get(), staged.policy);
        if (::fchmod(policy_file.get(), 0600) != 0) throw_file_error("Cannot set permissions of", staged.policy);
        policy_file.close_checked(staged.policy);

        // Syncing the folder makes both new entries durable.
        sync_folder(folder.get(), staged.directory);
        // A target rewritten, replaced or resized during the download fails this comparison.
        if (safe_target(target) != original) throw Rejection("AppImage changed during download");
        return staged;
    } catch (...) {
        // Any failure removes the staging folder before rethrowing, and the result of `cleanup` is
        // ignored.
        staged.cleanup();
        throw;
    }
}

// Returns the path of the backup, which is the old file kept in the staging folder.
fs::path replace_verified(const StagedUpdate& staged, const RestartOperation& restart, const UpdateContext& context) {
    const fs::path target_folder = staged.target.parent_path();
    const std::string target_name = staged.target.filename().string();
    const std::string folder_name = staged.directory.filename().string();

    UniqueFd parent = open_folder(target_folder, false);
    if (!parent) throw_file_error("Cannot open folder", target_folder);
    // The staging folder must be a sibling of the target.
    if (staged.directory.parent_path() != target_folder) throw Rejection("Unsafe staging directory");
    UniqueFd folder(::openat(parent.get(), folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // With O_NOFOLLOW and O_DIRECTORY, ELOOP or ENOTDIR means a link or a non-folder stands in
        // its place.
        if (errno == ELOOP || errno == ENOTDIR) throw Rejection("Unsafe staging directory");
        throw_file_error("Cannot open folder", staged.directory);
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) throw_file_error("Cannot examine", staged.directory);
    // The folder must be the user's own, with no group or other permission bits at all.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw Rejection("Unsafe staging directory");
    if (!folder_name.starts_with(STAGING_PREFIX) || staged.artifact != staged.directory / STAGED_ARTIFACT_NAME ||
        staged.policy != staged.directory / STAGED_POLICY_NAME)
        throw Rejection("Invalid staging paths");

    // Run only for its checks, so a linked, shared or writable policy file is refused before
    // reading.
    identity_at(folder.get(), STAGED_POLICY_NAME, staged.policy);
    const std::string document =
        read_regular_file_at(folder.get(), STAGED_POLICY_NAME, MAX_POLICY_BYTES, staged.policy);
    const Policy policy = context.verify_policy(document);
    if (policy.status(context.version) == "current") throw Rejection("No newer version to install");
    // The policy enters the cache before any file moves. A rollback refusal or write error here
    // stops the install with the target untouched.
    context.policy_store().accept(document);

    if (safe_target(staged.target) != staged.original_identity) throw Rejection("Installed AppImage changed");

    // The identity is taken by name and then matched against the opened descriptor, so the hashed
    // inode is the named one.
    const FileIdentity artifact_identity = identity_at(folder.get(), STAGED_ARTIFACT_NAME, staged.artifact);
    {
        UniqueFd artifact(::openat(folder.get(), STAGED_ARTIFACT_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!artifact) throw_file_error("Cannot open", staged.artifact);
        struct stat opened {};
        if (::fstat(artifact.get(), &opened) != 0) throw_file_error("Cannot examine", staged.artifact);
        if (identity_of(opened) != artifact_identity || !mark_at(artifact.get())) throw Rejection("Invalid AppImage");
        // The whole staged file is hashed again and compared with the freshly verified policy.
        auto [bytes, digest] = hash_open_file(artifact.get(), staged.artifact);
        if (bytes != policy.payload().at("artifact_size").get<std::int64_t>() ||
            digest != policy.text("artifact_sha256"))
            throw Rejection("Staged artifact integrity check failed");
    }
    // Both files are checked again after hashing, right before the swap.
    if (identity_at(folder.get(), STAGED_ARTIFACT_NAME, staged.artifact) != artifact_identity ||
        safe_target(staged.target) != staged.original_identity)
        throw Rejection("Files changed before replacement");

    bool linked = false;
    bool renamed = false;
    try {
        // The backup is a second hard link to the current target inside the staging folder. Flags
        // 0 mean a link at the target name is not followed.
        if (::linkat(parent.get(), target_name.c_str(), folder.get(), BACKUP_NAME, 0) != 0)
            throw_file_error("Cannot keep a backup as", staged.directory / BACKUP_NAME);
        linked = true;
        sync_or_throw(folder.get(), staged.directory);
        // The rename replaces the target name in one step and removes the artifact from the
        // staging folder.
        if (::renameat(folder.get(), STAGED_ARTIFACT_NAME, parent.get(), target_name.c_str()) != 0)
            throw_file_error("Cannot move the new version to", staged.target);
        renamed = true;
        sync_or_throw(parent.get(), target_folder);
        // An exception from `restart` also reaches the restore below.
        restart(staged.target);
        return staged.directory / BACKUP_NAME;
    } catch (...) {
        // The backup link is the old file itself, so putting it back restores the old version exactly.
        if (renamed) {
            // Restoring returns the backup to the target name; if that rename fails, nothing more
            // is tried. Before the rename, only the extra backup link is removed.
            if (::renameat(folder.get(), BACKUP_NAME, parent.get(), target_name.c_str()) == 0) ::fsync(parent.get());
        } else if (linked) {
            ::unlinkat(folder.get(), BACKUP_NAME, 0);
        }
        ::fsync(folder.get());
        // The original exception propagates after the restore.
        throw;
    }
}

}  // namespace kelvora
