#include "engine/burn_engine.h"

#include <algorithm>
#include <exception>
#include <future>
#include <map>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/scanner.h"
#include "core/text.h"
#include "engine/engine_support.h"
#include "verify/sample.h"
#include "verify/verifier.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "engine";

// Failures that readback expects and reports without evidence: the operating system's, an interruption
// (recovery deferred), a time-out of recovery, and values that do not fit.
bool is_expected_failure(const std::exception& error) {
    return dynamic_cast<const std::system_error*>(&error) || dynamic_cast<const std::ios_base::failure*>(&error) ||
           dynamic_cast<const RecoveryTimeout*>(&error) || dynamic_cast<const RecoveryDeferred*>(&error) ||
           dynamic_cast<const VerificationTargetError*>(&error) || dynamic_cast<const std::invalid_argument*>(&error);
}

// Whether a failure is only the stop that the other side's failure asked for.
bool is_stop(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const BurnError& error) {
        return error.code() == ErrorCode::CANCELLED;
    } catch (...) {
        return false;
    }
}

// Ends a run with a code and a message.
void stop(EngineResult& result, ErrorCode code, std::string message) {
    result.error_code = code;
    result.error_message = std::move(message);
}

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
    : EngineCore(backend, attempt_log, std::move(services), LOGGER), builder_(builder) {}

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
    add_speed_and_source_problems(problems, project, medium, speed);
    return problems;
}

Manifest BurnEngine::create_manifest(const Project& project, const fs::path& staging_dir,
                                     const EngineCallbacks& callbacks, VerificationMode mode,
                                     std::vector<ProjectItem> items, const SourceReadControl& control) {
    auto manifest = write_staging_manifest(project, staging_dir, callbacks.on_manifest_progress, mode, std::move(items),
                                           attempt_log_, LOGGER, control);
    manifest_path_ = staging_dir / MANIFEST_FILE;
    return manifest;
}

ImageInfo BurnEngine::build_image(const Project& project, const std::string& label, const fs::path& image_path,
                                  const EngineCallbacks& callbacks, const SourceReadControl& control) {
    ImageInfo image;
    try {
        image = builder_.build(project, label, image_path, callbacks.on_build_progress, control);
    } catch (const FilesystemBuildError& error) {
        throw build_failure(error);
    }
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
    } catch (...) {
        end_run_on_exception(run.result, attempt_log_, {LOGGER, "engine error", "unexpected engine failure"},
                             run.record_created, [this, &run] { clear_record(run.result); });
    }
    if (run.result.error_code == ErrorCode::CANCELLED && !run.result.outcome) {
        // Nothing can use an image that was never written.
        std::error_code ignored;
        fs::remove(request.staging_dir / STAGING_IMAGE_FILE, ignored);
        log(LogLevel::WARNING, "cancelled before writing; no staging image kept");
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

    // A tree the builder cannot store is refused before a single source is read.
    try {
        builder_.check_tree(run.project);
    } catch (const FilesystemBuildError& error) {
        throw build_failure(error);
    }

    fs::create_directories(request.staging_dir);
    const std::int64_t required = builder_.estimate_size(run.project);
    if (auto shortage = temp_space_shortage(services_, request.staging_dir, required, attempt_log_, LOGGER))
        return stop(result, ErrorCode::INSUFFICIENT_TEMP_SPACE, *shortage);

    const fs::path image_path = request.staging_dir / STAGING_IMAGE_FILE;
    // Hashing and mastering stop at their next chunk on a cancel, and each stops when the other fails.
    std::atomic<bool> halted{false};
    SourceReadControl control;
    control.stop = [this, &halted] { return cancel_.load() || halted.load(); };
    control.between_reads = services_.between_source_reads;
    if (run.mode == VerificationMode::NONE) {
        result.image = build_image(run.project, request.label, image_path, run.callbacks, control);
    } else {
        std::vector<ProjectItem> items = run.project.items;
        if (run.mode == VerificationMode::SAMPLE) {
            items = select_sample_items(std::move(items), sample_budget_bytes(request.medium, request.speed));
            if (items.empty())
                throw BurnError(ErrorCode::UNKNOWN, "No suitable files were available for sample verification.");
        }
        // The image does not depend on the manifest: both read the sources in disc-path order at the same
        // time, so a source is mostly read from the drive once. Each read is held to the scanned version of
        // the file, so the two cannot hold different versions, nor the same torn one. Leaving this scope in any
        // way waits for the build.
        auto building = std::async(std::launch::async, [this, &run, &image_path, &control, &halted] {
            try {
                return build_image(run.project, run.request.label, image_path, run.callbacks, control);
            } catch (...) {
                halted.store(true);
                throw;
            }
        });
        std::exception_ptr manifest_failure, build_failed;
        try {
            result.manifest =
                create_manifest(run.project, request.staging_dir, run.callbacks, run.mode, std::move(items), control);
        } catch (...) {
            manifest_failure = std::current_exception();
            halted.store(true);
        }
        try {
            result.image = building.get();
        } catch (...) {
            build_failed = std::current_exception();
        }
        if (manifest_failure || build_failed) {
            if (cancel_.load()) return stop(result, ErrorCode::CANCELLED, CANCELLED_BEFORE_WRITING);
            // The side that failed first stopped the other: report its cause, not the stop.
            std::exception_ptr cause = manifest_failure;
            if (!cause || (is_stop(cause) && build_failed)) cause = build_failed;
            std::rethrow_exception(cause);
        }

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
            return stop(result, ErrorCode::SOURCE_CHANGED,
                        fmt::format("{} {}", user_message(ErrorCode::SOURCE_CHANGED), first_problems(differences)));
        }
    }

    if (result.manifest) {
        if (run.callbacks.on_verify_stage) run.callbacks.on_verify_stage("image");
        VerifyOptions options;
        options.progress = run.callbacks.on_verify_progress;
        options.cancel = [this] { return cancel_.load(); };
        options.clock = &clock();
        auto report = verify_image(result.image->path, *result.manifest, options);
        log(LogLevel::INFO, "pre-write image verification", {{"summary", report.summary()}});
        log_verification_issues(attempt_log_, LOGGER, report);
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
    if (cancel_.load() || !begin_writing()) return stop(result, ErrorCode::CANCELLED, CANCELLED_BEFORE_WRITING);
    if (!run.dry_run) services_.write_gate();
    if (!run.dry_run && result.manifest) {
        result.pending_verification =
            store().create(*result.manifest, request.device, request.label, result.image->bytes,
                           BurnMode::SINGLE_SESSION, run.medium, 0, 1, result.log_dir);
        run.record_created = true;
        manifest_path_ = result.pending_verification->manifest_path;
    }

    auto writer = run_writer(backend_, job, request.explicit_confirmation, attempt_log_, run.callbacks.on_burn_progress,
                             cancel_, LOGGER);
    const BurnOutcome& outcome = writer.outcome;
    result.outcome = outcome;

    settle_outcome(result, writer, store(), attempt_log_, LOGGER, "The disc was written",
                   [this, &run] { clear_record(run.result); });
    if (!outcome.success) {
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
    log_verification_issues(attempt_log_, LOGGER, report);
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
    if (result.pending_verification && verification_resolves_record(report)) clear_record(run.result);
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
