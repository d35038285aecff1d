/*
 * Tests recover_readback_target, which polls a drive until the written disc can be read back and
 * returns either the device path or a mount point, or throws RecoveryTimeout (last stage
 * "pending") or RecoveryDeferred (last stage "deferred"). FakeDrive simulates the drive on a
 * manual clock and wires every RecoveryOptions callback to record stage keys and timed events. The
 * tests then compare those records with exact expected sequences built by countdown and concat.
 * Further tests cover configuration checks, stage texts, mounted_manifest_available and
 * probe_readback_readiness over fakes. A seeded random test checks invariants across generated
 * timelines with a real PendingVerificationStore.
 */
#include "verify/recovery.h"

#include <linux/cdrom.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "optical/fake_drive.h"
#include "support/temp_dir.h"
#include "verify/pending_store.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using kelvora::testing::FakeCdrom;
using kelvora::testing::FakeMountTable;
using kelvora::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Start reading of the fake clock; elapsed() subtracts it, so every expected time below is seconds
// since recovery began, not a raw clock value.
constexpr double START = 1000.0;
// Expected readback size (700 × 1048576 = 734003200 bytes); ready_disc reports exactly this by
// default, and any smaller visible size keeps recovery waiting.
constexpr std::int64_t IMAGE_BYTES = 700 * 1048576LL;

// Fields in order: drive ready, media ready, tray closed, cycling supported, nothing mounted,
// bytes the kernel shows; the default makes the disc usable at once.
DriveReadiness ready_disc(std::int64_t visible = IMAGE_BYTES) {
    return {true, true, false, true, std::nullopt, visible};
}
// Drive ready with no media and the tray reported open; later fields keep their defaults.
DriveReadiness tray_open() { return {true, false, true, true}; }
// Tray state not reported at all; AnUnknownTrayNeverEndsTheUserWait shows that this does not end a
// close_tray wait.
DriveReadiness tray_unknown() { return {true, false, std::nullopt, true}; }
// A ready disc of full size that is also mounted at the given path.
DriveReadiness mounted_at(const fs::path& mount) { return {true, true, false, true, mount, IMAGE_BYTES}; }

/// A drive on a manual clock: its state follows phases that start at given seconds after the start, and a
/// tray opened by recovery stays open until the user closes it `user_closes_after` seconds later.
class FakeDrive {
public:
    // Handed to recovery through options(), so recovery waits on this clock and elapsed() reports
    // simulated seconds.
    ManualClock clock{START};
    // (start second, state) pairs; probe() takes the last pair whose start has passed, so pairs
    // are listed in rising start order.
    std::vector<std::pair<double, DriveReadiness>> phases{{0.0, ready_disc()}};
    // nullopt means the user never closes a tray that recovery opened.
    std::optional<double> user_closes_after = 30.0;
    // When false, the tray action returns failure and opened_at_ stays unset, so probe() keeps
    // following phases.
    bool tray_succeeds = true;
    /// Set: the mount action mounts the disc there.
    std::optional<fs::path> mount_on_request;
    // Left empty, options() installs no identity_check at all.
    std::function<DiscIdentity(const std::string&)> identity;

    std::vector<std::string> stages;
    std::vector<std::string> events;  // "{name}@{seconds}"
    int tray_opens = 0;
    int mounts = 0;
    // Set by on_cycle_attempt; automatic_cycle expects it already set, which checks that the
    // attempt is persisted before the tray moves.
    bool persisted = false;
    // Every path recovery asked identity about, in call order.
    std::vector<std::string> identity_candidates;

    double elapsed() const { return clock.monotonic_s() - START; }

    // A tray opened by recovery takes priority over all phases. Otherwise the current phase
    // applies, with any mount made by mount_media added on top.
    DriveReadiness probe() {
        const double t = elapsed();
        // With user_closes_after 30 and an opening at 0, probes at 0 to 29.99 see the tray open
        // and a probe at 30 sees the phase again.
        if (opened_at_ && (!user_closes_after || t < *opened_at_ + *user_closes_after)) return tray_open();
        DriveReadiness state;
        for (const auto& [from, readiness] : phases)
            if (from <= t) state = readiness;
        // A mount made on request only shows while media is ready, so a phase with the tray open
        // hides it.
        if (mounted_ && state.media_ready) state.mounted = mounted_;
        return state;
    }

