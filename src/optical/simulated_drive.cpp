/*
 * A simulated optical drive stored in files: each drive is a folder under the directory named by
 * an environment variable. The folder holds a JSON state file describing the disc, and a disc file
 * holding the written bytes at their block offsets. Every operation loads the state afresh with
 * `load`, and the ones that change the disc write it back with an atomic `save`, so separate calls
 * see one another's changes only through the file. The inspection functions report the state as
 * MediaInfo or MultisessionState records. The backend's `start` validates the job against the
 * current state, then `simulate` copies the image into the disc file on a worker thread, paced by
 * the clock and stopped early by injected faults.
 */
#include "optical/simulated_drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/durable.h"
#include "core/log.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "optical/cdrskin_backend.h"

namespace kelvora {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t BLOCK_BYTES = 2048;
// Bytes per second at 1x: CD 150 KiB/s, DVD 1,385,000 B/s, BD 4.5 MB/s.
constexpr double CD_1X_BYTES_PER_S = 153'600.0;
constexpr double DVD_1X_BYTES_PER_S = 1'385'000.0;
constexpr double BD_1X_BYTES_PER_S = 4'500'000.0;
constexpr const char* LOGGER = "simulated-drive";
constexpr std::size_t MAX_TEXT = 256;
constexpr std::size_t MAX_LIST = 1024;
// Both copy loops move at most this many bytes per read, that is 1 MiB.
constexpr std::size_t COPY_CHUNK = 1 << 20;
// Far beyond any disc, and small enough that no sum of two addresses in bytes overflows.
constexpr std::int64_t MAX_BLOCKS = std::int64_t{1} << 40;

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Each call draws from std::random_device, so a fresh or swapped disc gets an identifier unlike
// the previous one.
std::string new_media_id() {
    std::random_device random;
    return fmt::format("SIMULATED-{:08x}", static_cast<std::uint32_t>(random()));
}

std::string_view status_text(SimulatedDiscStatus status) {
    switch (status) {
        case SimulatedDiscStatus::BLANK:
            return "blank";
        case SimulatedDiscStatus::APPENDABLE:
            return "appendable";
        case SimulatedDiscStatus::CLOSED:
            return "closed";
    }
    // Reached only for a value outside the three enumerators; such a status is written out as
    // closed.
    return "closed";
}

// The match is on a substring of the upper-cased profile, so "BD-R" and "DVD+RW" pick their rates,
// and anything else is paced as a CD.
double one_x_bytes_per_s(const std::string& profile) {
    const std::string upper = ascii_upper(profile);
    if (upper.find("BD") != std::string::npos) return BD_1X_BYTES_PER_S;
    if (upper.find("DVD") != std::string::npos) return DVD_1X_BYTES_PER_S;
    return CD_1X_BYTES_PER_S;
}

// Rounds up to whole blocks. Example: 5000 bytes gives 2 + 1 = 3 blocks.
std::int64_t blocks_of(std::int64_t bytes) { return bytes / BLOCK_BYTES + (bytes % BLOCK_BYTES > 0 ? 1 : 0); }

/// Reads the members of one object, refusing wrong types and unknown keys; the first problem wins.
class Fields {
public:
    // The object must outlive the Fields, which holds only a reference to it. `where` prefixes
    // every message, as in "session 2: ".
    explicit Fields(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

    const std::string& error() const { return error_; }
    void fail(const std::string& text) {
        // Only the first failure is kept, so later checks cannot hide the first one.
        if (error_.empty()) error_ = where_ + text;
    }

    // The key is recorded as seen even when absent, so `no_others` accepts it. A null value counts
    // as absent.
    const Json* take(const char* key) {
        seen_.emplace_back(key);
        auto found = object_.find(key);
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }
    void text(const char* key, std::string& out, bool non_empty = false) {
        if (const Json* value = take(key)) {
            if (!value->is_string() || value->get_ref<const std::string&>().size() > MAX_TEXT)
                return fail(fmt::format("'{}' must be a text of at most {} bytes", key, MAX_TEXT));
            out = value->get<std::string>();
        }
        // The emptiness check also runs when the key is absent, so a required key fails unless
        // `out` already held text.
        if (non_empty && out.empty()) fail(fmt::format("'{}' must not be empty", key));
    }
    // When the key is absent, `out` keeps its default.
    void integer(const char* key, std::int64_t& out, std::int64_t min) {
        std::optional<std::int64_t> value;
        optional_integer(key, value, min);
        if (value) out = *value;
    }
    void optional_integer(const char* key, std::optional<std::int64_t>& out, std::int64_t min) {
        if (const Json* value = take(key)) {
            if (!value->is_number_integer() || value->get<std::int64_t>() < min)
                return fail(fmt::format("'{}' must be a whole number of at least {}", key, min));
            out = value->get<std::int64_t>();
        }
    }
    void flag(const char* key, bool& out) {
        if (const Json* value = take(key)) {
            if (!value->is_boolean()) return fail(fmt::format("'{}' must be true or false", key));
            out = value->get<bool>();
        }
    }
    void number(const char* key, std::optional<double>& out, bool positive) {
        if (const Json* value = take(key)) {
            // A non-number is turned into -1 so that it fails the same range check as a negative
            // one.
            const double number = value->is_number() ? value->get<double>() : -1.0;
            if (!std::isfinite(number) || number < 0 || (positive && number <= 0))
                return fail(
                    fmt::format("'{}' must be a finite number {}", key, positive ? "above 0" : "of at least 0"));
            out = number;
        }
    }
    void integers(const char* key, std::vector<std::int64_t>& out, std::int64_t min) {
        if (const Json* value = take(key)) {
            if (!value->is_array() || value->size() > MAX_LIST)
                return fail(fmt::format("'{}' must be a list of at most {} numbers", key, MAX_LIST));
            // The old list is replaced only when the key is present.
            out.clear();
            for (const auto& item : *value) {
                if (!item.is_number_integer() || item.get<std::int64_t>() < min)
                    return fail(fmt::format("'{}' must hold whole numbers of at least {}", key, min));
                out.push_back(item.get<std::int64_t>());
            }
        }
    }
    // This must run after every `take`, or the keys taken later are reported as unknown.
    void no_others() {
        for (const auto& [key, value] : object_.items()) {
            if (std::find(seen_.begin(), seen_.end(), key) == seen_.end())
                return fail(fmt::format("unknown key '{}'", key));
        }
    }

private:
    const Json& object_;
    std::string where_;
    std::vector<std::string> seen_;
    std::string error_;
};

// Only the faults that are set are written, so parse_simulated_disc reads the file back into the
// same faults.
Json faults_json(const SimulatedFaults& faults) {
    Json out = Json::object();
    if (faults.write_error_after_bytes) out["write_error_after_bytes"] = *faults.write_error_after_bytes;
    if (faults.drive_gone_after_bytes) out["drive_gone_after_bytes"] = *faults.drive_gone_after_bytes;
    if (faults.swap_after_inspections) out["swap_after_inspections"] = *faults.swap_after_inspections;
    if (!faults.readback_flip_offsets.empty()) out["readback_flip_offsets"] = faults.readback_flip_offsets;
    if (faults.tray_stuck) out["tray_stuck"] = true;
    if (faults.msinfo_next_writable_lba) out["msinfo_next_writable_lba"] = *faults.msinfo_next_writable_lba;
    return out;
}

struct Located {
    std::optional<SimulatedDrive> drive;
    std::string name;
};

// `drive` stays empty unless the device has the simulated form and its folder exists. `name` is
// the device text after the prefix.
Located locate(const std::string& device) {
    Located located;
    if (auto folder = simulated_drive_folder(device)) {
        located.drive.emplace(*folder);
        located.name = device.substr(SIMULATED_DEVICE_PREFIX.size());
    }
    return located;
}

DriveInfo drive_info(const std::string& name) {
    DriveInfo drive;
    drive.device = std::string(SIMULATED_DEVICE_PREFIX) + name;
    drive.vendor = "Kelvora";
    drive.model = "Simulated drive";
    drive.firmware = "1.0";
    drive.bus = "simulated";
    drive.removable = true;
    drive.source = "simulated";
    return drive;
}

std::string damaged_text(const std::string& device, const std::exception& error) {
    return fmt::format("The simulated drive {} cannot be read: {}", device, error.what());
}

/// Applies `change` to the state of an existing drive; the answer `refused` when the drive is absent or gone.
template <typename Change>
DriveAction change_state(const std::string& device, Change change) {
    auto located = locate(device);
    if (!located.drive) return {false, "Unexpected optical device."};
    try {
        SimulatedDisc disc = located.drive->load();
        if (disc.gone) return {false, fmt::format("Device {} does not exist.", device)};
        DriveAction action = change(disc);
        if (action.success) located.drive->save(disc);
        return action;
    } catch (const std::exception& error) {
        return {false, damaged_text(device, error)};
    }
}

void write_at(int fd, const char* data, std::size_t size, std::int64_t offset, const fs::path& shown) {
    // Loops until every byte is written, because pwrite may write fewer bytes than asked. A call
    // interrupted by a signal is retried.
    while (size > 0) {
        const ssize_t done = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            throw_file_error("cannot write", shown);
        }
        data += done;
        size -= static_cast<std::size_t>(done);
        offset += done;
    }
}

std::size_t read_at(int fd, char* data, std::size_t size, std::int64_t offset, const fs::path& shown) {
    std::size_t total = 0;
    while (total < size) {
        // The loop stops at end of file and returns the short count; callers compare it with what
        // they asked for.
        const ssize_t done = ::pread(fd, data + total, size - total, static_cast<off_t>(offset) + total);
        if (done < 0) {
            if (errno == EINTR) continue;
            throw_file_error("cannot read", shown);
        }
        if (done == 0) break;
        total += static_cast<std::size_t>(done);
    }
    return total;
}

// A disc file has no table of contents that leads a reader to the newest session, so the newest session's
// volume descriptors are copied to block 16, where every reader of an image file looks, as growing an image
// on overwritable media does. Their extents are absolute; the copies' volume space is the whole disc, which
// is where those extents lie.
void present_newest_session(int fd, std::int64_t session_start, std::int64_t disc_end, const fs::path& shown) {
    // 16 is the ISO 9660 system area in blocks. At most 64 descriptors are copied, and the copying
    // stops at a block without the standard identifier or after the set terminator.
    constexpr std::int64_t FIRST_DESCRIPTOR = 16;
    constexpr std::int64_t MAX_DESCRIPTORS = 64;
    constexpr unsigned char PRIMARY = 1, SUPPLEMENTARY = 2, SET_TERMINATOR = 255;
    constexpr std::size_t VOLUME_SPACE_SIZE = 80;
    std::string sector(static_cast<std::size_t>(BLOCK_BYTES), '\0');
    // `disc_end` is in blocks, the unit of the volume space size field.
    const auto end = static_cast<std::uint32_t>(disc_end);
    for (std::int64_t i = 0; i < MAX_DESCRIPTORS; ++i) {
        const std::int64_t from = (session_start + FIRST_DESCRIPTOR + i) * BLOCK_BYTES;
        // A short read or a missing "CD001" identifier ends the copying quietly and leaves the
        // earlier sessions' descriptors in place.
        if (read_at(fd, sector.data(), sector.size(), from, shown) != sector.size()) return;
        if (sector.compare(1, 5, "CD001") != 0) return;
        const auto type = static_cast<unsigned char>(sector[0]);
        if (type == PRIMARY || type == SUPPLEMENTARY) {
            // Both byte orders, as the field is stored.
            for (std::size_t b = 0; b < 4; ++b) {
                // The volume space size at byte 80 is stored as four little-endian bytes followed
                // by the same value in big-endian.
                sector[VOLUME_SPACE_SIZE + b] = static_cast<char>((end >> (8 * b)) & 0xFF);
                sector[VOLUME_SPACE_SIZE + 7 - b] = static_cast<char>((end >> (8 * b)) & 0xFF);
            }
        }
        // Every copied descriptor goes to block 16 + i, not to its offset inside the session.
        write_at(fd, sector.data(), sector.size(), (FIRST_DESCRIPTOR + i) * BLOCK_BYTES, shown);
        if (type == SET_TERMINATOR) return;
    }
}

}  // namespace

