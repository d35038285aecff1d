// Time as the system reads it, behind one interface so that tests can drive it instead of waiting.
#pragma once

#include <chrono>
#include <mutex>

namespace kelvora {

/// Monotonic time for deadlines, budgets and durations; wall time for stamps; and sleeping, which a fake
/// clock turns into advancing its own time.
class Clock {
public:
    virtual ~Clock() = default;
    /// Seconds on a clock that never jumps; only differences mean anything.
    virtual double monotonic_s() const = 0;
    /// The same clock as a time point, for code that works in std::chrono.
    virtual std::chrono::steady_clock::time_point steady_now() const;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    /// Waits for the given time (nothing for zero or less).
    virtual void sleep_s(double seconds) const = 0;
};

/// The process's steady and system clocks and a real sleep.
const Clock& system_clock();

/// A clock that stands still until advanced; sleeping advances it at once. Safe to share between threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start_s = 1000.0,
                         std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{
                             std::chrono::seconds(1'790'000'000)});
    double monotonic_s() const override;
    std::chrono::system_clock::time_point wall_now() const override;
    void sleep_s(double seconds) const override;
    void advance(double seconds) const;

private:
    mutable std::mutex mutex_;
    mutable double now_s_;
    mutable std::chrono::system_clock::time_point wall_;
};

}  // namespace kelvora
