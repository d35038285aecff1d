#include "engine/burn_engine.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/scanner.h"
#include "core/text.h"
#include "optical/cdrskin_backend.h"
#include "updates/policy_store.h"
#include "verify/sample.h"
#include "verify/verifier.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_LISTED_PROBLEMS = 10;

std::string first_problems(const std::vector<std::string>& problems) {
    std::vector<std::string> listed(problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                             problems.size(), MAX_LISTED_PROBLEMS)));
    return join(listed, "; ");
}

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

// Failures that readback expects and reports without evidence: the operating system's, an interruption
// (recovery deferred), a time-out of recovery, and values that do not fit.
bool is_expected_failure(const std::exception& error) {
    return dynamic_cast<const std::system_error*>(&error) || dynamic_cast<const std::ios_base::failure*>(&error) ||
           dynamic_cast<const RecoveryTimeout*>(&error) || dynamic_cast<const RecoveryDeferred*>(&error) ||
           dynamic_cast<const VerificationTargetError*>(&error) || dynamic_cast<const std::invalid_argument*>(&error);
}

// Ends a run with a code and a message.
void stop(EngineResult& result, ErrorCode code, std::string message) {
    result.error_code = code;
    result.error_message = std::move(message);
}

// What the backend hands over from its own thread: the one outcome, and whether bytes were written.
struct WriteWatch {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<BurnOutcome> outcome;
    std::atomic<bool> wrote_bytes{false};
};

}  // namespace

bool EngineResult::success() const {
    if (error_code != ErrorCode::OK || !outcome || !outcome->success) return false;
    if (!verification) return true;
    return verification->passed || (verification->cancelled && verification->issues.empty());
}

VerificationMode resolve_verification_mode(const VerificationChoice& choice) {
    if (std::holds_alternative<VerificationMode>(choice)) return std::get<VerificationMode>(choice);
    if (std::holds_alternative<std::string>(choice)) {
        const auto& text = std::get<std::string>(choice);
        if (auto mode = verification_mode_from_text(text)) return *mode;
        throw std::invalid_argument(fmt::format("'{}' is not a valid VerificationMode", text));
    }
    return VerificationMode::FULL;
}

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
    return report.passed && (report.mode == VerificationMode::SAMPLE || !report.budget_exhausted);
}

struct BurnEngine::Run {
    const Project& project;
    const BurnRequest& request;
    const EngineCallbacks& callbacks;
    VerificationMode mode = VerificationMode::FULL;
    bool dry_run = false;
    EngineResult result;
    MediaInfo medium;
    /// The pending record was made by this run.
    bool record_created = false;
};

BurnEngine::BurnEngine(FilesystemBuilder& builder, BurnBackend& backend, AttemptLog* attempt_log,
                       EngineServices services)
    : builder_(builder), backend_(backend), attempt_log_(attempt_log), services_(std::move(services)) {
    if (!services_.write_gate) services_.write_gate = [] { assert_new_write_allowed(); };
    if (!services_.free_space) services_.free_space = statvfs_free_space;
    if (!services_.tool_version) {
        services_.tool_version = [this]() -> std::optional<std::string> {
            std::optional<std::string> path;
            if (auto* cdrskin = dynamic_cast<CdrskinBackend*>(&backend_)) path = cdrskin->cdrskin_path();
            try {
                if (auto version = detect_version(path)) return version->version;
            } catch (...) {
                // The header says "not available" rather than stop a burn over a version banner.
            }
            return std::nullopt;
        };
    }
    if (!services_.inspect) {
        services_.inspect = [this](const std::string& device) {
            InspectOptions options;
            if (auto* cdrskin = dynamic_cast<CdrskinBackend*>(&backend_))
                options.cdrskin_path = cdrskin->cdrskin_path();
            options.timeout_s = PRE_WRITE_INSPECTION_TIMEOUT_S;
            return inspect_media(device, options);
        };
    }
    if (!services_.mounted) {
        services_.mounted = [](const std::string& device) { return mounted_path_for_device(device); };
    }
    if (!services_.recover) services_.recover = recover_readback_target;
}

