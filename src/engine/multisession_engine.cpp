/*
 * Runs one multisession write, keeping its state in a Run record that execute() passes from step
 * to step. execute() checks the verification request and any pending record, rereads the medium,
 * runs the preflight on a single fit, checks staging space and writes the staging manifest.
 * master() then builds the session image, confirm_before_write() rereads the disc and its append
 * coordinates, and write_and_verify() creates the pending record, writes, and hands off to
 * read_back(). A step that calls stop() returns, and the caller checks result_ or a rerun of
 * sources_changed() before going on; thrown errors end in run()'s catch-all.
 */
#include "engine/multisession_engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/scanner.h"
#include "core/text.h"
#include "engine/engine_support.h"
#include "optical/simulated_drive.h"
#include "verify/verifier.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = MULTISESSION_LOGGER;

// The earlier sessions' files, read where mastering reads them.
std::vector<ProjectItem> earlier_items(const XorrisoIsoBuilder& builder, const MediaInfo& medium) {
    // Only this copy gets the import path, so the caller's medium keeps its real device; an empty
    // device is passed through unchanged.
    MediaInfo listed = medium;
    if (!listed.device.empty()) listed.device = session_import_path(listed.device);
    return builder.earlier_session_items(listed);
}

}  // namespace

// Holds the state of one run; project and request are references to run()'s arguments, which live
// until run() returns. medium starts as the request's medium and is replaced whenever the disc is
// read again.
struct MultisessionEngine::Run {
    const Project& project;
    const MultisessionRequest& request;
    bool dry_run = false;
    MediaInfo medium;
    /// The append location the session was mastered for; absent for a first session.
    std::optional<MultisessionState> state;
    std::int64_t write_lba = 0;
};

MultisessionEngine::MultisessionEngine(XorrisoIsoBuilder& builder, BurnBackend& backend, AttemptLog* attempt_log,
                                       EngineServices services)
    : EngineCore(backend, attempt_log, std::move(services), LOGGER), builder_(builder) {}

std::vector<std::string> MultisessionEngine::preflight(const Project& project, const MediaInfo& medium,
                                                       const std::string& label, int speed) const {
    // This overload lists the disc's earlier sessions on every call; execute() makes the fit
    // itself and calls the private overload, so the disc is listed only once.
    return preflight(project, medium, label, speed,
                     compute_multisession_fit(project, medium, earlier_items(builder_, medium)));
}

