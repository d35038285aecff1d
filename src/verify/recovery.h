// Bridges the gap between a successful write and a readable disc: within bounded time it waits for the
// drive and the disc, opens the tray at most once so that the user closes it, asks for a read-only mount
// where one is required, checks that the disc is the one written, and selects the readback target. It never
// writes to the disc and proves nothing itself; verification against the manifest must follow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/models.h"
#include "core/task.h"
#include "optical/drives.h"
#include "verify/manifest.h"

namespace kelvora {

/// The timing of one recovery; construction refuses values that are not finite and not negative, and a
/// poll interval that is not above 0 (std::invalid_argument).
class RecoveryConfig {
public:
    explicit RecoveryConfig(double media_timeout_s = 120.0, double poll_interval_s = 0.25,
                            double user_wait_timeout_s = 180.0);

    /// Active budget for the drive and disc to become readable.
    double media_timeout_s() const { return media_timeout_s_; }
    double poll_interval_s() const { return poll_interval_s_; }
    /// Cumulative budget for the user to close an opened tray; it does not use up the active budget.
    double user_wait_timeout_s() const { return user_wait_timeout_s_; }

private:
    double media_timeout_s_;
    double poll_interval_s_;
    double user_wait_timeout_s_;
};

/// One probe of the drive.
struct DriveReadiness {
    bool drive_ready = false;
    bool media_ready = false;
    std::optional<bool> tray_open;
    bool supports_cycle = false;
    std::optional<std::filesystem::path> mounted;
    /// The size the kernel reports for the device now; 0 when unknown.
    std::int64_t visible_bytes = 0;

    bool operator==(const DriveReadiness&) const = default;
};

/// The write succeeded but recovery did not finish within its budgets; the write stays pending.
class RecoveryTimeout : public std::runtime_error {
public:
    RecoveryTimeout() : std::runtime_error("Write complete \u2014 verification pending.") {}
};

/// The user deferred verification; the pending record must survive.
class RecoveryDeferred : public std::runtime_error {
public:
    RecoveryDeferred() : std::runtime_error("Write complete \u2014 verification deferred.") {}
};

/// A tray or mount action: the device and a time-out in seconds.
using RecoveryAction = std::function<DriveAction(const std::string& device, double timeout_s)>;

struct RecoveryOptions {
    /// A mounted filesystem is only accepted when it holds the manifest's files; absent: any.
    const Manifest* manifest = nullptr;
    /// Only a mounted filesystem may be the target (multisession discs).
    bool require_mount = false;
    RecoveryConfig config = RecoveryConfig();
    /// Receives every new stage.
    std::function<void(const Stage& stage)> stage_cb;
    /// Answers whether the user has deferred verification; read on the recovering thread.
    std::function<bool()> cancel_cb;
    /// Default: the tray opening of the drives module.
    RecoveryAction automatic_cycle;
    /// The tray was already opened (or seen open) for this write.
    bool cycle_attempted = false;
    /// Set only by a caller that has just seen the writer succeed: allows the one eager tray opening.
    bool post_write = false;
    /// Persists that the tray opening was attempted; called before any tray action.
    std::function<void()> on_cycle_attempt;
    /// Default: the read-only mount of the drives module.
    RecoveryAction mount_media;
    /// Asked about the mount point, or the device when nothing is mounted. A plain yes or no answers
    /// MATCH or UNCERTAIN.
    std::function<DiscIdentity(const std::string& candidate)> identity_check;
    /// Default: `probe_readback_readiness`.
    std::function<DriveReadiness(const std::string& device)> probe;
    /// Default: the system clock; its sleep is the pause between probes.
    const Clock* clock = nullptr;
};

/// The readback target: the mount point or the device path. Throws RecoveryTimeout or RecoveryDeferred,
/// and std::invalid_argument for a negative size.
std::filesystem::path recover_readback_target(const std::string& device, std::int64_t expected_bytes,
                                              const RecoveryOptions& options = {});

/// The drive status; the mount point only when the drive is ready; the kernel-visible size only when the
/// disc is ready.
DriveReadiness probe_readback_readiness(const std::string& device, const DriveSeams& seams = {});

/// Whether every manifest entry exists below the mount point as a regular file of the recorded size, with
/// links followed but never out of the mount point. Proves nothing about content.
bool mounted_manifest_available(const std::filesystem::path& mount_point, const Manifest& manifest);

}  // namespace kelvora
