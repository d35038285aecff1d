#include "engine/multisession_engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/scanner.h"
#include "core/text.h"
#include "engine/engine_support.h"
#include "verify/verifier.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = MULTISESSION_LOGGER;

}  // namespace

struct MultisessionEngine::Run {
    const Project& project;
    const MultisessionRequest& request;
    const EngineCallbacks& callbacks;
    bool dry_run = false;
    EngineResult result;
    MediaInfo medium;
    /// The append location the session was mastered for; absent for a first session.
    std::optional<MultisessionState> state;
    std::int64_t write_lba = 0;
    bool record_created = false;
    bool stopped = false;

    void stop(ErrorCode code, std::string message) {
        result.error_code = code;
        result.error_message = std::move(message);
        stopped = true;
    }
    void stage(const std::string& name) const {
        if (callbacks.on_verify_stage) callbacks.on_verify_stage(name);
    }
};

MultisessionEngine::MultisessionEngine(XorrisoIsoBuilder& builder, BurnBackend& backend, AttemptLog* attempt_log,
                                       EngineServices services)
    : EngineCore(backend, attempt_log, std::move(services), LOGGER), builder_(builder) {}

std::vector<std::string> MultisessionEngine::preflight(const Project& project, const MediaInfo& medium,
                                                       const std::string& label, int speed) const {
    std::vector<std::string> problems;
    if (project.items.empty()) problems.emplace_back(user_message(ErrorCode::PROJECT_EMPTY));
    for (const auto& issue : builder_.validate_label(label))
        if (issue.blocking) problems.push_back(issue.message);
    if (!supports_true_multisession(medium))
        problems.emplace_back("This medium/profile is not enabled for true multisession writing.");
    if (medium.blank != true && medium.appendable != true)
        problems.emplace_back("Multisession requires a blank first session or an explicitly appendable disc.");
    if (auto fit = compute_multisession_fit(project, medium, builder_.earlier_session_items(medium));
        fit.media_capacity_bytes <= 0) {
        problems.emplace_back("Writable multisession capacity could not be determined.");
    } else if (!fit.fits) {
        problems.push_back(fmt::format("{} Estimate {} bytes > writable {}.",
                                       user_message(ErrorCode::INSUFFICIENT_CAPACITY), fit.image_estimate_bytes,
                                       fit.media_capacity_bytes));
    }
    add_speed_and_source_problems(problems, project, medium, speed);
    return problems;
}

EngineResult MultisessionEngine::run(const Project& project, const MultisessionRequest& request,
                                     const EngineCallbacks& callbacks) {
    Run run{project, request, callbacks};
    if (attempt_log_) run.result.log_dir = attempt_log_->dir();
    run.medium = request.medium;
    try {
        run.dry_run = backend_.capabilities().dry_run;
        execute(run);
    } catch (...) {
        end_run_on_exception(run.result, attempt_log_,
                             {LOGGER, "multisession engine error", "unexpected multisession engine failure"},
                             run.record_created, [this, &run] { clear_record(run.result); });
    }
    if (attempt_log_) attempt_log_->close_raw();
    return std::move(run.result);
}

void MultisessionEngine::check_sources(Run& run) const {
    auto changed = check_sources_unchanged(run.project.items);
    if (changed.empty()) return;
    run.stop(ErrorCode::SOURCE_CHANGED,
             fmt::format("{} {}", user_message(ErrorCode::SOURCE_CHANGED), changed_sources_text(changed, "{}: {}")));
}

