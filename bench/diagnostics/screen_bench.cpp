// Times screened_text on hostile 32,768-character inputs against ordinary prose of the same length in the
// same run, and prints the slowest. The filter's work must stay linear: no input may cost much more than
// prose does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/privacy_filter.h"

namespace {

std::string repeat(const std::string& unit) {
    std::string out;
    while (out.size() < kelvora::SCREEN_INPUT_CHARS) out += unit;
    out.resize(kelvora::SCREEN_INPUT_CHARS);
    return out;
}

double best_ms(const std::string& input, const kelvora::LocalIdentity& identity) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        std::string out = kelvora::screened_text(input, kelvora::DEFAULT_SCREEN_LIMIT, identity);
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        if (out.size() > 4 * kelvora::DEFAULT_SCREEN_LIMIT) std::abort();
    }
    return best;
}

}  // namespace

int main() {
    const kelvora::LocalIdentity identity{"/home/ann", "kelvbox", "ann"};
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"word run", repeat("a")},
        {"dotted run", repeat("a.")},
        {"near-miss addresses", repeat("a.b@")},
        {"addresses without a top label", repeat("a@b.")},
        {"file-name run", repeat("x.a-")},
        {"near-miss file names", repeat("a.tx")},
        {"slashes", repeat("/")},
        {"unterminated quoted paths", repeat("\"/a")},
        {"unterminated keys", repeat("-----BEGIN A PRIVATE KEY-----")},
        {"open quoted secrets", repeat("password: \"")},
        {"bare schemes", repeat("Bearer ")},
        {"token prefixes", repeat("ghp_")},
        {"URL prefixes", repeat("https://")},
        {"drive prefixes", repeat("C:\\")},
        {"non-ASCII dotted run", repeat("\xc3\xa9.")},
        {"home prefixes", repeat("/home/an")},
        {"user names", repeat("ann ")},
        {"password phrases", repeat("password: a ")},
        {"option prefixes", repeat("-p")},
        {"connect strings without a host", repeat(" a/b@")},
        {"unfinished web tokens", repeat("eyJaaaaaaaaaa.")},
        {"dotted numbers", repeat("1.2.3.")},
        {"colon runs", repeat("a:b:")},
        {"spaced drive paths", repeat("C:\\a ")},
    };
    const std::string prose =
        repeat("The drive stopped at 43% while writing the second session; the log said nothing useful. ");
    double reference = best_ms(prose, identity);
    std::printf("prose: %.2f ms\n", reference);
    std::pair<double, std::string> worst{0, ""};
    for (const auto& [name, input] : hostile) {
        double ms = best_ms(input, identity);
        std::printf("%-32s %.2f ms (%.1fx prose)\n", name.c_str(), ms, ms / reference);
        worst = std::max(worst, {ms, name});
    }
    std::printf("worst: %s, %.2f ms, %.1fx prose\n", worst.second.c_str(), worst.first, worst.first / reference);
    return 0;
}
