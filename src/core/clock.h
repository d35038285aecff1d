// The clocks the system reads, behind an interface so that tests can drive time.
#pragma once

#include <chrono>

namespace kelvora {

/// Seconds on a clock that never jumps (for deadlines, budgets and durations).
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual double now_s() const = 0;
};

/// The steady clock of the process.
const MonotonicClock& system_monotonic_clock();

}  // namespace kelvora
