/*
 * Retries the readback verification of a pending write. verify_again loads the manifest, uses the
 * injected store or a local one, and refuses a target whose manifest or device differs from the
 * stored record. It then recovers the readback target with options tied to that record, verifies
 * it and turns the report into a TaskResult. retry_pending_verification wraps it so that no
 * exception escapes, attaching exception evidence except for expected readback failures and
 * manifest errors.
 */
#include "engine/pending_retry.h"

#include <stdexcept>

#include <fmt/format.h>

#include "diagnostics/incident.h"
#include "engine/engine_core.h"
#include "engine/engine_support.h"
#include "verify/manifest.h"
#include "verify/sample.h"
#include "verify/verifier.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

TaskResult ended(ErrorCode code, std::string message, std::optional<VerifyReport> report = std::nullopt) {
    TaskResult result;
    result.error_code = code;
    result.error_message = std::move(message);
    result.verification = std::move(report);
    return result;
}

TaskResult verify_again(const RetryTarget& target, const ProgressSink& sink, const CancelToken& cancel,
                        const RetryServices& services) {
    const Manifest manifest = load_manifest(target.manifest_path);
    std::optional<PendingVerificationStore> own_store;
    // The local store is built only when none is injected; the optional lives until the function
    // returns, so the reference stays valid.
    PendingVerificationStore& store = services.store ? *services.store : own_store.emplace();
    std::optional<PendingVerification> record = store.load();
    // With no stored record the retry still runs, but without the record hooks.
    if (record && (record->manifest_path != target.manifest_path || record->device != target.device))
        return ended(ErrorCode::UNKNOWN, RETRY_TARGET_MISMATCH);

    // Any status other than PENDING_WRITTEN means the write may not have finished.
    const bool uncertain = record && record->status != PENDING_WRITTEN;
    RecoveryOptions recovery = record_recovery_options(manifest, services.config, services.clock, sink, cancel, store,
                                                       record, false, uncertain);
    // A target that does not check extra files must be a mounted tree.
    recovery.require_mount = target.check_extra == false;
    // An interrupted write never gets the eager tray opening: the tray may be mid-write.
    if (record) recovery.cycle_attempted = record->cycle_attempted || uncertain;

    fs::path found;
    try {
        found = services.recover ? services.recover(target.device, target.expected_bytes, recovery)
                                 : recover_readback_target(target.device, target.expected_bytes, recovery);
    } catch (const RecoveryDeferred&) {
        // A deferral ends as a cancellation whose report carries only the manifest's mode and
        // source totals.
        VerifyReport report;
        report.cancelled = true;
        report.mode = manifest.mode;
        report.source_files = manifest.source_files;
        report.source_bytes = manifest.source_bytes;
        return ended(ErrorCode::CANCELLED, RETRY_STOPPED, report);
    } catch (const RecoveryTimeout& timeout) {
        return ended(ErrorCode::READBACK_FAILED, fmt::format("Reading the disc back failed. {}", timeout.what()));
    }

    sink.stage(StageKind::DISC_CHECK);
    VerifyOptions options;
    options.progress = sink.on_verifying;
    options.cancel = [cancel] { return cancel.stop_requested(); };
    options.check_extra = target.check_extra;
    options.clock = services.clock;
    // Sample manifests get the hard time limit as their verification budget.
    if (manifest.mode == VerificationMode::SAMPLE) options.budget_s = static_cast<double>(SAMPLE_HARD_LIMIT_SECONDS);
    // Without the extra-file check only the mounted directory is verified; otherwise the whole
    // target is.
    VerifyReport report = target.check_extra == false ? verify_directory(found, manifest, options)
                                                      : verify_target(found, manifest, options);
    if (report.cancelled) return ended(ErrorCode::CANCELLED, RETRY_STOPPED, report);
    // A report that does not resolve the record ends with the code and text chosen by
    // unresolved_verification.
    if (!verification_resolves_record(report)) {
        auto [code, message] = unresolved_verification(report);
        return ended(code, std::move(message), report);
    }
    return ended(ErrorCode::OK, "", report);
}

}  // namespace

RetryTarget RetryTarget::of(const PendingVerification& record) {
    return RetryTarget{record.manifest_path, record.device, record.image_bytes, record.check_extra()};
}

TaskResult retry_pending_verification(const RetryTarget& target, const ProgressSink& sink, CancelToken cancel,
                                      const RetryServices& services) {
    try {
        return verify_again(target, sink, cancel, services);
    } catch (const std::exception& failure) {
        TaskResult result = ended(ErrorCode::UNKNOWN, failure.what());
        // Expected readback failures and manifest errors carry only their text; every other
        // exception also records evidence.
        if (!is_expected_readback_failure(failure) && !dynamic_cast<const ManifestError*>(&failure))
            result.exception_evidence = exception_evidence(std::current_exception());
        return result;
    } catch (...) {
        // A thrown value that is not a std::exception always records evidence.
        TaskResult result = ended(ErrorCode::UNKNOWN, "Unexpected error: unknown failure");
        result.exception_evidence = exception_evidence(std::current_exception());
        return result;
    }
}

}  // namespace kelvora
