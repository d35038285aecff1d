/*
 * Drives one burn from a project to a verified disc. run records the request's facts and resolves
 * the verification mode. execute then checks the project, the medium, any pending record, the tree
 * and the staging space. master builds the staging image in one of three ways: after hashing when
 * the manifest is embedded, alone when nothing is verified, or beside the hashing with the image
 * checked as it grows. check_image verifies that image against the manifest, and write_and_verify
 * writes it and reads the disc back. stop only sets the result's error code, so every caller
 * checks that code before starting the next phase.
 */
#include "engine/burn_engine.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.h"
#include "core/scanner.h"
#include "core/text.h"
#include "engine/engine_support.h"
#include "verify/embedded_proof.h"
#include "verify/growing_image.h"
#include "verify/sample.h"
#include "verify/verifier.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// Logger name handed to EngineCore and to the temp-space check, so every log line of this engine
// carries it.
constexpr const char* LOGGER = "engine";

// Whether a failure is only the stop that the other side's failure asked for.
bool is_stop(const std::exception_ptr& failure) {
    // A null pointer means that side did not fail at all, so it cannot be the stop.
    if (!failure) return false;
    try {
        // Rethrown only to inspect its type: a BurnError with CANCELLED is the stop, and any other
        // exception is a real cause.
        std::rethrow_exception(failure);
    } catch (const BurnError& error) {
        return error.code() == ErrorCode::CANCELLED;
    } catch (...) {
        return false;
    }
}

}  // namespace

// State of the single run. project and request are references to run's arguments, so they must
// outlive the run. medium starts as the request's and is replaced by a fresh inspection before a
// real write. early_check is set only on the path that masters beside hashing.
struct BurnEngine::Run {
    const Project& project;
    const BurnRequest& request;
    VerificationMode mode = VerificationMode::FULL;
    bool dry_run = false;
    MediaInfo medium;
    std::optional<ImageCheckWhileWritten> early_check;
};

BurnEngine::BurnEngine(FilesystemBuilder& builder, BurnBackend& backend, AttemptLog* attempt_log,
                       EngineServices services)
    : EngineCore(backend, attempt_log, std::move(services), LOGGER), builder_(builder) {}

// Collects every problem instead of returning at the first one, so the user sees them all at once.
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
    // Only a medium known not to be blank is flagged here. The check before writing demands that
    // blank equal true.
    if (medium.blank == false) problems.emplace_back(user_message(ErrorCode::MEDIA_NOT_BLANK));
    add_speed_and_source_problems(problems, project, medium, speed);
    return problems;
}

ImageInfo BurnEngine::build_image(const Run& run, const fs::path& image_path, const SourceReadControl& control,
                                  const std::vector<ExtraFile>& extras) {
    ImageInfo image;
    try {
        image = extras.empty() ? builder_.build(run.project, run.request.label, image_path, sink().on_building, control)
                               : builder_.build_with_extras(run.project, run.request.label, image_path, extras,
                                                            sink().on_building, control);
    } catch (const FilesystemBuildError& error) {
        // The builder's own error becomes a BurnError, so end_on_exception reports it with a code.
        throw build_failure(error);
    }
    // The builder's tree is gone; what it took goes back before validation reads the tree of the image.
    ::malloc_trim(0);
    // Validation reads the finished image file, not the project, so a fault in the builder's
    // output is caught before any write.
    if (auto problems = builder_.validate(image); !problems.empty())
        throw BurnError(ErrorCode::IMAGE_BUILD_FAILED, "Built image failed validation: " + join(problems, "; "));
    log(LogLevel::INFO, "image built",
        {{"path", image.path.filename().string()}, {"bytes", image.bytes}, {"blocks", image.blocks_2048}});
    return image;
}

EngineResult BurnEngine::run(const Project& project, const BurnRequest& request, const ProgressSink& sink,
                             CancelToken cancel) {
    // A second call on the same engine ends here with the refusal that begin_run stored.
    if (!begin_run(sink, std::move(cancel))) return end_run();
    Run run{project, request};
    run.medium = request.medium;
    // The facts are recorded before anything can fail, so even a refused or failed run reports
    // what was asked.
    result_.facts.label = request.label;
    result_.facts.device = request.device;
    result_.facts.drive = request.drive;
    result_.facts.medium = request.medium;
    result_.facts.speed = request.speed;
    try {
        run.mode = resolve_verification_mode(request.verification);
        result_.facts.mode = run.mode;
    } catch (const std::invalid_argument& error) {
        // A verification text that names no mode ends the run with UNKNOWN, before any source is
        // read.
        stop(ErrorCode::UNKNOWN, error.what());
        return end_run();
    }
    try {
        // The backend decides whether this is a dry run. That choice skips the pending-record
        // check, the fresh medium inspection, the confirmation demand, the write gate and the
        // record.
        run.dry_run = backend_.capabilities().dry_run;
        result_.facts.dry_run = run.dry_run;
        execute(run);
    } catch (...) {
        // end_on_exception rethrows the current exception, so it must be called here inside the
        // handler.
        end_on_exception({"engine error", "unexpected engine failure"});
    }
    return end_run();
}