BurnEngine::~BurnEngine() = default;

PendingVerificationStore& BurnEngine::store() {
    if (services_.pending_store) return *services_.pending_store;
    if (!own_store_) own_store_ = std::make_unique<PendingVerificationStore>();
    return *own_store_;
}

void BurnEngine::clear_record(Run& run) {
    store().clear(*run.result.pending_verification);
    run.result.pending_verification.reset();
}

const Clock& BurnEngine::clock() const { return services_.clock ? *services_.clock : system_clock(); }

void BurnEngine::log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
    if (attempt_log_) {
        switch (level) {
            case LogLevel::INFO:
                attempt_log_->info(message, fields);
                return;
            case LogLevel::WARNING:
                attempt_log_->warning(message, fields);
                return;
            case LogLevel::ERROR:
                attempt_log_->error(message, fields);
                return;
        }
    }
    std::string text(message);
    if (fields.size() > 0) {
        std::vector<std::string> parts;
        for (const auto& field : fields) parts.push_back(field.name + "=" + log_repr(field.value));
        text += " | " + join(parts, " ");
    }
    program_logger("engine").log(level, text);
}

void BurnEngine::cancel() {
    cancel_.store(true);
    try {
        backend_.cancel();
    } catch (...) {
        // The flag alone still stops the run at its next check.
    }
}

std::vector<std::string> BurnEngine::preflight(const Project& project, const MediaInfo& medium,
                                               const std::string& label, int speed) const {
    std::vector<std::string> problems;
    if (project.items.empty()) problems.emplace_back(user_message(ErrorCode::PROJECT_EMPTY));
    for (const auto& issue : builder_.validate_label(label)) problems.push_back(issue.message);
    auto fit = compute_fit(project, medium);
    if (!fit.fits) {
        problems.push_back(fmt::format("{} Estimate {} bytes > capacity {}.",
                                       user_message(ErrorCode::INSUFFICIENT_CAPACITY), fit.image_estimate_bytes,
                                       fit.media_capacity_bytes));
    }
    if (medium.blank == false) problems.emplace_back(user_message(ErrorCode::MEDIA_NOT_BLANK));
    const auto& speeds = medium.supported_write_speeds;
    if (speeds.empty()) {
        problems.push_back(
            fmt::format("{} Kelvora will not guess a write speed.", user_message(ErrorCode::SPEED_UNSUPPORTED)));
    } else if (std::find(speeds.begin(), speeds.end(), speed) == speeds.end()) {
        problems.emplace_back(user_message(ErrorCode::SPEED_UNSUPPORTED));
    }
    auto changed = check_sources_unchanged(project.items);
    if (!changed.empty()) {
        std::vector<std::string> listed;
        for (std::size_t i = 0; i < changed.size() && i < MAX_LISTED_PROBLEMS; ++i)
            listed.push_back(fmt::format("{} ({})", changed[i].first.relpath, changed[i].second));
        problems.push_back(fmt::format("{} Files: {}", user_message(ErrorCode::SOURCE_CHANGED), join(listed, "; ")));
    }
    return problems;
}

Manifest BurnEngine::create_manifest(const Project& project, const fs::path& staging_dir,
                                     const EngineCallbacks& callbacks, VerificationMode mode,
                                     std::vector<ProjectItem> items) {
    auto manifest = build_manifest(std::move(items), callbacks.on_manifest_progress, mode,
                                   static_cast<std::int64_t>(project.file_count()), project.total_bytes());
    auto path = staging_dir / MANIFEST_FILE;
    write_manifest(manifest, path);
    manifest_path_ = path;
    log(LogLevel::INFO, "manifest created",
        {{"files", static_cast<std::int64_t>(manifest.file_count())},
         {"bytes", manifest.total_bytes()},
         {"fingerprint", manifest.content_fingerprint().substr(0, 16)}});
    return manifest;
}

