// The pieces both engines run the same way: logging to the attempt log or the program log, the default
// services, the staging checks and manifest, the writer's start and its one confirmed outcome, and the end of
// a run on an exception.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/models.h"
#include "core/project.h"
#include "diagnostics/attempt_log.h"
#include "engine/burn_engine.h"

namespace kelvora {

/// How many changed sources or problems a message names at most.
inline constexpr std::size_t MAX_LISTED_PROBLEMS = 10;

inline constexpr const char* CANCELLED_BEFORE_WRITING = "Cancelled before writing.";

/// The first MAX_LISTED_PROBLEMS texts joined by "; ".
std::string first_problems(const std::vector<std::string>& problems);

/// The first MAX_LISTED_PROBLEMS changed sources, each as `format` with the disc path and the detail
/// ("{} ({})" or "{}: {}"), joined by "; ".
std::string changed_sources_text(const std::vector<std::pair<ProjectItem, std::string>>& changed,
                                 std::string_view format);

/// The speed problems (none offered, or `speed` not among them) and the sources changed since the scan, as both
/// engines' preflights list them last.
void add_speed_and_source_problems(std::vector<std::string>& problems, const Project& project, const MediaInfo& medium,
                                   int speed);

/// Writes to the attempt log when there is one, else to the program logger `logger` with the fields appended.
void engine_log(AttemptLog* attempt_log, std::string_view logger, LogLevel level, std::string_view message,
                std::initializer_list<LogField> fields = {});

/// Fills every unset service with the real one; the inspection and tool version use the backend's
/// configured cdrskin when it is the real writer. The write gate is the exception: whoever chooses the writer
/// sets it, and without one every real write is refused.
void fill_default_services(EngineServices& services, BurnBackend& backend);

/// The stop message when the staging folder's file system has less room than `required` bytes, else absent.
std::optional<std::string> temp_space_shortage(const EngineServices& services, const std::filesystem::path& staging,
                                               std::int64_t required, AttemptLog* attempt_log, std::string_view logger);

/// Hashes `items` and writes the manifest to MANIFEST_FILE in the staging folder. A source that changed is a
/// BurnError SOURCE_CHANGED naming it, a stop asked by `control` one of CANCELLED.
Manifest write_staging_manifest(const Project& project, const std::filesystem::path& staging,
                                const ManifestProgress& progress, VerificationMode mode, std::vector<ProjectItem> items,
                                AttemptLog* attempt_log, std::string_view logger,
                                const SourceReadControl& control = {});

/// The error text of a source that changed, followed by what it means for the disc.
std::string source_changed_text(std::string_view what);

/// A builder's failure as the engines report it: the builder's code and its whole text.
BurnError build_failure(const FilesystemBuildError& error);

/// Logs every issue of a verification report, one line each.
void log_verification_issues(AttemptLog* attempt_log, std::string_view logger, const VerifyReport& report);

/// Which of the writer's progress reports are logged: the first, each change of stage, the end of the
/// write, and otherwise at most one a second. Every report still reaches the caller, and the raw tool output
/// keeps every line.
class ProgressLogGate {
public:
    static constexpr double INTERVAL_S = 1.0;
    /// Whether the report at monotonic time `now_s` is logged.
    bool admit(double now_s, const BurnProgress& progress);

private:
    std::optional<double> last_s_;
    std::string stage_;
    bool ended_ = false;
};

/// What the writer did: its one outcome, confirmed against the process's end, and whether it ever reported
/// written bytes.
struct WriterRun {
    BurnOutcome outcome;
    bool wrote_bytes = false;
};

/// Starts the backend with the job, passes progress on (logged) and raw lines to the attempt log, and waits,
/// checking every OUTCOME_POLL_S, for the outcome. A success whose process or outcome shows a non-zero exit
/// or a cancellation becomes UNKNOWN "Writer completion could not be confirmed.". Refusals of `start`
/// propagate.
WriterRun run_writer(BurnBackend& backend, const PreparedJob& job, bool explicit_confirmation, AttemptLog* attempt_log,
                     const ProgressCallback& forward, const std::atomic<bool>& cancelled, std::string_view logger);

/// After the writer: a successful outcome marks the pending record written (READBACK_FAILED "{written}, but
/// recovery state could not be updated. Verification remains pending." when that fails); the end is logged and
/// the raw log closed; DRIVE_BUSY before any byte was written clears the record, since nothing reached the
/// disc. The caller stops on an unsuccessful outcome.
void settle_outcome(EngineResult& result, const WriterRun& writer, PendingVerificationStore& store,
                    AttemptLog* attempt_log, std::string_view logger, std::string_view written,
                    const std::function<void()>& clear_record);

/// Event names of one engine's failure lines.
struct FailureEvents {
    std::string_view logger;
    std::string_view engine_error;
    std::string_view unexpected;
};

/// Ends a run on the exception being handled (call from a catch): a BurnError gives its code and message,
/// after `clear_record` when it is the write gate's refusal and this run made the pending record; anything
/// else gives UNKNOWN "Unexpected error: {error}" with exception evidence.
void end_run_on_exception(EngineResult& result, AttemptLog* attempt_log, const FailureEvents& events,
                          bool record_created, const std::function<void()>& clear_record);

}  // namespace kelvora