    // Builds fresh options each call but keeps this drive's state, so a tray opened in one
    // recovery call is still open in the next.
    RecoveryOptions options(RecoveryConfig config = RecoveryConfig()) {
        RecoveryOptions o;
        o.config = config;
        o.clock = &clock;
        o.stage_cb = [this](const Stage& stage) { stages.push_back(stage_key(stage)); };
        o.probe = [this](const std::string&) { return probe(); };
        o.on_cycle_attempt = [this] {
            persisted = true;
            note("persist");
        };
        o.automatic_cycle = [this](const std::string& device, double timeout_s) {
            EXPECT_EQ(device, "/dev/sr0");
            EXPECT_TRUE(persisted) << "the tray was touched before the attempt was persisted";
            // The timeout is logged with {:g}, so 10.0 appears as "tray(10)" and 4.5 as
            // "tray(4.5)".
            note(fmt::format("tray({:g})", timeout_s));
            ++tray_opens;
            // A failed opening records no opened_at_, so no close_tray wait follows.
            if (!tray_succeeds) return DriveAction{false, "no"};
            opened_at_ = elapsed();
            return DriveAction{true, "Close the drive tray to continue verification."};
        };
        o.mount_media = [this](const std::string&, double timeout_s) {
            note(fmt::format("mount({:g})", timeout_s));
            ++mounts;
            // Without mount_on_request the mount action reports success but nothing becomes
            // mounted.
            if (mount_on_request) mounted_ = *mount_on_request;
            return DriveAction{true, ""};
        };
        // identity_check is installed only when identity is set, so tests without it run with no
        // identity check at all.
        if (identity) {
            o.identity_check = [this](const std::string& candidate) {
                identity_candidates.push_back(candidate);
                return identity(candidate);
            };
        }
        return o;
    }

    void note(const std::string& name) { events.push_back(fmt::format("{}@{:g}", name, elapsed())); }

private:
    // Elapsed second at which recovery opened the tray; never cleared, so the close time stays
    // fixed for the drive's lifetime.
    std::optional<double> opened_at_;
    // Mount point set by mount_media; shown only while the current phase has media ready.
    std::optional<fs::path> mounted_;
};

// Inclusive on both ends: countdown("close_tray", 180, 151) gives 30 keys, "close_tray:180" down
// to "close_tray:151".
std::vector<std::string> countdown(const std::string& name, int from, int to) {
    std::vector<std::string> out;
    for (int s = from; s >= to; --s) out.push_back(fmt::format("{}:{}", name, s));
    return out;
}

// Joins expected stage lists in order, so a whole sequence can be written as one ElementsAreArray
// argument.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A post-write call on a closed tray persists the attempt, opens the tray once, and waits for the
// user without spending the 120 s media budget.
TEST(Recovery, PostWriteOpensTheTrayOnceAndTheUserWaitExtendsTheDeadline) {
    FakeDrive drive;
    auto options = drive.options();
    options.post_write = true;
    std::vector<std::string> logged;
    // Collects INFO messages from the recovery logger; the assertion below expects one message per
    // reported stage.
    int sink = add_log_sink([&](auto, LogLevel level, const std::string& logger, const std::string& message) {
        if (logger == "kelvora.verification-recovery" && level == LogLevel::INFO) logged.push_back(message);
    });
    // Nothing is mounted and no mount is required, so the raw device is the target.
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), fs::path("/dev/sr0"));
    remove_log_sink(sink);
    ASSERT_EQ(logged.size(), drive.stages.size());
    EXPECT_EQ(logged.front(), "Recovery state: preparing:120");
    // The tray timeout is the smaller of 10 s and the 120 s of active time left.
    EXPECT_THAT(drive.events, ElementsAre("persist@0", "tray(10)@0"));
    // preparing, then tray_cycle, then 30 s of close_tray counting down the 180 s user budget.
    // preparing returns at 120, which shows the wait did not consume the media budget.
    EXPECT_THAT(drive.stages, ElementsAreArray(concat({{"preparing:120", "tray_cycle:120"},
                                                       countdown("close_tray", 180, 151),
                                                       {"preparing:120", "ready"}})));
    EXPECT_EQ(drive.elapsed(), 30.0);

    // The same write on a disc the kernel still sees too small: the budget runs out 30 s later than 120 s.
    FakeDrive late;
    // From 1 s the kernel shows only 2048 bytes, so after the tray closes at 30 s the disc stays
    // too small to read back.
    late.phases = {{0.0, ready_disc()}, {1.0, ready_disc(2048)}};
    options = late.options();
    options.post_write = true;
    EXPECT_THROW(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), RecoveryTimeout);
    // 30 s of user wait plus the full 120 s media budget.
    EXPECT_EQ(late.elapsed(), 150.0);
    EXPECT_THAT(late.stages, ElementsAreArray(concat({{"preparing:120", "tray_cycle:120"},
                                                      countdown("close_tray", 180, 151),
                                                      {"preparing:120"},
                                                      countdown("waiting_mount", 120, 1),
                                                      {"waiting_drive:0", "pending"}})));
    EXPECT_EQ(late.tray_opens, 1);
}

