/*
 * Tests ManualClock, whose monotonic and wall times move only through sleep_s, advance or
 * set_wall, and the system clock's wait_until_s. On ManualClock a wait ends either when its
 * predicate holds after a notify or when another thread advances time to the deadline. The system
 * clock waits in real time.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kelvora {
namespace {
using namespace std::chrono_literals;

TEST(ManualClock, SleepingAdvancesMonotonicAndWallTimeTogether) {
    ManualClock clock(50.0);
    auto wall = clock.wall_now();
    clock.sleep_s(2.5);
    // A negative sleep changes nothing: 50 + 2.5 gives 52.5.
    clock.sleep_s(-1);
    EXPECT_DOUBLE_EQ(clock.monotonic_s(), 52.5);
    EXPECT_EQ(clock.wall_now() - wall, std::chrono::milliseconds(2500));
    // steady_now shows the monotonic 52.5 s as 52500 ms since its epoch.
    EXPECT_EQ(clock.steady_now().time_since_epoch(), std::chrono::milliseconds(52500));

    // A wall clock set back a day moves nothing measured on the monotonic one.
    clock.set_wall(wall - std::chrono::hours(24));
    EXPECT_EQ(wall - clock.wall_now(), std::chrono::hours(24));
    EXPECT_DOUBLE_EQ(clock.monotonic_s(), 52.5);
}

TEST(ManualClock, WaitEndsWhenAnotherThreadAnswersOrAdvancesPastTheDeadline) {
    ManualClock clock(10.0);
    std::mutex mutex;
    std::condition_variable signal;
    bool answered = false;

    // Time stands still for a waiter: only an advance to the deadline ends the wait without an answer.
    auto unanswered = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        return clock.wait_until_s(signal, lock, 12.0, [&] { return answered; });
    });
    // 10 + 1.5 = 11.5 is short of the 12.0 deadline, so the waiter is still blocked; a further 0.5
    // reaches 12.0 and the wait returns false.
    clock.advance(1.5);
    EXPECT_EQ(unanswered.wait_for(20ms), std::future_status::timeout);
    clock.advance(0.5);
    EXPECT_FALSE(unanswered.get());
    EXPECT_DOUBLE_EQ(clock.monotonic_s(), 12.0);

    auto answering = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        return clock.wait_until_s(signal, lock, 20.0, [&] { return answered; });
    });
    {
        std::lock_guard lock(mutex);
        answered = true;
    }
    signal.notify_all();
    EXPECT_TRUE(answering.get());
    // A wait that ends with an answer leaves time where it was.
    EXPECT_DOUBLE_EQ(clock.monotonic_s(), 12.0);
}

TEST(SystemClock, WaitReturnsTheAnswerOrTimesOut) {
    const Clock& clock = system_clock();
    std::mutex mutex;
    std::condition_variable signal;
    std::unique_lock lock(mutex);
    // A predicate that already holds returns true without waiting.
    EXPECT_TRUE(clock.wait_until_s(signal, lock, clock.monotonic_s() + 60, [] { return true; }));
    // With the deadline already past and the predicate false, the wait returns false.
    EXPECT_FALSE(clock.wait_until_s(signal, lock, clock.monotonic_s() - 1, [] { return false; }));
    double start = clock.monotonic_s();
    EXPECT_FALSE(clock.wait_until_s(signal, lock, start + 0.02, [] { return false; }));
    // The timed wait lasts at least 20 ms of real monotonic time.
    EXPECT_GE(clock.monotonic_s(), start + 0.02);
}

}  // namespace
}  // namespace kelvora
