/*
 * Exercises DryRunBackend, which simulates a burn. It checks the job the way the real cdrskin
 * backend would, then advances a byte counter once per 50 ms tick on a worker thread. It delivers
 * an opening output line, BurnProgress snapshots and one BurnOutcome to the receivers passed to
 * start. Tests that inject a ManualClock get elapsed and duration values that are exact multiples
 * of a tick; backends built without one run on real time. A saved cdrskin transcript, when given,
 * is parsed and replayed on the caller's thread before the simulation starts. Only one run may be
 * active at a time.
 */
#include "optical/dry_run_backend.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "optical/cdrskin_backend.h"
#include "support/fake_process_runner.h"
#include "support/fakes/backend_test_support.h"
#include "support/fakes/fake_tools.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using kelvora::testing::FakeProcessRunner;
using kelvora::testing::fixture;
using kelvora::testing::make_image;
using kelvora::testing::Reports;
using kelvora::testing::single_session_job;
using kelvora::testing::TempDir;
using kelvora::testing::thread_count;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using SteadyClock = std::chrono::steady_clock;

// Each test gets a fresh temporary directory for image files, a manual clock starting at zero, and
// a Reports collector. Its on_progress, on_finished and on_output receivers record whatever the
// backend delivers.
class DryRunTest : public ::testing::Test {
protected:
    TempDir dir;
    ManualClock clock{0.0};
    Reports reports;

    // Writes an image of exactly the given number of bytes as burn.iso and wraps it in a
    // one-session job. That byte count is what the simulation counts up to.
    PreparedJob job_of(std::int64_t bytes) { return single_session_job(make_image(dir / "burn.iso", bytes)); }

    // Passes the second argument as false and hands over all three Reports receivers, so output
    // lines are captured along with progress and outcomes.
    StreamHandle* start(DryRunBackend& backend, const PreparedJob& job) {
        return backend.start(job, false, reports.on_progress(), reports.on_finished(), reports.on_output());
    }
};

// Zero, both signs of zero, negatives, NaN and both infinities must all throw
// std::invalid_argument with the same explanation.
TEST(DryRunRateTest, OnlyAFiniteRateAboveZeroIsAccepted) {
    for (double rate : {0.0, -1.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()}) {
        try {
            DryRunBackend backend(rate);
            ADD_FAILURE() << "accepted " << rate;
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), HasSubstr("finite number of bytes per second above zero")) << rate;
        }
    }
    // A rate only has to be positive and finite; how slowly it would run does not matter.
    EXPECT_NO_THROW(DryRunBackend(1e-9));
    DryRunBackend backend;
    // The default of 25 165 824 bytes a second is 24 × 1 048 576.
    EXPECT_EQ(backend.speed_bytes_per_s(), 25'165'824.0);
    EXPECT_EQ(backend.name(), "dryrun");
    EXPECT_EQ(backend.capabilities(), (BackendCapabilities{false, true, true}));
    EXPECT_FALSE(backend.reload_media("/dev/sr0"));
}

// prepare returns the command line the real backend builds for the job, with a leading "(dry-run)"
// marker and nothing else changed.
TEST_F(DryRunTest, PrepareIsTheRealVectorBehindAMarker) {
    auto job = job_of(5000);
    DryRunBackend backend;
    auto argv = backend.prepare(job);
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[0], "(dry-run)");
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), cdrskin_write_argv(job, "cdrskin"));
    EXPECT_EQ(argv[1], "cdrskin");
}