// Once cycle_attempted is set, recovery neither persists again nor moves the tray, even after a
// write.
TEST(Recovery, AnAttemptedCycleIsNeverRepeated) {
    FakeDrive drive;
    auto options = drive.options();
    options.post_write = true;
    options.cycle_attempted = true;
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), fs::path("/dev/sr0"));
    EXPECT_THAT(drive.events, IsEmpty());
    EXPECT_THAT(drive.stages, ElementsAre("preparing:120", "ready"));

    // Without post_write there is no eager opening at all.
    FakeDrive retry;
    options = retry.options();
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), fs::path("/dev/sr0"));
    EXPECT_THAT(retry.events, IsEmpty());

    // A failed opening still counts: it is not retried, and recovery goes on at once.
    FakeDrive failing;
    failing.tray_succeeds = false;
    // The disc shows 0 bytes until 5 s, so recovery waits for it after the failed opening.
    failing.phases = {{0.0, ready_disc(0)}, {5.0, ready_disc()}};
    options = failing.options();
    options.post_write = true;
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), fs::path("/dev/sr0"));
    EXPECT_THAT(failing.events, ElementsAre("persist@0", "tray(10)@0"));
    // No close_tray follows the failed opening; waiting_mount counts 120 to 116 during the 5 s
    // until the full size appears.
    EXPECT_THAT(failing.stages,
                ElementsAreArray(
                    concat({{"preparing:120", "tray_cycle:120"}, countdown("waiting_mount", 120, 116), {"ready"}})));
}

// The eager opening is allowed only on the first probe of the call, and only when the tray is
// known closed and cycling is supported.
TEST(Recovery, EagerOpeningOnlyFromAKnownClosedTrayOnTheFirstPass) {
    // The drive cannot cycle, then can: the one chance lapsed without counting as attempted.
    FakeDrive drive;
    DriveReadiness no_cycle = ready_disc(0);
    no_cycle.supports_cycle = false;
    // At 0 s the drive cannot cycle; at 1 s it can, but the first pass is over, and at 3 s the
    // full disc appears.
    drive.phases = {{0.0, no_cycle}, {1.0, ready_disc(0)}, {3.0, ready_disc()}};
    auto options = drive.options();
    options.post_write = true;
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), fs::path("/dev/sr0"));
    EXPECT_THAT(drive.events, IsEmpty());
    EXPECT_FALSE(drive.persisted);

    // The tray time-out is the remaining active time, between 0.1 s and 10 s.
    FakeDrive short_budget;
    options = short_budget.options(RecoveryConfig(4.5));
    options.post_write = true;
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), fs::path("/dev/sr0"));
    // RecoveryConfig(4.5) sets a 4.5 s media budget, which is below the 10 s cap, so it becomes
    // the tray timeout.
    EXPECT_THAT(short_budget.events, ElementsAre("persist@0", "tray(4.5)@0"));
}

// A call without post_write that finds the tray already open marks the attempt as persisted but
// never drives the tray itself.
TEST(Recovery, ARetryThatFindsTheTrayOpenPersistsTheAttempt) {
    FakeDrive drive;
    drive.phases = {{0.0, tray_open()}, {10.0, ready_disc()}};
    auto options = drive.options();
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), fs::path("/dev/sr0"));
    EXPECT_THAT(drive.events, ElementsAre("persist@0"));
    EXPECT_EQ(drive.tray_opens, 0);
    // The tray is open from 0 to 10 s, so close_tray counts 180 to 171 before preparing resumes at
    // the untouched 120.
    EXPECT_THAT(
        drive.stages,
        ElementsAreArray(concat({{"preparing:120"}, countdown("close_tray", 180, 171), {"preparing:120", "ready"}})));

    // Already persisted: not persisted again.
    FakeDrive again;
    again.phases = drive.phases;
    options = again.options();
    options.cycle_attempted = true;
    // The same timeline with the flag already set records no persist event.
    recover_readback_target("/dev/sr0", IMAGE_BYTES, options);
    EXPECT_THAT(again.events, IsEmpty());
}

TEST(Recovery, AnUnknownTrayNeverEndsTheUserWait) {
    FakeDrive drive;
    drive.phases = {{0.0, tray_open()}, {60.0, tray_unknown()}};
    auto options = drive.options();
    EXPECT_THROW(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), RecoveryTimeout);
    // The whole 180 s user budget is spent: after 60 s the unknown tray still counts as waiting
    // for the user.
    EXPECT_EQ(drive.elapsed(), 180.0);
    EXPECT_THAT(drive.stages,
                ElementsAreArray(concat({{"preparing:120"}, countdown("close_tray", 180, 0), {"pending"}})));

    // The user-wait budget is cumulative over several openings.
    FakeDrive twice;
    // Open for 100 s, then 1 s of a 0-byte disc, then open again from 101 s.
    twice.phases = {{0.0, tray_open()}, {100.0, ready_disc(0)}, {101.0, tray_open()}};
    options = twice.options();
    EXPECT_THROW(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), RecoveryTimeout);
    // 181 = 100 s + 80 s of user wait, reaching the 180 s total, plus 1 s of media time spent
    // between the openings.
    EXPECT_EQ(twice.elapsed(), 181.0);
    // The last stage is "pending", so the one before it shows the user budget ran down to zero.
    EXPECT_EQ(twice.stages[twice.stages.size() - 2], "close_tray:0");
}

