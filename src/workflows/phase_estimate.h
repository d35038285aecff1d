// The remaining time of a phase as a user reads it while a burn runs. Progress comes in bursts (a builder
// that writes a large file, a writer that fills its buffer first), so the shown estimate follows a smoothed
// rate and falls no faster than time passes; both faces can show it, so it knows no clock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

/// Whole seconds as "m:ss", or "h:mm:ss" from one hour on: 0:07, 12:30, 1:02:03. Negative times read 0:00.
std::string time_text(double seconds);

/// Remaining seconds, rounded so that the display does not flicker: to 5 s from a minute on, to 2 s from
/// 15 s on (halves to the even multiple), else up to the next whole second; "~1:00" for 62.
std::string remaining_seconds_text(double seconds);

class PhaseEstimate {
public:
    /// Feeds one sample of the named phase at monotonic time `now_s` and returns the text to show
    /// ("Phase remaining: estimating…", "Phase remaining: ~1:00", …). A name other than the last one
    /// starts a new phase; `done` or `total` absent means the phase has no counts.
    std::string update(std::string_view phase, std::optional<std::int64_t> done, std::optional<std::int64_t> total,
                       bool complete, double now_s);

    /// The next sample starts a new phase, whatever its name.
    void forget_phase() { phase_.reset(); }

    /// The smoothed remaining seconds last shown, if a time was shown since the phase began.
    std::optional<double> remaining_s() const { return smoothed_s_; }

private:
    std::optional<std::string> phase_;
    double phase_start_s_ = 0.0;
    double last_sample_s_ = 0.0;
    std::optional<std::int64_t> last_done_;
    std::optional<double> rate_average_;
    std::optional<double> smoothed_s_;
};

}  // namespace kelvora
