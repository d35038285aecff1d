#include "engine/pending_retry.h"

#include <stdexcept>

#include "verify/manifest.h"
#include "verify/sample.h"
#include "verify/verifier.h"

namespace kelvora {

namespace fs = std::filesystem;

RetryTarget RetryTarget::of(const PendingVerification& record) {
    return RetryTarget{record.manifest_path, record.device, record.image_bytes, record.check_extra()};
}

std::string retry_stage_text(const std::string& stage, const std::optional<PendingVerification>& record) {
    std::string text = recovery_status_text(stage);
    if (!record || record->status == PENDING_WRITTEN) return text;
    static const std::string complete = "Write complete";
    static const std::string uncertain = "Write outcome uncertain";
    for (auto at = text.find(complete); at != std::string::npos; at = text.find(complete, at + uncertain.size()))
        text.replace(at, complete.size(), uncertain);
    return text;
}

VerifyReport retry_pending_verification(const RetryTarget& target, const RetryCallbacks& callbacks,
                                        const RetryServices& services) {
    const Manifest manifest = load_manifest(target.manifest_path);
    std::optional<PendingVerificationStore> own_store;
    PendingVerificationStore* store = services.store;
    if (!store) store = &own_store.emplace();
    std::optional<PendingVerification> record = store->load();
    if (record && (record->manifest_path != target.manifest_path || record->device != target.device))
        throw std::invalid_argument("The requested verification does not match the pending disc.");

    auto cancelled = [&callbacks] { return callbacks.cancelled && callbacks.cancelled(); };
    RecoveryOptions recovery;
    recovery.manifest = &manifest;
    recovery.require_mount = target.check_extra == false;
    recovery.config = services.config;
    recovery.cancel_cb = cancelled;
    recovery.stage_cb = [&callbacks, &record](const std::string& stage) {
        if (callbacks.on_stage) callbacks.on_stage(retry_stage_text(stage, record));
    };
    recovery.post_write = false;
    recovery.clock = services.clock;
    if (record) {
        recovery.cycle_attempted = record->cycle_attempted || record->status != PENDING_WRITTEN;
        recovery.on_cycle_attempt = [store, &record] { record = store->mark_cycle_attempted(*record); };
        recovery.identity_check = [store, &record](const std::string& candidate) {
            return store->target_identity(*record, candidate);
        };
    }

    fs::path found;
    try {
        found = services.recover ? services.recover(target.device, target.expected_bytes, recovery)
                                 : recover_readback_target(target.device, target.expected_bytes, recovery);
    } catch (const RecoveryDeferred&) {
        VerifyReport report;
        report.cancelled = true;
        report.mode = manifest.mode;
        report.source_files = manifest.source_files;
        report.source_bytes = manifest.source_bytes;
        return report;
    }

    VerifyOptions options;
    options.progress = callbacks.on_progress;
    options.cancel = cancelled;
    options.check_extra = target.check_extra;
    options.clock = services.clock;
    if (manifest.mode == VerificationMode::SAMPLE) options.budget_s = static_cast<double>(SAMPLE_HARD_LIMIT_SECONDS);
    return target.check_extra == false ? verify_directory(found, manifest, options)
                                       : verify_target(found, manifest, options);
}

}  // namespace kelvora