TEST(Recovery, AnOlderMountedSessionIsNeverTheTarget) {
    TempDir temp;
    temp.write("disc/a.txt", "alpha");
    Manifest manifest;
    // Entries are relpath, size and a 64-character hash string; only a.txt exists under the mount,
    // so the manifest is incomplete.
    manifest.entries = {{"a.txt", 5, std::string(64, 'a')}, {"new/b.txt", 2, std::string(64, 'b')}};
    FakeDrive drive;
    drive.phases = {{0.0, mounted_at(temp / "disc")}};
    auto options = drive.options(RecoveryConfig(10.0));
    options.manifest = &manifest;
    // An expected size of 0 rules out a size wait; the missing manifest file alone keeps recovery
    // on waiting_mount until the 10 s budget ends.
    EXPECT_THROW(recover_readback_target("/dev/sr0", 0, options), RecoveryTimeout);
    EXPECT_THAT(drive.stages,
                ElementsAreArray(
                    concat({{"preparing:10"}, countdown("waiting_mount", 10, 1), {"waiting_drive:0", "pending"}})));

    // Once the latest session is mounted, the mount point is the target.
    temp.write("disc/new/b.txt", "bb");
    FakeDrive latest;
    latest.phases = drive.phases;
    options = latest.options();
    options.manifest = &manifest;
    // With new/b.txt present at 2 bytes, the mount point is returned instead of the device.
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), temp / "disc");
}

// A mount is requested once per tray closure, not once per poll; a tray found open on this retry
// is persisted at that moment.
TEST(Recovery, OneMountRequestPerTrayClosure) {
    FakeDrive drive;
    // Ready from 0 s, open from 10 s, closed and ready again from 20 s; nothing ever gets mounted.
    drive.phases = {{0.0, ready_disc()}, {10.0, tray_open()}, {20.0, ready_disc()}};
    auto options = drive.options(RecoveryConfig(40.0));
    options.require_mount = true;
    EXPECT_THROW(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), RecoveryTimeout);
    // Each mount request gets a 5 s timeout; the second request comes only after the tray closes
    // again at 20 s.
    EXPECT_THAT(drive.events, ElementsAre("mount(5)@0", "persist@10", "mount(5)@20"));
    // The 40 s media budget plus the 10 s user wait while the tray was open.
    EXPECT_EQ(drive.elapsed(), 50.0);

    TempDir temp;
    FakeDrive mounting;
    // Here the mount action really mounts, so the first request already yields a target.
    mounting.mount_on_request = temp.path();
    options = mounting.options();
    options.require_mount = true;
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), temp.path());
    EXPECT_THAT(mounting.events, ElementsAre("mount(5)@0"));
    EXPECT_THAT(mounting.stages, ElementsAre("preparing:120", "waiting_mount:120", "ready"));
}

// The identity result picks the waiting stage: a mismatch gives different_disc, and an exception
// gives identity_uncertain.
TEST(Recovery, IdentityDecidesTheWaitingStage) {
    FakeDrive other;
    other.identity = [](const std::string&) { return DiscIdentity::MISMATCH; };
    auto options = other.options(RecoveryConfig(2.0));
    options.require_mount = true;
    EXPECT_THROW(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), RecoveryTimeout);
    // The 2 s budget counts down under different_disc before the timeout.
    EXPECT_THAT(other.stages,
                ElementsAre("preparing:2", "different_disc:2", "different_disc:1", "waiting_drive:0", "pending"));
    // No mount is requested for a disc identified as different.
    EXPECT_EQ(other.mounts, 0);
    EXPECT_THAT(other.identity_candidates, ::testing::Each("/dev/sr0"));

    FakeDrive failing;
    failing.identity = [](const std::string&) -> DiscIdentity {
        // An identity check that throws is caught and treated as uncertain, not as a failure of
        // the call.
        throw std::system_error(EIO, std::generic_category(), "inspection failed");
    };
    options = failing.options(RecoveryConfig(1.0));
    EXPECT_THROW(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), RecoveryTimeout);
    EXPECT_THAT(failing.stages, ElementsAre("preparing:1", "identity_uncertain:1", "waiting_drive:0", "pending"));

    // Asked about the mount point when there is one; a match lets it through.
    TempDir temp;
    FakeDrive mounted;
    mounted.phases = {{0.0, mounted_at(temp.path())}};
    mounted.identity = [](const std::string&) { return DiscIdentity::MATCH; };
    options = mounted.options();
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), temp.path());
    // With a mount present, identity is asked about the mount point string rather than the device.
    EXPECT_THAT(mounted.identity_candidates, ElementsAre(temp.path().string()));

    // Not asked while the disc is not ready.
    FakeDrive empty;
    // Drive ready and tray closed, but no media.
    empty.phases = {{0.0, DriveReadiness{true, false, false, true}}};
    empty.identity = [](const std::string&) { return DiscIdentity::MISMATCH; };
    options = empty.options(RecoveryConfig(1.0));
    EXPECT_THROW(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), RecoveryTimeout);
    EXPECT_THAT(empty.identity_candidates, IsEmpty());
    EXPECT_THAT(empty.stages, ElementsAre("preparing:1", "waiting_media:1", "waiting_drive:0", "pending"));
}