ImageInfo BurnEngine::build_image(const Project& project, const std::string& label, const fs::path& image_path,
                                  const EngineCallbacks& callbacks) {
    auto image = builder_.build(project, label, image_path, callbacks.on_build_progress);
    if (auto problems = builder_.validate(image); !problems.empty())
        throw BurnError(ErrorCode::IMAGE_BUILD_FAILED, "Built image failed validation: " + join(problems, "; "));
    log(LogLevel::INFO, "image built",
        {{"path", image.path.filename().string()}, {"bytes", image.bytes}, {"blocks", image.blocks_2048}});
    return image;
}

EngineResult BurnEngine::run(const Project& project, const BurnRequest& request, const EngineCallbacks& callbacks) {
    Run run{project, request, callbacks};
    run.mode = resolve_verification_mode(request.verification);
    if (attempt_log_) run.result.log_dir = attempt_log_->dir();
    run.dry_run = backend_.capabilities().dry_run;
    run.medium = request.medium;
    try {
        execute(run);
    } catch (const BurnError& error) {
        if (dynamic_cast<const UpdateRequired*>(&error) && run.record_created && run.result.pending_verification) {
            // The gate refused before the writer started: nothing was written.
            try {
                clear_record(run);
            } catch (const std::exception& failure) {
                log(LogLevel::ERROR, "pending record could not be cleared", {{"detail", std::string(failure.what())}});
            }
        }
        log(LogLevel::ERROR, "engine error",
            {{"code", std::string(to_text(error.code()))}, {"message", error.message()}});
        run.result.error_code = error.code();
        run.result.error_message = error.message();
    } catch (const std::exception& error) {
        run.result.exception_evidence = exception_evidence(std::current_exception());
        if (attempt_log_)
            attempt_log_->exception("unexpected engine failure");
        else
            program_logger("engine").error(fmt::format("unexpected engine failure\n{}", error.what()));
        run.result.error_code = ErrorCode::UNKNOWN;
        run.result.error_message = fmt::format("Unexpected error: {}", error.what());
    } catch (...) {
        run.result.exception_evidence = exception_evidence(std::current_exception());
        log(LogLevel::ERROR, "unexpected engine failure");
        run.result.error_code = ErrorCode::UNKNOWN;
        run.result.error_message = "Unexpected error: unknown failure";
    }
    if (attempt_log_) attempt_log_->close_raw();
    return std::move(run.result);
}

