#include "core/clock.h"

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
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(monotonic_s())));
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock(double start_s, std::chrono::system_clock::time_point wall)
    : now_s_(start_s), wall_(wall) {}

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

void ManualClock::advance(double seconds) const {
    std::lock_guard lock(mutex_);
    now_s_ += seconds;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace kelvora