// A throwing probe is caught and reported as waiting_drive, the same as a drive that is not ready.
TEST(Recovery, FailingProbesCountAsNothingReady) {
    FakeDrive drive;
    // A 1 s media budget polled every 0.5 s.
    auto options = drive.options(RecoveryConfig(1.0, 0.5));
    int probes = 0;
    options.probe = [&](const std::string&) -> DriveReadiness {
        // Probes at 0 s and 0.5 s throw; only the third probe reports a ready disc.
        if (++probes < 3) throw std::system_error(EIO, std::generic_category(), "gone");
        return ready_disc();
    };
    EXPECT_THROW(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), RecoveryTimeout);
    // The budget runs out before the third probe can succeed, so the call ends in timeout.
    EXPECT_THAT(drive.stages, ElementsAre("preparing:1", "waiting_drive:1", "waiting_drive:0", "pending"));
    probes = 0;
    options.config = RecoveryConfig(1.5, 0.5);
    FakeDrive second;
    // The second run uses a fresh clock; stage_cb is cleared so no stages are recorded into the
    // first drive.
    options.clock = &second.clock;
    options.stage_cb = {};
    EXPECT_EQ(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), fs::path("/dev/sr0"));
    // Failed probes at 0 s and 0.5 s, then success at 1.0 s, inside the 1.5 s budget.
    EXPECT_EQ(second.elapsed(), 1.0);
}

TEST(Recovery, CancelChecksAtEveryNamedPoint) {
    // The post-write path asks at: pass start, after the probe, after persisting, after the tray action,
    // then pass start, after the probe (tray open) and so on.
    for (int k = 1; k <= 6; ++k) {
        FakeDrive drive;
        auto options = drive.options();
        options.post_write = true;
        int asked = 0;
        // Answers yes on the k-th question only, so each k stops recovery at a different check
        // point.
        options.cancel_cb = [&] { return ++asked == k; };
        EXPECT_THROW(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), RecoveryDeferred) << k;
        EXPECT_EQ(drive.stages.back(), "deferred");
        // Persisting comes before the third question, so the attempt is recorded whenever k is 3
        // or more.
        EXPECT_EQ(drive.persisted, k >= 3) << k;
        EXPECT_EQ(drive.tray_opens, k >= 4 ? 1 : 0) << k;
    }
    // After the identity check and after the mount action.
    for (int k = 3; k <= 4; ++k) {
        FakeDrive drive;
        drive.identity = [](const std::string&) { return DiscIdentity::MATCH; };
        auto options = drive.options();
        // With a matching identity and require_mount, the questions come in this order: pass
        // start, after the probe, after the identity check, after the mount action.
        options.require_mount = true;
        int asked = 0;
        options.cancel_cb = [&] { return ++asked == k; };
        EXPECT_THROW(recover_readback_target("/dev/sr0", IMAGE_BYTES, options), RecoveryDeferred);
        // For both k, identity is asked once before the cancel takes effect.
        EXPECT_EQ(drive.identity_candidates.size(), 1u);
        if (k == 3) {
            EXPECT_EQ(drive.mounts, 0);
            EXPECT_THAT(drive.stages, ElementsAre("preparing:120", "deferred"));
        } else {
            EXPECT_EQ(drive.mounts, 1);
            EXPECT_THAT(drive.stages, ElementsAre("preparing:120", "waiting_mount:120", "deferred"));
        }
    }
}

TEST(Recovery, ArgumentsAndConfiguration) {
    try {
        // A negative expected size is refused before any probing; the options argument is left at
        // its default.
        recover_readback_target("/dev/sr0", -1);
        ADD_FAILURE();
    } catch (const std::invalid_argument& ex) {
        EXPECT_STREQ(ex.what(), "Expected readback size must be nonnegative.");
    }
    const double inf = INFINITY;
    const double nan = NAN;
    // Each triple is (media, poll, user): a zero poll, a negative media budget, a negative user
    // budget, an infinite media budget, an infinite poll, and a NaN user budget are all refused.
    const std::vector<std::array<double, 3>> refused = {
        {120, 0, 180}, {-1, 0.25, 180}, {120, 0.25, -0.5}, {inf, 0.25, 180}, {120, inf, 180}, {120, 0.25, nan},
    };
    for (const auto& [media, poll, user] : refused) {
        try {
            RecoveryConfig(media, poll, user);
            ADD_FAILURE() << media << " " << poll << " " << user;
        } catch (const std::invalid_argument& ex) {
            EXPECT_STREQ(ex.what(), "Recovery timeouts must be finite and nonnegative; polling must be positive.");
        }
    }
    // Zero budgets are accepted as long as polling is positive.
    RecoveryConfig zero(0, 0.001, 0);
    EXPECT_EQ(zero.media_timeout_s(), 0);
    RecoveryConfig defaults;
    EXPECT_EQ(defaults.media_timeout_s(), 120.0);
    EXPECT_EQ(defaults.poll_interval_s(), 0.25);
    EXPECT_EQ(defaults.user_wait_timeout_s(), 180.0);
    EXPECT_STREQ(RecoveryTimeout().what(), "Write complete \u2014 verification pending.");
    EXPECT_STREQ(RecoveryDeferred().what(), "Write complete \u2014 verification deferred.");
}