void BurnEngine::execute(Run& run) {
    const auto& request = run.request;

    auto problems = preflight(run.project, request.medium, request.label, request.speed);
    if (!problems.empty()) {
        for (const auto& problem : problems) log(LogLevel::ERROR, "preflight", {{"problem", problem}});
        // All problems are joined, one per line, into a single UNKNOWN stop.
        return stop(ErrorCode::UNKNOWN, join(problems, "\n"));
    }

    // A pending-verification record left by an earlier write blocks a new real write. A dry run
    // ignores it.
    if (!run.dry_run && store().load()) {
        return stop(ErrorCode::VERIFY_INCOMPLETE,
                    "Verification is still pending. Resolve it before starting another write.");
    }

    // A tree the builder cannot store is refused before a single source is read.
    try {
        builder_.check_tree(run.project);
    } catch (const FilesystemBuildError& error) {
        throw build_failure(error);
    }

    // The space needed in staging. With an embedded manifest, it is re-estimated with the proof
    // placeholders added.
    std::int64_t required = builder_.estimate_size(run.project);
    if (request.embed_manifest) {
        // A project item that already occupies the proof folder's path stops the run as a
        // conflict.
        if (auto collision = proof_folder_collision(run.project.items))
            return stop(ErrorCode::PROJECT_CONFLICT, *collision);
        // The placeholders go into a copy, so the project that is hashed and mastered stays
        // unchanged.
        Project with_proof = run.project;
        for (auto& placeholder : proof_placeholders(run.project.items)) with_proof.items.push_back(placeholder);
        auto fit = compute_fit(with_proof, request.medium);
        if (!fit.fits)
            return stop(ErrorCode::INSUFFICIENT_CAPACITY,
                        fmt::format("{} Estimate {} bytes with the proof folder > capacity {}.",
                                    user_message(ErrorCode::INSUFFICIENT_CAPACITY), fit.image_estimate_bytes,
                                    fit.media_capacity_bytes));
        required = builder_.estimate_size(with_proof);
    }

    // The directory must exist before its free space can be measured.
    fs::create_directories(request.staging_dir);
    if (auto shortage = temp_space_shortage(services_, request.staging_dir, required, attempt_log_, LOGGER))
        return stop(ErrorCode::INSUFFICIENT_TEMP_SPACE, *shortage);

    master(run);
    // master reports failure only through stop, so the error code decides whether to go on.
    if (result_.error_code != ErrorCode::OK) return;
    // The image's tree was built on another thread, whose allocator keeps what it freed unless told: a project
    // of 100,000 files would hold it through every later phase, beside the memory they take themselves.
    ::malloc_trim(0);
    // The manifest is absent exactly when the mode is NONE: each mastering path with verification
    // sets it.
    if (result_.manifest) {
        check_image(run);
        if (result_.error_code != ErrorCode::OK) return;
        ::malloc_trim(0);
    } else {
        log(LogLevel::WARNING, "verification skipped; no SHA-256 manifest was created");
    }
    write_and_verify(run);
}

// Builds the staging image by one of three paths and then compares the manifest with the project.
// One stop_source, halt, is shared by hashing and building.
void BurnEngine::master(Run& run) {
    const auto& request = run.request;
    sink().stage(StageKind::MASTERING);
    const fs::path image_path = request.staging_dir / STAGING_IMAGE_FILE;
    // Hashing and mastering stop at their next chunk on a cancel, and each stops when the other fails.
    std::stop_source halt;
    // The registration lasts only until master returns. If the cancel was already requested,
    // std::stop_callback runs the callback at once, so halt starts stopped.
    std::stop_callback cancel_both(cancel_token(), [&halt] { halt.request_stop(); });
    SourceReadControl control;
    control.stop = [token = halt.get_token()] { return token.stop_requested(); };
    control.between_reads = services_.between_source_reads;
    if (request.embed_manifest) {
        master_with_proof(run, image_path, control);
        // master_with_proof leaves the manifest empty only in NONE mode, and then there is nothing
        // to compare.
        if (!result_.manifest) return;
    } else if (run.mode == VerificationMode::NONE) {
        // NONE without an embedded manifest: no hashing and no comparison.
        result_.image = build_image(run, image_path, control);
        return;
    } else {
        master_beside_hashing(run, image_path, control, halt);
        // The only stop set on this path is the cancel. Other failures are thrown.
        if (result_.error_code != ErrorCode::OK) return;
    }
    compare_with_project(run);
}

