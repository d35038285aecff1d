#include "engine/engine_support.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/app.h"
#include "core/clock.h"
#include "core/scanner.h"
#include "core/text.h"
#include "diagnostics/incident.h"
#include "diagnostics/staging_images.h"
#include "optical/cdrskin_backend.h"
#include "optical/drives.h"
#include "updates/policy_store.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

std::int64_t statvfs_free_space(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot read free space of " + folder.string());
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

double four_decimals(double value) { return std::round(value * 10000.0) / 10000.0; }

template <typename T>
LogValue optional_field(const std::optional<T>& value) {
    if (!value) return std::monostate{};
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<double>(*value);
    else
        return static_cast<std::int64_t>(*value);
}

std::optional<std::string> configured_cdrskin(BurnBackend& backend) {
    if (auto* cdrskin = dynamic_cast<CdrskinBackend*>(&backend)) return cdrskin->cdrskin_path();
    return std::nullopt;
}

// What the backend hands over from its own thread: the one outcome, and whether bytes were written.
struct WriteWatch {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<BurnOutcome> outcome;
    std::atomic<bool> wrote_bytes{false};
    std::mutex gate_mutex;
    ProgressLogGate gate;
};

}  // namespace

std::string first_problems(const std::vector<std::string>& problems) {
    std::vector<std::string> listed(problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                             problems.size(), MAX_LISTED_PROBLEMS)));
    return join(listed, "; ");
}

std::string changed_sources_text(const std::vector<std::pair<ProjectItem, std::string>>& changed,
                                 std::string_view format) {
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < changed.size() && i < MAX_LISTED_PROBLEMS; ++i)
        listed.push_back(fmt::format(fmt::runtime(format), changed[i].first.relpath, changed[i].second));
    return join(listed, "; ");
}

void add_speed_and_source_problems(std::vector<std::string>& problems, const Project& project, const MediaInfo& medium,
                                   int speed) {
    const auto& speeds = medium.supported_write_speeds;
    if (speeds.empty()) {
        problems.push_back(
            fmt::format("{} Kelvora will not guess a write speed.", user_message(ErrorCode::SPEED_UNSUPPORTED)));
    } else if (std::find(speeds.begin(), speeds.end(), speed) == speeds.end()) {
        problems.emplace_back(user_message(ErrorCode::SPEED_UNSUPPORTED));
    }
    auto changed = check_sources_unchanged(project.items);
    if (!changed.empty()) {
        problems.push_back(fmt::format("{} Files: {}", user_message(ErrorCode::SOURCE_CHANGED),
                                       changed_sources_text(changed, "{} ({})")));
    }
}

void engine_log(AttemptLog* attempt_log, std::string_view logger, LogLevel level, std::string_view message,
                std::initializer_list<LogField> fields) {
    if (attempt_log) {
        switch (level) {
            case LogLevel::INFO:
                attempt_log->info(message, fields);
                return;
            case LogLevel::WARNING:
                attempt_log->warning(message, fields);
                return;
            case LogLevel::ERROR:
                attempt_log->error(message, fields);
                return;
        }
    }
    std::string text(message);
    if (fields.size() > 0) {
        std::vector<std::string> parts;
        for (const auto& field : fields) parts.push_back(field.name + "=" + log_repr(field.value));
        text += " | " + join(parts, " ");
    }
    program_logger(std::string(logger)).log(level, text);
}

EngineCore::EngineCore(BurnBackend& backend, AttemptLog* attempt_log, EngineServices services, std::string_view logger)
    : backend_(backend), attempt_log_(attempt_log), services_(std::move(services)), logger_(logger) {
    fill_default_services(services_, backend_);
}

EngineCore::~EngineCore() = default;

void EngineCore::cancel() {
    cancel_.store(true);
    try {
        backend_.cancel();
    } catch (...) {
        // The flag alone still stops the run at its next check.
    }
}

void EngineCore::log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
    engine_log(attempt_log_, logger_, level, message, fields);
}

PendingVerificationStore& EngineCore::store() {
    if (services_.pending_store) return *services_.pending_store;
    if (!own_store_) own_store_ = std::make_unique<PendingVerificationStore>();
    return *own_store_;
}

void EngineCore::clear_record(EngineResult& result) {
    store().clear(*result.pending_verification);
    result.pending_verification.reset();
}

const Clock& EngineCore::clock() const { return services_.clock ? *services_.clock : system_clock(); }

bool EngineCore::abandon_before_writing() {
    Phase expected = Phase::PREPARING;
    return phase_.compare_exchange_strong(expected, Phase::ABANDONED) || expected == Phase::ABANDONED;
}

bool EngineCore::begin_writing() {
    Phase expected = Phase::PREPARING;
    return phase_.compare_exchange_strong(expected, Phase::WRITING) || expected == Phase::WRITING;
}