TEST(Recovery, StatusTexts) {
    using K = StageKind;
    // A Stage holds a kind, optional seconds and a third member. Set true, that member changes
    // "Write complete" to "Write outcome uncertain" in the preparing, deferred and pending texts,
    // but not in "Verifying disc…".
    const std::vector<std::pair<Stage, std::string>> cases = {
        {{K::READBACK_PREPARING, 120}, "Write complete. Preparing verification\u2026 120 seconds remaining."},
        {{K::READBACK_PREPARING, 120, true},
         "Write outcome uncertain. Preparing verification\u2026 120 seconds remaining."},
        {{K::WAITING_DRIVE, 0}, "Waiting for the drive to become available. 0 seconds remaining."},
        {{K::WAITING_MEDIA, 7}, "Waiting for the disc to become available. 7 seconds remaining."},
        {{K::WAITING_MOUNT}, "Waiting for the latest disc files to become available."},
        {{K::DIFFERENT_DISC, 3},
         "Different disc detected. Insert the disc used for this burn to continue verification. 3 seconds "
         "remaining."},
        {{K::IDENTITY_UNCERTAIN},
         "Waiting to recognize the expected disc. Check that the disc used for this burn is inserted."},
        {{K::CLOSE_TRAY, 180}, "Close the drive tray to continue verification. User action: 180 seconds remaining."},
        {{K::TRAY_CYCLE, 9}, "Refreshing the drive tray before verification. 9 seconds remaining."},
        {{K::READBACK_READY}, "Verifying disc\u2026"},
        {{K::READBACK_READY, std::nullopt, true}, "Verifying disc\u2026"},
        {{K::DEFERRED}, "Write complete \u2014 verification deferred."},
        {{K::DEFERRED, std::nullopt, true}, "Write outcome uncertain \u2014 verification deferred."},
        {{K::PENDING}, "Write complete \u2014 verification pending."},
        {{K::PENDING, std::nullopt, true}, "Write outcome uncertain \u2014 verification pending."},
    };
    // stage_key labels the failing case.
    for (const auto& [stage, text] : cases) EXPECT_EQ(stage_text(stage), text) << stage_key(stage);
}

// A mounted manifest counts as available only when every entry names a regular file of the
// recorded size that resolves inside the mount.
TEST(MountedManifest, EveryFileOfTheRecordedSizeInsideTheMount) {
    TempDir temp;
    temp.write("disc/a.txt", "alpha");
    temp.write("disc/d/b.bin", "bb");
    temp.write("outside.txt", "alpha");
    Manifest manifest;
    manifest.entries = {{"a.txt", 5, std::string(64, 'a')}, {"d/b.bin", 2, std::string(64, 'b')}};
    const fs::path disc = temp / "disc";
    EXPECT_TRUE(mounted_manifest_available(disc, manifest));
    // A mount directory that does not exist is not available.
    EXPECT_FALSE(mounted_manifest_available(temp / "missing", manifest));

    // Links are followed while they stay inside the mount.
    fs::create_directory_symlink("d", disc / "alias");
    Manifest linked = manifest;
    linked.entries[1].relpath = "alias/b.bin";
    EXPECT_TRUE(mounted_manifest_available(disc, linked));
    // The mount path itself may be a symlink; containment is judged after resolving it.
    fs::create_directory_symlink(disc, temp / "mount-link");
    EXPECT_TRUE(mounted_manifest_available(temp / "mount-link", manifest));

    struct Case {
        std::string relpath;
        std::int64_t size;
    };
    // Set up a link escaping the mount, a two-link cycle, and a directory whose name looks like a
    // file.
    fs::create_symlink("../outside.txt", disc / "escape.txt");
    fs::create_symlink("loop2", disc / "loop1");
    fs::create_symlink("loop1", disc / "loop2");
    fs::create_directories(disc / "dir.txt");
    // Cases: wrong size, missing file, escape through a link, escape through "..", a link loop, a
    // directory, and a path through a regular file.
    for (const Case& c : std::vector<Case>{{"a.txt", 4},
                                           {"missing.txt", 0},
                                           {"escape.txt", 5},
                                           {"../outside.txt", 5},
                                           {"loop1", 0},
                                           {"dir.txt", 0},
                                           {"a.txt/x", 0}}) {
        // Each bad entry is appended to an otherwise valid manifest, so that entry alone must
        // cause the false result.
        Manifest bad = manifest;
        bad.entries.push_back({c.relpath, c.size, std::string(64, 'c')});
        EXPECT_FALSE(mounted_manifest_available(disc, bad)) << c.relpath;
    }
}

