/*
 * Holds the machinery that engine runs share, and the result they fill. begin_run must succeed
 * before anything else: it marks the engine used, starts the phase clock and wraps the caller's
 * sink so that each stage closes the previous phase. During the run, stop records the outcome in
 * result_, end_on_exception turns a thrown exception into that outcome, and run_writer waits on
 * the backend's thread for the writer's one outcome. The pending-verification record is created,
 * marked written and cleared through the store. end_run closes the timing, detaches the sink and
 * moves the result out.
 */
#include "engine/engine_core.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <type_traits>

#include <fmt/format.h>

#include "core/text.h"
#include "diagnostics/incident.h"
#include "engine/engine_support.h"
#include "updates/policy_store.h"
#include "verify/manifest.h"
#include "verify/verifier.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// Example: 0.123456 times 10000 is 1234.56, which rounds to 1235 and gives 0.1235.
double four_decimals(double value) { return std::round(value * 10000.0) / 10000.0; }

// An empty optional logs as monostate, floating types log as double, and every other type logs as
// a 64-bit integer.
template <typename T>
LogValue optional_field(const std::optional<T>& value) {
    if (!value) return std::monostate{};
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<double>(*value);
    else
        return static_cast<std::int64_t>(*value);
}

// What the backend hands over from its own thread: the one outcome, and whether bytes were written.
struct WriteWatch {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<BurnOutcome> outcome;
    std::atomic<bool> wrote_bytes{false};
    // A mutex of its own for the gate, so logging progress never holds the lock the outcome wait
    // uses.
    std::mutex gate_mutex;
    ProgressLogGate gate;
};

// Readback recovery's stages are one phase: how long the disc took to become readable.
std::string_view phase_of(StageKind kind) {
    switch (kind) {
        case StageKind::MASTERING:
            return "mastering";
        case StageKind::IMAGE_CHECK:
            return "image_check";
        case StageKind::WRITING:
            return "writing";
        case StageKind::DISC_CHECK:
            return "disc_check";
        default:
            return "readback";
    }
}

}  // namespace

// A verification that was cancelled with no issues counts as success. A cancelled one with issues
// does not.
bool EngineResult::success() const {
    if (error_code != ErrorCode::OK || !outcome || !outcome->success) return false;
    if (!verification) return true;
    return verification->passed || (verification->cancelled && verification->issues.empty());
}

// An alternative of the choice that is neither a mode nor a text gives FULL.
VerificationMode resolve_verification_mode(const VerificationChoice& choice) {
    if (std::holds_alternative<VerificationMode>(choice)) return std::get<VerificationMode>(choice);
    if (std::holds_alternative<std::string>(choice)) {
        const auto& text = std::get<std::string>(choice);
        if (auto mode = verification_mode_from_text(text)) return *mode;
        throw std::invalid_argument(fmt::format("'{}' is not a valid VerificationMode", text));
    }
    return VerificationMode::FULL;
}

// Applies only to a cancel before the writer reported any outcome. The warning is logged whenever
// removal raised no error, even if there was no file to remove.
bool discard_unwritten_image(const EngineResult& result, const fs::path& staging_dir, AttemptLog* attempt_log) {
    if (result.error_code != ErrorCode::CANCELLED || result.outcome) return false;
    std::error_code failed;
    const bool removed = fs::remove(staging_dir / STAGING_IMAGE_FILE, failed);
    if (attempt_log && !failed) attempt_log->warning("cancelled before writing; no staging image kept");
    return removed;
}

// An argument with a space, tab, newline or quote is written through log_repr. Plain arguments
// stay as they are.
std::string command_text(const std::vector<std::string>& argv) {
    std::vector<std::string> parts;
    parts.reserve(argv.size());
    for (const auto& arg : argv) {
        bool plain = arg.find_first_of(" \t\n'\"") == std::string::npos;
        parts.push_back(plain ? arg : log_repr(LogValue(arg)));
    }
    return join(parts, " ");
}