void BurnEngine::execute(Run& run) {
    auto& result = run.result;
    const auto& request = run.request;

    auto problems = preflight(run.project, request.medium, request.label, request.speed);
    if (!problems.empty()) {
        for (const auto& problem : problems) log(LogLevel::ERROR, "preflight", {{"problem", problem}});
        return stop(result, ErrorCode::UNKNOWN, join(problems, "\n"));
    }

    if (!run.dry_run && store().load()) {
        return stop(result, ErrorCode::VERIFY_INCOMPLETE,
                    "Verification is still pending. Resolve it before starting another write.");
    }

    fs::create_directories(request.staging_dir);
    const std::int64_t required = builder_.estimate_size(run.project);
    const std::int64_t free = services_.free_space(request.staging_dir);
    if (free < required) {
        log(LogLevel::ERROR, "insufficient temporary space", {{"required_bytes", required}, {"free_bytes", free}});
        return stop(result, ErrorCode::INSUFFICIENT_TEMP_SPACE,
                    fmt::format("{} Need about {} bytes, only {} bytes free.",
                                user_message(ErrorCode::INSUFFICIENT_TEMP_SPACE), required, free));
    }

    const fs::path image_path = request.staging_dir / STAGING_IMAGE_FILE;
    if (run.mode == VerificationMode::NONE) {
        result.image = build_image(run.project, request.label, image_path, run.callbacks);
    } else {
        std::vector<ProjectItem> items = run.project.items;
        if (run.mode == VerificationMode::SAMPLE) {
            items = select_sample_items(std::move(items), sample_budget_bytes(request.medium, request.speed));
            if (items.empty())
                throw BurnError(ErrorCode::UNKNOWN, "No suitable files were available for sample verification.");
        }
        // The image does not depend on the manifest: both read the sources in disc-path order at the same
        // time, so a source is mostly read from the drive once, and the check below compares what each saw.
        // Leaving this scope in any way waits for the build.
        auto building = std::async(std::launch::async, [this, &run, &image_path] {
            return build_image(run.project, run.request.label, image_path, run.callbacks);
        });
        result.manifest = create_manifest(run.project, request.staging_dir, run.callbacks, run.mode, std::move(items));

        std::map<std::string, std::int64_t> sizes;
        for (const auto& item : run.project.items) sizes.emplace(item.relpath, item.size);
        std::vector<std::string> differences;
        if (run.mode == VerificationMode::FULL && result.manifest->file_count() != run.project.file_count())
            differences.emplace_back("project changed after manifest creation (file count)");
        for (const auto& entry : result.manifest->entries) {
            auto found = sizes.find(entry.relpath);
            if (found == sizes.end())
                differences.push_back(entry.relpath + ": removed from project");
            else if (found->second != entry.size)
                differences.push_back(entry.relpath + ": size changed after manifest");
        }
        if (!differences.empty()) {
            building.wait();
            return stop(result, ErrorCode::SOURCE_CHANGED,
                        fmt::format("{} {}", user_message(ErrorCode::SOURCE_CHANGED), first_problems(differences)));
        }
        result.image = building.get();
    }

    if (result.manifest) {
        if (run.callbacks.on_verify_stage) run.callbacks.on_verify_stage("image");
        VerifyOptions options;
        options.progress = run.callbacks.on_verify_progress;
        options.cancel = [this] { return cancel_.load(); };
        options.clock = &clock();
        auto report = verify_image(result.image->path, *result.manifest, options);
        log(LogLevel::INFO, "pre-write image verification", {{"summary", report.summary()}});
        if (report.cancelled) {
            result.verification = report;
            return stop(result, ErrorCode::CANCELLED, "Verification was cancelled before writing.");
        }
        if (!report.passed) {
            result.verification = report;
            return stop(result, ErrorCode::VERIFY_MISMATCH,
                        "The generated image does not match the verification manifest. Nothing was written to disc.");
        }
    } else {
        log(LogLevel::WARNING, "verification skipped; no SHA-256 manifest was created");
    }

    write_and_verify(run);
}

