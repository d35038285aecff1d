/*
 * Waits, within bounded time, until a disc that was just written can be read back, and returns the
 * path to read it from: a mount point, the device, or a simulated drive's backing file.
 * recover_readback_target builds a Recovery, shortening its waits for a simulated drive, and
 * Recovery::run loops: probe the drive, track the user's tray wait, open the tray at most once,
 * try to select a target and check its identity, and otherwise report a waiting stage and then
 * sleep or ask once for a mount. Every new stage goes to the log and the stage callback.
 * Cancellation throws RecoveryDeferred. Exhausting either budget emits PENDING and throws
 * RecoveryTimeout.
 */
#include "verify/recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "optical/media_inspection.h"
#include "optical/simulated_drive.h"
#include "verify/verifier.h"

namespace kelvora {
namespace fs = std::filesystem;

namespace {

/// Whole seconds left, rounded up and never below 0. The tolerance keeps a value that is an exact
/// number of seconds but for rounding noise from showing one second more.
long long seconds_left(double seconds) {
    // Written as a negated comparison so that NaN, zero and negatives all give 0; 2.5 gives 3, and
    // 2.0000000001 gives 2.
    if (!(seconds > 0)) return 0;
    return static_cast<long long>(std::ceil(seconds - 1e-9));
}

Stage stage_with(StageKind kind, double seconds) { return Stage{kind, seconds_left(seconds), false}; }

Stage plain(StageKind kind) { return Stage{kind, std::nullopt, false}; }

/// One call of the recovery loop with its state.
class Recovery {
public:
    // Device, options and config are held by reference, so they must outlive the Recovery;
    // recover_readback_target keeps them alive for the whole run().
    Recovery(const std::string& device, std::int64_t expected_bytes, const RecoveryOptions& options)
        : device_(device),
          expected_bytes_(expected_bytes),
          options_(options),
          config_(options.config),
          clock_(options.clock ? *options.clock : system_clock()),
          logger_(program_logger("verification-recovery")),
          simulated_(is_simulated_device(device)) {}

    fs::path run();

private:
    // A stage equal to the last one emitted is dropped, so repeated polls that produce the same
    // stage add no log line or callback. The first stage always passes, since last_stage_ starts
    // empty.
    void emit(const Stage& stage) {
        if (stage == last_stage_) return;
        last_stage_ = stage;
        logger_.info("Recovery state: " + stage_key(stage));
        if (options_.stage_cb) options_.stage_cb(stage);
    }

    // Called around every blocking step, so a deferral is noticed before and after each probe,
    // tray action and mount. DEFERRED is emitted before the throw so that the callback sees the
    // final stage.
    void check_cancel() {
        if (options_.cancel_cb && options_.cancel_cb()) {
            emit(plain(StageKind::DEFERRED));
            throw RecoveryDeferred();
        }
    }

    // PENDING always follows a CLOSE_TRAY or WAITING_DRIVE stage at 0 seconds, which tells which
    // budget ran out.
    [[noreturn]] void pending() {
        emit(plain(StageKind::PENDING));
        throw RecoveryTimeout();
    }

    // The attempt is recorded before any tray action, so a restart that sees cycle_attempted never
    // opens the tray a second time.
    void persist_attempt() {
        if (options_.on_cycle_attempt) options_.on_cycle_attempt();
        attempted_ = true;
    }

    // A probe that fails with a system error counts as a default reading: nothing ready and tray
    // state unknown. The loop then keeps waiting instead of failing; other exception types
    // propagate.
    DriveReadiness probe() {
        try {
            return options_.probe ? options_.probe(device_) : probe_readback_readiness(device_);
        } catch (const std::system_error&) {
            return {};
        }
    }