bool verification_resolves_record(const VerifyReport& report) {
    // A passed sample resolves the record even if its budget ran out. A passed FULL check must
    // have finished within budget.
    return report.passed && (report.mode == VerificationMode::SAMPLE || !report.budget_exhausted);
}

std::pair<ErrorCode, std::string> unresolved_verification(const VerifyReport& report) {
    // Running out of budget with no issues is INCOMPLETE. Anything else that did not pass is
    // MISMATCH.
    const ErrorCode code =
        report.budget_exhausted && report.issues.empty() ? ErrorCode::VERIFY_INCOMPLETE : ErrorCode::VERIFY_MISMATCH;
    return {code, std::string(user_message(code))};
}

EngineCore::EngineCore(BurnBackend& backend, AttemptLog* attempt_log, EngineServices services, std::string_view logger)
    : backend_(backend), attempt_log_(attempt_log), services_(std::move(services)), logger_(logger) {
    // fill_default_services fills the services left unset from the backend.
    fill_default_services(services_, backend_);
}

EngineCore::~EngineCore() = default;

bool EngineCore::begin_run(const ProgressSink& sink, CancelToken cancel) {
    // A second run does not reset the engine. The refusal replaces result_, and end_run returns
    // it.
    if (ran_) {
        EngineResult refused;
        refused.error_code = ErrorCode::UNKNOWN;
        refused.error_message = "This engine has already run; a new run needs a new engine.";
        result_ = std::move(refused);
        return false;
    }
    ran_ = true;
    result_.facts.started_utc = utc_timestamp();
    // The run opens in a preparing phase at zero seconds. note_phase adds time to the last phase.
    result_.facts.phases.push_back({"preparing", 0.0});
    phase_started_ = std::chrono::steady_clock::now();
    timed_sink_ = sink;
    // The wrapper records the phase before forwarding, so the caller's on_stage sees the stage
    // after the previous phase was closed.
    timed_sink_.on_stage = [this, forward = sink.on_stage](const Stage& stage) {
        note_phase(phase_of(stage.kind));
        if (forward) forward(stage);
    };
    sink_ = &timed_sink_;
    cancel_ = std::move(cancel);
    if (attempt_log_) result_.log_dir = attempt_log_->dir();
    return true;
}

// Example: MASTERING, then MASTERING again, then IMAGE_CHECK gives a single mastering entry
// holding all the time until the image check began. A repeated name adds to the last entry instead
// of opening a new one.
void EngineCore::note_phase(std::string_view name) {
    auto& phases = result_.facts.phases;
    const auto now = std::chrono::steady_clock::now();
    if (!phases.empty()) phases.back().seconds += std::chrono::duration<double>(now - phase_started_).count();
    phase_started_ = now;
    if (phases.empty() || phases.back().name != name) phases.push_back({std::string(name), 0.0});
}

EngineResult EngineCore::end_run() {
    // A refused second run has no start time, so no phase is closed for it.
    if (!result_.facts.started_utc.empty()) {
        note_phase(result_.facts.phases.empty() ? "preparing" : result_.facts.phases.back().name);
        result_.facts.finished_utc = utc_timestamp();
    }
    if (attempt_log_) attempt_log_->close_raw();
    // The sink is detached, so nothing reaches the caller's sink after the result is handed back.
    sink_ = &no_sink_;
    return std::move(result_);
}

// Each call overwrites the previous code and message, so the last stop wins.
void EngineCore::stop(ErrorCode code, std::string message) {
    result_.error_code = code;
    result_.error_message = std::move(message);
}

std::function<bool()> EngineCore::cancel_check() const {
    return [token = cancel_] { return token.stop_requested(); };
}

void EngineCore::log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
    engine_log(attempt_log_, logger_, level, message, fields);
}

