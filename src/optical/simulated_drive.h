// A drive that exists only as a folder: the disc is a file, its state a small JSON file beside it. It stands
// behind the same entry points as a real drive (discovery, inspection, tray, mount, status, writer), so a
// burn without hardware takes the whole real path: confirmation, write gate, pending record, write, tray
// cycle, readback and verification. It exists only while KELVORA_SIMULATED_DRIVES names a folder; each
// subfolder there is the drive "sim:{subfolder}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
#include "optical/burn_backend.h"
#include "optical/drives.h"
#include "optical/media_inspection.h"
#include "optical/write_thread.h"

namespace kelvora {

inline constexpr const char* SIMULATED_DRIVES_VARIABLE = "KELVORA_SIMULATED_DRIVES";
inline constexpr std::string_view SIMULATED_DEVICE_PREFIX = "sim:";
inline constexpr std::size_t SIMULATED_NAME_MAX = 64;
inline constexpr const char* SIMULATED_DISC_FILE = "disc.img";
inline constexpr const char* SIMULATED_STATE_FILE = "disc.json";
/// The copy the readback reads when a readback fault changes bytes.
inline constexpr const char* SIMULATED_READBACK_FILE = "readback.img";
inline constexpr std::size_t SIMULATED_STATE_MAX_BYTES = 64 * 1024;
/// A blank single-layer BD-R: 12,219,392 blocks of 2048 bytes.
inline constexpr std::int64_t SIMULATED_BD_R_CAPACITY = 25'025'314'816;

/// Letters, digits, '-', '_' and '.', not starting with '.', at most SIMULATED_NAME_MAX characters.
bool is_simulated_drive_name(std::string_view name);
/// "sim:" and a drive name, whether or not that drive exists.
bool is_simulated_device_form(std::string_view device);
/// The folder KELVORA_SIMULATED_DRIVES names, or absent when it is unset or empty.
std::optional<std::filesystem::path> simulated_drives_root();
/// The folder of an existing simulated drive, or absent.
std::optional<std::filesystem::path> simulated_drive_folder(std::string_view device);
/// A "sim:" device whose drive exists now.
bool is_simulated_device(std::string_view device);

struct SimulatedSession {
    std::int64_t start_lba = 0;
    std::int64_t blocks = 0;
    bool operator==(const SimulatedSession&) const = default;
};

/// Faults a test or a user injects by editing the state file.
struct SimulatedFaults {
    /// The write fails after this many bytes; the bytes before it are on the disc.
    std::optional<std::int64_t> write_error_after_bytes;
    /// The drive disappears after this many bytes of a write (and stays gone: "gone" in the state).
    std::optional<std::int64_t> drive_gone_after_bytes;
    /// From this inspection on (counted from 1) the drive holds another, blank disc; happens once.
    std::optional<std::int64_t> swap_after_inspections;
    /// Byte offsets the readback sees inverted; the disc file itself stays as written.
    std::vector<std::int64_t> readback_flip_offsets;
    /// Opening the tray fails, so nothing reloads the disc after a write.
    bool tray_stuck = false;
    /// The second view of the append location (a real drive's -msinfo) names this next writable address.
    std::optional<std::int64_t> msinfo_next_writable_lba;
    bool operator==(const SimulatedFaults&) const = default;
};

enum class SimulatedDiscStatus { BLANK, APPENDABLE, CLOSED };

struct SimulatedDisc {
    std::string profile = "BD-R sequential recording";
    std::int64_t capacity_bytes = SIMULATED_BD_R_CAPACITY;
    SimulatedDiscStatus status = SimulatedDiscStatus::BLANK;
    std::vector<SimulatedSession> sessions;
    std::string media_id;
    std::vector<std::int64_t> write_speeds{2, 4, 6};
    /// Multiplies the write rate; tests write fast with a large value.
    double speed_scale = 1.0;
    bool tray_open = false;
    /// The readback's tray opening is closed again at once, as by a user waiting beside the drive.
    bool auto_close_tray = true;
    /// A write's result becomes visible to the readback only after the tray was opened once.
    bool reload_needed = false;
    bool gone = false;
    /// Caps the readback recovery's waits for this drive, in seconds.
    std::optional<double> readback_timeout_s;
    std::int64_t inspections = 0;
    SimulatedFaults faults;