void BurnEngine::master_beside_hashing(Run& run, const fs::path& image_path, const SourceReadControl& control,
                                       std::stop_source& halt) {
    const auto& request = run.request;
    // A sample is a list of its own; the full list is hashed where it is, as a copy would double the memory a
    // large project takes while it is mastered.
    std::vector<ProjectItem> sample;
    // The sample is chosen within a byte budget derived from the medium and the write speed. An
    // empty choice throws, because sample mode cannot verify anything without files.
    if (run.mode == VerificationMode::SAMPLE) {
        sample = select_sample_items(run.project.items, sample_budget_bytes(request.medium, request.speed));
        if (sample.empty())
            throw BurnError(ErrorCode::UNKNOWN, "No suitable files were available for sample verification.");
    }
    // A reference either to the local sample or to the project's list. Both outlive the hashing
    // below.
    const std::vector<ProjectItem>& items = run.mode == VerificationMode::SAMPLE ? sample : run.project.items;
    // The image is checked while it is written, on a thread of its own: each file once its bytes are in the
    // image file and its digest in the manifest. It follows the file the builder creates, so none may be there.
    fs::remove(image_path);
    // The early check stops either on halt, when the other side failed, or directly on the user's
    // cancel.
    auto& early = run.early_check.emplace(image_path, [halt = halt.get_token(), cancel = cancel_token()] {
        return halt.stop_requested() || cancel.stop_requested();
    });
    // The image does not depend on the manifest: both read the sources in disc-path order at the same time, so
    // a source is mostly read from the drive once. Each read is held to the scanned version of the file, so the
    // two cannot hold different versions, nor the same torn one. Leaving this scope in any way waits for the
    // build.
    auto building = std::async(std::launch::async, [this, &run, &image_path, &control, &halt, &early] {
        try {
            auto image = build_image(run, image_path, control);
            // The early check is told the image is complete on success and on failure alike.
            early.image_complete();
            ::malloc_trim(0);
            return image;
        } catch (...) {
            early.image_complete();
            // A failed build stops the hashing at its next chunk.
            halt.request_stop();
            throw;
        }
    });
    std::exception_ptr manifest_failure, build_failed;
    try {
        // Each entry goes to the early check as it is hashed, so that file can be checked in the
        // growing image.
        result_.manifest = write_staging_manifest(run.project, request.staging_dir, run.mode, items, control,
                                                  [&early](const ManifestEntry& entry) { early.add(entry); });
    } catch (...) {
        manifest_failure = std::current_exception();
        // A failed hashing stops the build the same way.
        halt.request_stop();
    }
    try {
        // get waits for the build and rethrows whatever it threw.
        result_.image = building.get();
    } catch (...) {
        build_failed = std::current_exception();
    }
    if (manifest_failure || build_failed) {
        // A user cancel is reported as CANCELLED, whichever side threw first.
        if (cancelled()) return stop(ErrorCode::CANCELLED, CANCELLED_BEFORE_WRITING);
        // The side that failed first stopped the other: report its cause, not the stop.
        std::exception_ptr cause = manifest_failure;
        // Example: the build threw a real error, and halt made the hashing throw CANCELLED. The
        // cause then becomes the build's error. If only the build failed, cause starts null and
        // also takes the build's error.
        if (!cause || (is_stop(cause) && build_failed)) cause = build_failed;
        std::rethrow_exception(cause);
    }
}

// Confirms that each hashed file is still in the project with the size it was scanned at.
void BurnEngine::compare_with_project(Run& run) {
    // The keys view the project items' relpath strings, so the map must not outlive the project.
    std::unordered_map<std::string_view, std::int64_t> sizes;
    sizes.reserve(run.project.items.size());
    for (const auto& item : run.project.items) sizes.emplace(item.relpath, item.size);
    std::vector<std::string> differences;
    // The file-count check applies only to FULL, because a sample manifest holds a subset.
    if (run.mode == VerificationMode::FULL && result_.manifest->file_count() != run.project.file_count())
        differences.emplace_back("project changed after manifest creation (file count)");
    for (const auto& entry : result_.manifest->entries) {
        auto found = sizes.find(entry.relpath);
        if (found == sizes.end())
            differences.push_back(entry.relpath + ": removed from project");
        else if (found->second != entry.size)
            differences.push_back(entry.relpath + ": size changed after manifest");
    }
    if (!differences.empty()) {
        return stop(ErrorCode::SOURCE_CHANGED,
                    fmt::format("{} {}", user_message(ErrorCode::SOURCE_CHANGED), first_problems(differences)));
    }
}

