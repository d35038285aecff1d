// One single-session burn from a scanned project to a verified disc: checks, manifest, image, image check,
// write gate, pending-verification record, write, readback and verification, every step logged. The window
// and the command line drive the same engine on a thread of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/models.h"
#include "core/project.h"
#include "diagnostics/attempt_log.h"
#include "diagnostics/incident.h"
#include "filesystem/builder.h"
#include "optical/burn_backend.h"
#include "optical/drives.h"
#include "optical/media_inspection.h"
#include "verify/manifest.h"
#include "verify/pending_store.h"
#include "verify/recovery.h"

namespace kelvora {

inline constexpr double OUTCOME_POLL_S = 0.05;
/// Time-out per tool run of the fresh look at the medium right before a real write.
inline constexpr double PRE_WRITE_INSPECTION_TIMEOUT_S = 15.0;
/// Time-out per tool run of the append-location detection of a multisession write.
inline constexpr double MULTISESSION_DETECTION_TIMEOUT_S = 30.0;

/// What a run produced; filled in as the run goes.
struct EngineResult {
    std::optional<BurnOutcome> outcome;
    /// The pre-write image check when it failed, else the post-write verification.
    std::optional<VerifyReport> verification;
    std::optional<ImageInfo> image;
    std::optional<Manifest> manifest;
    ErrorCode error_code = ErrorCode::OK;
    std::string error_message;
    std::optional<std::filesystem::path> log_dir;
    /// The reservation still outstanding at the end.
    std::optional<PendingVerification> pending_verification;
    std::optional<ExceptionEvidence> exception_evidence;

    /// The write succeeded and verification passed, was not asked for, or was cancelled without an issue.
    bool success() const;
};

/// All optional. Build progress also arrives from the builder's monitor thread and burn progress from the
/// backend's thread; the rest from the engine's thread.
struct EngineCallbacks {
    BuildProgressCallback on_build_progress;
    ManifestProgress on_manifest_progress;
    ProgressCallback on_burn_progress;
    std::function<void(std::int64_t done, std::int64_t total)> on_verify_progress;
    /// "image", "disc", or a recovery status text.
    std::function<void(const std::string& stage)> on_verify_stage;
};

/// A verification mode as a caller gives it: absent (full), a member, or its text.
using VerificationChoice = std::variant<std::monostate, VerificationMode, std::string>;

/// The mode a choice names; std::invalid_argument for a text that names none.
VerificationMode resolve_verification_mode(const VerificationChoice& choice);

struct BurnRequest {
    MediaInfo medium;
    std::string device;
    std::optional<DriveInfo> drive;
    std::string label;
    int speed = 0;
    std::filesystem::path staging_dir;
    VerificationChoice verification;
    bool explicit_confirmation = false;
};

/// Everything outside the engine that a run reads or asks, with the real ones as defaults; tests replace
/// them.
struct EngineServices {
    const Clock* clock = nullptr;
    /// Throws a BurnError (UpdateRequired among them) when no new real write may start.
    WriteGate write_gate;
    /// Bytes available to unprivileged users on the file system holding the folder.
    std::function<std::int64_t(const std::filesystem::path& folder)> free_space;
    /// The writing tool's version text for the attempt log header, absent when it cannot be told.
    std::function<std::optional<std::string>()> tool_version;
    /// A fresh look at the medium right before a real write.
    std::function<MediaInspection(const std::string& device)> inspect;
    /// The append location of a multisession disc, confirmed by two read-only views.
    std::function<MultisessionInspection(const std::string& device)> detect_multisession;
    /// The drive's readiness and tray state.
    std::function<OpticalDriveStatus(const std::string& device)> drive_status;
    /// Where the device is mounted, if anywhere.
    std::function<std::optional<std::filesystem::path>(const std::string& device)> mounted;
    /// The durable record of writes whose verification is outstanding. Null: the store in the state
    /// directory.
    PendingVerificationStore* pending_store = nullptr;
    /// Readback recovery after a real write.
    std::function<std::filesystem::path(const std::string& device, std::int64_t expected_bytes,
                                        const RecoveryOptions& options)>
        recover;
    RecoveryConfig recovery_config = RecoveryConfig();
    /// Called between two reads of a source while the manifest is hashed and the image is built. Nothing in
    /// real runs; tests change a file there.
    std::function<void(const std::filesystem::path& source, std::int64_t offset)> between_source_reads;
};

/// What both engines hold and do alike: the backend, the attempt log, the services, the pending store, the
/// manifest in use and the cancel flag.
class EngineCore {
public:
    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;