PendingVerificationStore& EngineCore::store() {
    if (services_.pending_store) return *services_.pending_store;
    // Without a store in the services, one is created on first use and owned by the engine.
    if (!own_store_) own_store_ = std::make_unique<PendingVerificationStore>();
    return *own_store_;
}

void EngineCore::clear_record() {
    // Requires a pending record to exist, because it is dereferenced.
    store().clear(*result_.pending_verification);
    result_.pending_verification.reset();
}

const Clock& EngineCore::clock() const { return services_.clock ? *services_.clock : system_clock(); }

bool EngineCore::abandon_before_writing() {
    // Only one of abandoning and writing can win the change from PREPARING. Repeating the call
    // that won still returns true. Example: after an abandon, begin_writing finds ABANDONED and
    // returns false.
    Phase expected = Phase::PREPARING;
    return phase_.compare_exchange_strong(expected, Phase::ABANDONED) || expected == Phase::ABANDONED;
}

bool EngineCore::begin_writing() {
    Phase expected = Phase::PREPARING;
    return phase_.compare_exchange_strong(expected, Phase::WRITING) || expected == Phase::WRITING;
}

void EngineCore::end_on_exception(const FailureEvents& events) {
    try {
        // Rethrows the exception being handled, so this must be called from inside a catch block.
        throw;
    } catch (const BurnError& error) {
        // UpdateRequired from the write gate clears the record only if this run created one. A
        // failure to clear it is logged and does not replace the gate's error.
        if (dynamic_cast<const UpdateRequired*>(&error) && record_created_ && result_.pending_verification) {
            // The gate refused before the writer started: nothing was written.
            try {
                clear_record();
            } catch (const std::exception& failure) {
                log(LogLevel::ERROR, "pending record could not be cleared", {{"detail", std::string(failure.what())}});
            }
        }
        log(LogLevel::ERROR, events.engine_error,
            {{"code", std::string(to_text(error.code()))}, {"message", error.message()}});
        stop(error.code(), error.message());
    } catch (const std::exception& error) {
        result_.exception_evidence = exception_evidence(std::current_exception());
        // Without an attempt log, the unexpected failure goes to the program logger with its text.
        if (attempt_log_)
            attempt_log_->exception(events.unexpected);
        else
            program_logger(std::string(logger_)).error(fmt::format("{}\n{}", events.unexpected, error.what()));
        stop(ErrorCode::UNKNOWN, fmt::format("Unexpected error: {}", error.what()));
    } catch (...) {
        result_.exception_evidence = exception_evidence(std::current_exception());
        log(LogLevel::ERROR, events.unexpected);
        stop(ErrorCode::UNKNOWN, "Unexpected error: unknown failure");
    }
}

Manifest EngineCore::write_staging_manifest(const Project& project, const fs::path& staging, VerificationMode mode,
                                            const std::vector<ProjectItem>& items, const SourceReadControl& control,
                                            const ManifestEntryHashed& hashed) {
    Manifest manifest = hash_sources(project, mode, items, control, hashed);
    keep_staging_manifest(manifest, staging);
    return manifest;
}

Manifest EngineCore::hash_sources(const Project& project, VerificationMode mode, const std::vector<ProjectItem>& items,
                                  const SourceReadControl& control, const ManifestEntryHashed& hashed) {
    Manifest manifest;
    try {
        manifest = build_manifest(items, sink().on_hashing, mode, static_cast<std::int64_t>(project.file_count()),
                                  project.total_bytes(), control, hashed);
    } catch (const SourceChangedError& error) {
        // Hashing errors become BurnErrors with codes. A stop from halt or cancel becomes
        // CANCELLED, which is what is_stop in the burn engine looks for.
        throw BurnError(ErrorCode::SOURCE_CHANGED, source_changed_text(error.what()));
    } catch (const HashingStopped&) {
        throw BurnError(ErrorCode::CANCELLED, CANCELLED_BEFORE_WRITING);
    }
    return manifest;
}