void BurnEngine::write_and_verify(Run& run) {
    auto& result = run.result;
    const auto& request = run.request;

    if (!run.dry_run) run.medium = inspect_before_write(run);

    PreparedJob job;
    job.device = request.device;
    job.image = *result.image;
    job.speed = request.speed;
    job.drive = request.drive;
    job.media = run.medium;
    job.verify_after_write = run.mode != VerificationMode::NONE;
    job.burn_mode = BurnMode::SINGLE_SESSION;
    job.write_lba = 0;
    job.keep_open = false;
    auto argv = backend_.prepare(job);

    if (attempt_log_) {
        attempt_log_->write_header(request.drive, run.medium, request.label, builder_.name(), services_.tool_version(),
                                   command_text(argv), backend_.name(), request.speed);
        attempt_log_->open_raw();
        if (run.dry_run) log(LogLevel::WARNING, "dry-run backend in use; nothing will be written");
    }

    if (!run.dry_run && !request.explicit_confirmation)
        throw BurnError(ErrorCode::UNKNOWN, "Refusing to start a real burn without explicit confirmation.");
    if (cancel_.load()) return stop(result, ErrorCode::CANCELLED, "Cancelled before writing.");
    if (!run.dry_run) services_.write_gate();
    if (!run.dry_run && result.manifest) {
        result.pending_verification =
            store().create(*result.manifest, request.device, request.label, result.image->bytes,
                           BurnMode::SINGLE_SESSION, run.medium, 0, 1, result.log_dir);
        run.record_created = true;
        manifest_path_ = result.pending_verification->manifest_path;
    }

    auto watch = std::make_shared<WriteWatch>();
    AttemptLog* attempt_log = attempt_log_;
    auto on_progress = [this, watch, attempt_log, forward = run.callbacks.on_burn_progress](const BurnProgress& p) {
        if (p.bytes_written && *p.bytes_written > 0) watch->wrote_bytes.store(true);
        std::optional<double> fraction;
        if (p.fraction) fraction = four_decimals(*p.fraction);
        std::initializer_list<LogField> fields{{"fraction", optional_field(fraction)},
                                               {"fifo", optional_field(p.fifo_percent)},
                                               {"buf", optional_field(p.buffer_percent)},
                                               {"speed", optional_field(p.actual_speed_x)}};
        if (attempt_log)
            attempt_log->info("progress", fields);
        else
            log(LogLevel::INFO, "progress", fields);
        if (forward) forward(p);
    };
    std::optional<fs::path> log_dir, raw_log;
    if (attempt_log_) {
        log_dir = attempt_log_->dir();
        raw_log = attempt_log_->raw_path();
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

    StreamHandle* process = backend_.start(job, request.explicit_confirmation, on_progress, on_finished, on_output);
    // A cancel that came after the last check but before the writer existed found nothing to stop.
    if (cancel_.load()) backend_.cancel();

    BurnOutcome outcome;
    {
        std::unique_lock lock(watch->mutex);
        while (!watch->outcome) watch->arrived.wait_for(lock, std::chrono::duration<double>(OUTCOME_POLL_S));
        outcome = *watch->outcome;
    }
    if (process) {
        auto ended = process->wait();
        if (outcome.success && (ended.returncode != 0 || ended.cancelled)) {
            outcome.success = false;
            outcome.error_code = ErrorCode::UNKNOWN;
            outcome.error_detail = "Writer completion could not be confirmed.";
        }
    }
    if (outcome.success && ((outcome.exit_code && *outcome.exit_code != 0) || outcome.cancelled)) {
        outcome.success = false;
        outcome.error_code = ErrorCode::UNKNOWN;
        outcome.error_detail = "Writer completion could not be confirmed.";
    }
    result.outcome = outcome;

    if (outcome.success && result.pending_verification) {
        try {
            result.pending_verification = store().mark_written(*result.pending_verification);
        } catch (const std::exception& error) {
            log(LogLevel::ERROR, "pending record could not be marked written", {{"detail", std::string(error.what())}});
            throw BurnError(ErrorCode::READBACK_FAILED,
                            "The disc was written, but recovery state could not be updated. Verification remains "
                            "pending.");
        }
    }

    log(LogLevel::INFO, "burn finished",
        {{"success", outcome.success},
         {"exit_code", optional_field(outcome.exit_code)},
         {"error", std::string(to_text(outcome.error_code))},
         {"duration", fmt::format("{:.1f}s", outcome.duration_s)}});
    if (attempt_log_) attempt_log_->close_raw();

    if (!outcome.success) {
        if (outcome.error_code == ErrorCode::DRIVE_BUSY && result.pending_verification) {
            // Busy before any byte went out proves nothing was written; after, the disc may hold a partial
            // session and stays pending.
            if (!watch->wrote_bytes.load())
                clear_record(run);
            else
                log(LogLevel::WARNING, "drive busy after writing began; verification stays pending");
        }
        return stop(result, outcome.error_code, outcome.error_detail);
    }

    if (run.mode != VerificationMode::NONE) verify_after_write(run);

    if (attempt_log_ && result.error_code == ErrorCode::OK) {
        if (result.verification && result.verification->cancelled)
            log(LogLevel::WARNING, "attempt write succeeded with partial verification",
                {{"summary", result.verification->summary()}});
        else if (result.success())
            log(LogLevel::INFO, "attempt completed successfully");
    }
}

void BurnEngine::verify_after_write(Run& run) {
    auto& result = run.result;
    const auto& callbacks = run.callbacks;
    VerifyOptions options;
    options.progress = callbacks.on_verify_progress;
    options.cancel = [this] { return cancel_.load(); };
    options.clock = &clock();
    if (run.mode == VerificationMode::SAMPLE) options.budget_s = static_cast<double>(SAMPLE_HARD_LIMIT_SECONDS);

    std::string target = run.dry_run ? "dry-run image" : run.request.device;
    VerifyReport report;
    try {
        if (run.dry_run) {
            if (callbacks.on_verify_stage) callbacks.on_verify_stage("disc");
            report = verify_image(result.image->path, *result.manifest, options);
        } else {
            RecoveryOptions recovery;
            recovery.manifest = &*result.manifest;
            recovery.config = services_.recovery_config;
            recovery.stage_cb = [&callbacks](const std::string& stage) {
                if (callbacks.on_verify_stage) callbacks.on_verify_stage(recovery_status_text(stage));
            };
            recovery.cancel_cb = [this] { return cancel_.load(); };
            recovery.post_write = true;
            recovery.clock = &clock();
            if (result.pending_verification) {
                recovery.cycle_attempted = result.pending_verification->cycle_attempted;
                recovery.on_cycle_attempt = [this, &result] {
                    result.pending_verification = store().mark_cycle_attempted(*result.pending_verification);
                };
                recovery.identity_check = [this, &result](const std::string& candidate) {
                    return store().target_identity(*result.pending_verification, candidate);
                };
            }
            auto found = services_.recover(run.request.device, result.image->bytes, recovery);
            target = found.string();
            if (callbacks.on_verify_stage) callbacks.on_verify_stage("disc");
            report = verify_target(found, *result.manifest, options);
        }
    } catch (const std::exception& error) {
        log(LogLevel::ERROR, "post-write readback failed", {{"target", target}, {"detail", std::string(error.what())}});
        if (!is_expected_failure(error)) result.exception_evidence = exception_evidence(std::current_exception());
        return stop(result, ErrorCode::READBACK_FAILED, fmt::format("Reading the disc back failed. {}", error.what()));
    }
    result.verification = report;
    log(LogLevel::INFO, "post-write verification", {{"target", target}, {"summary", report.summary()}});
    if (report.cancelled) {
        log(LogLevel::WARNING, "post-write verification cancelled", {{"summary", report.summary()}});
        if (!report.issues.empty())
            stop(result, ErrorCode::VERIFY_MISMATCH,
                 "Verification was stopped after one or more problems had already been detected.");
        return;
    }
    if (!report.passed) {
        if (report.budget_exhausted && report.issues.empty())
            return stop(result, ErrorCode::VERIFY_INCOMPLETE, std::string(user_message(ErrorCode::VERIFY_INCOMPLETE)));
        return stop(result, ErrorCode::VERIFY_MISMATCH, std::string(user_message(ErrorCode::VERIFY_MISMATCH)));
    }
    if (result.pending_verification && verification_resolves_record(report)) clear_record(run);
}

MediaInfo BurnEngine::inspect_before_write(const Run& run) {
    const auto& request = run.request;
    auto fresh = services_.inspect(request.device);
    if (!fresh.media) throw BurnError(fresh.code, fresh.message);
    if (!request.medium.media_id.empty() && !fresh.media->media_id.empty() &&
        request.medium.media_id != fresh.media->media_id)
        throw BurnError(ErrorCode::MEDIA_UNSUPPORTED, "The disc changed while the image was being built.");
    if (fresh.media->blank != true)
        throw BurnError(ErrorCode::MEDIA_NOT_BLANK, "The blank disc changed state while the image was being built.");
    if (auto mount = services_.mounted(request.device)) {
        throw BurnError(
            ErrorCode::DRIVE_BUSY,
            fmt::format("The disc is still mounted at {}. No write started; unmount and retry.", mount->string()));
    }
    return *fresh.media;
}

}  // namespace kelvora