    /// The block after the last session; 0 on a blank disc.
    std::int64_t next_writable_lba() const;
    bool operator==(const SimulatedDisc&) const = default;
};

/// The state as stored, or the reason it was refused. Never throws.
struct SimulatedDiscParse {
    std::optional<SimulatedDisc> disc;
    std::string error;
};
SimulatedDiscParse parse_simulated_disc(std::string_view text);
std::string simulated_disc_text(const SimulatedDisc& disc);

/// The state files of one drive folder. Every method throws std::runtime_error (std::system_error for the
/// file system) when the state cannot be read or written.
class SimulatedDrive {
public:
    explicit SimulatedDrive(std::filesystem::path folder);

    /// The state, created as a blank BD-R on first look.
    SimulatedDisc load() const;
    void save(const SimulatedDisc& disc) const;
    std::filesystem::path disc_file() const { return folder_ / SIMULATED_DISC_FILE; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// The optical entry points dispatch here for an existing "sim:" device.
std::vector<DriveInfo> list_simulated_drives();
std::optional<DriveInfo> get_simulated_drive(const std::string& device);
/// The medium as a drive reports it, before the blank and capacity rules of inspection; counts one
/// inspection when `count` (for the swap fault).
MediaInspection look_at_simulated_medium(const std::string& device, bool count);
/// The append location from two views, as for a real drive: the session table and the append coordinates
/// (which the fault `msinfo_next_writable_lba` changes); they must agree.
MultisessionInspection detect_simulated_multisession(const std::string& device);
/// Where a mastering tool reads the sessions already on the disc: a simulated drive's disc file, else the
/// device itself.
std::string session_import_path(const std::string& device);
OpticalDriveStatus simulated_drive_status(const std::string& device);
DriveAction cycle_simulated_tray(const std::string& device);
DriveAction eject_simulated_drive(const std::string& device);
/// The bytes a reader sees on the disc now: 0 while the tray is open, the drive gone or a reload is due.
std::int64_t simulated_visible_bytes(const std::string& device);
/// The file the readback reads: the disc file, or a copy with the readback fault's bytes inverted. Throws
/// std::runtime_error.
std::filesystem::path simulated_readback_file(const std::string& device);
std::optional<double> simulated_readback_timeout_s(const std::string& device);

/// The writer of a simulated drive: the real writer's validation, then the image's bytes into the disc file at
/// the job's address at the requested speed, then the disc's new state. Takes the full real path in the
/// engines (not a dry run).
class SimulatedDriveBackend final : public BurnBackend {
public:
    static constexpr double TICK_S = 0.05;

    /// `write_gate` runs before every write and must not be empty.
    explicit SimulatedDriveBackend(WriteGate write_gate, const Clock& clock = system_clock());
    /// Stops a running write and waits for its thread.
    ~SimulatedDriveBackend() override = default;
    SimulatedDriveBackend(const SimulatedDriveBackend&) = delete;
    SimulatedDriveBackend& operator=(const SimulatedDriveBackend&) = delete;

    std::string name() const override { return "simulated"; }
    BackendCapabilities capabilities() const override { return {true, true, false}; }

    /// The real writer's checks and vector, with "simulated-drive" as the tool; BurnError DRIVE_GONE for a
    /// device that is not an existing simulated drive.
    std::vector<std::string> prepare(const PreparedJob& job) const override;
    /// Refuses (BurnError) without confirmation, when the gate refuses, or when the disc in the drive no
    /// longer takes the job; returns null, since no process runs.
    StreamHandle* start(const PreparedJob& job, bool explicit_confirmation, ProgressCallback on_progress,
                        OutcomeCallback on_finished, OutputCallback on_output = {}) override;
    void cancel() override;
    std::optional<DriveActionResult> reload_media(const std::string& device) override;

    /// Waits for the write to end (at most `timeout_s` seconds when given); true when it has. Not from inside
    /// the callbacks.
    bool wait(std::optional<double> timeout_s = std::nullopt);

private:
    struct Write;
    void simulate(Write& write);

    WriteGate write_gate_;
    const Clock& clock_;
    // Last, so that its thread has ended before anything it uses goes.
    WriteThread writer_;
};

}  // namespace kelvora
