/*
 * Formats times for display and estimates a phase's remaining time. PhaseEstimate keeps state
 * across update calls: the current phase name, its start time, the last sample, a moving average
 * of the instantaneous rate, and the smoothed remaining seconds. A new phase name resets all of
 * it. After a settling period, the rate used is the slower of the whole-phase average and the
 * moving average, and the shown estimate moves toward the raw value at different speeds upward and
 * downward.
 */
#include "workflows/phase_estimate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kelvora {

namespace {

constexpr const char* ESTIMATING = "Phase remaining: estimating\u2026";
constexpr const char* FINISHING = "Phase remaining: finishing\u2026";
constexpr const char* DONE = "Phase remaining: done";

// A phase younger than this, or less done than this fraction, has no rate worth showing yet.
constexpr double SETTLE_S = 3.0;
constexpr double SETTLE_FRACTION = 0.02;
// Samples closer together than this say more about the reporter's buffering than about the rate.
constexpr double MIN_RATE_INTERVAL_S = 0.2;
// The share of the newest instantaneous rate in the moving average. For example, a previous
// average of 100/s and a new rate of 200/s give 0.22*200 + 0.78*100 = 122/s.
constexpr double RATE_WEIGHT = 0.22;
// Per sample, a rising estimate closes 45% of the gap to the raw value and a falling one 18%.
constexpr double RISE_FACTOR = 0.45;
constexpr double FALL_FACTOR = 0.18;
// The most the shown estimate may fall per second of sample interval.
constexpr double MAX_FALL_PER_S = 1.5;

// Round half to even, independent of the floating-point environment.
double round_half_even(double value) {
    // For example, 12.5 gives floor 12 with rest 0.5, and 12 is even, so 12; 13.5 gives 14; 12.6
    // gives 13.
    const double floor = std::floor(value);
    const double rest = value - floor;
    if (rest > 0.5) return floor + 1;
    if (rest < 0.5) return floor;
    return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1;
}

}  // namespace

std::string time_text(double seconds) {
    // Negative values become 0 and fractions are dropped. For example, 3723.9 gives 3723 seconds,
    // shown as 1:02:03.
    const auto whole = static_cast<std::int64_t>(std::max(0.0, seconds));
    const std::int64_t hours = whole / 3600;
    const std::int64_t minutes = whole / 60 % 60;
    const std::int64_t rest = whole % 60;
    if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, rest);
    return fmt::format("{}:{:02}", minutes, rest);
}

std::string remaining_seconds_text(double seconds) {
    // Values below 1 show as 1 second. Examples: 62 becomes 12.4*5, rounded to 60, "~1:00"; 17
    // becomes 8.5*2, rounded to 16, "~0:16"; 4.2 becomes floor(5.199) = 5, "~0:05".
    double shown = std::max(1.0, seconds);
    if (shown >= 60)
        shown = round_half_even(shown / 5) * 5;
    else if (shown >= 15)
        shown = round_half_even(shown / 2) * 2;
    else
        shown = std::floor(shown + 0.999);
    return "~" + time_text(shown);
}

std::string PhaseEstimate::update(std::string_view phase, std::optional<std::int64_t> done,
                                  std::optional<std::int64_t> total, bool complete, double now_s) {
    // A new phase starts every timer and average from this sample and shows no time yet, only
    // done, finishing or estimating.
    if (!phase_ || *phase_ != phase) {
        phase_ = std::string(phase);
        phase_start_s_ = last_sample_s_ = now_s;
        last_done_ = done;
        rate_average_.reset();
        smoothed_s_.reset();
        if (complete) return DONE;
        if (done && total && *total > 0 && *done >= *total) return FINISHING;
        return ESTIMATING;
    }
    // smoothed_s_ is set to 0 so that remaining_s() reads zero once the phase is complete.
    if (complete) {
        last_sample_s_ = now_s;
        last_done_ = done;
        smoothed_s_ = 0.0;
        return DONE;
    }
    // With no counts, or nothing done yet, no rate can be computed.
    if (!done || !total || *total <= 0 || *done <= 0) return ESTIMATING;
    // Clamps a done count above the total down to the total, which then reads as finishing.
    const std::int64_t count = std::clamp(*done, std::int64_t{0}, *total);
    if (count >= *total) return FINISHING;

    const double elapsed = now_s - phase_start_s_;
    // For example, 5 s in but only 1% done still shows estimating. The last sample moves here so
    // the first rate interval starts from a settled point.
    if (elapsed < SETTLE_S || static_cast<double>(count) / static_cast<double>(*total) < SETTLE_FRACTION) {
        last_sample_s_ = now_s;
        last_done_ = count;
        return ESTIMATING;
    }
    // The rate over the whole phase. The 0.001 s floor avoids dividing by zero.
    const double average = static_cast<double>(count) / std::max(elapsed, 0.001);
    const double interval = std::max(0.0, now_s - last_sample_s_);
    // An instantaneous rate is taken only when the count grew and at least 0.2 s passed. The
    // sample point still advances at 448, so a too-short interval is not measured later either.
    if (last_done_ && count > *last_done_ && interval >= MIN_RATE_INTERVAL_S) {
        const double instant = static_cast<double>(count - *last_done_) / interval;
        if (instant > 0)
            rate_average_ = rate_average_ ? RATE_WEIGHT * instant + (1 - RATE_WEIGHT) * *rate_average_ : instant;
    }
    last_sample_s_ = now_s;
    last_done_ = count;

    // The slower of the two rates: a burst raises the recent rate long before the phase is really faster.
    const double rate = rate_average_ ? std::min(average, *rate_average_) : average;
    if (rate <= 0) return ESTIMATING;
    // For example, total 1000, count 400 and rate 20/s give 30 s.
    const double raw = std::max(0.0, static_cast<double>(*total - count) / rate);
    double smoothed = raw;
    if (smoothed_s_) {
        const double previous = *smoothed_s_;
        // With previous 30: raw 50 gives 30 + 20*0.45 = 39; raw 10 gives 30 - 20*0.18 = 26.4,
        // which the fall limit over a 1 s interval raises to 28.5.
        smoothed = previous + (raw - previous) * (raw > previous ? RISE_FACTOR : FALL_FACTOR);
        if (interval > 0) smoothed = std::max(smoothed, previous - MAX_FALL_PER_S * interval);
    }
    smoothed_s_ = std::max(0.0, smoothed);
    return "Phase remaining: " + remaining_seconds_text(*smoothed_s_);
}

}  // namespace kelvora