std::vector<std::string> MultisessionEngine::preflight(const Project& project, const MediaInfo& medium,
                                                       const std::string& label, int speed,
                                                       const FitReport& fit) const {
    std::vector<std::string> problems;
    if (project.items.empty()) problems.emplace_back(user_message(ErrorCode::PROJECT_EMPTY));
    for (const auto& issue : builder_.validate_label(label))
        if (issue.blocking) problems.push_back(issue.message);
    if (!supports_true_multisession(medium))
        problems.emplace_back("This medium/profile is not enabled for true multisession writing.");
    // Any blank value other than true passes only when appendable is exactly true.
    if (medium.blank != true && medium.appendable != true)
        problems.emplace_back("Multisession requires a blank first session or an explicitly appendable disc.");
    // A capacity of zero or less counts as unknown and is reported on its own, with no size
    // comparison. Otherwise an estimate of 800000000 against 700000000 writable bytes adds the
    // capacity message followed by "Estimate 800000000 bytes > writable 700000000."
    if (fit.media_capacity_bytes <= 0) {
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
                                     const ProgressSink& sink, CancelToken cancel) {
    // When begin_run refuses, the run ends at once and nothing else is touched.
    if (!begin_run(sink, std::move(cancel))) return end_run();
    Run run{project, request};
    run.medium = request.medium;
    try {
        // The capability query sits inside the try, so a failure there ends the run like any other
        // error.
        run.dry_run = backend_.capabilities().dry_run;
        execute(run);
    } catch (...) {
        end_on_exception({"multisession engine error", "unexpected multisession engine failure"});
    }
    return end_run();
}

bool MultisessionEngine::sources_changed(const Run& run) {
    auto changed = check_sources_unchanged(run.project.items);
    if (changed.empty()) return false;
    // Each changed source is formatted as "path: detail", at most MAX_LISTED_PROBLEMS of them.
    stop(ErrorCode::SOURCE_CHANGED,
         fmt::format("{} {}", user_message(ErrorCode::SOURCE_CHANGED), changed_sources_text(changed, "{}: {}")));
    return true;
}

void MultisessionEngine::execute(Run& run) {
    const auto& request = run.request;

    bool full = false;
    // A mode text that names no mode throws invalid_argument; full then stays false and the run is
    // refused with the same message.
    try {
        full = resolve_verification_mode(request.verification) == VerificationMode::FULL;
    } catch (const std::invalid_argument&) {
        // A mode text that names no mode is not full verification either.
    }
    if (!full || !request.verify_after_write || !request.create_manifest)
        return stop(ErrorCode::UNKNOWN, "Multisession requires full SHA-256 verification.");
    // Each session would need a proof folder of its own; until then the option is refused, never dropped.
    if (request.embed_manifest)
        return stop(ErrorCode::UNKNOWN, "A multisession disc cannot carry its manifest (--embed-manifest) yet.");

    // A pending record from an earlier real write blocks any new real write; dry runs never
    // consult the store.
    if (!run.dry_run && store().load())
        throw BurnError(ErrorCode::VERIFY_INCOMPLETE,
                        "Verification is still pending. Resolve it before starting another write.");

    // A real run rereads the drive, and fresh_medium gets the selected medium and the text to use
    // if the disc differs.
    if (!run.dry_run)
        run.medium =
            fresh_medium(request.device, request.medium, "The disc changed after selection; refusing to continue.");

    // The disc is listed once: the capacity check and the staging space check both count its earlier tree.
    const FitReport fit = compute_multisession_fit(run.project, run.medium, earlier_items(builder_, run.medium));
    auto problems = preflight(run.project, run.medium, request.label, request.speed, fit);
    if (!problems.empty()) {
        for (const auto& problem : problems) log(LogLevel::ERROR, "preflight", {{"problem", problem}});
        return stop(ErrorCode::UNKNOWN, join(problems, "\n"));
    }
    if (run.dry_run && run.medium.blank != true)
        return stop(ErrorCode::MEDIA_UNSUPPORTED,
                    "Dry-run append simulation is not enabled yet; use blank simulated media.");

    // The directory must exist before the space check, which looks at the file system it is on.
    fs::create_directories(request.staging_dir);
    // The staging image carries the earlier sessions' tree too, which the project alone does not show.
    if (auto shortage =
            temp_space_shortage(services_, request.staging_dir, fit.image_estimate_bytes, attempt_log_, LOGGER))
        return stop(ErrorCode::INSUFFICIENT_TEMP_SPACE, *shortage);

    sink().stage(StageKind::MASTERING);
    // Cancellation and the between-reads hook reach both the manifest hashing and the mastering
    // through this one control.
    SourceReadControl control;
    control.stop = cancel_check();
    control.between_reads = services_.between_source_reads;
    result_.manifest =
        write_staging_manifest(run.project, request.staging_dir, VerificationMode::FULL, run.project.items, control);
    // Checked after hashing so that the manifest cannot describe files that changed while they
    // were read.
    if (sources_changed(run)) return;

    master(run, control);
    // master() can stop without throwing; the error code shows whether it did.
    if (result_.error_code != ErrorCode::OK) return;

    // Dry runs skip the second look at the disc, since they simulate a blank disc only.
    if (!run.dry_run) confirm_before_write(run);
    if (sources_changed(run)) return;

    write_and_verify(run);
}

void MultisessionEngine::master(Run& run, const SourceReadControl& control) {
    const auto& request = run.request;
    const fs::path image_path = request.staging_dir / STAGING_IMAGE_FILE;
    try {
        // Only a disc reported as not blank is appended to; every other case builds a plain
        // first-session image.
        if (run.medium.blank == false) {
            auto detected = services_.detect_multisession(request.device);
            if (!detected.state) throw BurnError(detected.code, detected.message);
            run.state = *detected.state;
            log(LogLevel::INFO, "append location detected",
                {{"sessions", run.state->existing_sessions},
                 {"last_session_start_lba", run.state->last_session_start_lba},
                 {"next_writable_lba", run.state->next_writable_lba}});
            // The tool reads the earlier sessions where they can be read, which for a simulated drive is its file.
            const std::string source = session_import_path(request.device);
            // The mastered copy carries the import path while run.state keeps the detected device,
            // so confirm_before_write compares the fresh detection with an unchanged state.
            MultisessionState mastered = *run.state;
            mastered.device = source;
            result_.image = builder_.build_append_session(run.project, request.label, image_path, source, mastered,
                                                          sink().on_building, control);
        } else {
            result_.image = builder_.build(run.project, request.label, image_path, sink().on_building, control);
        }
    } catch (const FilesystemBuildError& error) {
        // Rethrown as a BurnError carrying the builder's code and text, and caught by run().
        throw build_failure(error);
    }
    log(LogLevel::INFO, "session image built",
        {{"path", result_.image->path.filename().string()},
         {"bytes", result_.image->bytes},
         {"blocks", result_.image->blocks_2048}});
    if (sources_changed(run)) return;

    if (auto problems = builder_.validate(*result_.image); !problems.empty())
        throw BurnError(ErrorCode::IMAGE_BUILD_FAILED,
                        "Built session image failed validation: " + join(problems, "; "));

    // Only a first session's image is verified against the manifest before writing.
    if (!run.state) {
        sink().stage(StageKind::IMAGE_CHECK);
        auto report = verify_image(result_.image->path, *result_.manifest, verify_options());
        log(LogLevel::INFO, "pre-write image verification", {{"summary", report.summary()}});
        log_verification_issues(attempt_log_, LOGGER, report);
        if (!report.passed) {
            result_.verification = report;
            // A cancelled check reports CANCELLED and any other failure reports VERIFY_MISMATCH;
            // the report is kept in the result in both cases.
            return stop(report.cancelled ? ErrorCode::CANCELLED : ErrorCode::VERIFY_MISMATCH,
                        "The generated first-session image failed verification. Nothing was written.");
        }
    }
    // For example, detected state with next_writable_lba 35000 gives a write at LBA 35000; a first
    // session writes at 0.
    run.write_lba = run.state ? run.state->next_writable_lba : 0;
}

void MultisessionEngine::confirm_before_write(Run& run) {
    const auto& request = run.request;
    MediaInfo medium =
        fresh_medium(request.device, run.medium, "The disc changed while the session image was being built.");
    if (run.state) {
        auto detected = services_.detect_multisession(request.device);
        if (!detected.state) throw BurnError(detected.code, detected.message);
        // Any difference from the coordinates mastered for refuses the write, because the image
        // was built for that exact address.
        if (*detected.state != *run.state)
            throw BurnError(ErrorCode::MEDIA_UNSUPPORTED,
                            "Multisession coordinates changed after mastering; nothing was written.");
        // The job's medium takes the confirmed coordinates rather than whatever the fresh read
        // reported.
        medium.last_session_start_lba = run.state->last_session_start_lba;
        medium.next_writable_lba = run.state->next_writable_lba;
    } else if (medium.blank != true) {
        throw BurnError(ErrorCode::MEDIA_NOT_BLANK, "The blank disc changed state while the image was being built.");
    }
    run.medium = medium;
    // Checked last, right before the write is prepared.
    refuse_mounted(request.device);
}

void MultisessionEngine::write_and_verify(Run& run) {
    const auto& request = run.request;

    PreparedJob job;
    job.device = request.device;
    job.image = *result_.image;
    job.speed = request.speed;
    job.drive = request.drive;
    job.media = run.medium;
    job.verify_after_write = true;
    job.burn_mode = BurnMode::MULTISESSION;
    job.write_lba = run.write_lba;
    job.keep_open = request.keep_open;
    auto argv = backend_.prepare(job);

    // The new session's number is existing + 1; a disc with two sessions gets a record for session
    // 3.
    const std::int64_t existing = run.state ? run.state->existing_sessions : 0;
    // The header is written even when the confirmation check below refuses the write, so the
    // attempt log names the command that was refused.
    if (attempt_log_) {
        attempt_log_->write_header(request.drive, run.medium, request.label, builder_.name(), services_.tool_version(),
                                   command_text(argv), backend_.name(), request.speed);
        attempt_log_->open_raw();
        log(LogLevel::INFO, "multisession target",
            {{"write_lba", run.write_lba}, {"keep_open", request.keep_open}, {"existing_sessions", existing}});
    }

    if (!run.dry_run && !request.explicit_confirmation)
        throw BurnError(ErrorCode::UNKNOWN, "Refusing to start a real multisession burn without confirmation.");
    // This is the last cancellation point before the writer; a refusal from begin_writing counts
    // as a cancellation too.
    if (cancelled() || !begin_writing()) return stop(ErrorCode::CANCELLED, CANCELLED_BEFORE_WRITING);
    if (!run.dry_run) {
        // The gate is passed before the record is created, and the record exists before the writer
        // starts, so an interrupted write leaves a pending record.
        services_.write_gate();
        create_record(job, request.label, existing + 1);
    }

    // When settle_outcome reports false, no readback is attempted.
    if (!settle_outcome(run_writer(job, request.explicit_confirmation), "The session was written")) return;
    read_back(run);
}

void MultisessionEngine::refresh_disc(Run& run) {
    const auto& device = run.request.device;
    // The default result counts as a failure with no detail until a reload reports otherwise.
    DriveActionResult refresh{false, ""};
    auto status = services_.drive_status(device);
    // An open tray is left alone and recovery waits for it to close.
    if (status.tray_open == true) {
        refresh.second = "Tray already open; waiting for closure.";
    } else {
        sink().stage(StageKind::TRAY_CYCLE);
        log(LogLevel::INFO, "immediate post-write media refresh requested", {{"device", device}});
        try {
            auto reloaded = backend_.reload_media(device);
            // An absent result from reload_media and a thrown error both become a failed refresh;
            // the outcome is only logged and never stops the run.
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
    VerifyOptions options = verify_options();

    std::string target = "dry-run image";
    VerifyReport report;
    if (run.dry_run) {
        sink().stage(StageKind::DISC_CHECK);
        report = verify_image(result_.image->path, *result_.manifest, options);
    } else {
        // Without eject support the disc cannot be refreshed, so the record stays pending.
        if (!backend_.capabilities().supports_eject)
            throw BurnError(ErrorCode::READBACK_FAILED,
                            "The session was written successfully, but automatic disc refresh is unavailable. "
                            "Verification remains pending.");
        try {
            // The attempted cycle is saved before any tray action; if saving fails, the tray is
            // never touched.
            result_.pending_verification = store().mark_cycle_attempted(*result_.pending_verification);
        } catch (const std::exception& error) {
            log(LogLevel::ERROR, "disc refresh state could not be recorded", {{"detail", std::string(error.what())}});
            throw BurnError(ErrorCode::READBACK_FAILED,
                            "The session was written successfully, but Kelvora could not preserve the disc-refresh "
                            "state. Verification remains pending.");
        }
        refresh_disc(run);

        RecoveryOptions recovery = readback_options(*result_.manifest, true);
        recovery.require_mount = true;
        // refresh_disc has just cycled the tray, so recovery must not cycle it again.
        recovery.cycle_attempted = true;
        fs::path found;
        try {
            found = services_.recover(request.device, result_.image->bytes, recovery);
        } catch (const std::runtime_error& error) {
            // Only a recovery time-out or deferral becomes the pending message; any other
            // runtime_error propagates unchanged.
            if (!dynamic_cast<const RecoveryTimeout*>(&error) && !dynamic_cast<const RecoveryDeferred*>(&error)) throw;
            log(LogLevel::WARNING, "readback recovery ended", {{"detail", std::string(error.what())}});
            throw BurnError(ErrorCode::READBACK_FAILED,
                            "The session was written successfully. Verification is "
                            "pending; close the drive tray and choose Retry verification.");
        }
        target = found.string();
        sink().stage(StageKind::DISC_CHECK);
        // Earlier sessions' files are on the disc too; only this session's manifest is proven.
        options.check_extra = false;
        report = verify_target(found, *result_.manifest, options);
    }

    result_.verification = report;
    log(LogLevel::INFO, "multisession post-write verification", {{"target", target}, {"summary", report.summary()}});
    log_verification_issues(attempt_log_, LOGGER, report);
    // A cancellation with no issues found reports CANCELLED; one that found issues before stopping
    // reports VERIFY_MISMATCH.
    if (report.cancelled)
        return stop(report.issues.empty() ? ErrorCode::CANCELLED : ErrorCode::VERIFY_MISMATCH,
                    "Multisession verification was cancelled.");
    if (!report.passed) {
        auto [code, message] = unresolved_verification(report);
        return stop(code, std::move(message));
    }
    // The record is cleared only after a pass that used its whole check, and dry runs have no
    // record to clear.
    if (result_.pending_verification && !report.budget_exhausted) clear_record();
}

}  // namespace kelvora