void BurnEngine::master_with_proof(Run& run, const fs::path& image_path, const SourceReadControl& control) {
    // The image carries the manifest of every source, so the sources are hashed before it is built, not
    // beside it. A sample is then taken from that manifest.
    Manifest full = hash_sources(run.project, VerificationMode::FULL, run.project.items, control);
    const std::string text = full.to_text();
    // The fingerprint is taken from the same text that goes into the image. check_image and
    // verify_after_write pass it on as proof_fingerprint.
    result_.manifest_fingerprint = manifest_fingerprint(text);
    log(LogLevel::INFO, "manifest fingerprint",
        {{"fingerprint", *result_.manifest_fingerprint}, {"embedded", std::string(PROOF_MANIFEST)}});
    if (run.mode != VerificationMode::NONE) {
        // A copy, because full is still needed below for the proof files.
        Manifest used = full;
        if (run.mode == VerificationMode::SAMPLE) {
            auto chosen =
                select_sample_items(run.project.items, sample_budget_bytes(run.request.medium, run.request.speed));
            if (chosen.empty())
                throw BurnError(ErrorCode::UNKNOWN, "No suitable files were available for sample verification.");
            std::set<std::string> wanted;
            for (const auto& item : chosen) wanted.insert(item.relpath);
            // Entries are matched to the chosen sample by relpath.
            std::erase_if(used.entries, [&wanted](const ManifestEntry& entry) { return !wanted.count(entry.relpath); });
            used.mode = VerificationMode::SAMPLE;
        }
        // The staging manifest is kept only when something will be verified. In NONE mode,
        // result_.manifest stays empty.
        keep_staging_manifest(used, run.request.staging_dir);
        result_.manifest = std::move(used);
    }
    result_.image = build_image(run, image_path, control, proof_files(full, text));
}

void BurnEngine::check_image(Run& run) {
    sink().stage(StageKind::IMAGE_CHECK);
    VerifyOptions options = verify_options();
    options.proof_fingerprint = result_.manifest_fingerprint;
    std::optional<EarlyImageHashes> early;
    // The hashes gathered while the image was written are finished and lent by pointer. early
    // lives until verify_image returns.
    if (run.early_check) {
        early = run.early_check->finish();
        // The early check is reset right after finish, and nothing else reads it afterwards.
        run.early_check.reset();
        options.early_hashes = &*early;
    }
    auto report = verify_image(result_.image->path, *result_.manifest, options);
    result_.facts.image_check = report;
    log(LogLevel::INFO, "pre-write image verification", {{"summary", report.summary()}});
    log_verification_issues(attempt_log_, LOGGER, report);
    // A cancelled check still stores its report, so the result shows how far it went.
    if (report.cancelled) {
        result_.verification = report;
        return stop(ErrorCode::CANCELLED, "Verification was cancelled before writing.");
    }
    if (!report.passed) {
        result_.verification = report;
        return stop(ErrorCode::VERIFY_MISMATCH,
                    "The generated image does not match the verification manifest. Nothing was written to disc.");
    }
}

