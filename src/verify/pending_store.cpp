/*
 * Keeps at most one pending-verification record as a folder named PENDING_RECORD_DIR under the
 * store root, holding record.json and the manifest text whose SHA-256 the record stores. load()
 * and each change run under LockedRoot, which holds the root open and locked. load_locked checks
 * every field and the manifest and turns each problem into PendingVerificationError, so a damaged
 * record blocks create just as a whole one does. create stages the record in a randomly named
 * folder and renames it into place; mark_written and mark_cycle_attempted rewrite record.json only
 * after the caller's token matches; clear and discard_unreadable rename the folder aside before
 * removing it. target_identity and profile_family compare the disc now in the drive with a record
 * without taking the lock.
 */
#include "verify/pending_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/app.h"
#include "core/json.h"
#include "core/scanner.h"
#include "core/text.h"
#include "optical/simulated_drive.h"

namespace kelvora {
namespace fs = std::filesystem;

namespace {

// Names inside the record folder and prefixes of the scratch folders in the root; create removes
// any folder left with either prefix.
constexpr const char* RECORD_FILE = "record.json";
constexpr const char* MANIFEST_FILE_NAME = "manifest.jsonl";
constexpr const char* TEMP_PREFIX = ".pending-";
constexpr const char* VERIFIED_PREFIX = ".verified-";

// The user-facing message of every damaged-state error; the specific problem travels separately as
// the error's cause.
constexpr const char* UNREADABLE =
    "Pending verification recovery data is unreadable or invalid; no new write is allowed.";
constexpr const char* CHANGED = "The pending write changed; recovery state was preserved.";
constexpr const char* STILL_PENDING = "Verification is still pending. Resolve it before starting another write.";
constexpr const char* INVALID_FIELD = "Invalid recovery field.";
constexpr const char* INVALID_COORDINATES = "Invalid recovery coordinates.";

// Each check in load_locked ends here, so any unreadable or invalid piece surfaces as one
// PendingVerificationError type.
[[noreturn]] void damaged(const std::string& cause) { throw PendingVerificationError(UNREADABLE, cause); }

// Returns two lower-case hex digits per requested byte, taking the low 8 bits of each
// random_device draw; random_hex(8) gives 16 characters.
std::string random_hex(int bytes) {
    std::random_device random;
    std::string out;
    for (int i = 0; i < bytes; ++i) out += fmt::format("{:02x}", random() & 0xFFu);
    return out;
}

/// The hexadecimal form of a random version 4 UUID.
std::string new_token() {
    // 32 hex digits, then the version nibble at index 12 becomes '4' and index 16 keeps only its
    // low two bits mapped into "89ab": an original 'e' (14 & 3 = 2) becomes 'a'.
    std::string hex = random_hex(16);
    const char variant = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
    hex[12] = '4';
    hex[16] = variant;
    return hex;
}

// ".pending-" followed by 16 random hex digits, used both for the staging folder and as the
// temporary name replace_file_at writes through.
std::string temp_name() { return TEMP_PREFIX + random_hex(8); }

/// The problem with a manifest as recovery data, or nothing.
std::optional<std::string> manifest_problem(const Manifest& manifest) {
    // A record without entries would have nothing to verify against, so a NONE mode or empty
    // manifest is refused before any entry is looked at.
    if (manifest.mode == VerificationMode::NONE || manifest.entries.empty())
        return "Recovery requires a verification manifest.";
    // The views point into manifest's own strings, which outlive this loop.
    std::set<std::string_view> seen;
    for (const auto& entry : manifest.entries) {
        bool hex = entry.sha256.size() == 64 && std::all_of(entry.sha256.begin(), entry.sha256.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
        // An entry must have a valid disc path, a non-negative size, exactly 64 lower-case hex
        // digits and a path not seen before; the first failure ends the check.
        if (!is_valid_disc_path(entry.relpath) || entry.size < 0 || !hex || !seen.insert(entry.relpath).second)
            return "Recovery manifest contains an invalid entry.";
    }
    return std::nullopt;
}

/// The state directory held open and locked for one operation; the lock goes with the descriptor.
class LockedRoot {
public:
    // Folders are made first so a fresh root works; the lock is taken only after the folder's
    // access check passes, so a refused folder is never locked.
    explicit LockedRoot(const fs::path& root) : root_(root) {
        create_private_folders(root);
        folder_ = open_folder(root);
        if (!folder_) throw_file_error("Cannot open folder", root);
        // Anyone who may write here could lift the write block by removing the record, or plant one.
        if (auto refusal = private_folder_refusal(folder_.get(), root))
            throw PendingVerificationError(*refusal + ". No new write is allowed.", *refusal);
        lock_ = lock_file_at(folder_.get(), PENDING_LOCK_FILE, root / PENDING_LOCK_FILE);
    }

    // The descriptor every *at call in the store resolves names against, so the locked folder is
    // the one written to even if its path is changed meanwhile.
    int fd() const { return folder_.get(); }
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
    UniqueFd folder_;
    // Declared after folder_, so it is destroyed first: the lock is dropped before the folder
    // descriptor closes.
    UniqueFd lock_;
};

/// The record file, never through a link and never more than its limit (and one byte); throws
/// std::system_error.
std::string read_record_file(int folder_fd, const fs::path& shown) {
    // The limit passed lets one byte past PENDING_RECORD_MAX_BYTES through, which is how
    // load_locked's size check can tell an oversized file from one exactly at the limit.
    return read_regular_file_at(folder_fd, RECORD_FILE, PENDING_RECORD_MAX_BYTES, shown);
}

/// The stored manifest's text, never through a link and never more than its file count can need.
std::string read_manifest_file(int folder_fd, const fs::path& shown) {
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting
    // if the name is a FIFO; the fstat check then rejects anything that is not a regular file.
    UniqueFd fd(::openat(folder_fd, MANIFEST_FILE_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw_file_error("Cannot open", shown);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw_file_error("Not a regular file:", shown, EINVAL);
    return read_manifest_text(fd.get(), shown);
}

// Returns a pointer into `object`, or nullptr when the key is absent; valid only while `object` is
// unchanged.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An absent or non-string value is damage; an empty string passes here and is judged by the
// caller.
std::string string_field(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) damaged(INVALID_FIELD);
    return value->get<std::string>();
}

// True only for a present integer that is zero or more; null, a float or a negative number all
// fail.
bool is_count(const Json* value) { return value && value->is_number_integer() && value->get<std::int64_t>() >= 0; }

/// Removes `root/name` with everything in it, never following links; errors are ignored (cleanup only).
void remove_tree(const fs::path& root, const std::string& name) {
    std::error_code ignored;
    fs::remove_all(root / name, ignored);
}

bool is_plain_name(const std::string& text) {
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
}

// Falls back to the text as given when it cannot be made canonical, so two unresolvable paths
// still compare by their literal text.
std::string resolved(const std::string& path) {
    std::error_code error;
    fs::path real = fs::weakly_canonical(path, error);
    return error ? path : real.string();
}

}  // namespace

// What one successful load returns: the checked record plus the parsed JSON and raw bytes, which
// set_field reuses to rewrite or restore record.json.
struct PendingVerificationStore::Loaded {
    PendingVerification record;
    Json object;
    std::string bytes;  // of record.json
};

PendingVerificationStore::PendingVerificationStore(std::optional<fs::path> root, PendingStoreSeams seams)
    : root_(root ? std::move(*root) : state_dir()), seams_(seams) {}

const DurableCalls& PendingVerificationStore::calls() const {
    return seams_.calls ? *seams_.calls : system_durable_calls();
}

// Only a missing record folder gives nullopt; every other failure, including a failing lstat or
// open, throws through damaged.
std::optional<PendingVerificationStore::Loaded> PendingVerificationStore::load_locked() const {
    const fs::path dir_path = record_dir();
    struct stat st {};
    if (::lstat(dir_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        damaged(fmt::format("Cannot examine {}: {}", dir_path.string(), std::strerror(errno)));
    }
    if (S_ISLNK(st.st_mode)) damaged("Recovery directory must not be a symbolic link.");
    UniqueFd dir = open_folder(dir_path, false);
    if (!dir) damaged(fmt::format("Cannot open {}: {}", dir_path.string(), std::strerror(errno)));

    std::string text;
    try {
        text = read_record_file(dir.get(), dir_path / RECORD_FILE);
    } catch (const std::system_error& ex) {
        damaged(ex.what());
    }
    // read_record_file may return limit + 1 bytes; that extra byte marks a file over the limit.
    if (text.size() > PENDING_RECORD_MAX_BYTES)
        damaged(fmt::format("Recovery record is larger than {} bytes.", PENDING_RECORD_MAX_BYTES));
    JsonParse parsed = parse_json_strict(text);
    if (!parsed.ok()) damaged("Recovery record is not valid JSON: " + parsed.error);
    if (!parsed.value.is_object()) damaged("Recovery record is not a JSON object.");
    const Json& object = parsed.value;

    // Only version 1 is read; a missing, non-integer or other version is damage.
    const Json* version = member(object, "version");
    if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        damaged("Unsupported recovery version.");
    PendingVerification record;
    record.token = string_field(object, "token");
    record.device = string_field(object, "device");
    record.label = string_field(object, "label");
    record.status = string_field(object, "status");
    record.media_id = string_field(object, "media_id");
    record.profile = string_field(object, "profile");
    if (record.device.empty() || record.token.empty()) damaged("Missing recovery identity.");
    // A simulated drive that is gone or switched off leaves a record that is still whole.
    if (!is_optical_device_path(record.device) && !is_simulated_device_form(record.device))
        damaged("Invalid recovery device.");
    if (record.status != PENDING_WRITE_UNCERTAIN && record.status != PENDING_WRITTEN) damaged("Invalid write status.");
    // cycle_attempted may be absent, leaving false, but if present it must be a boolean.
    if (const Json* cycle = member(object, "cycle_attempted")) {
        if (!cycle->is_boolean()) damaged("Invalid tray recovery status.");
        record.cycle_attempted = cycle->get<bool>();
    }
    const Json* image_bytes = member(object, "image_bytes");
    const Json* write_lba = member(object, "write_lba");
    const Json* sessions = member(object, "expected_sessions");
    // expected_sessions must be present, as null or a count; image_bytes and write_lba must both
    // be counts.
    if (!is_count(image_bytes) || !is_count(write_lba) || !sessions || !(sessions->is_null() || is_count(sessions)))
        damaged(INVALID_COORDINATES);
    record.image_bytes = image_bytes->get<std::int64_t>();
    record.write_lba = write_lba->get<std::int64_t>();
    if (!sessions->is_null()) record.expected_sessions = sessions->get<std::int64_t>();
    if (record.image_bytes <= 0) damaged("Invalid image size.");
    // Absent, null or empty log_dir all leave record.log_dir empty.
    if (const Json* log_dir = member(object, "log_dir"); log_dir && !log_dir->is_null()) {
        if (!log_dir->is_string()) damaged(INVALID_FIELD);
        if (!log_dir->get<std::string>().empty()) record.log_dir = fs::path(log_dir->get<std::string>());
    }

    record.manifest_path = dir_path / MANIFEST_FILE_NAME;
    // Refused here with a clear cause before the O_NOFOLLOW open would fail with a system error.
    if (::fstatat(dir.get(), MANIFEST_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        damaged("Recovery manifest must not be a symbolic link.");
    std::string manifest_text;
    try {
        manifest_text = read_manifest_file(dir.get(), record.manifest_path);
    } catch (const std::system_error& ex) {
        damaged(ex.what());
    } catch (const ManifestError& ex) {
        damaged(ex.what());
    }
    const Json* digest = member(object, "manifest_sha256");
    // The digest is checked on the raw bytes before they are parsed, so an edited or truncated
    // manifest is caught even when it still parses.
    if (!digest || !digest->is_string() || digest->get<std::string>() != sha256_hex(manifest_text))
        damaged("Recovery manifest checksum mismatch.");
    if (!is_valid_utf8(manifest_text)) damaged("Recovery manifest is not UTF-8 text.");
    try {
        record.manifest = parse_manifest(manifest_text);
    } catch (const ManifestError& ex) {
        damaged(ex.what());
    }
    // The same entry rules create applies, so a loaded record is never less strict than a new one.
    if (auto problem = manifest_problem(record.manifest)) damaged(*problem);
    const Json* mode = member(object, "burn_mode");
    auto burn_mode = mode && mode->is_string() ? burn_mode_from_text(mode->get<std::string>()) : std::nullopt;
    if (!burn_mode) damaged("Invalid burn mode.");
    record.burn_mode = *burn_mode;
    // The JSON object is copied because it is a reference into parsed, which is destroyed on
    // return.
    return Loaded{std::move(record), object, std::move(text)};
}

std::optional<PendingVerification> PendingVerificationStore::load() const {
    // The lock is held while reading so a concurrent create, mark or clear is never seen half
    // done.
    LockedRoot locked(root_);
    auto loaded = load_locked();
    if (!loaded) return std::nullopt;
    return std::move(loaded->record);
}

// Runs without the lock and swallows every exception; only an optical device path is returned,
// unlike load_locked, which also accepts the simulated form.
std::optional<std::string> PendingVerificationStore::damaged_record_device() const {
    try {
        const fs::path dir_path = record_dir();
        UniqueFd dir = open_folder(dir_path, false);
        if (!dir) return std::nullopt;
        const std::string text = read_record_file(dir.get(), dir_path / RECORD_FILE);
        if (text.size() > PENDING_RECORD_MAX_BYTES) return std::nullopt;
        JsonParse parsed = parse_json_strict(text);
        if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
        const Json* device = member(parsed.value, "device");
        if (!device || !device->is_string() || !is_optical_device_path(device->get<std::string>())) return std::nullopt;
        return device->get<std::string>();
    } catch (...) {
        return std::nullopt;
    }
}

PendingVerification PendingVerificationStore::create(const Manifest& manifest, const std::string& device,
                                                     const std::string& label, std::int64_t image_bytes,
                                                     BurnMode burn_mode, const MediaInfo& media, std::int64_t write_lba,
                                                     std::optional<std::int64_t> expected_sessions,
                                                     const std::optional<fs::path>& log_dir) {
    // Inputs are checked before the lock, so a bad call never touches the store.
    if (auto problem = manifest_problem(manifest)) throw PendingVerificationError(*problem);
    if (!is_optical_device_path(device) || image_bytes <= 0 || write_lba < 0)
        throw PendingVerificationError("Invalid recovery target or write coordinates.");
    if (expected_sessions && *expected_sessions < 0) throw PendingVerificationError("Invalid expected session count.");

    LockedRoot locked(root_);
    // load_locked throws on damaged state, so a damaged record blocks create as surely as a
    // readable one.
    if (load_locked()) throw PendingVerificationError(STILL_PENDING);
    // Leftovers of an interrupted create or clear block nothing; nobody else can be using them under the
    // lock.
    std::error_code error;
    // Only real directories with a scratch prefix are removed; a link carrying such a name is left
    // alone.
    for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        if ((name.starts_with(TEMP_PREFIX) || name.starts_with(VERIFIED_PREFIX)) && it->is_directory(ignored) &&
            !it->is_symlink(ignored))
            remove_tree(root_, name);
    }

    // Everything is written into a fresh folder that becomes the record by one rename, so an interruption
    // leaves either no record or a complete one.
    const std::string stage = temp_name();
    const fs::path stage_path = root_ / stage;
    // mkdirat's mode can be narrowed by the umask; the fchmod below sets 0700 exactly.
    if (::mkdirat(locked.fd(), stage.c_str(), 0700) != 0) throw_file_error("Cannot create folder", stage_path);
    bool renamed = false;
    try {
        UniqueFd dir(::openat(locked.fd(), stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir || ::fchmod(dir.get(), 0700) != 0) throw_file_error("Cannot open folder", stage_path);
        const std::string manifest_text = manifest.to_text();
        // The manifest is written before the record, and the record's manifest_sha256 is computed
        // from this same text, so load_locked's digest check holds for the staged pair.
        replace_file_at(dir.get(), MANIFEST_FILE_NAME, manifest_text, 0600, stage_path, temp_name(), calls());
        const std::string token = new_token();
        Json object = {
            {"version", 1},
            {"token", token},
            {"device", device},
            {"label", label},
            {"image_bytes", image_bytes},
            {"burn_mode", std::string(to_text(burn_mode))},
            {"status", PENDING_WRITE_UNCERTAIN},
            {"media_id", media.media_id},
            {"profile", media.profile},
            {"cycle_attempted", false},
            {"write_lba", write_lba},
            {"expected_sessions", expected_sessions ? Json(*expected_sessions) : Json(nullptr)},
            {"log_dir", log_dir ? Json(log_dir->string()) : Json(nullptr)},
            {"manifest_sha256", sha256_hex(manifest_text)},
        };
        replace_file_at(dir.get(), RECORD_FILE, dump_line(object, true), 0600, stage_path, temp_name(), calls());
        // The staging descriptor is closed before the folder is renamed into place.
        dir.reset();
        if (calls().renameat(locked.fd(), stage.c_str(), locked.fd(), PENDING_RECORD_DIR) != 0)
            throw_file_error("Cannot rename", stage_path);
        // From here a failure must remove the record folder rather than the staging name, which no
        // longer exists.
        renamed = true;
        // Syncing the root makes the rename durable, so the record survives a crash before the
        // writer starts.
        if (calls().fsync(locked.fd()) != 0) throw_file_error("Cannot sync folder", root_);
        // The record is read back through the full load path; a token other than the one just
        // written means another record is in place.
        auto loaded = load_locked();
        if (!loaded || loaded->record.token != token) damaged("The new record could not be read back.");
        return std::move(loaded->record);
    } catch (...) {
        // Whatever failed, the folder made by this call is removed and the root synced, so a
        // failed create leaves no record.
        remove_tree(root_, renamed ? PENDING_RECORD_DIR : stage);
        calls().fsync(locked.fd());
        throw;
    }
}

// Any key other than "status" sets cycle_attempted; only the two public callers below pass keys.
PendingVerification PendingVerificationStore::set_field(const PendingVerification& record, const char* key) {
    LockedRoot locked(root_);
    auto loaded = load_locked();
    // The token ties the caller's record to the one on disk; a missing or different record is
    // reported as a change and nothing is written.
    if (!loaded || loaded->record.token != record.token) throw PendingVerificationError(CHANGED);
    PendingVerification updated = std::move(loaded->record);
    Json object = std::move(loaded->object);
    if (std::string_view(key) == "status") {
        object[key] = PENDING_WRITTEN;
        updated.status = PENDING_WRITTEN;
    } else {
        object[key] = true;
        updated.cycle_attempted = true;
    }
    const fs::path dir_path = record_dir();
    UniqueFd dir = open_folder(dir_path, false);
    if (!dir) throw_file_error("Cannot open folder", dir_path);
    try {
        replace_file_at(dir.get(), RECORD_FILE, dump_line(object, true), 0600, dir_path, temp_name(), calls());
    } catch (const std::system_error&) {
        // A failed folder sync comes after the rename; the caller is told nothing changed, so the previous
        // bytes go back.
        try {
            // The previous bytes are written back only when the file on disk differs from them, so
            // a failure before the rename causes no second write.
            if (read_record_file(dir.get(), dir_path / RECORD_FILE) != loaded->bytes)
                replace_file_at(dir.get(), RECORD_FILE, loaded->bytes, 0600, dir_path, temp_name(), calls());
        } catch (const std::system_error&) {
        }
        // The original error is rethrown whether or not restoring succeeded.
        throw;
    }
    return updated;
}

PendingVerification PendingVerificationStore::mark_written(const PendingVerification& record) {
    return set_field(record, "status");
}

PendingVerification PendingVerificationStore::mark_cycle_attempted(const PendingVerification& record) {
    return set_field(record, "cycle_attempted");
}

void PendingVerificationStore::clear(const PendingVerification& record) {
    LockedRoot locked(root_);
    auto loaded = load_locked();
    if (!loaded || loaded->record.token != record.token) throw PendingVerificationError(CHANGED);
    // The token comes from a file; only a plain name may become part of a path.
    const std::string token = loaded->record.token;
    // A token that is not a plain name of up to 64 letters, digits, '-' or '_' gets a random name
    // instead, so a token such as "../x" never becomes a path.
    retire_record(locked.fd(), VERIFIED_PREFIX + (is_plain_name(token) ? token : random_hex(16)));
}

void PendingVerificationStore::retire_record(int folder_fd, const std::string& target) {
    // The rename is the moment the write block lifts; the folder keeps its contents until
    // remove_tree runs.
    if (calls().renameat(folder_fd, PENDING_RECORD_DIR, folder_fd, target.c_str()) != 0)
        throw_file_error("Cannot rename", record_dir());
    if (calls().fsync(folder_fd) != 0) {
        // Not known to be durable: the caller is told the record stays, so it must stay.
        const int error = errno;
        // The rename back is best effort; the sync error kept before it is the one reported.
        calls().renameat(folder_fd, target.c_str(), folder_fd, PENDING_RECORD_DIR);
        throw_file_error("Cannot sync folder", root_, error);
    }
    // From here on nothing blocks; a folder that cannot be removed now goes with the next create.
    remove_tree(root_, target);
}

// Returns false when there is no record folder; only a load that throws leads to removal.
bool PendingVerificationStore::discard_unreadable() {
    LockedRoot locked(root_);
    try {
        if (!load_locked()) return false;
    } catch (const PendingVerificationError&) {
        // The damaged record's token cannot be trusted, so the folder is retired under a random
        // name.
        retire_record(locked.fd(), VERIFIED_PREFIX + random_hex(16));
        return true;
    }
    // A record that loads cleanly is never discarded here.
    throw PendingVerificationError(CHANGED);
}

DiscIdentity PendingVerificationStore::target_identity(const PendingVerification& record, const std::string& candidate,
                                                       double timeout_s) const {
    try {
        InspectOptions options;
        options.timeout_s = timeout_s;
        // Reads the drive without the store lock; any system_error or invalid_argument thrown
        // below becomes UNCERTAIN.
        MediaInspection inspection = inspect_media(record.device, options, seams_.inspection);
        if (!inspection.media) return DiscIdentity::UNCERTAIN;
        const MediaInfo& media = *inspection.media;
        // A blank disc after the record says it was written cannot be that disc; before that, the
        // write may simply never have started.
        if (media.blank == true)
            return record.status == PENDING_WRITTEN ? DiscIdentity::MISMATCH : DiscIdentity::UNCERTAIN;
        const std::string recorded_family = profile_family(record.profile);
        const std::string current_family = profile_family(media.profile);
        // Different families, for example recorded "DVD-R" against current "BD-R", mean a
        // different disc; an empty family on either side proves nothing.
        if (!recorded_family.empty() && !current_family.empty() && recorded_family != current_family)
            return DiscIdentity::MISMATCH;
        // Reached with blank unknown or false; unknown gives UNCERTAIN, so past here the disc is
        // known not blank.
        if (!media.blank) return DiscIdentity::UNCERTAIN;
        const bool multisession = record.burn_mode == BurnMode::MULTISESSION;
        // A simulated disc is never mounted: its device is read as the newest session.
        const bool simulated_read = candidate == record.device && is_simulated_device(record.device);
        // Unless the candidate resolves to the device itself (for multisession, only when it is a
        // simulated device read directly), it must resolve to where that device is mounted.
        if ((multisession && !simulated_read) || resolved(candidate) != resolved(record.device)) {
            auto mounted = mounted_path_for_device(record.device, seams_.inspection.system);
            if (!mounted || resolved(mounted->string()) != resolved(candidate)) return DiscIdentity::UNCERTAIN;
        }
        // Differing media id or profile within the same family gives UNCERTAIN, not MISMATCH.
        if (!record.media_id.empty() && !media.media_id.empty() && record.media_id != media.media_id)
            return DiscIdentity::UNCERTAIN;
        if (!record.profile.empty() && !media.profile.empty() && record.profile != media.profile)
            return DiscIdentity::UNCERTAIN;
        if (!multisession) return DiscIdentity::MATCH;

        std::optional<std::int64_t> last_start = media.last_session_start_lba;
        std::optional<std::int64_t> sessions = media.sessions;
        // Session details missing from inspection are asked of the drive only when the disc is
        // known appendable.
        if ((!last_start || !sessions) && media.appendable == true) {
            auto state = detect_multisession_state(record.device, std::nullopt, timeout_s, seams_.inspection);
            if (!state.state) return DiscIdentity::UNCERTAIN;
            last_start = state.state->last_session_start_lba;
            sessions = state.state->existing_sessions;
        }
        // For example write_lba 12000 and expected_sessions 2: a disc whose last session starts at
        // 12000 with 2 sessions matches, while 3 sessions or a start of 11000 gives UNCERTAIN.
        if (last_start && *last_start == record.write_lba && sessions &&
            (!record.expected_sessions || *sessions == *record.expected_sessions))
            return DiscIdentity::MATCH;
        return DiscIdentity::UNCERTAIN;
    } catch (const std::system_error&) {
        return DiscIdentity::UNCERTAIN;
    } catch (const std::invalid_argument&) {
        return DiscIdentity::UNCERTAIN;
    }
}

bool PendingVerificationStore::target_matches(const PendingVerification& record, const std::string& candidate,
                                              double timeout_s) const {
    // UNCERTAIN and MISMATCH both count as not matching.
    return target_identity(record, candidate, timeout_s) == DiscIdentity::MATCH;
}

std::string profile_family(const std::string& profile) {
    // Each longer name precedes any shorter one it begins with ("BD-RE" before "BD-R", "DVD+RW"
    // before "DVD+R"), so the first hit is the most specific.
    static const char* const FAMILIES[] = {"BD-ROM", "BD-RE", "BD-R",  "DVD-ROM", "DVD-RAM", "DVD+RW",
                                           "DVD-RW", "DVD+R", "DVD-R", "CD-ROM",  "CD-RW",   "CD-R"};
    const std::string upper = ascii_upper(profile);
    for (std::string_view family : FAMILIES) {
        for (auto pos = upper.find(family); pos != std::string::npos; pos = upper.find(family, pos + 1)) {
            const std::size_t after = pos + family.size();
            // A hit counts only when no letter follows: in "DVD-R DL", "DVD-R" is followed by a
            // space and is returned, while "BD-R" inside "BD-RE" would be skipped.
            if (after == upper.size() || upper[after] < 'A' || upper[after] > 'Z') return std::string(family);
        }
    }
    // A profile spelled out without any short name still maps to "BD-R"; anything else has no
    // family.
    if (upper.find("BLU-RAY DISC RECORDABLE") != std::string::npos) return "BD-R";
    return {};
}

}  // namespace kelvora