void MultisessionEngine::execute(Run& run) {
    const auto& request = run.request;
    auto& result = run.result;

    bool full = false;
    try {
        full = resolve_verification_mode(request.verification) == VerificationMode::FULL;
    } catch (const std::invalid_argument&) {
        // A mode text that names no mode is not full verification either.
    }
    if (!full || !request.verify_after_write || !request.create_manifest)
        return run.stop(ErrorCode::UNKNOWN, "Multisession requires full SHA-256 verification.");

    if (!run.dry_run && store().load())
        throw BurnError(ErrorCode::VERIFY_INCOMPLETE,
                        "Verification is still pending. Resolve it before starting another write.");

    if (!run.dry_run) {
        auto fresh = services_.inspect(request.device);
        if (!fresh.media) throw BurnError(fresh.code, fresh.message);
        if (!request.medium.media_id.empty() && !fresh.media->media_id.empty() &&
            request.medium.media_id != fresh.media->media_id)
            throw BurnError(ErrorCode::MEDIA_UNSUPPORTED, "The disc changed after selection; refusing to continue.");
        run.medium = *fresh.media;
    }

    auto problems = preflight(run.project, run.medium, request.label, request.speed);
    if (!problems.empty()) {
        for (const auto& problem : problems) log(LogLevel::ERROR, "preflight", {{"problem", problem}});
        return run.stop(ErrorCode::UNKNOWN, join(problems, "\n"));
    }
    if (run.dry_run && run.medium.blank != true)
        return run.stop(ErrorCode::MEDIA_UNSUPPORTED,
                        "Dry-run append simulation is not enabled yet; use blank simulated media.");

    fs::create_directories(request.staging_dir);
    if (auto shortage = temp_space_shortage(services_, request.staging_dir, builder_.estimate_size(run.project),
                                            attempt_log_, LOGGER))
        return run.stop(ErrorCode::INSUFFICIENT_TEMP_SPACE, *shortage);

    SourceReadControl control;
    control.stop = [this] { return cancel_.load(); };
    control.between_reads = services_.between_source_reads;
    result.manifest = write_staging_manifest(run.project, request.staging_dir, run.callbacks.on_manifest_progress,
                                             VerificationMode::FULL, run.project.items, attempt_log_, LOGGER, control);
    manifest_path_ = request.staging_dir / MANIFEST_FILE;
    check_sources(run);
    if (run.stopped) return;

    master(run);
    if (run.stopped) return;

    if (!run.dry_run) confirm_before_write(run);
    check_sources(run);
    if (run.stopped) return;

    write_and_verify(run);
}

void MultisessionEngine::master(Run& run) {
    const auto& request = run.request;
    auto& result = run.result;
    const fs::path image_path = request.staging_dir / STAGING_IMAGE_FILE;
    if (run.medium.blank == false) {
        auto detected = services_.detect_multisession(request.device);
        if (!detected.state) throw BurnError(detected.code, detected.message);
        run.state = *detected.state;
        log(LogLevel::INFO, "append location detected",
            {{"sessions", run.state->existing_sessions},
             {"last_session_start_lba", run.state->last_session_start_lba},
             {"next_writable_lba", run.state->next_writable_lba}});
        result.image = builder_.build_append_session(run.project, request.label, image_path, request.device, *run.state,
                                                     run.callbacks.on_build_progress);
    } else {
        result.image = builder_.build(run.project, request.label, image_path, run.callbacks.on_build_progress);
    }
    log(LogLevel::INFO, "session image built",
        {{"path", result.image->path.filename().string()},
         {"bytes", result.image->bytes},
         {"blocks", result.image->blocks_2048}});
    check_sources(run);
    if (run.stopped) return;

    if (auto problems = builder_.validate(*result.image); !problems.empty())
        throw BurnError(ErrorCode::IMAGE_BUILD_FAILED,
                        "Built session image failed validation: " + join(problems, "; "));

    if (!run.state) {
        run.stage("image");
        VerifyOptions options;
        options.progress = run.callbacks.on_verify_progress;
        options.cancel = [this] { return cancel_.load(); };
        options.clock = &clock();
        auto report = verify_image(result.image->path, *result.manifest, options);
        log(LogLevel::INFO, "pre-write image verification", {{"summary", report.summary()}});
        if (!report.passed) {
            result.verification = report;
            return run.stop(report.cancelled ? ErrorCode::CANCELLED : ErrorCode::VERIFY_MISMATCH,
                            "The generated first-session image failed verification. Nothing was written.");
        }
    }
    run.write_lba = run.state ? run.state->next_writable_lba : 0;
}

