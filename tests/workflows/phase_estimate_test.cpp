// The remaining-time estimate on an injected clock: when it refuses to guess, how it rounds, and that a
// burst of progress never makes the shown time drop faster than time passes.
#include "workflows/phase_estimate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvora {
namespace {

const std::string ESTIMATING = "Phase remaining: estimating\u2026";
const std::string FINISHING = "Phase remaining: finishing\u2026";

TEST(TimeText, WholeSecondsWithHoursOnlyWhenNeeded) {
    const std::pair<double, const char*> cases[] = {
        {7, "0:07"}, {59.9, "0:59"}, {750, "12:30"}, {3723, "1:02:03"}, {36000, "10:00:00"}, {-4, "0:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(time_text(seconds), text) << seconds;
}

TEST(RemainingSecondsText, RoundsCoarserAsTheTimeGrows) {
    const std::pair<double, const char*> cases[] = {
        {62, "~1:00"},                                       // to 5 s from a minute on
        {62.5, "~1:00"},                                     // 12.5 fives: the even 12
        {67.5, "~1:10"},                                     // 13.5 fives: the even 14
        {3601, "~1:00:00"}, {17, "~0:16"},                   // 8.5 twos: the even 8
        {15, "~0:16"},                                       // 7.5 twos: the even 8
        {18.9, "~0:18"},    {4.2, "~0:05"},                  // up to the next whole second
        {14.2, "~0:15"},    {13, "~0:13"},  {0.2, "~0:01"},  // never less than a second
        {-5, "~0:01"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(remaining_seconds_text(seconds), text) << seconds;
}

TEST(PhaseEstimate, NoGuessInTheFirstSecondsOrBelowTwoPercent) {
    PhaseEstimate estimate;
    EXPECT_EQ(estimate.update("burn", 0, 1000, false, 100.0), ESTIMATING);
    // Half done after two seconds: fast, but too early to say.
    EXPECT_EQ(estimate.update("burn", 500, 1000, false, 102.9), ESTIMATING);

    PhaseEstimate slow;
    slow.update("manifest", 0, 1000, false, 0.0);
    for (double t = 1; t <= 60; ++t) EXPECT_EQ(slow.update("manifest", 19, 1000, false, t), ESTIMATING) << t;
    EXPECT_THAT(slow.update("manifest", 20, 1000, false, 61), ::testing::StartsWith("Phase remaining: ~"));

    PhaseEstimate without_counts;
    without_counts.update("burn", std::nullopt, std::nullopt, false, 0.0);
    EXPECT_EQ(without_counts.update("burn", std::nullopt, std::nullopt, false, 30.0), ESTIMATING);
    EXPECT_EQ(without_counts.update("burn", 10, 0, false, 40.0), ESTIMATING);
}

TEST(PhaseEstimate, SteadyProgressGivesTheTrueRemainingTime) {
    PhaseEstimate estimate;
    std::string text;
    for (int t = 0; t <= 40; ++t) text = estimate.update("verify-disc", t * 10, 1000, false, 500.0 + t);
    ASSERT_TRUE(estimate.remaining_s());
    // Smoothing lags a falling time by a few seconds, never more.
    EXPECT_NEAR(*estimate.remaining_s(), 60.0, 5.0);
    EXPECT_EQ(text, "Phase remaining: ~1:05");
}

TEST(PhaseEstimate, FullWithoutCompletionIsFinishingNeverZero) {
    PhaseEstimate estimate;
    estimate.update("image-finalize", 0, 100, false, 0.0);
    for (int t = 1; t <= 10; ++t) estimate.update("image-finalize", t * 9, 100, false, t);
    EXPECT_EQ(estimate.update("image-finalize", 100, 100, false, 11.0), FINISHING);
    // Counts past the total, and a phase that begins already full.
    EXPECT_EQ(estimate.update("image-finalize", 130, 100, false, 12.0), FINISHING);
    EXPECT_EQ(estimate.update("verify-image", 100, 100, false, 13.0), FINISHING);
    EXPECT_EQ(estimate.update("verify-image", 100, 100, true, 14.0), "Phase remaining: done");
    EXPECT_EQ(estimate.update("manifest", 5, 100, true, 15.0), "Phase remaining: done");
}

TEST(PhaseEstimate, ABurstNeverDropsTheTimeFasterThanTimePasses) {
    PhaseEstimate estimate;
    double now = 0.0;
    std::int64_t done = 0;
    estimate.update("image-populate", done, 10'000, false, now);
    // Slow for a minute, then most of the rest arrives within seconds (a cache flushed at once), then slow.
    auto step = [&](double dt, std::int64_t grow) {
        const std::optional<double> before = estimate.remaining_s();
        now += dt;
        done += grow;
        estimate.update("image-populate", done, 10'000, false, now);
        if (before) {
            ASSERT_TRUE(estimate.remaining_s()) << now;
            EXPECT_GE(*estimate.remaining_s(), *before - 1.5 * dt - 1e-9) << now;
        }
    };
    for (int i = 0; i < 60; ++i) step(1.0, 20);
    const double before_burst = *estimate.remaining_s();
    for (int i = 0; i < 5; ++i) step(0.5, 1500);
    EXPECT_GE(*estimate.remaining_s(), before_burst - 1.5 * 2.5 - 1e-9);
    for (int i = 0; i < 20; ++i) step(1.0, 20);
    // It does come down: the shown time still falls while the phase moves on.
    EXPECT_LT(*estimate.remaining_s(), before_burst - 20);
}

TEST(PhaseEstimate, ANewPhaseForgetsTheOldOne) {
    PhaseEstimate estimate;
    for (int t = 0; t <= 10; ++t) estimate.update("manifest", t * 50, 1000, false, t);
    ASSERT_TRUE(estimate.remaining_s());
    EXPECT_EQ(estimate.update("image-populate", 600, 1000, false, 11.0), ESTIMATING);
    EXPECT_FALSE(estimate.remaining_s());
    // Within three seconds of that phase's start, however far it is.
    EXPECT_EQ(estimate.update("image-populate", 900, 1000, false, 13.0), ESTIMATING);

    // A forgotten phase starts again under the same name (the verification after the image check).
    for (int t = 14; t <= 20; ++t) estimate.update("image-populate", 900 + (t - 13), 1000, false, t);
    ASSERT_TRUE(estimate.remaining_s());
    estimate.forget_phase();
    EXPECT_EQ(estimate.update("image-populate", 10, 1000, false, 21.0), ESTIMATING);
    EXPECT_FALSE(estimate.remaining_s());
}

}  // namespace
}  // namespace kelvora
