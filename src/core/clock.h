// Time as the system reads it, behind one interface so that tests can drive it instead of waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kelvora {

/// Monotonic time for deadlines, budgets and durations; wall time for stamps; sleeping, which a fake clock
/// turns into advancing its own time; and waiting for another thread with a deadline.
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
    /// Waits on `signal`, whose mutex `lock` holds, until `done` returns true or monotonic time reaches
    /// `deadline_s`; returns what `done` returns last. Another thread ends the wait early by making `done`
    /// true under the mutex and notifying `signal`.
    virtual bool wait_until_s(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, double deadline_s,
                              const std::function<bool()>& done) const;
};

/// The process's steady and system clocks and a real sleep.
const Clock& system_clock();

/// A clock that stands still until advanced; sleeping advances it at once, while a wait for another thread
/// lasts until that thread answers or someone advances the clock past the deadline. Safe to share between
/// threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start_s = 1000.0,
                         std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{
                             std::chrono::seconds(1'790'000'000)});
    double monotonic_s() const override;
    std::chrono::system_clock::time_point wall_now() const override;
    void sleep_s(double seconds) const override;
    bool wait_until_s(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, double deadline_s,
                      const std::function<bool()>& done) const override;
    void advance(double seconds) const;
    /// Sets the wall time alone, as a real wall clock can jump either way; monotonic time stays.
    void set_wall(std::chrono::system_clock::time_point wall) const;

private:
    mutable std::mutex mutex_;
    mutable double now_s_;
    mutable std::chrono::system_clock::time_point wall_;
};

}  // namespace kelvora