void fill_default_services(EngineServices& services, BurnBackend& backend) {
    // The gate is chosen where the writer is: an engine left without one refuses every real write.
    if (!services.write_gate)
        services.write_gate = [] {
            throw BurnError(ErrorCode::UNKNOWN, "No write gate was set; nothing was written.");
        };
    if (!services.free_space) services.free_space = statvfs_free_space;
    if (!services.tool_version) {
        services.tool_version = [&backend]() -> std::optional<std::string> {
            try {
                if (auto version = detect_version(configured_cdrskin(backend))) return version->version;
            } catch (...) {
                // The header says "not available" rather than stop a burn over a version banner.
            }
            return std::nullopt;
        };
    }
    if (!services.inspect) {
        services.inspect = [&backend](const std::string& device) {
            InspectOptions options;
            options.cdrskin_path = configured_cdrskin(backend);
            options.timeout_s = PRE_WRITE_INSPECTION_TIMEOUT_S;
            return inspect_media(device, options);
        };
    }
    if (!services.detect_multisession) {
        services.detect_multisession = [&backend](const std::string& device) {
            return detect_multisession_state(device, configured_cdrskin(backend), MULTISESSION_DETECTION_TIMEOUT_S);
        };
    }
    if (!services.mounted) {
        services.mounted = [](const std::string& device) { return mounted_path_for_device(device); };
    }
    if (!services.drive_status) {
        services.drive_status = [](const std::string& device) { return optical_drive_status(device); };
    }
    if (!services.recover) services.recover = recover_readback_target;
}

std::optional<std::string> temp_space_shortage(const EngineServices& services, const fs::path& staging,
                                               std::int64_t required, AttemptLog* attempt_log,
                                               std::string_view logger) {
    const std::int64_t free = services.free_space(staging);
    if (free >= required) return std::nullopt;
    engine_log(attempt_log, logger, LogLevel::ERROR, "insufficient temporary space",
               {{"required_bytes", required}, {"free_bytes", free}});
    std::string text = fmt::format("{} Need about {} bytes, only {} bytes free in {}.",
                                   user_message(ErrorCode::INSUFFICIENT_TEMP_SPACE), required, free, staging.string());
    // Only an attempt folder has earlier attempts beside it, and only then does KELVORA_HOME move it.
    std::error_code staging_error, logs_error;
    const fs::path logs = state_dir() / "logs";
    const fs::path here = fs::weakly_canonical(staging, staging_error);
    const fs::path logs_here = fs::weakly_canonical(logs, logs_error);
    if (staging_error || logs_error || here.parent_path() != logs_here) return text;
    text += " It is in Kelvora's state folder, which KELVORA_HOME moves.";
    std::vector<KeptStagingImage> kept;
    for (auto& image : kept_staging_images(logs))
        if (image.attempt_dir.filename() != here.filename()) kept.push_back(std::move(image));
    if (kept.empty()) return text;
    std::int64_t total = 0;
    std::vector<std::string> listed;
    for (const auto& image : kept) {
        total += image.bytes;
        if (listed.size() < MAX_LISTED_PROBLEMS)
            listed.push_back(fmt::format("{}: {}", image.image().string(), format_bytes(image.bytes)));
    }
    if (kept.size() > listed.size()) listed.push_back(fmt::format("and {} more", kept.size() - listed.size()));
    return text + fmt::format(
                      " Earlier attempts keep {} staging image{}, {} in all: {}. `kelvora prune` lists them; "
                      "`kelvora prune --yes` removes those of attempts that are over.",
                      kept.size(), kept.size() == 1 ? "" : "s", format_bytes(total), join(listed, "; "));
}

std::string source_changed_text(std::string_view what) { return fmt::format("{}. Nothing was written to disc.", what); }

BurnError build_failure(const FilesystemBuildError& error) {
    if (error.code() == ErrorCode::CANCELLED) return BurnError(ErrorCode::CANCELLED, CANCELLED_BEFORE_WRITING);
    if (error.code() == ErrorCode::SOURCE_CHANGED)
        return BurnError(ErrorCode::SOURCE_CHANGED, source_changed_text(error.full_text()));
    return BurnError(error.code(), error.full_text());
}

void log_verification_issues(AttemptLog* attempt_log, std::string_view logger, const VerifyReport& report) {
    for (const auto& issue : report.issues)
        engine_log(attempt_log, logger, LogLevel::WARNING, "verification issue",
                   {{"kind", issue.kind}, {"path", issue.path}, {"detail", issue.detail}});
}

Manifest write_staging_manifest(const Project& project, const fs::path& staging, const ManifestProgress& progress,
                                VerificationMode mode, std::vector<ProjectItem> items, AttemptLog* attempt_log,
                                std::string_view logger, const SourceReadControl& control) {
    Manifest manifest;
    try {
        manifest = build_manifest(std::move(items), progress, mode, static_cast<std::int64_t>(project.file_count()),
                                  project.total_bytes(), control);
    } catch (const SourceChangedError& error) {
        throw BurnError(ErrorCode::SOURCE_CHANGED, source_changed_text(error.what()));
    } catch (const HashingStopped&) {
        throw BurnError(ErrorCode::CANCELLED, CANCELLED_BEFORE_WRITING);
    }
    write_manifest(manifest, staging / MANIFEST_FILE);
    engine_log(attempt_log, logger, LogLevel::INFO, "manifest created",
               {{"files", static_cast<std::int64_t>(manifest.file_count())},
                {"bytes", manifest.total_bytes()},
                {"fingerprint", manifest.content_fingerprint().substr(0, 16)}});
    return manifest;
}

