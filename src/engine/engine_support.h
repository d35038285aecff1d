// The pieces both engines and the pending retry use alike: problem lists, logging to the attempt log or the
// program log, the default services, the staging space check, and the words of a failure.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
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
#include "engine/engine_core.h"
#include "filesystem/builder.h"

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

/// The error text of a source that changed, followed by what it means for the disc.
std::string source_changed_text(std::string_view what);

/// A builder's failure as the engines report it: the builder's code and its whole text.
BurnError build_failure(const FilesystemBuildError& error);

/// Logs every issue of a verification report, one line each.
void log_verification_issues(AttemptLog* attempt_log, std::string_view logger, const VerifyReport& report);

/// Failures that readback expects and reports without evidence: the operating system's, an interruption
/// (recovery deferred), a time-out of recovery, a target that cannot be verified, and values that do not fit.
bool is_expected_readback_failure(const std::exception& error);

/// Recovery options for the readback of a pending write: stages go to `sink` (worded for a write whose outcome
/// is uncertain when `uncertain`), `cancel` defers, and `record`, which the caller keeps alive for the whole
/// recovery, stays in step with `store`: the tray flag is persisted before any tray action, and the disc found
/// is checked against the record's identity. Without a record, neither hook is set.
RecoveryOptions record_recovery_options(const Manifest& manifest, const RecoveryConfig& config, const Clock* clock,
                                        const ProgressSink& sink, CancelToken cancel, PendingVerificationStore& store,
                                        std::optional<PendingVerification>& record, bool post_write, bool uncertain);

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

}  // namespace kelvora