// probe_readback_readiness reads tray and disc state from the fake cdrom and the mount point from
// the fake mount table.
TEST(ReadbackProbe, MountAndSizeOnlyWhenReady) {
    FakeCdrom cdrom;
    FakeMountTable mounts;
    mounts.mount_point = "/media/user/DISC";
    DriveSeams seams{nullptr, &mounts, &cdrom, "/nonexistent"};
    // With no state set for the device, the probe returns the default readiness.
    EXPECT_EQ(probe_readback_readiness("/dev/sr0", seams), DriveReadiness{});
    cdrom.set("/dev/sr0", CDS_TRAY_OPEN);
    // With the tray open, the mount point is still reported, but there is no media and the size is
    // 0.
    EXPECT_EQ(probe_readback_readiness("/dev/sr0", seams),
              (DriveReadiness{true, false, true, true, fs::path("/media/user/DISC"), 0}));
    // Disc present with the extra argument 0: the probe reports media ready but cycling
    // unsupported and 0 visible bytes.
    cdrom.set("/dev/sr0", CDS_DISC_OK, 0);
    EXPECT_EQ(probe_readback_readiness("/dev/sr0", seams),
              (DriveReadiness{true, true, false, false, fs::path("/media/user/DISC"), 0}));
    // A device the fakes know nothing about gives the default readiness.
    EXPECT_EQ(probe_readback_readiness("/dev/sda", seams), DriveReadiness{});
}

// ---- invariants over generated drive timelines ---------------------------------------------------

DriveReadiness random_readiness(std::mt19937& random, const std::vector<fs::path>& mount_points) {
    // True with the given percent chance, drawn from the shared generator.
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    DriveReadiness r;
    r.drive_ready = chance(85);
    r.media_ready = r.drive_ready && chance(70);
    int tray = static_cast<int>(random() % 3);
    r.tray_open = tray == 0 ? std::optional<bool>(true) : tray == 1 ? std::optional<bool>(false) : std::nullopt;
    // An open tray never has media ready.
    if (r.tray_open == true) r.media_ready = false;
    r.supports_cycle = chance(70);
    // A mount appears only with media ready, at either the complete mount point or the older one.
    if (r.media_ready && chance(40)) r.mounted = mount_points[random() % mount_points.size()];
    // Full size 60% of the time, otherwise half, which keeps recovery waiting for the rest.
    r.visible_bytes = chance(60) ? IMAGE_BYTES : IMAGE_BYTES / 2;
    return r;
}

