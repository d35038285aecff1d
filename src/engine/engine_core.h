// What both burn engines share: the request and result records, the services a run reads or asks, and the
// core that holds one run's state (backend, attempt log, pending store, progress sink, cancel token, result)
// with the steps both engines take the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/models.h"
#include "core/project.h"
#include "core/source_read.h"
#include "diagnostics/attempt_log.h"
#include "engine/task.h"
#include "optical/burn_backend.h"
#include "optical/drives.h"
#include "optical/media_inspection.h"
#include "verify/manifest.h"
#include "verify/pending_store.h"
#include "verify/recovery.h"
#include "verify/verifier.h"

namespace kelvora {

inline constexpr double OUTCOME_POLL_S = 0.05;
/// Time-out per tool run of the fresh look at the medium right before a real write.
inline constexpr double PRE_WRITE_INSPECTION_TIMEOUT_S = 15.0;
/// Time-out per tool run of the append-location detection of a multisession write.
inline constexpr double MULTISESSION_DETECTION_TIMEOUT_S = 30.0;

/// One phase of a run and how long it took; readback recovery's stages count as one phase.
struct PhaseTime {
    std::string name;  // "preparing", "mastering", "image_check", "writing", "readback", "disc_check"
    double seconds = 0.0;
};

/// What an attempt's record keeps besides the outcome, filled in as the run goes.
struct RunFacts {
    std::string label;
    std::string device;
    std::optional<DriveInfo> drive;
    /// The medium written: the fresh look before a real write, else the selected one.
    std::optional<MediaInfo> medium;
    int speed = 0;
    std::optional<VerificationMode> mode;
    bool dry_run = false;
    std::string started_utc;
    std::string finished_utc;
    std::vector<PhaseTime> phases;
    /// The check of the built image against the manifest, passed or not.
    std::optional<VerifyReport> image_check;
};

/// What a run produced; filled in as the run goes.
struct EngineResult : TaskResult {
    RunFacts facts;
    std::optional<BurnOutcome> outcome;
    std::optional<ImageInfo> image;
    std::optional<Manifest> manifest;
    std::optional<std::filesystem::path> log_dir;
    /// The reservation still outstanding at the end.
    std::optional<PendingVerification> pending_verification;
    /// "sha256:" and the digest of the manifest file the image carries, when it carries one.
    std::optional<std::string> manifest_fingerprint;

    /// The write succeeded and verification passed, was not asked for, or was cancelled without an issue.
    bool success() const;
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
    /// The image carries the proof folder: the manifest of every source, SHA256SUMS and a note.
    bool embed_manifest = false;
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

/// What the writer did: its one outcome, confirmed against the process's end, and whether it ever reported
/// written bytes.
struct WriterRun {
    BurnOutcome outcome;
    bool wrote_bytes = false;
};

/// Event names of one engine's failure lines.
struct FailureEvents {
    std::string_view engine_error;
    std::string_view unexpected;
};

/// The core of an engine. An engine runs once: a second `run` on the same object ends at once with UNKNOWN
/// "This engine has already run; a new run needs a new engine." and touches nothing.
class EngineCore {
public:
    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;

    void set_attempt_log(AttemptLog* attempt_log) { attempt_log_ = attempt_log; }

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

    /// Takes the one run with its sink and token; false when the engine has run before (the result says so).
    bool begin_run(const ProgressSink& sink, CancelToken cancel);
    /// Closes the raw log and hands the result over.
    EngineResult end_run();
    /// Ends the run on the exception being handled (call from a catch): a BurnError gives its code and
    /// message, after clearing the run's record when it is the write gate's refusal; anything else gives
    /// UNKNOWN "Unexpected error: {error}" with exception evidence.
    void end_on_exception(const FailureEvents& events);

    void stop(ErrorCode code, std::string message);
    bool cancelled() const { return cancel_.stop_requested(); }
    const CancelToken& cancel_token() const { return cancel_; }
    /// The cancel token as the lower layers poll it.
    std::function<bool()> cancel_check() const;
    const ProgressSink& sink() const { return *sink_; }

    void log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});
    PendingVerificationStore& store();
    /// Clears the run's pending record from the store and the result.
    void clear_record();
    const Clock& clock() const;
    /// Enters the write step, unless the run was abandoned: false then.
    bool begin_writing();

