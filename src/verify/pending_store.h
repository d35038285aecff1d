// The durable record of a write whose verification has not yet passed. It is made and forced to stable
// storage before the writer starts and blocks every new write until it is cleared; damaged state is never
// discarded or guessed around. One record at a time, across all processes of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/models.h"
#include "core/posix_file.h"
#include "optical/media_inspection.h"
#include "verify/manifest.h"

namespace kelvora {

inline constexpr const char* PENDING_WRITE_UNCERTAIN = "write_uncertain";
inline constexpr const char* PENDING_WRITTEN = "written";
inline constexpr const char* PENDING_RECORD_DIR = "pending-verification";
inline constexpr const char* PENDING_LOCK_FILE = ".pending-verification.lock";
/// The largest record file that is read.
inline constexpr std::size_t PENDING_RECORD_MAX_BYTES = 64 * 1024;

struct PendingVerification {
    std::string token;                    // 32 lower-case hexadecimal digits
    std::filesystem::path manifest_path;  // the stored copy
    std::string device;
    std::string label;
    std::int64_t image_bytes = 0;
    BurnMode burn_mode = BurnMode::SINGLE_SESSION;
    std::string status;  // PENDING_WRITE_UNCERTAIN or PENDING_WRITTEN
    std::string media_id;
    std::string profile;
    std::int64_t write_lba = 0;
    std::optional<std::int64_t> expected_sessions;
    std::optional<std::filesystem::path> log_dir;
    bool cycle_attempted = false;
    /// The stored manifest as it was checked against its digest when the record was read.
    Manifest manifest;

    /// Verification of a multisession disc does not look for files beyond the manifest.
    std::optional<bool> check_extra() const {
        return burn_mode == BurnMode::MULTISESSION ? std::optional<bool>(false) : std::nullopt;
    }
    bool operator==(const PendingVerification&) const = default;
};

/// Every failure of the store itself; the message is for the user, `cause` says what exactly was wrong.
class PendingVerificationError : public std::invalid_argument {
public:
    explicit PendingVerificationError(const std::string& message, std::string cause = {})
        : std::invalid_argument(message), cause_(std::move(cause)) {}
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string cause_;
};

/// The seams of the store; null members mean the real ones.
struct PendingStoreSeams {
    /// The calls that make writes, renames and folder syncs durable.
    const DurableCalls* calls = nullptr;
    /// Medium inspection for the disc identity check.
    InspectionSeams inspection;
};

class PendingVerificationStore {
public:
    /// `root` absent: the state directory.
    explicit PendingVerificationStore(std::optional<std::filesystem::path> root = std::nullopt,
                                      PendingStoreSeams seams = {});

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path record_dir() const { return root_ / PENDING_RECORD_DIR; }

    /// The current record, or absent when there is none; damaged state throws.
    std::optional<PendingVerification> load() const;

    PendingVerification create(const Manifest& manifest, const std::string& device, const std::string& label,
                               std::int64_t image_bytes, BurnMode burn_mode, const MediaInfo& media,
                               std::int64_t write_lba = 0, std::optional<std::int64_t> expected_sessions = std::nullopt,
                               const std::optional<std::filesystem::path>& log_dir = std::nullopt);

    PendingVerification mark_written(const PendingVerification& record);
    PendingVerification mark_cycle_attempted(const PendingVerification& record);
    void clear(const PendingVerification& record);
    /// Removes record files that cannot be loaded, for a user who has confirmed leaving a damaged state
    /// behind; true when something was removed, false when there was no record. A readable record is never
    /// removed here: PendingVerificationError "The pending write changed; recovery state was preserved."
    bool discard_unreadable();
    /// The device a record that cannot be loaded still names plainly (a string that is an optical device
    /// path), read as load() reads the record file; absent when it names none. Never throws.
    std::optional<std::string> damaged_record_device() const;

    /// Whether the disc in the record's drive is the one that was written, read-only and without the lock.
    DiscIdentity target_identity(const PendingVerification& record, const std::string& candidate,
                                 double timeout_s = 5.0) const;
    bool target_matches(const PendingVerification& record, const std::string& candidate, double timeout_s = 5.0) const;

private:
    struct Loaded;
    /// Renames the record folder to `target` in the locked state folder durably, then removes it.
    void retire_record(int folder_fd, const std::string& target);
    std::optional<Loaded> load_locked() const;
    PendingVerification set_field(const PendingVerification& record, const char* key);
    const DurableCalls& calls() const;

    std::filesystem::path root_;
    PendingStoreSeams seams_;
};

/// The physical family of a profile ("DVD-R" for "DVD-R DL"), or empty when it names none.
std::string profile_family(const std::string& profile);

}  // namespace kelvora