bool is_simulated_drive_name(std::string_view name) {
    // A leading '.' is refused, so "." and ".." never name a drive folder.
    return !name.empty() && name.size() <= SIMULATED_NAME_MAX && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), is_name_char);
}

bool is_simulated_device_form(std::string_view device) {
    return device.starts_with(SIMULATED_DEVICE_PREFIX) &&
           is_simulated_drive_name(device.substr(SIMULATED_DEVICE_PREFIX.size()));
}

std::optional<fs::path> simulated_drives_root() {
    const char* value = std::getenv(SIMULATED_DRIVES_VARIABLE);
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

// Absent when the form is wrong, the environment variable is unset or empty, or the folder is not
// an existing directory. Filesystem errors count as absent.
std::optional<fs::path> simulated_drive_folder(std::string_view device) {
    if (!is_simulated_device_form(device)) return std::nullopt;
    auto root = simulated_drives_root();
    if (!root) return std::nullopt;
    fs::path folder = *root / std::string(device.substr(SIMULATED_DEVICE_PREFIX.size()));
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    return folder;
}

bool is_simulated_device(std::string_view device) { return simulated_drive_folder(device).has_value(); }

// The next address is just past the last session. Example: a last session starting at 0 with 1000
// blocks gives 1000. Only the last session is used, which is why the parser requires the sessions
// in order.
std::int64_t SimulatedDisc::next_writable_lba() const {
    if (sessions.empty()) return 0;
    return sessions.back().start_lba + sessions.back().blocks;
}

// Keys are read in a fixed order, and each missing key keeps the SimulatedDisc default. Checks
// that span fields run only after every key has passed. Any exception raised while reading the
// JSON becomes a refusal, not an error thrown to the caller.
SimulatedDiscParse parse_simulated_disc(std::string_view text) {
    auto refused = [](std::string why) { return SimulatedDiscParse{std::nullopt, std::move(why)}; };
    if (text.size() > SIMULATED_STATE_MAX_BYTES)
        return refused(fmt::format("larger than {} bytes", SIMULATED_STATE_MAX_BYTES));
    JsonParse parsed = parse_json_strict(text);
    if (!parsed.ok()) return refused(parsed.error);
    if (!parsed.value.is_object()) return refused("not a JSON object");
    try {
        SimulatedDisc disc;
        Fields fields(parsed.value, "");
        fields.text("profile", disc.profile, true);
        fields.integer("capacity_bytes", disc.capacity_bytes, BLOCK_BYTES);
        // The current status text is the default, so an absent "status" keeps the default status.
        std::string status(status_text(disc.status));
        fields.text("status", status);
        if (status == "blank")
            disc.status = SimulatedDiscStatus::BLANK;
        else if (status == "appendable")
            disc.status = SimulatedDiscStatus::APPENDABLE;
        else if (status == "closed")
            disc.status = SimulatedDiscStatus::CLOSED;
        else
            fields.fail("'status' must be \"blank\", \"appendable\" or \"closed\"");
        if (const Json* sessions = fields.take("sessions")) {
            if (!sessions->is_array() || sessions->size() > MAX_LIST)
                fields.fail(fmt::format("'sessions' must be a list of at most {} sessions", MAX_LIST));
            // The loop stops at the first error, including one from an earlier session. It reads
            // nothing when the value was not a list.
            for (std::size_t i = 0; fields.error().empty() && i < sessions->size(); ++i) {
                const Json& item = (*sessions)[i];
                if (!item.is_object()) {
                    fields.fail("each session must be an object");
                    break;
                }
                SimulatedSession session;
                Fields members(item, fmt::format("session {}: ", i + 1));
                members.integer("start_lba", session.start_lba, 0);
                members.integer("blocks", session.blocks, 1);
                members.no_others();
                if (session.start_lba > MAX_BLOCKS || session.blocks > MAX_BLOCKS)
                    members.fail(fmt::format("addresses beyond {} blocks", MAX_BLOCKS));
                if (!members.error().empty()) fields.fail(members.error());
                // `next_writable_lba` sees only the sessions pushed so far. Sessions may leave
                // gaps, but they may not overlap or go backward.
                if (session.start_lba < disc.next_writable_lba())
                    fields.fail(fmt::format("session {} starts inside the one before it", i + 1));
                disc.sessions.push_back(session);
            }
        }
        fields.text("media_id", disc.media_id);
        fields.integers("write_speeds", disc.write_speeds, 1);
        std::optional<double> scale;
        fields.number("speed_scale", scale, true);
        if (scale) disc.speed_scale = *scale;
        fields.flag("tray_open", disc.tray_open);
        fields.flag("auto_close_tray", disc.auto_close_tray);
        fields.flag("reload_needed", disc.reload_needed);
        fields.flag("gone", disc.gone);
        fields.number("readback_timeout_s", disc.readback_timeout_s, false);
        fields.integer("inspections", disc.inspections, 0);
        if (const Json* faults = fields.take("faults")) {
            if (!faults->is_object()) {
                fields.fail("'faults' must be an object");
            } else {
                Fields members(*faults, "faults: ");
                auto& f = disc.faults;
                members.optional_integer("write_error_after_bytes", f.write_error_after_bytes, 0);
                members.optional_integer("drive_gone_after_bytes", f.drive_gone_after_bytes, 0);
                members.optional_integer("swap_after_inspections", f.swap_after_inspections, 1);
                members.integers("readback_flip_offsets", f.readback_flip_offsets, 0);
                members.flag("tray_stuck", f.tray_stuck);
                members.optional_integer("msinfo_next_writable_lba", f.msinfo_next_writable_lba, 0);
                members.no_others();
                if (!members.error().empty()) fields.fail(members.error());
            }
        }
        fields.no_others();
        if (!fields.error().empty()) return refused(fields.error());
        // Example: status "blank" with one session is refused, and so is status "closed" with
        // none.
        if ((disc.status == SimulatedDiscStatus::BLANK) != disc.sessions.empty())
            return refused("a blank disc has no sessions, and a written one has at least one");
        std::int64_t end_bytes = 0;
        // Example: sessions ending at block 1500 need 3,072,000 bytes, so a capacity_bytes of
        // 3,000,000 is refused.
        if (__builtin_mul_overflow(disc.next_writable_lba(), BLOCK_BYTES, &end_bytes) ||
            end_bytes > disc.capacity_bytes)
            return refused("the sessions end beyond the capacity");
        return {std::move(disc), ""};
    } catch (const std::exception& error) {
        return refused(error.what());
    }
}

// Writes every field, faults included, so loading the text gives back the same disc. The readback
// timeout is written only when it is set.
std::string simulated_disc_text(const SimulatedDisc& disc) {
    Json sessions = Json::array();
    for (const auto& session : disc.sessions)
        sessions.push_back(Json{{"start_lba", session.start_lba}, {"blocks", session.blocks}});
    Json out{{"profile", disc.profile},
             {"capacity_bytes", disc.capacity_bytes},
             {"status", status_text(disc.status)},
             {"sessions", sessions},
             {"media_id", disc.media_id},
             {"write_speeds", disc.write_speeds},
             {"speed_scale", disc.speed_scale},
             {"tray_open", disc.tray_open},
             {"auto_close_tray", disc.auto_close_tray},
             {"reload_needed", disc.reload_needed},
             {"gone", disc.gone},
             {"inspections", disc.inspections},
             {"faults", faults_json(disc.faults)}};
    if (disc.readback_timeout_s) out["readback_timeout_s"] = *disc.readback_timeout_s;
    return dump_pretty(out) + "\n";
}

SimulatedDrive::SimulatedDrive(fs::path folder) : folder_(std::move(folder)) {}

// A missing state file means an empty drive folder. A blank default disc with a fresh media id is
// saved and returned. A state file that exists but cannot be read as a regular file, or whose
// existence cannot be checked, throws instead.
SimulatedDisc SimulatedDrive::load() const {
    UniqueFd folder = open_folder(folder_);
    if (!folder) throw_file_error("cannot open", folder_);
    auto text = read_regular_at(folder.get(), SIMULATED_STATE_FILE, SIMULATED_STATE_MAX_BYTES);
    if (!text) {
        std::error_code error;
        if (fs::exists(folder_ / SIMULATED_STATE_FILE, error) || error)
            throw std::runtime_error(
                fmt::format("{} is not a readable regular file", (folder_ / SIMULATED_STATE_FILE).string()));
        SimulatedDisc blank;
        blank.media_id = new_media_id();
        save(blank);
        return blank;
    }
    auto parsed = parse_simulated_disc(*text);
    // The thrown message names the state file and gives the parser's reason.
    if (!parsed.disc)
        throw std::runtime_error(fmt::format("{}: {}", (folder_ / SIMULATED_STATE_FILE).string(), parsed.error));
    return std::move(*parsed.disc);
}

void SimulatedDrive::save(const SimulatedDisc& disc) const {
    write_file_atomic(folder_ / SIMULATED_STATE_FILE, simulated_disc_text(disc), 0600);
}

std::vector<DriveInfo> list_simulated_drives() {
    std::vector<DriveInfo> drives;
    auto root = simulated_drives_root();
    if (!root) return drives;
    std::vector<std::string> names;
    std::error_code error;
    // Listing stops quietly at the first directory error. Entries that are not valid drive names
    // or not directories are skipped.
    for (fs::directory_iterator it(*root, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        const std::string name = it->path().filename().string();
        if (is_simulated_drive_name(name) && it->is_directory(kind)) names.push_back(name);
    }
    // The names are sorted so that the list comes out in a stable order.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (auto drive = get_simulated_drive(std::string(SIMULATED_DEVICE_PREFIX) + name)) drives.push_back(*drive);
    }
    return drives;
}

// A drive whose state says gone is left out. A drive whose state cannot be read is still listed.
std::optional<DriveInfo> get_simulated_drive(const std::string& device) {
    auto located = locate(device);
    if (!located.drive) return std::nullopt;
    try {
        if (located.drive->load().gone) return std::nullopt;
    } catch (const std::exception&) {
        // A damaged state is the disc's problem; inspection reports it.
    }
    return drive_info(located.name);
}

// `count` decides whether this look counts toward the swap fault. Only a look that counts, with
// that fault set, writes the state back. When the count reaches the limit, the fault is cleared,
// the disc becomes blank with a new id and no sessions, and the disc file is deleted.
MediaInspection look_at_simulated_medium(const std::string& device, bool count) {
    auto located = locate(device);
    if (!located.drive)
        return {std::nullopt, ErrorCode::DRIVE_GONE, fmt::format("Unexpected optical device: '{}'.", device)};
    SimulatedDisc disc;
    try {
        disc = located.drive->load();
        if (disc.gone) return {std::nullopt, ErrorCode::DRIVE_GONE, fmt::format("Device {} does not exist.", device)};
        if (count && disc.faults.swap_after_inspections) {
            disc.inspections += 1;
            if (disc.inspections >= *disc.faults.swap_after_inspections) {
                // Another blank disc of the same kind is in the drive now.
                disc.faults.swap_after_inspections.reset();
                disc.status = SimulatedDiscStatus::BLANK;
                disc.sessions.clear();
                disc.media_id = new_media_id();
                disc.reload_needed = false;
                std::error_code ignored;
                fs::remove(located.drive->disc_file(), ignored);
            }
            located.drive->save(disc);
        }
    } catch (const std::exception& error) {
        return {std::nullopt, ErrorCode::UNKNOWN, damaged_text(device, error)};
    }
    // The tray is checked after the swap counting, so an open tray still counts as an inspection.
    if (disc.tray_open) return {std::nullopt, ErrorCode::NO_MEDIUM, "No disc in the drive."};

    MediaInfo media;
    media.device = device;
    media.profile = disc.profile;
    media.media_id = disc.media_id;
    media.capacity_bytes = disc.capacity_bytes;
    const std::int64_t next = disc.next_writable_lba();
    media.blank = disc.status == SimulatedDiscStatus::BLANK;
    media.appendable = disc.status == SimulatedDiscStatus::APPENDABLE;
    media.writable = disc.status != SimulatedDiscStatus::CLOSED;
    // Example: a capacity of 10,240,000 bytes with the next address at 1000 gives 10,240,000 −
    // 2,048,000 = 8,192,000 free bytes. A closed disc reports zero free bytes and no next address.
    media.free_bytes = media.writable ? std::max<std::int64_t>(0, disc.capacity_bytes - next * BLOCK_BYTES) : 0;
    media.sessions = static_cast<std::int64_t>(disc.sessions.size());
    if (!disc.sessions.empty()) media.last_session_start_lba = disc.sessions.back().start_lba;
    if (media.writable) media.next_writable_lba = next;
    media.supported_write_speeds = disc.write_speeds;
    // The current speed is the fastest listed speed.
    if (!disc.write_speeds.empty())
        media.current_write_speed = *std::max_element(disc.write_speeds.begin(), disc.write_speeds.end());
    media.raw_sources = {"simulated drive"};
    return {std::move(media), ErrorCode::OK, ""};
}

// The first look does not count toward the swap fault. The dereferences below rely on
// multisession_view_refusal having accepted the view.
MultisessionInspection detect_simulated_multisession(const std::string& device) {
    auto seen = look_at_simulated_medium(device, false);
    if (!seen.media) return {std::nullopt, seen.code, seen.message};
    if (auto refusal = multisession_view_refusal(*seen.media))
        return {std::nullopt, ErrorCode::MEDIA_UNSUPPORTED, std::move(*refusal)};
    const MediaInfo& media = *seen.media;
    // The second view reads the state again, as -msinfo is a run of its own on a real drive.
    auto located = locate(device);
    if (!located.drive) return {std::nullopt, ErrorCode::DRIVE_GONE, fmt::format("Device {} does not exist.", device)};
    std::int64_t coordinates_next = 0;
    try {
        const SimulatedDisc disc = located.drive->load();
        // The msinfo fault replaces only this second view's address, which is how a disagreement
        // between the two views is produced.
        coordinates_next = disc.faults.msinfo_next_writable_lba.value_or(disc.next_writable_lba());
    } catch (const std::exception& error) {
        return {std::nullopt, ErrorCode::UNKNOWN, damaged_text(device, error)};
    }
    if (coordinates_next != *media.next_writable_lba)
        return {std::nullopt, ErrorCode::MEDIA_UNSUPPORTED, APPEND_VIEWS_DISAGREE};
    return {MultisessionState{device, *media.sessions, *media.last_session_start_lba, *media.next_writable_lba},
            ErrorCode::OK, ""};
}

// For a simulated device this gives its disc file path; any other device is returned unchanged.
std::string session_import_path(const std::string& device) {
    if (auto folder = simulated_drive_folder(device)) return SimulatedDrive(*folder).disc_file().string();
    return device;
}

// An unknown or gone drive gives the default status. A drive whose state cannot be read reports
// only that it is ready.
OpticalDriveStatus simulated_drive_status(const std::string& device) {
    OpticalDriveStatus status;
    auto located = locate(device);
    if (!located.drive) return status;
    try {
        SimulatedDisc disc = located.drive->load();
        if (disc.gone) return status;
        status.drive_ready = true;
        status.tray_open = disc.tray_open;
        status.media_ready = !disc.tray_open;
        status.supports_cycle = true;
    } catch (const std::exception&) {
        // The drive answers, but its disc cannot be read.
        status.drive_ready = true;
    }
    return status;
}

DriveAction cycle_simulated_tray(const std::string& device) {
    return change_state(device, [](SimulatedDisc& disc) -> DriveAction {
        // The cycle runs only from a closed tray. With auto_close_tray set, the tray ends closed
        // again; otherwise it is left open for the user to close.
        if (disc.tray_open) return {false, "Automatic tray refresh is unavailable in the current drive state."};
        if (disc.faults.tray_stuck) return {false, "The drive tray could not be opened."};
        disc.reload_needed = false;
        disc.tray_open = !disc.auto_close_tray;
        return {true, "Close the drive tray to continue verification."};
    });
}

DriveAction eject_simulated_drive(const std::string& device) {
    return change_state(device, [](SimulatedDisc& disc) -> DriveAction {
        if (disc.faults.tray_stuck) return {false, "The drive tray could not be opened."};
        disc.reload_needed = false;
        disc.tray_open = true;
        return {true, "Disc ejected."};
    });
}

// Zero while the disc is unavailable or must be reloaded. Otherwise, the bytes up to the end of
// the last session, in whole blocks.
std::int64_t simulated_visible_bytes(const std::string& device) {
    auto located = locate(device);
    if (!located.drive) return 0;
    try {
        SimulatedDisc disc = located.drive->load();
        if (disc.gone || disc.tray_open || disc.reload_needed) return 0;
        return disc.next_writable_lba() * BLOCK_BYTES;
    } catch (const std::exception&) {
        return 0;
    }
}

// With no flip offsets the disc file itself is returned. Otherwise the file is copied with the
// byte at each offset inverted by XOR with 0xFF. Offsets past the end of the file change nothing,
// and the copy is recreated on every call. A damaged state makes `load` throw to the caller.
fs::path simulated_readback_file(const std::string& device) {
    auto located = locate(device);
    if (!located.drive) throw std::runtime_error(fmt::format("Unexpected optical device: '{}'.", device));
    const SimulatedDisc disc = located.drive->load();
    const fs::path disc_file = located.drive->disc_file();
    const auto& flips = disc.faults.readback_flip_offsets;
    if (flips.empty()) return disc_file;

    const fs::path copy = located.drive->folder() / SIMULATED_READBACK_FILE;
    UniqueFd in(::open(disc_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw_file_error("cannot open", disc_file);
    UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) throw_file_error("cannot create", copy);
    std::string buffer(COPY_CHUNK, '\0');
    for (std::int64_t offset = 0;;) {
        const std::size_t got = read_at(in.get(), buffer.data(), buffer.size(), offset, disc_file);
        if (got == 0) break;
        // Each chunk flips only the offsets that fall inside it. Example: offset 1,048,577 is byte
        // 1 of the second chunk of 1 MiB.
        for (auto flip : flips) {
            if (flip >= offset && flip < offset + static_cast<std::int64_t>(got))
                buffer[static_cast<std::size_t>(flip - offset)] ^= static_cast<char>(0xFF);
        }
        write_at(out.get(), buffer.data(), got, offset, copy);
        offset += static_cast<std::int64_t>(got);
    }
    out.close_checked(copy);
    return copy;
}

std::optional<double> simulated_readback_timeout_s(const std::string& device) {
    auto located = locate(device);
    if (!located.drive) return std::nullopt;
    try {
        return located.drive->load().readback_timeout_s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- the writer

struct SimulatedDriveBackend::Write {
    // The Write is shared with the worker thread's task, so it outlives `start`.
    PreparedJob job;
    SimulatedDrive drive;
    double bytes_per_s = 0;
    double speed_x = 0;
    double start_s = 0;
    ProgressCallback on_progress;
    OutcomeCallback on_finished;
};

SimulatedDriveBackend::SimulatedDriveBackend(WriteGate write_gate, const Clock& clock)
    : write_gate_(std::move(write_gate)), clock_(clock) {
    if (!write_gate_) throw std::invalid_argument("a real write backend needs a write gate");
}

// Nothing is run. The argument list comes from cdrskin_write_argv for the job and is returned
// after validation.
std::vector<std::string> SimulatedDriveBackend::prepare(const PreparedJob& job) const {
    if (!is_simulated_device(job.device))
        throw BurnError(ErrorCode::DRIVE_GONE, fmt::format("Refusing to use unexpected device path: '{}'", job.device));
    validate_job(job);
    auto argv = cdrskin_write_argv(job, "simulated-drive");
    return argv;
}

StreamHandle* SimulatedDriveBackend::start(const PreparedJob& job, bool explicit_confirmation,
                                           ProgressCallback on_progress, OutcomeCallback on_finished,
                                           OutputCallback on_output) {
    // The order of the steps matters: confirmation, a check that no write is running, the write
    // gate and validation all come before any disc state is read.
    if (!explicit_confirmation)
        throw BurnError(ErrorCode::UNKNOWN,
                        "Real burning requires explicit confirmation (explicit_confirmation=True).");
    writer_.refuse_if_running();
    write_gate_();
    prepare(job);

    auto folder = simulated_drive_folder(job.device);
    if (!folder) throw BurnError(ErrorCode::DRIVE_GONE, fmt::format("Device {} does not exist.", job.device));
    SimulatedDrive drive(*folder);
    SimulatedDisc disc;
    try {
        disc = drive.load();
    } catch (const std::exception& error) {
        throw BurnError(ErrorCode::UNKNOWN, damaged_text(job.device, error));
    }
    if (disc.gone) throw BurnError(ErrorCode::DRIVE_GONE, fmt::format("Device {} does not exist.", job.device));
    if (disc.tray_open) throw BurnError(ErrorCode::NO_MEDIUM, "No disc in the drive.");
    // What the real writer's address assertion and the drive refuse: a disc that changed since inspection.
    if (disc.status == SimulatedDiscStatus::CLOSED)
        throw BurnError(ErrorCode::MEDIA_NOT_BLANK, "The disc in the drive is closed.");
    // The job's address must equal the disc's current next address. A job prepared before another
    // write changed the disc is refused.
    if (job.write_lba != disc.next_writable_lba())
        throw BurnError(ErrorCode::MEDIA_UNSUPPORTED, fmt::format("The disc's next writable address is {}, not {}.",
                                                                  disc.next_writable_lba(), job.write_lba));
    std::int64_t end_bytes = 0;
    // Example: a write at LBA 1000 of 500 blocks ends at 1500 × 2048 = 3,072,000 bytes, which must
    // not exceed the capacity.
    if (__builtin_mul_overflow(job.write_lba + job.image.blocks_2048, BLOCK_BYTES, &end_bytes) ||
        end_bytes > disc.capacity_bytes)
        throw BurnError(ErrorCode::INSUFFICIENT_CAPACITY, "The image does not fit on the disc in the drive.");

    auto write = std::make_shared<Write>(Write{job, drive, 0, 0, 0, std::move(on_progress), std::move(on_finished)});
    write->speed_x = static_cast<double>(job.speed);
    // Example: 8x on a DVD profile with speed_scale 1 gives 8 × 1,385,000 = 11,080,000 bytes per
    // second.
    write->bytes_per_s = write->speed_x * one_x_bytes_per_s(disc.profile) * disc.speed_scale;
    deliver(on_output,
            fmt::format("Simulated drive {}: writing {} bytes at LBA {} at {}x.", job.device, job.image.bytes,
                        job.write_lba, job.speed),
            LOGGER, "output");

    write->start_s = clock_.monotonic_s();
    writer_.start([this, write] { simulate(*write); });
    // No stream handle is returned; progress and the outcome arrive through the callbacks from the
    // worker thread.
    return nullptr;
}

void SimulatedDriveBackend::simulate(Write& write) {
    const PreparedJob& job = write.job;
    const std::int64_t total = job.image.bytes;
    BurnOutcome outcome;
    outcome.peak_speed_x = write.speed_x;
    outcome.min_fifo_percent = 100;
    outcome.min_buffer_percent = 100;
    std::int64_t written = 0;
    try {
        // The state is loaded again on the worker thread. A failure here, or anywhere below,
        // becomes a WRITE_ERROR outcome and leaves the state file unsaved.
        SimulatedDisc disc = write.drive.load();
        const auto& faults = disc.faults;
        // The earlier of the two byte faults cuts the write short. Example: an image of 10,000
        // bytes with write_error_after_bytes 4096 stops after 4096 bytes.
        std::int64_t stop_at = total;
        if (faults.write_error_after_bytes) stop_at = std::min(stop_at, *faults.write_error_after_bytes);
        if (faults.drive_gone_after_bytes) stop_at = std::min(stop_at, *faults.drive_gone_after_bytes);
        // Each tick copies the bytes one tick's worth of the nominal speed would write, and never
        // fewer than one byte.
        const auto per_tick = static_cast<std::int64_t>(std::clamp(std::floor(write.bytes_per_s * TICK_S), 1.0, 1e15));

        const fs::path disc_file = write.drive.disc_file();
        UniqueFd in(::open(job.image.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) throw_file_error("cannot open", job.image.path);
        UniqueFd out(::open(disc_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out) throw_file_error("cannot open", disc_file);
        // Image byte k goes to the disc file at the write address × 2048 + k.
        const std::int64_t base = job.write_lba * BLOCK_BYTES;
        std::string buffer;
        while (written < stop_at && !writer_.stop_requested()) {
            const std::int64_t step = std::min(per_tick, stop_at - written);
            buffer.resize(static_cast<std::size_t>(std::min<std::int64_t>(step, COPY_CHUNK)));
            for (std::int64_t done = 0; done < step;) {
                const auto want = static_cast<std::size_t>(std::min<std::int64_t>(step - done, buffer.size()));
                const std::size_t got = read_at(in.get(), buffer.data(), want, written + done, job.image.path);
                // An image shorter than its described size aborts the write.
                if (got != want) throw std::runtime_error("the image ended before its described size");
                write_at(out.get(), buffer.data(), got, base + written + done, disc_file);
                done += static_cast<std::int64_t>(got);
            }
            written += step;
            BurnProgress progress;
            const double fraction = total > 0 ? static_cast<double>(written) / static_cast<double>(total) : 1.0;
            progress.fraction = fraction;
            progress.bytes_written = written;
            progress.total_bytes = total;
            progress.fifo_percent = 100;
            progress.buffer_percent = 100;
            progress.actual_speed_x = write.speed_x;
            progress.state = "writing";
            progress.elapsed_s = clock_.monotonic_s() - write.start_s;
            // Example: 10 s elapsed at 25% gives 10 / 0.25 × 0.75 = 30 s remaining.
            progress.eta_s = fraction > 0 ? progress.elapsed_s / fraction * (1.0 - fraction) : 0.0;
            deliver(write.on_progress, progress, LOGGER, "progress");
            // The loop sleeps between ticks, but not after the tick that writes the last byte.
            if (written < total) clock_.sleep_s(TICK_S);
        }
        const bool complete = written == total;
        if (complete && total % BLOCK_BYTES != 0) {
            // The last block is padded with zeros, as a drive writes whole blocks.
            const std::string pad(static_cast<std::size_t>(BLOCK_BYTES - total % BLOCK_BYTES), '\0');
            write_at(out.get(), pad.data(), pad.size(), base + total, disc_file);
        }
        // A first session at LBA 0 already holds its descriptors at block 16, so only later
        // sessions are presented there.
        if (complete && job.write_lba > 0)
            present_newest_session(out.get(), job.write_lba, job.write_lba + blocks_of(total), disc_file);
        // The disc file is synced and closed before the state records the new session.
        if (::fsync(out.get()) != 0) throw_file_error("cannot sync", disc_file);
        out.close_checked(disc_file);

        // The disc changes state before the outcome arrives, so whoever reads it next sees the write.
        disc = write.drive.load();
        if (written > 0) {
            // Even a partial write records a session, of the written bytes rounded up to whole
            // blocks. The disc stays appendable only when the write completed and the job keeps it
            // open.
            disc.sessions.push_back({job.write_lba, blocks_of(written)});
            disc.status = complete && job.keep_open ? SimulatedDiscStatus::APPENDABLE : SimulatedDiscStatus::CLOSED;
            disc.reload_needed = true;
        }
        // The outcome is chosen in this order: a cancellation that stopped the write early, then
        // the drive-gone fault when the write stopped exactly at its byte count, then any other
        // short write as a write error.
        if (writer_.stop_requested() && !complete) {
            outcome.cancelled = true;
            outcome.error_code = ErrorCode::CANCELLED;
            outcome.error_detail = "cancelled by user";
        } else if (!complete && faults.drive_gone_after_bytes && written == *faults.drive_gone_after_bytes) {
            disc.gone = true;
            outcome.error_code = ErrorCode::DRIVE_GONE;
            outcome.error_detail = fmt::format("The simulated drive disappeared after {} bytes.", written);
        } else if (!complete) {
            outcome.error_code = ErrorCode::WRITE_ERROR;
            outcome.error_detail = fmt::format("Simulated write error after {} bytes.", written);
        } else {
            outcome.success = true;
            outcome.exit_code = 0;
        }
        write.drive.save(disc);
    } catch (const std::exception& error) {
        // A failure discards any partial outcome. The bytes counted before the failure go into the
        // detail.
        outcome = BurnOutcome{};
        outcome.error_code = ErrorCode::WRITE_ERROR;
        outcome.error_detail = fmt::format("The simulated write failed after {} bytes: {}", written, error.what());
    }
    // The duration is measured from `start`, so it includes the time the task waited before
    // running.
    outcome.duration_s = clock_.monotonic_s() - write.start_s;
    deliver(write.on_finished, outcome, LOGGER, "finished");
}

void SimulatedDriveBackend::cancel() { writer_.request_stop(); }

// The tray ends closed and the reload flag is cleared, unless the tray is stuck. The drive must
// exist and not be gone.
std::optional<DriveActionResult> SimulatedDriveBackend::reload_media(const std::string& device) {
    DriveAction action = change_state(device, [](SimulatedDisc& disc) -> DriveAction {
        if (disc.faults.tray_stuck) return {false, "The drive tray could not be opened."};
        disc.reload_needed = false;
        disc.tray_open = false;
        return {true, "Disc reloaded."};
    });
    return DriveActionResult{action.success, action.message};
}

bool SimulatedDriveBackend::wait(std::optional<double> timeout_s) { return writer_.wait(timeout_s); }

}  // namespace kelvora