    /// Hashes `items` and writes the manifest to MANIFEST_FILE in the staging folder, which becomes the
    /// manifest in use. A source that changed is a BurnError SOURCE_CHANGED naming it, a cancel one of
    /// CANCELLED.
    /// `hashed` gets each entry as soon as it is complete.
    Manifest write_staging_manifest(const Project& project, const std::filesystem::path& staging, VerificationMode mode,
                                    const std::vector<ProjectItem>& items, const SourceReadControl& control,
                                    const ManifestEntryHashed& hashed = {});
    /// The two halves of write_staging_manifest: hashing, with its errors, and keeping the manifest.
    Manifest hash_sources(const Project& project, VerificationMode mode, const std::vector<ProjectItem>& items,
                          const SourceReadControl& control, const ManifestEntryHashed& hashed = {});
    void keep_staging_manifest(const Manifest& manifest, const std::filesystem::path& staging);
    /// A fresh inspection of `device`: a BurnError with the inspection's code when it finds no medium, and
    /// MEDIA_UNSUPPORTED `changed` when both the selected and the fresh medium have a media id and they differ.
    MediaInfo fresh_medium(const std::string& device, const MediaInfo& selected, std::string_view changed);
    /// DRIVE_BUSY when the device is still mounted.
    void refuse_mounted(const std::string& device);
    /// Makes the run's pending record before the writer starts; its manifest becomes the manifest in use.
    void create_record(const PreparedJob& job, const std::string& label, std::int64_t expected_sessions);
    /// Starts the backend with the job, passes progress on (logged) and raw lines to the attempt log, and
    /// waits, checking every OUTCOME_POLL_S, for the outcome; a cancel reaches the writer. A success whose
    /// process or outcome shows a non-zero exit or a cancellation becomes UNKNOWN "Writer completion could
    /// not be confirmed.". Refusals of `start` propagate.
    WriterRun run_writer(const PreparedJob& job, bool explicit_confirmation);
    /// After the writer: the outcome goes into the result; a successful one marks the pending record written
    /// (READBACK_FAILED "{written}, but recovery state could not be updated. Verification remains pending."
    /// when that fails); the end is logged and the raw log closed; DRIVE_BUSY before any byte was written
    /// clears the record, since nothing reached the disc. False, with the run stopped on the writer's code,
    /// when the write did not succeed.
    bool settle_outcome(const WriterRun& writer, std::string_view written);
    /// Readback recovery options for the run's record: stages to the sink, the cancel token, and the tray
    /// flag and disc identity through the store.
    RecoveryOptions readback_options(const Manifest& manifest, bool post_write);
    /// Verify options with the sink's progress, the cancel token and the engine's clock.
    VerifyOptions verify_options() const;

    BurnBackend& backend_;
    AttemptLog* attempt_log_;
    EngineServices services_;
    std::optional<std::filesystem::path> manifest_path_;
    EngineResult result_;
    /// The pending record was made by this run.
    bool record_created_ = false;

private:
    enum class Phase { PREPARING, WRITING, ABANDONED };
    /// Adds the time since the last mark to the current phase, and starts `name` when it is another.
    void note_phase(std::string_view name);

    std::string_view logger_;
    std::unique_ptr<PendingVerificationStore> own_store_;
    std::atomic<Phase> phase_{Phase::PREPARING};
    bool ran_ = false;
    ProgressSink no_sink_;
    const ProgressSink* sink_ = &no_sink_;
    // The caller's sink with the stages timed into the result's phases.
    ProgressSink timed_sink_;
    std::chrono::steady_clock::time_point phase_started_;
    CancelToken cancel_;
};

/// Removes the staging image of a run that was cancelled before writing, which nothing can use, and says so in
/// the attempt log when there is one. The run leaves this to its caller so that a cancel ends the run without
/// waiting for an unlink of gigabytes. Never throws; true when it removed an image.
bool discard_unwritten_image(const EngineResult& result, const std::filesystem::path& staging_dir,
                             AttemptLog* attempt_log);

/// The argument vector as the attempt log shows it: joined by single spaces, each argument with a blank,
/// tab, line feed or quote in its quoted debugging form.
std::string command_text(const std::vector<std::string>& argv);

/// Whether a verification report resolves a pending write: it passed and, unless it was a sample, was not
/// cut short by a time budget.
bool verification_resolves_record(const VerifyReport& report);

/// The code and message of a verification that does not resolve its write: VERIFY_INCOMPLETE when only the
/// time budget ran out, VERIFY_MISMATCH otherwise.
std::pair<ErrorCode, std::string> unresolved_verification(const VerifyReport& report);

}  // namespace kelvora