    void set_attempt_log(AttemptLog* attempt_log) { attempt_log_ = attempt_log; }

    /// Sets the cancel flag and asks the backend to stop. Any thread.
    void cancel();
    bool cancelled() const { return cancel_.load(); }

    /// For a caller about to end the process without waiting for the run: true when the writer has not
    /// started and now never will, false once the write step has begun (the caller must wait). Any thread.
    bool abandon_before_writing();

    /// The manifest in use: the staging copy, or the pending record's copy once the record exists.
    const std::optional<std::filesystem::path>& manifest_path() const { return manifest_path_; }

protected:
    /// Unset services are filled with the real ones. `logger` names the program logger used without an
    /// attempt log.
    EngineCore(BurnBackend& backend, AttemptLog* attempt_log, EngineServices services, std::string_view logger);
    ~EngineCore();

    void log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});
    PendingVerificationStore& store();
    /// Clears the run's pending record from the store and the result.
    void clear_record(EngineResult& result);
    const Clock& clock() const;
    /// Enters the write step, unless the run was abandoned: false then.
    bool begin_writing();

    BurnBackend& backend_;
    AttemptLog* attempt_log_;
    EngineServices services_;
    std::optional<std::filesystem::path> manifest_path_;
    std::atomic<bool> cancel_{false};

private:
    enum class Phase { PREPARING, WRITING, ABANDONED };

    std::string_view logger_;
    std::unique_ptr<PendingVerificationStore> own_store_;
    std::atomic<Phase> phase_{Phase::PREPARING};
};

class BurnEngine : public EngineCore {
public:
    /// The builder and the backend must outlive the engine; so must the attempt log while it is set.
    BurnEngine(FilesystemBuilder& builder, BurnBackend& backend, AttemptLog* attempt_log = nullptr,
               EngineServices services = {});

    /// Problem texts, empty when a write may be prepared.
    std::vector<std::string> preflight(const Project& project, const MediaInfo& medium, const std::string& label,
                                       int speed) const;

    /// Hashes `items` and writes the manifest to the staging directory.
    Manifest create_manifest(const Project& project, const std::filesystem::path& staging_dir,
                             const EngineCallbacks& callbacks, VerificationMode mode, std::vector<ProjectItem> items,
                             const SourceReadControl& control = {});

    /// Builds and validates the image; BurnError IMAGE_BUILD_FAILED when validation finds problems, and the
    /// builder's code and whole text when it fails.
    ImageInfo build_image(const Project& project, const std::string& label, const std::filesystem::path& image_path,
                          const EngineCallbacks& callbacks, const SourceReadControl& control = {});

    /// The whole pipeline. Never throws, except std::invalid_argument for a mode text that names no mode,
    /// before anything else happens.
    EngineResult run(const Project& project, const BurnRequest& request, const EngineCallbacks& callbacks = {});

private:
    struct Run;

    void execute(Run& run);
    void write_and_verify(Run& run);
    void verify_after_write(Run& run);
    MediaInfo inspect_before_write(const Run& run);

    FilesystemBuilder& builder_;
};

/// The argument vector as the attempt log shows it: joined by single spaces, each argument with a blank,
/// tab, line feed or quote in its quoted debugging form.
std::string command_text(const std::vector<std::string>& argv);

/// Whether a verification report resolves a pending write: it passed and, unless it was a sample, was not
/// cut short by a time budget.
bool verification_resolves_record(const VerifyReport& report);

}  // namespace kelvora