void EngineCore::keep_staging_manifest(const Manifest& manifest, const fs::path& staging) {
    write_manifest(manifest, staging / MANIFEST_FILE);
    // Remembers where the manifest was written. create_record later points this at the record's
    // own manifest.
    manifest_path_ = staging / MANIFEST_FILE;
    log(LogLevel::INFO, "manifest created",
        {{"files", static_cast<std::int64_t>(manifest.file_count())},
         {"bytes", manifest.total_bytes()},
         {"fingerprint", manifest.content_fingerprint().substr(0, 16)}});
}

MediaInfo EngineCore::fresh_medium(const std::string& device, const MediaInfo& selected, std::string_view changed) {
    auto fresh = services_.inspect(device);
    if (!fresh.media) throw BurnError(fresh.code, fresh.message);
    // The media IDs are compared only when both are known. An empty ID on either side passes.
    if (!selected.media_id.empty() && !fresh.media->media_id.empty() && selected.media_id != fresh.media->media_id)
        throw BurnError(ErrorCode::MEDIA_UNSUPPORTED, std::string(changed));
    return *fresh.media;
}

void EngineCore::refuse_mounted(const std::string& device) {
    if (auto mount = services_.mounted(device)) {
        throw BurnError(
            ErrorCode::DRIVE_BUSY,
            fmt::format("The disc is still mounted at {}. No write started; unmount and retry.", mount->string()));
    }
}

void EngineCore::create_record(const PreparedJob& job, const std::string& label, std::int64_t expected_sessions) {
    // The record stores the manifest and the device, label, size, mode, medium, start address and
    // expected sessions of the job.
    result_.pending_verification = store().create(*result_.manifest, job.device, label, job.image.bytes, job.burn_mode,
                                                  job.media, job.write_lba, expected_sessions, result_.log_dir);
    record_created_ = true;
    manifest_path_ = result_.pending_verification->manifest_path;
}

WriterRun EngineCore::run_writer(const PreparedJob& job, bool explicit_confirmation) {
    sink().stage(StageKind::WRITING);
    auto watch = std::make_shared<WriteWatch>();
    std::string logger_name(logger_);
    AttemptLog* attempt_log = attempt_log_;
    // The callbacks copy what they need rather than capturing this, because they run on the
    // backend's thread.
    ProgressCallback forward = sink().on_writing;
    auto on_progress = [watch, attempt_log, forward, logger_name](const BurnProgress& p) {
        // Set on the first positive byte count. settle_outcome uses it to tell whether a busy
        // drive wrote anything.
        if (p.bytes_written && *p.bytes_written > 0) watch->wrote_bytes.store(true);
        bool logged = false;
        {
            std::lock_guard lock(watch->gate_mutex);
            // The gate decides, from the monotonic time and the progress, which updates reach the
            // log. Every update is still forwarded.
            logged = watch->gate.admit(system_clock().monotonic_s(), p);
        }
        if (logged) {
            std::optional<double> fraction;
            if (p.fraction) fraction = four_decimals(*p.fraction);
            engine_log(attempt_log, logger_name, LogLevel::INFO, "progress",
                       {{"fraction", optional_field(fraction)},
                        {"fifo", optional_field(p.fifo_percent)},
                        {"buf", optional_field(p.buffer_percent)},
                        {"speed", optional_field(p.actual_speed_x)}});
        }
        if (forward) forward(p);
    };
    std::optional<fs::path> log_dir, raw_log;
    if (attempt_log) {
        log_dir = attempt_log->dir();
        raw_log = attempt_log->raw_path();
    }
    auto on_finished = [watch, log_dir, raw_log](const BurnOutcome& finished) {
        BurnOutcome stamped = finished;
        stamped.log_dir = log_dir;
        stamped.raw_log = raw_log;
        {
            std::lock_guard lock(watch->mutex);
            // Only the first outcome is kept. Later calls are ignored.
            if (!watch->outcome) watch->outcome = std::move(stamped);
        }
        watch->arrived.notify_all();
    };
    OutputCallback on_output;
    if (attempt_log) on_output = [attempt_log](const std::string& line) { attempt_log->raw(line); };

    // The process handle may be null, and then only the reported outcome decides.
    StreamHandle* process = backend_.start(job, explicit_confirmation, on_progress, on_finished, on_output);
    WriterRun run;
    {
        // From here to the outcome a cancel asks the writer to stop; one asked before the writer existed is
        // passed on at once.
        std::stop_callback stop_writer(cancel_, [this] {
            try {
                backend_.cancel();
            } catch (...) {
                // The writer's own outcome still ends the wait.
            }
        });
        std::unique_lock lock(watch->mutex);
        while (!watch->outcome) watch->arrived.wait_for(lock, std::chrono::duration<double>(OUTCOME_POLL_S));
        run.outcome = *watch->outcome;
    }
    auto& outcome = run.outcome;
    // A reported success counts only if the exit code is absent or zero, nothing was cancelled,
    // and the process, when there is one, ended with 0.
    bool unconfirmed = outcome.success && ((outcome.exit_code && *outcome.exit_code != 0) || outcome.cancelled);
    if (process) {
        auto ended = process->wait();
        if (outcome.success && (ended.returncode != 0 || ended.cancelled)) unconfirmed = true;
    }
    if (unconfirmed) {
        outcome.success = false;
        outcome.error_code = ErrorCode::UNKNOWN;
        outcome.error_detail = "Writer completion could not be confirmed.";
    }
    run.wrote_bytes = watch->wrote_bytes.load();
    return run;
}

