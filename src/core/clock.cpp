#include "core/clock.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kelvora {
namespace {

class SystemClock final : public Clock {
public:
    double monotonic_s() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_s(double seconds) const override {
        if (seconds > 0 && std::isfinite(seconds)) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

std::chrono::steady_clock::time_point Clock::steady_now() const {
    // Rounded, not truncated: 1001.999 s is held as 1001.99899999... and must still read as 1001.999 s.
    return std::chrono::steady_clock::time_point(
        std::chrono::round<std::chrono::steady_clock::duration>(std::chrono::duration<double>(monotonic_s())));
}

bool Clock::wait_until_s(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, double deadline_s,
                         const std::function<bool()>& done) const {
    // Measured on this clock, so that an override of monotonic_s alone still decides the deadline.
    while (!done()) {
        double left = deadline_s - monotonic_s();
        if (!(left > 0)) return done();
        // In steps of at most an hour: a far or infinite deadline must not overflow the time point.
        signal.wait_for(lock, std::chrono::duration<double>(std::min(left, 3600.0)));
    }
    return true;
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock(double start_s, std::chrono::system_clock::time_point wall) : now_s_(start_s), wall_(wall) {}

double ManualClock::monotonic_s() const {
    std::lock_guard lock(mutex_);
    return now_s_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::sleep_s(double seconds) const {
    if (seconds > 0 && std::isfinite(seconds)) advance(seconds);
}

bool ManualClock::wait_until_s(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, double deadline_s,
                               const std::function<bool()>& done) const {
    // Whoever advances the clock does not know this condition variable, so the wait looks again every
    // millisecond of real time.
    while (!done()) {
        if (monotonic_s() >= deadline_s) return done();
        signal.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

void ManualClock::advance(double seconds) const {
    std::lock_guard lock(mutex_);
    now_s_ += seconds;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) const {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

}  // namespace kelvora