    // A system error counts as "not opened"; the caller just keeps polling.
    bool open_tray(double timeout_s) {
        try {
            return options_.automatic_cycle ? options_.automatic_cycle(device_, timeout_s).success
                                            : cycle_tray_for_readback(device_, std::nullopt, timeout_s).success;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // The outcome is ignored, system errors included; the next probe shows whether a mount
    // appeared.
    void request_mount(double timeout_s) {
        try {
            if (options_.mount_media) {
                options_.mount_media(device_, timeout_s);
            } else {
                mount_optical_device_readonly(device_, std::nullopt, timeout_s);
            }
        } catch (const std::system_error&) {
        }
    }

    // Without a check, or while drive or disc is not ready, the answer is MATCH, so the waiting
    // stage then comes from readiness alone. The candidate is the mount point when mounted, else
    // the device.
    DiscIdentity identity(const DriveReadiness& readiness) {
        if (!options_.identity_check || !readiness.drive_ready || !readiness.media_ready) return DiscIdentity::MATCH;
        try {
            return options_.identity_check(readiness.mounted ? readiness.mounted->string() : device_);
        } catch (const std::system_error&) {
            return DiscIdentity::UNCERTAIN;
        }
    }

    std::optional<fs::path> target(const DriveReadiness& readiness) const {
        // An open tray, or a drive or disc not ready, never yields a target; an unknown tray state
        // does not block one.
        if (!readiness.drive_ready || !readiness.media_ready || readiness.tray_open == true) return std::nullopt;
        if (readiness.mounted) {
            // A mount that lacks the new files is an older session still mounted.
            if (!options_.manifest || mounted_manifest_available(*readiness.mounted, *options_.manifest))
                return readiness.mounted;
            return std::nullopt;
        }
        // A simulated disc is never mounted; its file shows the newest session as a mount would.
        if ((!options_.require_mount || simulated_) && readiness.visible_bytes >= expected_bytes_)
            return fs::path(device_);
        return std::nullopt;
    }

    // Fields below the constants are the loop state that persists across polls.
    const std::string& device_;
    const std::int64_t expected_bytes_;
    const RecoveryOptions& options_;
    const RecoveryConfig& config_;
    const Clock& clock_;
    Logger logger_;
    const bool simulated_;

    std::optional<Stage> last_stage_;
    bool attempted_ = false;
    // Monotonic time by which the disc must be readable; each finished user wait pushes it back by
    // that wait's length.
    double active_deadline_ = 0;
    // Set while the tray is seen open or was opened here, until a probe reports it closed.
    bool user_waiting_ = false;
    std::optional<double> wait_started_;
    // The sum of finished user waits, so the user budget is shared across several openings of the
    // tray.
    double user_wait_used_ = 0;
    // Allows one mount request per period of closed tray; reset whenever a user wait ends.
    bool mount_requested_ = false;
};

fs::path Recovery::run() {
    const double start = clock_.monotonic_s();
    active_deadline_ = start + config_.media_timeout_s();
    // Starts from the caller's record, so a tray opened by an earlier run counts as the one
    // opening.
    attempted_ = options_.cycle_attempted;
    // The eager opening is offered only to a caller that has just seen the write succeed and has
    // no earlier attempt on record.
    bool eager_allowed = options_.post_write && !options_.cycle_attempted;
    emit(stage_with(StageKind::READBACK_PREPARING, config_.media_timeout_s()));

    for (;;) {
        check_cancel();
        const DriveReadiness readiness = probe();
        check_cancel();
        double now = clock_.monotonic_s();

        // tray_open is optional; only an explicit true counts as open.
        if (readiness.tray_open == true) {
            user_waiting_ = true;
            // Seeing the tray open counts as the one opening, so no later retry or restart opens it again.
            if (!attempted_) persist_attempt();
            eager_allowed = false;
        }

        // Example: user budget 180 s, 50 s used by earlier waits, 130 s in this wait; 130 + 50 ≥
        // 180, so recovery ends as pending.
        if (user_waiting_) {
            if (!wait_started_) wait_started_ = now;
            const double this_wait = now - *wait_started_;
            if (this_wait + user_wait_used_ >= config_.user_wait_timeout_s()) {
                emit(stage_with(StageKind::CLOSE_TRAY, 0));
                pending();
            }
            if (readiness.tray_open == false) {
                // Time spent waiting for the user does not use up the active budget.
                user_wait_used_ += this_wait;
                // Example: a 30 s wait moves the active deadline 30 s later.
                active_deadline_ += this_wait;
                user_waiting_ = false;
                wait_started_.reset();
                mount_requested_ = false;
                emit(stage_with(StageKind::READBACK_PREPARING, active_deadline_ - now));
            } else {
                // Only a tray known to be closed ends the wait; an unknown state never resumes silently.
                const double remaining = config_.user_wait_timeout_s() - user_wait_used_ - this_wait;
                emit(stage_with(StageKind::CLOSE_TRAY, remaining));
                if (remaining <= 0) pending();
                // Sleeps at most the time left, so the budget check on the next pass comes on
                // time.
                clock_.sleep_s(std::min(config_.poll_interval_s(), remaining));
                continue;
            }
        }

        // Reached only with no user wait in progress, so this compares only active time against
        // the deadline.
        if (now >= active_deadline_) {
            emit(stage_with(StageKind::WAITING_DRIVE, 0));
            pending();
        }

        if (eager_allowed) {
            // Cleared before its conditions are tested, so the eager opening is tried on the first
            // pass that reaches here or never, even if the drive was not yet ready.
            eager_allowed = false;
            if (readiness.drive_ready && readiness.media_ready && readiness.tray_open == false &&
                readiness.supports_cycle) {
                persist_attempt();
                check_cancel();
                const double remaining = active_deadline_ - now;
                emit(stage_with(StageKind::TRAY_CYCLE, remaining));
                // The tray timeout is the remaining active time kept between 0.1 and 10 s: 0.03 s
                // left gives 0.1, 45 s gives 10.
                const bool opened = open_tray(std::clamp(remaining, 0.1, 10.0));
                check_cancel();
                if (opened) {
                    user_waiting_ = true;
                    // The wait starts after the opening returns, so time spent opening counts
                    // against the active budget.
                    wait_started_ = clock_.monotonic_s();
                    emit(stage_with(StageKind::CLOSE_TRAY, config_.user_wait_timeout_s()));
                }
                // Re-probes at once; after a failed opening, the next probe decides, and no retry
                // is possible because eager_allowed is already false.
                continue;
            }
        }

        const std::optional<fs::path> found = target(readiness);
        const DiscIdentity identity_answer = identity(readiness);
        check_cancel();
        // Time is read again because the manifest check and the identity check may take a while; a
        // target found after the deadline is not accepted.
        now = clock_.monotonic_s();
        if (found && identity_answer == DiscIdentity::MATCH && now < active_deadline_) {
            emit(plain(StageKind::READBACK_READY));
            // A simulated disc is read from its file, since nothing mounts or reads it as a device.
            if (*found == fs::path(device_) && is_simulated_device(device_)) return simulated_readback_file(device_);
            return *found;
        }

        // Priority: a missing drive first, then a wrong or uncertain disc, then a missing disc,
        // else the disc is present but has no usable target yet.
        const StageKind waiting = !readiness.drive_ready                       ? StageKind::WAITING_DRIVE
                                  : identity_answer == DiscIdentity::MISMATCH  ? StageKind::DIFFERENT_DISC
                                  : identity_answer == DiscIdentity::UNCERTAIN ? StageKind::IDENTITY_UNCERTAIN
                                  : !readiness.media_ready                     ? StageKind::WAITING_MEDIA
                                                                               : StageKind::WAITING_MOUNT;
        const double remaining = active_deadline_ - now;
        emit(stage_with(waiting, remaining));
        if (remaining <= 0) pending();

        // A mount is requested only for a disc that is not known to be a different one, only where
        // a mount is required, and only once per closed-tray period.
        if (identity_answer != DiscIdentity::MISMATCH && options_.require_mount && !simulated_ &&
            readiness.media_ready && !readiness.mounted && !mount_requested_) {
            mount_requested_ = true;
            // Mount timeout is the remaining time kept within 0.1 to 5 s; the loop then re-probes
            // without sleeping.
            request_mount(std::clamp(remaining, 0.1, 5.0));
            check_cancel();
            continue;
        }
        clock_.sleep_s(std::min(config_.poll_interval_s(), remaining));
    }
}

// True when root's names form a strict prefix of path's: root /mnt/disc accepts /mnt/disc/a but
// not /mnt/disc itself nor /mnt/discs/a.
bool inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // the empty name after a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return p != path.end();
}

}  // namespace

RecoveryConfig::RecoveryConfig(double media_timeout_s, double poll_interval_s, double user_wait_timeout_s)
    : media_timeout_s_(media_timeout_s), poll_interval_s_(poll_interval_s), user_wait_timeout_s_(user_wait_timeout_s) {
    // This loop rejects NaN, infinity and negatives; zero still passes it, so the poll interval
    // gets a separate positivity test.
    for (double value : {media_timeout_s, poll_interval_s, user_wait_timeout_s}) {
        if (!std::isfinite(value) || value < 0)
            throw std::invalid_argument("Recovery timeouts must be finite and nonnegative; polling must be positive.");
    }
    if (!(poll_interval_s > 0))
        throw std::invalid_argument("Recovery timeouts must be finite and nonnegative; polling must be positive.");
}

fs::path recover_readback_target(const std::string& device, std::int64_t expected_bytes,
                                 const RecoveryOptions& options) {
    // A negative size is rejected before any drive access.
    if (expected_bytes < 0) throw std::invalid_argument("Expected readback size must be nonnegative.");
    if (auto limit = simulated_readback_timeout_s(device)) {
        // A simulated drive may shorten the waits, so that tests of a stalled readback end soon.
        RecoveryOptions shortened = options;
        const RecoveryConfig& config = options.config;
        // Each budget becomes the smaller of the configured value and the simulated limit; the
        // poll interval is unchanged. The copy lives until run() returns, as the Recovery's
        // references require.
        shortened.config = RecoveryConfig(std::min(config.media_timeout_s(), *limit), config.poll_interval_s(),
                                          std::min(config.user_wait_timeout_s(), *limit));
        return Recovery(device, expected_bytes, shortened).run();
    }
    return Recovery(device, expected_bytes, options).run();
}

DriveReadiness probe_readback_readiness(const std::string& device, const DriveSeams& seams) {
    const OpticalDriveStatus status = optical_drive_status(device, seams);
    DriveReadiness readiness;
    readiness.drive_ready = status.drive_ready;
    readiness.media_ready = status.media_ready;
    readiness.tray_open = status.tray_open;
    readiness.supports_cycle = status.supports_cycle;
    // The mount point is looked up only when the drive is ready, and visible_bytes only when the
    // disc is ready; otherwise they stay empty and 0.
    if (status.drive_ready) readiness.mounted = mounted_path_for_device(device, seams.system);
    if (status.media_ready)
        readiness.visible_bytes = is_simulated_device(device) ? simulated_visible_bytes(device)
                                                              : _target_size_bytes(device, seams.sysfs_root);
    return readiness;
}

bool mounted_manifest_available(const fs::path& mount_point, const Manifest& manifest) {
    std::error_code error;
    // Resolving the mount point first lets the inside() test compare two fully resolved paths.
    const fs::path root = fs::canonical(mount_point, error);
    if (error) return false;
    for (const auto& entry : manifest.entries) {
        // Resolving follows links and dot segments, so an entry that leads out of the mount point
        // fails inside(). An empty manifest yields true.
        const fs::path file = fs::canonical(root / entry.relpath, error);
        if (error || !inside(file, root)) return false;
        struct stat st {};
        // stat follows links, so the regular-file and size tests apply to the file the entry
        // finally reaches.
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry.size) return false;
    }
    return true;
}

}  // namespace kelvora