bool EngineCore::settle_outcome(const WriterRun& writer, std::string_view written) {
    const BurnOutcome& outcome = writer.outcome;
    result_.outcome = outcome;
    // A written disc must be marked in the store. If that fails, the run ends as READBACK_FAILED,
    // leaving verification pending.
    if (outcome.success && result_.pending_verification) {
        try {
            result_.pending_verification = store().mark_written(*result_.pending_verification);
        } catch (const std::exception& error) {
            log(LogLevel::ERROR, "pending record could not be marked written", {{"detail", std::string(error.what())}});
            throw BurnError(
                ErrorCode::READBACK_FAILED,
                fmt::format("{}, but recovery state could not be updated. Verification remains pending.", written));
        }
    }

    log(LogLevel::INFO, "burn finished",
        {{"success", outcome.success},
         {"exit_code", optional_field(outcome.exit_code)},
         {"error", std::string(to_text(outcome.error_code))},
         {"duration", fmt::format("{:.1f}s", outcome.duration_s)}});
    // The raw writer log is closed before verification writes its own lines.
    if (attempt_log_) attempt_log_->close_raw();

    if (!outcome.success && outcome.error_code == ErrorCode::DRIVE_BUSY && result_.pending_verification) {
        // Busy before any byte went out proves nothing was written; after, the disc may hold a partial
        // session and stays pending.
        if (!writer.wrote_bytes)
            clear_record();
        else
            log(LogLevel::WARNING, "drive busy after writing began; verification stays pending");
    }
    if (outcome.success) return true;
    stop(outcome.error_code, outcome.error_detail);
    return false;
}

RecoveryOptions EngineCore::readback_options(const Manifest& manifest, bool post_write) {
    // post_write is passed through from the caller. The last argument is fixed at false for every
    // engine.
    return record_recovery_options(manifest, services_.recovery_config, &clock(), sink(), cancel_, store(),
                                   result_.pending_verification, post_write, false);
}

VerifyOptions EngineCore::verify_options() const {
    VerifyOptions options;
    options.progress = sink().on_verifying;
    // Verification sees the same cancel token as the rest of the run.
    options.cancel = cancel_check();
    options.clock = &clock();
    return options;
}

}  // namespace kelvora
