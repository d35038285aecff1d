#include "core/clock.h"

namespace kelvora {
namespace {

class SteadyClock final : public MonotonicClock {
public:
    double now_s() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

const MonotonicClock& system_monotonic_clock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace kelvora