void BurnEngine::write_and_verify(Run& run) {
    const auto& request = run.request;

    if (!run.dry_run) {
        // The disc is inspected again: a different media ID, or a disc no longer blank, ends the
        // run before a byte is written.
        run.medium = fresh_medium(request.device, request.medium, "The disc changed while the image was being built.");
        if (run.medium.blank != true)
            throw BurnError(ErrorCode::MEDIA_NOT_BLANK,
                            "The blank disc changed state while the image was being built.");
        result_.facts.medium = run.medium;
        // A disc still mounted at this point makes refuse_mounted throw DRIVE_BUSY.
        refuse_mounted(request.device);
    }

    PreparedJob job;
    job.device = request.device;
    job.image = *result_.image;
    job.speed = request.speed;
    job.drive = request.drive;
    job.media = run.medium;
    job.verify_after_write = run.mode != VerificationMode::NONE;
    job.burn_mode = BurnMode::SINGLE_SESSION;
    job.write_lba = 0;
    job.keep_open = false;
    // prepare is called even for runs refused below, so the attempt log's header can show the
    // command line.
    auto argv = backend_.prepare(job);

    if (attempt_log_) {
        attempt_log_->write_header(request.drive, run.medium, request.label, builder_.name(), services_.tool_version(),
                                   command_text(argv), backend_.name(), request.speed);
        attempt_log_->open_raw();
        if (run.dry_run) log(LogLevel::WARNING, "dry-run backend in use; nothing will be written");
    }

    // A real burn needs explicit confirmation in the request. A dry run does not.
    if (!run.dry_run && !request.explicit_confirmation)
        throw BurnError(ErrorCode::UNKNOWN, "Refusing to start a real burn without explicit confirmation.");
    // begin_writing fails if the run was already abandoned, so abandoning and writing cannot both
    // happen.
    if (cancelled() || !begin_writing()) return stop(ErrorCode::CANCELLED, CANCELLED_BEFORE_WRITING);
    if (!run.dry_run) services_.write_gate();
    // Only a real write that has a manifest leaves a pending-verification record. A dry run leaves
    // none.
    if (!run.dry_run && result_.manifest) create_record(job, request.label, 1);

    // On failure settle_outcome has already set the error through stop.
    if (!settle_outcome(run_writer(job, request.explicit_confirmation), "The disc was written")) return;

    if (run.mode != VerificationMode::NONE) verify_after_write(run);

    // The closing line is written only when no error was set. A cancelled verification with no
    // issues is logged as partial.
    if (attempt_log_ && result_.error_code == ErrorCode::OK) {
        if (result_.verification && result_.verification->cancelled)
            log(LogLevel::WARNING, "attempt write succeeded with partial verification",
                {{"summary", result_.verification->summary()}});
        else if (result_.success())
            log(LogLevel::INFO, "attempt completed successfully");
    }
}

void BurnEngine::verify_after_write(Run& run) {
    VerifyOptions options = verify_options();
    options.proof_fingerprint = result_.manifest_fingerprint;
    // Sample verification is bounded by a hard time budget. Full verification has no budget set
    // here.
    if (run.mode == VerificationMode::SAMPLE) options.budget_s = static_cast<double>(SAMPLE_HARD_LIMIT_SECONDS);

    // Starts as the device name, so a failure inside recovery still names a target in the log.
    std::string target = run.dry_run ? "dry-run image" : run.request.device;
    VerifyReport report;
    try {
        if (run.dry_run) {
            sink().stage(StageKind::DISC_CHECK);
            report = verify_image(result_.image->path, *result_.manifest, options);
        } else {
            // Recovery finds the readable written data on the device, using the image's byte size,
            // and returns the path that verification reads.
            auto recovery = readback_options(*result_.manifest, true);
            auto found = services_.recover(run.request.device, result_.image->bytes, recovery);
            target = found.string();
            // The stage is set only after recovery. Until then the time counts as the readback
            // phase in the facts.
            sink().stage(StageKind::DISC_CHECK);
            report = verify_target(found, *result_.manifest, options);
        }
    } catch (const std::exception& error) {
        log(LogLevel::ERROR, "post-write readback failed", {{"target", target}, {"detail", std::string(error.what())}});
        // Exception evidence is kept only for failures that readback is not expected to have.
        if (!is_expected_readback_failure(error))
            result_.exception_evidence = exception_evidence(std::current_exception());
        return stop(ErrorCode::READBACK_FAILED, fmt::format("Reading the disc back failed. {}", error.what()));
    }
    result_.verification = report;
    log(LogLevel::INFO, "post-write verification", {{"target", target}, {"summary", report.summary()}});
    log_verification_issues(attempt_log_, LOGGER, report);
    // A cancelled verification is an error only if it had already found problems. Otherwise it
    // stays a partial success.
    if (report.cancelled) {
        log(LogLevel::WARNING, "post-write verification cancelled", {{"summary", report.summary()}});
        if (!report.issues.empty())
            stop(ErrorCode::VERIFY_MISMATCH,
                 "Verification was stopped after one or more problems had already been detected.");
        return;
    }
    if (!report.passed) {
        auto [code, message] = unresolved_verification(report);
        return stop(code, std::move(message));
    }
    // The pending record is cleared only by a verification that resolves it, so a FULL check that
    // ran out of budget keeps it.
    if (result_.pending_verification && verification_resolves_record(report)) clear_record();
}

}  // namespace kelvora
