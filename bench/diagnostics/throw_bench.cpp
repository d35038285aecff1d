// The cost of recording where exceptions are thrown: the same throws, timed with the recording on and off
// in alternating rounds; prints the medians and their ratio. Three paths: a bare throw caught three calls up;
// the same below a deep stack, where the recording walks its full frame budget while the throw unwinds three
// frames; and a failure as the program meets it, a file that cannot be opened.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/durable.h"
#include "diagnostics/incident.h"

namespace {

constexpr int THROWS_PER_ROUND = 2000;
constexpr int ROUNDS = 41;

[[gnu::noipa]] void inner(int value) { throw std::runtime_error(value > 0 ? "refused" : "failed"); }
[[gnu::noipa]] void middle(int value) { inner(value + 1); }
[[gnu::noipa]] int outer(int value) {
    try {
        middle(value);
    } catch (const std::runtime_error& error) {
        return static_cast<int>(error.what()[0]);
    }
    return 0;
}

// A failure as the program meets it: a file that cannot be opened, reported by an exception.
[[gnu::noipa]] int missing_file(int) {
    try {
        return static_cast<int>(kelvora::read_file("/nonexistent/kelvora-bench/file").size());
    } catch (const std::system_error& error) {
        return error.code().value();
    }
}

using Path = int (*)(int);

// Nanoseconds per throw of one round.
[[gnu::noipa]] double round_ns(Path path, int depth) {
    if (depth > 0) {
        const double ns = round_ns(path, depth - 1);
        asm volatile("" ::: "memory");  // a real frame per level, not a loop
        return ns;
    }
    int sink = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < THROWS_PER_ROUND; ++i) sink += path(i);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (sink == 42) std::puts("");
    return std::chrono::duration<double, std::nano>(elapsed).count() / THROWS_PER_ROUND;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void compare(const char* name, Path path, int depth) {
    std::vector<double> with, without;
    for (int round = 0; round < ROUNDS; ++round) {
        for (bool on : {round % 2 == 0, round % 2 != 0}) {
            kelvora::set_throw_capture(on);
            (on ? with : without).push_back(round_ns(path, depth));
        }
    }
    kelvora::set_throw_capture(true);
    const double a = median(with), b = median(without);
    std::printf("%s: with recording %.0f ns, without %.0f ns per throw; median ratio %.2f\n", name, a, b, a / b);
}

}  // namespace

int main() {
    kelvora::set_throw_capture(true);
    round_ns(outer, 0);  // warm the unwinder's caches
    compare("bare throw caught 3 calls up, shallow stack", outer, 0);
    compare("bare throw caught 3 calls up, 60 frames below", outer, 60);
    compare("missing file reported by std::system_error", missing_file, 0);
    return 0;
}