void MultisessionEngine::confirm_before_write(Run& run) {
    const auto& request = run.request;
    auto fresh = services_.inspect(request.device);
    if (!fresh.media) throw BurnError(fresh.code, fresh.message);
    if (!run.medium.media_id.empty() && !fresh.media->media_id.empty() && run.medium.media_id != fresh.media->media_id)
        throw BurnError(ErrorCode::MEDIA_UNSUPPORTED, "The disc changed while the session image was being built.");
    MediaInfo medium = *fresh.media;
    if (run.state) {
        auto detected = services_.detect_multisession(request.device);
        if (!detected.state) throw BurnError(detected.code, detected.message);
        if (*detected.state != *run.state)
            throw BurnError(ErrorCode::MEDIA_UNSUPPORTED,
                            "Multisession coordinates changed after mastering; nothing was written.");
        medium.last_session_start_lba = run.state->last_session_start_lba;
        medium.next_writable_lba = run.state->next_writable_lba;
    } else if (medium.blank != true) {
        throw BurnError(ErrorCode::MEDIA_NOT_BLANK, "The blank disc changed state while the image was being built.");
    }
    run.medium = medium;
    if (auto mount = services_.mounted(request.device)) {
        throw BurnError(
            ErrorCode::DRIVE_BUSY,
            fmt::format("The disc is still mounted at {}. No write started; unmount and retry.", mount->string()));
    }
}

void MultisessionEngine::write_and_verify(Run& run) {
    const auto& request = run.request;
    auto& result = run.result;

    PreparedJob job;
    job.device = request.device;
    job.image = *result.image;
    job.speed = request.speed;
    job.drive = request.drive;
    job.media = run.medium;
    job.verify_after_write = true;
    job.burn_mode = BurnMode::MULTISESSION;
    job.write_lba = run.write_lba;
    job.keep_open = request.keep_open;
    auto argv = backend_.prepare(job);

    const std::int64_t existing = run.state ? run.state->existing_sessions : 0;
    if (attempt_log_) {
        attempt_log_->write_header(request.drive, run.medium, request.label, builder_.name(), services_.tool_version(),
                                   command_text(argv), backend_.name(), request.speed);
        attempt_log_->open_raw();
        log(LogLevel::INFO, "multisession target",
            {{"write_lba", run.write_lba}, {"keep_open", request.keep_open}, {"existing_sessions", existing}});
    }

    if (!run.dry_run && !request.explicit_confirmation)
        throw BurnError(ErrorCode::UNKNOWN, "Refusing to start a real multisession burn without confirmation.");
    if (cancel_.load() || !begin_writing()) return run.stop(ErrorCode::CANCELLED, CANCELLED_BEFORE_WRITING);
    if (!run.dry_run) {
        services_.write_gate();
        result.pending_verification =
            store().create(*result.manifest, request.device, request.label, result.image->bytes, BurnMode::MULTISESSION,
                           run.medium, run.write_lba, existing + 1, result.log_dir);
        run.record_created = true;
        manifest_path_ = result.pending_verification->manifest_path;
    }

    auto writer = run_writer(backend_, job, request.explicit_confirmation, attempt_log_, run.callbacks.on_burn_progress,
                             cancel_, LOGGER);
    result.outcome = writer.outcome;
    settle_outcome(result, writer, store(), attempt_log_, LOGGER, "The session was written",
                   [this, &run] { clear_record(run.result); });
    if (!writer.outcome.success) return run.stop(writer.outcome.error_code, writer.outcome.error_detail);

    read_back(run);
}