// Each change breaks one precondition: a non-optical device path, a blank state that is unset, a
// speed the disc does not list, a missing image file, or too little free space. The real backend's
// prepare must refuse each one. The dry run's start must then throw a BurnError with the same code
// and message, and deliver nothing to any receiver.
TEST_F(DryRunTest, RefusesWhatTheRealBackendRefusesInTheSameWords) {
    auto job = job_of(5000);
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", "/usr/bin/cdrskin"}};
    // Only prepare is called on the real backend, never start; the fake runner just resolves the
    // cdrskin program.
    CdrskinBackend real([] {}, std::nullopt, runner);
    DryRunBackend dry(1e9, std::nullopt, clock);

    std::vector<std::function<void(PreparedJob&)>> changes = {
        [](PreparedJob& j) { j.device = "/dev/sda"; },
        [](PreparedJob& j) { j.media.blank.reset(); },
        [](PreparedJob& j) {
            j.speed = 8;
            j.media.supported_write_speeds = {4, 6};
        },
        [](PreparedJob& j) { j.image.path = "/nonexistent/burn.iso"; },
        [](PreparedJob& j) { j.media.free_bytes = 2048; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Every case starts from an unmodified copy, so the changes do not accumulate.
        PreparedJob changed = job;
        changes[i](changed);
        std::optional<BurnError> real_error;
        try {
            real.prepare(changed);
        } catch (const BurnError& error) {
            real_error = error;
        }
        ASSERT_TRUE(real_error) << i;
        try {
            dry.start(changed, true, reports.on_progress(), reports.on_finished(), reports.on_output());
            ADD_FAILURE() << "dry run accepted job " << i;
        } catch (const BurnError& error) {
            EXPECT_EQ(error.code(), real_error->code()) << i;
            EXPECT_EQ(error.message(), real_error->message()) << i;
        }
    }
    EXPECT_THAT(reports.output(), IsEmpty());
    EXPECT_THAT(reports.outcomes(), IsEmpty());
}

// At 4 × 1 048 576 = 4 194 304 bytes a second, a 50 ms tick covers 209 715.2 bytes, truncated to
// 209 715. Five ticks reach 1 048 575, one byte short, so a sixth tick finishes the image. That
// gives six snapshots and an outcome lasting 6 × 0.05 = 0.30 s.
TEST_F(DryRunTest, OneMebibyteAtAFastRateRisesToOneSuccessfulOutcome) {
    auto job = job_of(1 << 20);
    DryRunBackend backend(4 * 1048576.0, std::nullopt, clock);  // 209 715 bytes a tick
    // A dry run has no process to hand back, so start returns null and completion is observed
    // through wait.
    EXPECT_EQ(start(backend, job), nullptr);
    ASSERT_TRUE(backend.wait(30.0));

    EXPECT_THAT(reports.output(), ElementsAre("Kelvora dry-run backend: no physical media will be written."));
    auto progress = reports.progress();
    ASSERT_EQ(progress.size(), 6u);
    double previous = 0.0;
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const auto& p = progress[i];
        ASSERT_TRUE(p.fraction);
        EXPECT_GT(*p.fraction, previous) << i;
        previous = *p.fraction;
        // Bytes written grow by one tick's worth per snapshot and are clamped to the image size on
        // the last tick.
        EXPECT_EQ(p.bytes_written, std::min<std::int64_t>(209'715 * static_cast<std::int64_t>(i + 1), 1 << 20));
        EXPECT_EQ(p.total_bytes, 1 << 20);
        EXPECT_EQ(p.fifo_percent, 100);
        EXPECT_EQ(p.buffer_percent, 100);
        // The speed figures in these tests match the byte rate divided by the DVD 1x rate of 1 385
        // 000 bytes a second, rounded to one decimal. Here 4 194 304 / 1 385 000 ≈ 3.03, shown as
        // 3.0.
        EXPECT_EQ(p.actual_speed_x, 3.0);
        EXPECT_EQ(p.state, "writing");
        // The first snapshot reports zero elapsed time even though it already carries one tick's
        // bytes; each later snapshot is 0.05 s further on.
        EXPECT_NEAR(p.elapsed_s, 0.05 * static_cast<double>(i), 1e-9);
        // The ETA extrapolates linearly from elapsed time and fraction done, so it reaches zero on
        // the final snapshot.
        EXPECT_NEAR(*p.eta_s, p.elapsed_s / *p.fraction * (1.0 - *p.fraction), 1e-9);
    }
    EXPECT_EQ(previous, 1.0);

    auto outcomes = reports.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    BurnOutcome expected;
    expected.success = true;
    expected.exit_code = 0;
    expected.error_detail = "dry-run completed";
    // Duration is copied in so the struct comparison checks every other field exactly; duration
    // itself is checked with a tolerance below.
    expected.duration_s = outcomes[0].duration_s;
    expected.peak_speed_x = 3.0;
    expected.min_fifo_percent = 100;
    expected.min_buffer_percent = 100;
    EXPECT_EQ(outcomes[0], expected);
    EXPECT_NEAR(outcomes[0].duration_s, 0.30, 1e-9);
}

// The default rate gives 25 165 824 / 1 385 000 ≈ 18.17, shown as 18.2. A 4096-byte image takes a
// single tick.
TEST_F(DryRunTest, DefaultRateShowsAsEighteenPointTwo) {
    auto job = job_of(4096);
    DryRunBackend backend(DryRunBackend::DEFAULT_SPEED_BYTES_PER_S, std::nullopt, clock);
    start(backend, job);
    ASSERT_TRUE(backend.wait(30.0));
    ASSERT_EQ(reports.progress().size(), 1u);
    EXPECT_EQ(reports.progress()[0].actual_speed_x, 18.2);
    EXPECT_EQ(reports.outcomes().at(0).peak_speed_x, 18.2);
}

// At 100 000 bytes a second a tick is 5 000 bytes, so the whole mebibyte would need 210 ticks.
// Cancelling inside the third progress callback stops any further snapshots, and the outcome's
// 0.15 s is exactly those three ticks.
TEST_F(DryRunTest, CancelEndsTheRunAfterTheCurrentTick) {
    auto job = job_of(1 << 20);
    DryRunBackend backend(100'000.0, std::nullopt, clock);  // 5 000 bytes a tick, 210 ticks in all
    auto progress = reports.on_progress();
    backend.start(
        job, false,
        [&](const BurnProgress& p) {
            progress(p);
            if (reports.progress().size() == 3) backend.cancel();
        },
        reports.on_finished());
    ASSERT_TRUE(backend.wait(30.0));
    EXPECT_EQ(reports.progress().size(), 3u);
    auto outcomes = reports.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].success);
    EXPECT_FALSE(outcomes[0].exit_code);
    EXPECT_TRUE(outcomes[0].cancelled);
    EXPECT_EQ(outcomes[0].error_code, ErrorCode::CANCELLED);
    EXPECT_EQ(outcomes[0].error_detail, "dry-run cancelled");
    EXPECT_NEAR(outcomes[0].duration_s, 0.15, 1e-9);
    // 100 000 / 1 385 000 ≈ 0.07, which rounds to 0.1.
    EXPECT_EQ(outcomes[0].peak_speed_x, 0.1);
    EXPECT_EQ(outcomes[0].min_fifo_percent, 100);
    EXPECT_EQ(outcomes[0].min_buffer_percent, 100);

    // The next run starts with the flag cleared.
    Reports again;
    // 10 000 bytes at 5 000 a tick take two ticks and succeed, so the cancel request from the
    // previous run was not carried over.
    backend.start(job_of(10'000), false, again.on_progress(), again.on_finished());
    ASSERT_TRUE(backend.wait(30.0));
    EXPECT_EQ(again.progress().size(), 2u);
    ASSERT_EQ(again.outcomes().size(), 1u);
    EXPECT_TRUE(again.outcomes()[0].success);
}

// On the real clock at 1000 bytes a second, the mebibyte would take about 1 049 s. The test
// cancels from its own thread once the worker has delivered a snapshot. It then requires the
// outcome within a second, so the worker must react to cancel long before the run would end.
TEST_F(DryRunTest, CancelFromAnotherThreadLandsWithinATickOfRealTime) {
    auto job = job_of(1 << 20);
    DryRunBackend backend(1000.0);  // system clock: about seventeen minutes to finish
    std::promise<void> first;
    bool signalled = false;
    auto progress = reports.on_progress();
    backend.start(
        job, false,
        [&](const BurnProgress& p) {
            progress(p);
            if (!signalled) {
                signalled = true;
                first.set_value();
            }
        },
        reports.on_finished());
    // Blocks until the worker has produced its first snapshot, so cancel hits a run that is
    // already under way.
    first.get_future().wait();
    auto cancelled_at = SteadyClock::now();
    backend.cancel();
    ASSERT_TRUE(reports.wait_for_outcome(10.0));
    // One tick is 50 ms; allow a loaded machine some slack.
    EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - cancelled_at).count(), 1.0);
    EXPECT_EQ(reports.outcomes().at(0).error_code, ErrorCode::CANCELLED);
    EXPECT_LE(reports.progress().size(), 2u);
    EXPECT_TRUE(backend.wait(10.0));
}

// 10 bytes a second is half a byte per tick, which would truncate to zero. Each tick still
// advances at least one byte, so five bytes take five ticks and 0.25 s. The speed 10 / 1 385 000
// rounds to 0.0.
TEST_F(DryRunTest, ARateBelowTwentyBytesASecondStillAdvances) {
    auto job = job_of(5);
    DryRunBackend backend(10.0, std::nullopt, clock);  // half a byte a tick
    start(backend, job);
    ASSERT_TRUE(backend.wait(30.0));
    std::vector<std::int64_t> written;
    for (const auto& p : reports.progress()) written.push_back(*p.bytes_written);
    EXPECT_THAT(written, ElementsAre(1, 2, 3, 4, 5));
    ASSERT_EQ(reports.outcomes().size(), 1u);
    EXPECT_TRUE(reports.outcomes()[0].success);
    EXPECT_EQ(reports.outcomes()[0].peak_speed_x, 0.0);
    EXPECT_NEAR(reports.outcomes()[0].duration_s, 0.25, 1e-9);
}

// A zero-byte image succeeds at once with zero duration and no progress, even at an extreme rate.
TEST_F(DryRunTest, AnEmptyImageFinishesAtOnceWithoutProgress) {
    auto job = job_of(0);
    DryRunBackend backend(1e300, std::nullopt, clock);
    start(backend, job);
    ASSERT_TRUE(backend.wait(30.0));
    EXPECT_THAT(reports.progress(), IsEmpty());
    ASSERT_EQ(reports.outcomes().size(), 1u);
    EXPECT_TRUE(reports.outcomes()[0].success);
    EXPECT_EQ(reports.outcomes()[0].duration_s, 0.0);
}

// One tick at 1e300 bytes a second far exceeds the image, so the single snapshot is clamped to 6
// 144 bytes and a fraction of exactly 1.0.
TEST_F(DryRunTest, AHugeRateWritesEverythingInOneTick) {
    auto job = job_of(3 * 2048);
    DryRunBackend backend(1e300, std::nullopt, clock);
    start(backend, job);
    ASSERT_TRUE(backend.wait(30.0));
    ASSERT_EQ(reports.progress().size(), 1u);
    EXPECT_EQ(reports.progress()[0].fraction, 1.0);
    EXPECT_EQ(reports.progress()[0].bytes_written, 3 * 2048);
}

// The transcript holds a banner, a progress line ended by a carriage return, an OK line, and a
// line with a byte that is not valid text. Parsing yields two snapshots on the calling thread: "3
// of 10 MB" gives fraction 0.3 with fifo 97 and 13.3x, then a finished state at 1.0. The worker
// then adds one simulated snapshot. At 1e9 bytes a second the 10 MiB image completes in one tick,
// shown as 722.0 because 1e9 / 1 385 000 ≈ 722.02.
TEST_F(DryRunTest, FixtureSnapshotsComeFirstOnTheCallersThread) {
    auto job = job_of(10 * 1048576);
    auto saved = dir.write("saved.txt",
                           "cdrskin: beginning to burn disc\r\n"
                           "Track 01:    3 of   10 MB written (fifo  97%) [buf  50%]  13.3x.\r"
                           "OK\n\xff undecodable\n");
    DryRunBackend backend(1e9, saved, clock);
    const auto caller = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    auto progress = reports.on_progress();
    backend.start(
        job, false,
        [&](const BurnProgress& p) {
            threads.push_back(std::this_thread::get_id());
            progress(p);
        },
        reports.on_finished());
    // Replayed snapshots have arrived before start returns.
    ASSERT_GE(reports.progress().size(), 2u);
    ASSERT_TRUE(backend.wait(30.0));

    auto snapshots = reports.progress();
    ASSERT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(snapshots[0].state, "writing");
    EXPECT_DOUBLE_EQ(*snapshots[0].fraction, 0.3);
    EXPECT_EQ(snapshots[0].fifo_percent, 97);
    EXPECT_EQ(snapshots[0].actual_speed_x, 13.3);
    EXPECT_EQ(snapshots[0].elapsed_s, 0.0);
    // Replayed snapshots report zero elapsed time and carry no ETA.
    EXPECT_FALSE(snapshots[0].eta_s);
    EXPECT_EQ(snapshots[1].state, "finished");
    EXPECT_EQ(snapshots[1].fraction, 1.0);
    EXPECT_EQ(snapshots[2].fifo_percent, 100);
    EXPECT_EQ(snapshots[2].actual_speed_x, 722.0);
    EXPECT_EQ(threads[0], caller);
    EXPECT_EQ(threads[1], caller);
    EXPECT_NE(threads[2], caller);
    EXPECT_EQ(reports.outcomes().size(), 1u);
}

// The recorded cdrskin write transcript is parsed into progress snapshots, the eighth at 10 MiB.
// The last snapshot then carries the full 11 376 640-byte image size.
TEST_F(DryRunTest, RecordedWriteReplaysThroughTheRealParser) {
    auto job = job_of(11'376'640);
    auto saved = dir.write("recorded.txt", fixture("cdrskin_write_progress.txt"));
    DryRunBackend backend(1e12, saved, clock);
    start(backend, job);
    ASSERT_TRUE(backend.wait(30.0));
    auto snapshots = reports.progress();
    ASSERT_EQ(snapshots.size(), 9u);
    EXPECT_EQ(snapshots[0].actual_speed_x, 113.3);
    EXPECT_EQ(snapshots[7].bytes_written, 10 * 1048576);
    EXPECT_EQ(snapshots[8].bytes_written, 11'376'640);
}

// A transcript path that does not exist makes start throw std::runtime_error and leaves nothing
// running: wait(0.0) returns true at once and no outcome is delivered.
TEST_F(DryRunTest, MissingFixtureFailsTheStartAndLeavesNothingRunning) {
    auto job = job_of(4096);
    DryRunBackend backend(1e9, dir / "missing.txt", clock);
    EXPECT_THROW(start(backend, job), std::runtime_error);
    EXPECT_TRUE(backend.wait(0.0));
    EXPECT_THAT(reports.outcomes(), IsEmpty());
}

// 4096 × 20 bytes a second is 4096 bytes per tick, three ticks for the image. The first progress
// callback parks the worker until released, so the second start lands during the run. It must fail
// with UNKNOWN, and wait(0.0) must report the run unfinished. Every receiver throws, yet the run
// must continue to the end and still report success.
TEST_F(DryRunTest, OneRunAtATimeAndReceiversThatThrowDoNotEndIt) {
    auto job = job_of(3 * 4096);
    DryRunBackend backend(4096 * 20.0, std::nullopt, clock);  // 4096 bytes a tick
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> blocked;
    bool first = true;
    backend.start(
        job, false,
        [&](const BurnProgress&) {
            if (first) {
                first = false;
                blocked.set_value();
                released.wait();
            }
            throw std::runtime_error("progress receiver broke");
        },
        [&](const BurnOutcome& outcome) {
            // The outcome is recorded before throwing, so the test can see it was delivered.
            reports.on_finished()(outcome);
            throw std::runtime_error("finished receiver broke");
        },
        [](const std::string&) { throw std::runtime_error("output receiver broke"); });
    blocked.get_future().wait();
    try {
        backend.start(job, false, {}, {});
        ADD_FAILURE() << "second start accepted";
    } catch (const BurnError& error) {
        EXPECT_EQ(error.code(), ErrorCode::UNKNOWN);
        EXPECT_EQ(error.message(), "A write is already running.");
    }
    EXPECT_FALSE(backend.wait(0.0));
    release.set_value();
    ASSERT_TRUE(backend.wait(30.0));
    ASSERT_EQ(reports.outcomes().size(), 1u);
    EXPECT_TRUE(reports.outcomes()[0].success);
}

// On the real clock at 1000 bytes a second the run cannot finish during the test. Destroying the
// backend after the first snapshot must cancel the worker, deliver a CANCELLED outcome and join
// the thread, leaving the thread count as before.
TEST_F(DryRunTest, DestroyingARunningBackendCancelsAndJoinsIt) {
    auto job = job_of(1 << 20);
    const auto threads_before = thread_count();
    auto backend = std::make_unique<DryRunBackend>(1000.0);
    std::promise<void> first;
    bool signalled = false;
    backend->start(
        job, false,
        [&](const BurnProgress&) {
            if (!signalled) {
                signalled = true;
                first.set_value();
            }
        },
        reports.on_finished());
    first.get_future().wait();
    backend.reset();
    // The outcome is already recorded when reset returns, with no extra waiting.
    ASSERT_EQ(reports.outcomes().size(), 1u);
    EXPECT_EQ(reports.outcomes()[0].error_code, ErrorCode::CANCELLED);
    EXPECT_EQ(thread_count(), threads_before);
}

// An engine's view: the same code drives either backend to exactly one outcome.
BurnOutcome drive(BurnBackend& backend, const PreparedJob& job, std::vector<BurnProgress>& progress) {
    // A real backend returns a process handle to wait on, while the dry run returns null. Either
    // way, exactly one outcome must reach the receivers.
    Reports reports;
    StreamHandle* process = backend.start(job, true, reports.on_progress(), reports.on_finished(), reports.on_output());
    if (process) process->wait();
    EXPECT_TRUE(reports.wait_for_outcome(30.0));
    progress = reports.progress();
    EXPECT_EQ(reports.outcomes().size(), 1u);
    return reports.outcomes().at(0);
}

// tools answers any cdrskin invocation with a recorded progress transcript for the real backend;
// the simulated backend at 1e8 bytes a second needs no tool. Both must end with success, exit code
// 0 and a last snapshot at fraction 1.0.
TEST_F(DryRunTest, EitherBackendServesTheSameEngineCode) {
    auto job = job_of(11'376'640);
    kelvora::testing::FakeTools tools;
    tools.add("cdrskin", {{"*", {fixture("cdrskin_write_progress.txt")}}});
    CdrskinBackend real([] {});
    DryRunBackend simulated(1e8, std::nullopt, clock);
    for (BurnBackend* backend : std::initializer_list<BurnBackend*>{&real, &simulated}) {
        std::vector<BurnProgress> progress;
        auto outcome = drive(*backend, job, progress);
        EXPECT_TRUE(outcome.success) << backend->name();
        EXPECT_EQ(outcome.exit_code, 0) << backend->name();
        ASSERT_FALSE(progress.empty()) << backend->name();
        EXPECT_EQ(progress.back().fraction, 1.0) << backend->name();
    }
}

}  // namespace
}  // namespace kelvora