TEST(RecoveryInvariants, GeneratedTimelines) {
    // Silences stderr logging for the run; the Restore guard turns it back on even when an ASSERT
    // returns early.
    set_stderr_logging(false);
    struct Restore {
        ~Restore() { set_stderr_logging(true); }
    } restore;
    TempDir temp;
    temp.write("complete/a.txt", "alpha");
    temp.write("older/other.txt", "x");
    // Only "complete" holds the manifest file a.txt, so only it can be a valid target.
    const std::vector<fs::path> mount_points = {temp / "complete", temp / "older"};
    Manifest manifest;
    manifest.mode = VerificationMode::FULL;
    manifest.entries = {{"a.txt", 5, std::string(64, 'a')}};

    // One real pending record serves every timeline; its file is reset below before each one.
    PendingVerificationStore store(temp / "state");
    const auto record = store.create(manifest, "/dev/sr0", "L", IMAGE_BYTES, BurnMode::SINGLE_SESSION, {});
    const fs::path record_file = temp / "state/pending-verification/record.json";
    const std::string fresh_record = testing::read_all(record_file);

    // A fixed seed makes every run generate the same 150 timelines.
    std::mt19937 random(20250114);
    const std::vector<double> media_budgets = {0.0, 3.0, 30.0, 120.0};
    const std::vector<double> polls = {0.25, 1.0, 3.7};
    const std::vector<double> user_budgets = {0.0, 10.0, 180.0};
    const std::vector<std::string> names = {"preparing",      "waiting_drive",      "waiting_media", "waiting_mount",
                                            "different_disc", "identity_uncertain", "close_tray",    "tray_cycle",
                                            "ready",          "deferred",           "pending"};
    // Index 0 counts returned targets, 1 timeouts, 2 deferrals.
    int outcomes[3] = {0, 0, 0};
    for (int n = 0; n < 150; ++n) {
        SCOPED_TRACE(fmt::format("timeline {}", n));
        {
            // Each timeline is a new write whose tray has not been opened yet.
            std::ofstream out(record_file, std::ios::binary | std::ios::trunc);
            // Restores the saved record, so cycle_attempted starts false again.
            out << fresh_record;
        }
        FakeDrive drive;
        drive.phases.clear();
        double at = 0;
        // One to six phases, each starting 0 to 199.95 s after the previous one.
        for (int p = 1 + static_cast<int>(random() % 6); p > 0; --p) {
            drive.phases.emplace_back(at, random_readiness(random, mount_points));
            at += static_cast<double>(random() % 4000) / 20.0;
        }
        // In a quarter of timelines the user never closes the tray; otherwise they close it 0 to
        // 199.9 s after an opening.
        drive.user_closes_after = random() % 4 == 0 ? std::nullopt : std::optional<double>((random() % 2000) / 10.0);
        drive.tray_succeeds = random() % 4 != 0;
        // Kinds 0 to 2 install match, uncertain-then-match, or mismatch; kinds 3 and 4 leave
        // identity unset.
        const int identity_kind = static_cast<int>(random() % 5);
        if (identity_kind < 3) {
            drive.identity = [identity_kind, &drive](const std::string&) {
                if (identity_kind == 0) return DiscIdentity::MATCH;
                // Doubt for a while, then the expected disc is recognised.
                if (identity_kind == 1) return drive.elapsed() < 50 ? DiscIdentity::UNCERTAIN : DiscIdentity::MATCH;
                return DiscIdentity::MISMATCH;
            };
        }
        const RecoveryConfig config(media_budgets[random() % media_budgets.size()], polls[random() % polls.size()],
                                    user_budgets[random() % user_budgets.size()]);
        const bool require_mount = random() % 3 == 0;
        // In a quarter of timelines, cancel starts after 0 to 399 questions; -1 means recovery is
        // never cancelled.
        const int cancel_after = random() % 4 == 0 ? static_cast<int>(random() % 400) : -1;

        // Up to three calls, as a burn and then retries would make them, passing the persisted flag along.
        for (int call = 0; call < 3; ++call) {
            // Each call starts from the stored record, so cycle_attempted carries over between
            // calls the same way it would between retries.
            const auto current = store.load();
            ASSERT_TRUE(current);
            auto options = drive.options(config);
            // Only the first call behaves as the call right after a burn.
            options.post_write = call == 0;
            options.cycle_attempted = current->cycle_attempted;
            options.require_mount = require_mount;
            options.manifest = &manifest;
            // Persists the attempt in the real store, in addition to the fake's flag.
            options.on_cycle_attempt = [&] {
                drive.persisted = true;
                store.mark_cycle_attempted(*current);
            };
            // Captures the fake's tray action by value before replacing it, then checks that the
            // stored record is already marked before delegating.
            options.automatic_cycle = [&, open = options.automatic_cycle](const std::string& device, double timeout_s) {
                EXPECT_TRUE(store.load()->cycle_attempted) << "the tray was touched before the record said so";
                return open(device, timeout_s);
            };
            int asked = 0;
            if (cancel_after >= 0) options.cancel_cb = [&] { return ++asked > cancel_after; };
            // Cleared per call, so stage checks apply to this call alone.
            drive.stages.clear();
            const double started = drive.clock.monotonic_s();
            int outcome = 0;
            try {
                fs::path target = recover_readback_target("/dev/sr0", IMAGE_BYTES, options);
                EXPECT_EQ(drive.stages.back(), "ready");
                // A returned target is the device or the complete mount, never the older session.
                EXPECT_TRUE(target == "/dev/sr0" || target == mount_points[0]) << target;
                EXPECT_TRUE(!require_mount || target == mount_points[0]) << target;
            } catch (const RecoveryTimeout&) {
                EXPECT_EQ(drive.stages.back(), "pending");
                outcome = 1;
            } catch (const RecoveryDeferred&) {
                EXPECT_EQ(drive.stages.back(), "deferred");
                outcome = 2;
            }
            ++outcomes[outcome];
            // Recovery never resolves a write: the record is there whatever the outcome.
            const auto after = store.load();
            ASSERT_TRUE(after);
            EXPECT_EQ(after->token, record.token);
            // The flag changes only through on_cycle_attempt; drive.persisted is never reset, so
            // it covers attempts from earlier calls too.
            EXPECT_EQ(after->cycle_attempted, current->cycle_attempted || drive.persisted);
            const double took = drive.clock.monotonic_s() - started;
            // The media and user budgets together bound one call; 1e-9 absorbs floating-point
            // rounding of summed poll steps.
            EXPECT_LE(took, config.media_timeout_s() + config.user_wait_timeout_s() + 1e-9);
            for (std::size_t i = 0; i < drive.stages.size(); ++i) {
                const std::string& stage = drive.stages[i];
                // Stage changes only: no key is reported twice in a row.
                EXPECT_TRUE(i == 0 || stage != drive.stages[i - 1]) << stage;
                EXPECT_NE(std::find(names.begin(), names.end(), stage.substr(0, stage.find(':'))), names.end())
                    << stage;
            }
            // A found target ends the timeline; otherwise the clock moves 0 to 59.9 s forward
            // before the next retry.
            if (outcome == 0) break;
            drive.clock.advance(static_cast<double>(random() % 600) / 10.0);
        }
        // At most one automatic opening per written disc, however many calls there were.
        EXPECT_LE(drive.tray_opens, 1);
    }
    // The generator reaches every outcome.
    EXPECT_GT(outcomes[0], 0);
    // Every outcome must occur at least once across the 150 timelines.
    EXPECT_GT(outcomes[1], 0);
    EXPECT_GT(outcomes[2], 0);
}

}  // namespace
}  // namespace kelvora