void MultisessionEngine::refresh_disc(Run& run) {
    const auto& device = run.request.device;
    DriveActionResult refresh{false, ""};
    auto status = services_.drive_status(device);
    if (status.tray_open == true) {
        refresh.second = "Tray already open; waiting for closure.";
    } else {
        run.stage(recovery_status_text("tray_cycle"));
        log(LogLevel::INFO, "immediate post-write media refresh requested", {{"device", device}});
        try {
            auto reloaded = backend_.reload_media(device);
            refresh = reloaded ? *reloaded : DriveActionResult{false, "Disc refresh is unavailable."};
        } catch (const std::exception& error) {
            refresh = {false, error.what()};
        }
    }
    log(refresh.first ? LogLevel::INFO : LogLevel::WARNING, "immediate post-write media refresh",
        {{"success", refresh.first}, {"detail", refresh.second}});
}

void MultisessionEngine::read_back(Run& run) {
    const auto& request = run.request;
    auto& result = run.result;
    VerifyOptions options;
    options.progress = run.callbacks.on_verify_progress;
    options.cancel = [this] { return cancel_.load(); };
    options.clock = &clock();

    std::string target = "dry-run image";
    VerifyReport report;
    if (run.dry_run) {
        run.stage("disc");
        report = verify_image(result.image->path, *result.manifest, options);
    } else {
        if (!backend_.capabilities().supports_eject)
            throw BurnError(ErrorCode::READBACK_FAILED,
                            "The session was written successfully, but automatic disc refresh is unavailable. "
                            "Verification remains pending.");
        try {
            result.pending_verification = store().mark_cycle_attempted(*result.pending_verification);
        } catch (const std::exception& error) {
            log(LogLevel::ERROR, "disc refresh state could not be recorded", {{"detail", std::string(error.what())}});
            throw BurnError(ErrorCode::READBACK_FAILED,
                            "The session was written successfully, but Kelvora could not preserve the disc-refresh "
                            "state. Verification remains pending.");
        }
        refresh_disc(run);

        RecoveryOptions recovery;
        recovery.manifest = &*result.manifest;
        recovery.require_mount = true;
        recovery.config = services_.recovery_config;
        recovery.stage_cb = [&run](const std::string& stage) { run.stage(recovery_status_text(stage)); };
        recovery.cancel_cb = [this] { return cancel_.load(); };
        recovery.post_write = true;
        recovery.cycle_attempted = true;
        recovery.clock = &clock();
        recovery.on_cycle_attempt = [this, &result] {
            result.pending_verification = store().mark_cycle_attempted(*result.pending_verification);
        };
        recovery.identity_check = [this, &result](const std::string& candidate) {
            return store().target_identity(*result.pending_verification, candidate);
        };
        fs::path found;
        try {
            found = services_.recover(request.device, result.image->bytes, recovery);
        } catch (const std::runtime_error& error) {
            if (!dynamic_cast<const RecoveryTimeout*>(&error) && !dynamic_cast<const RecoveryDeferred*>(&error)) throw;
            log(LogLevel::WARNING, "readback recovery ended", {{"detail", std::string(error.what())}});
            throw BurnError(ErrorCode::READBACK_FAILED,
                            "The session was written successfully. Verification is "
                            "pending; close the drive tray and choose Retry verification.");
        }
        target = found.string();
        run.stage("disc");
        // Earlier sessions' files are on the disc too; only this session's manifest is proven.
        options.check_extra = false;
        report = verify_target(found, *result.manifest, options);
    }

    result.verification = report;
    log(LogLevel::INFO, "multisession post-write verification", {{"target", target}, {"summary", report.summary()}});
    if (report.cancelled)
        return run.stop(report.issues.empty() ? ErrorCode::CANCELLED : ErrorCode::VERIFY_MISMATCH,
                        "Multisession verification was cancelled.");
    if (!report.passed) {
        if (report.budget_exhausted && report.issues.empty())
            return run.stop(ErrorCode::VERIFY_INCOMPLETE, std::string(user_message(ErrorCode::VERIFY_INCOMPLETE)));
        return run.stop(ErrorCode::VERIFY_MISMATCH, std::string(user_message(ErrorCode::VERIFY_MISMATCH)));
    }
    if (result.pending_verification && !report.budget_exhausted) clear_record(run.result);
}

}  // namespace kelvora
