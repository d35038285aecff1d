// Resuming the verification of a written disc whose check has not passed yet: readback recovery as the
// retry caller, then the verifier. The command line and the window share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/models.h"
#include "verify/pending_store.h"
#include "verify/recovery.h"

namespace kelvora {

/// What to verify: the manifest, the drive, the size of the written image, and whether to look for files
/// beyond the manifest (absent: the verifier's default).
struct RetryTarget {
    std::filesystem::path manifest_path;
    std::string device;
    std::int64_t expected_bytes = 0;
    std::optional<bool> check_extra;

    /// The target a pending record names.
    static RetryTarget of(const PendingVerification& record);
};

struct RetryCallbacks {
    /// A recovery status text, worded for a write whose outcome is uncertain when the record says so.
    std::function<void(const std::string& text)> on_stage;
    std::function<void(std::int64_t done, std::int64_t total)> on_progress;
    /// Polled by recovery and the verifier; answers whether the user stopped (deferred) the retry.
    std::function<bool()> cancelled;
};

/// Seams of a retry; empty members mean the real ones.
struct RetryServices {
    PendingVerificationStore* store = nullptr;
    std::function<std::filesystem::path(const std::string& device, std::int64_t expected_bytes,
                                        const RecoveryOptions& options)>
        recover;
    RecoveryConfig config = RecoveryConfig();
    const Clock* clock = nullptr;
};

/// The verification report of the disc, or a cancelled report carrying the manifest's mode and totals when
/// the user deferred during recovery. Throws std::invalid_argument "The requested verification does not
/// match the pending disc." when a stored record names another manifest or device, RecoveryTimeout when the
/// disc did not become readable in time, and whatever loading the manifest or the record raises.
VerifyReport retry_pending_verification(const RetryTarget& target, const RetryCallbacks& callbacks = {},
                                        const RetryServices& services = {});

/// A stage text as the retry shows it: "Write complete" becomes "Write outcome uncertain" for a record whose
/// write was never confirmed.
std::string retry_stage_text(const std::string& stage, const std::optional<PendingVerification>& record);

}  // namespace kelvora
