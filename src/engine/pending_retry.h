// Resuming the verification of a written disc whose check has not passed yet: readback recovery as the
// retry caller, then the verifier. The command line and the window share it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/models.h"
#include "engine/task.h"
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

/// Seams of a retry; empty members mean the real ones.
struct RetryServices {
    PendingVerificationStore* store = nullptr;
    std::function<std::filesystem::path(const std::string& device, std::int64_t expected_bytes,
                                        const RecoveryOptions& options)>
        recover;
    RecoveryConfig config = RecoveryConfig();
    const Clock* clock = nullptr;
};

inline constexpr const char* RETRY_STOPPED = "Verification stopped; it stays pending.";
inline constexpr const char* RETRY_TARGET_MISMATCH = "The requested verification does not match the pending disc.";

/// Recovers the disc and verifies it against the manifest. Never throws; the result is one of:
/// - OK with the report, when the report resolves the record (the caller clears it);
/// - CANCELLED RETRY_STOPPED with a cancelled report (carrying the manifest's mode and totals when the stop came
///   during recovery);
/// - VERIFY_INCOMPLETE or VERIFY_MISMATCH with the report, when it does not resolve the record;
/// - READBACK_FAILED "Reading the disc back failed. …" when the disc did not become readable in time;
/// - UNKNOWN RETRY_TARGET_MISMATCH when a stored record names another manifest or device, or UNKNOWN with the
///   failure's text when the manifest or the record cannot be read.
/// Stages are worded for a write whose outcome is uncertain when the record says so.
TaskResult retry_pending_verification(const RetryTarget& target, const ProgressSink& sink = {}, CancelToken cancel = {},
                                      const RetryServices& services = {});

}  // namespace kelvora