bool ProgressLogGate::admit(double now_s, const BurnProgress& progress) {
    const bool end = progress.fraction && *progress.fraction >= 1.0 && !ended_;
    if (last_s_ && progress.state == stage_ && !end && now_s - *last_s_ < INTERVAL_S) return false;
    last_s_ = now_s;
    stage_ = progress.state;
    ended_ = ended_ || end;
    return true;
}

WriterRun run_writer(BurnBackend& backend, const PreparedJob& job, bool explicit_confirmation, AttemptLog* attempt_log,
                     const ProgressCallback& forward, const std::atomic<bool>& cancelled, std::string_view logger) {
    auto watch = std::make_shared<WriteWatch>();
    std::string logger_name(logger);
    auto on_progress = [watch, attempt_log, forward, logger_name](const BurnProgress& p) {
        if (p.bytes_written && *p.bytes_written > 0) watch->wrote_bytes.store(true);
        bool logged = false;
        {
            std::lock_guard lock(watch->gate_mutex);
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
            if (!watch->outcome) watch->outcome = std::move(stamped);
        }
        watch->arrived.notify_all();
    };
    OutputCallback on_output;
    if (attempt_log) on_output = [attempt_log](const std::string& line) { attempt_log->raw(line); };

    StreamHandle* process = backend.start(job, explicit_confirmation, on_progress, on_finished, on_output);
    // A cancel that came after the last check but before the writer existed found nothing to stop.
    if (cancelled.load()) backend.cancel();

    WriterRun run;
    {
        std::unique_lock lock(watch->mutex);
        while (!watch->outcome) watch->arrived.wait_for(lock, std::chrono::duration<double>(OUTCOME_POLL_S));
        run.outcome = *watch->outcome;
    }
    auto& outcome = run.outcome;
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

void settle_outcome(EngineResult& result, const WriterRun& writer, PendingVerificationStore& store,
                    AttemptLog* attempt_log, std::string_view logger, std::string_view written,
                    const std::function<void()>& clear_record) {
    const BurnOutcome& outcome = writer.outcome;
    if (outcome.success && result.pending_verification) {
        try {
            result.pending_verification = store.mark_written(*result.pending_verification);
        } catch (const std::exception& error) {
            engine_log(attempt_log, logger, LogLevel::ERROR, "pending record could not be marked written",
                       {{"detail", std::string(error.what())}});
            throw BurnError(
                ErrorCode::READBACK_FAILED,
                fmt::format("{}, but recovery state could not be updated. Verification remains pending.", written));
        }
    }

    engine_log(attempt_log, logger, LogLevel::INFO, "burn finished",
               {{"success", outcome.success},
                {"exit_code", optional_field(outcome.exit_code)},
                {"error", std::string(to_text(outcome.error_code))},
                {"duration", fmt::format("{:.1f}s", outcome.duration_s)}});
    if (attempt_log) attempt_log->close_raw();

    if (!outcome.success && outcome.error_code == ErrorCode::DRIVE_BUSY && result.pending_verification) {
        // Busy before any byte went out proves nothing was written; after, the disc may hold a partial
        // session and stays pending.
        if (!writer.wrote_bytes)
            clear_record();
        else
            engine_log(attempt_log, logger, LogLevel::WARNING,
                       "drive busy after writing began; verification stays pending");
    }
}

void end_run_on_exception(EngineResult& result, AttemptLog* attempt_log, const FailureEvents& events,
                          bool record_created, const std::function<void()>& clear_record) {
    try {
        throw;
    } catch (const BurnError& error) {
        if (dynamic_cast<const UpdateRequired*>(&error) && record_created && result.pending_verification) {
            // The gate refused before the writer started: nothing was written.
            try {
                clear_record();
            } catch (const std::exception& failure) {
                engine_log(attempt_log, events.logger, LogLevel::ERROR, "pending record could not be cleared",
                           {{"detail", std::string(failure.what())}});
            }
        }
        engine_log(attempt_log, events.logger, LogLevel::ERROR, events.engine_error,
                   {{"code", std::string(to_text(error.code()))}, {"message", error.message()}});
        result.error_code = error.code();
        result.error_message = error.message();
    } catch (const std::exception& error) {
        result.exception_evidence = exception_evidence(std::current_exception());
        if (attempt_log)
            attempt_log->exception(events.unexpected);
        else
            program_logger(std::string(events.logger)).error(fmt::format("{}\n{}", events.unexpected, error.what()));
        result.error_code = ErrorCode::UNKNOWN;
        result.error_message = fmt::format("Unexpected error: {}", error.what());
    } catch (...) {
        result.exception_evidence = exception_evidence(std::current_exception());
        engine_log(attempt_log, events.logger, LogLevel::ERROR, events.unexpected);
        result.error_code = ErrorCode::UNKNOWN;
        result.error_message = "Unexpected error: unknown failure";
    }
}

}  // namespace kelvora
