// The burn engine's test bench: a small source tree, the real image builder behind hooks, a scripted
// writer, a manual clock, an attempt log and a pending store in a temporary folder, and fakes for the
// write gate, the fresh look at the medium and readback recovery.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/burn_engine.h"
#include "engine/engine_fakes.h"
#include "filesystem/udf_builder.h"
#include "optical/backend_test_support.h"
#include "support/stages.h"
#include "support/temp_dir.h"

namespace kelvora::testing {

namespace fs = std::filesystem;

// "LEVEL message" of every line of kelvora.log, fields cut off.
inline std::vector<std::string> logged(const fs::path& dir) {
    // A record line is at least 24 characters, with '-' at index 4 and a space at index 23, after
    // a 23-character prefix; all other lines are skipped as continuations. The level is the first
    // word after the prefix, and the message skips the padding spaces and stops before " | ". For
    // example, "INFO   manifest created | files=3" becomes "INFO manifest created".
    std::vector<std::string> lines;
    std::ifstream in(dir / ATTEMPT_LOG_FILE);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 24 || line[4] != '-' || line[23] != ' ') continue;  // a continuation line
        std::string rest = line.substr(24);
        auto level_end = rest.find(' ');
        std::string text = rest.substr(rest.find_first_not_of(' ', level_end));
        lines.push_back(rest.substr(0, level_end) + " " + text.substr(0, text.find(" | ")));
    }
    return lines;
}

inline std::string log_text(const fs::path& dir) { return read_all(dir / ATTEMPT_LOG_FILE); }

// The messages of `expected`, in this order, among `lines` (others may come between).
inline ::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected) {
    // A single forward cursor: each match is consumed, so a repeated expectation such as two "INFO
    // progress" entries needs two distinct lines.
    std::size_t at = 0;
    for (const auto& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        if (at == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << want;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

inline BurnProgress progress_at(double fraction, std::int64_t written) {
    BurnProgress p;
    p.fraction = fraction;
    p.bytes_written = written;
    p.fifo_percent = 100;
    p.buffer_percent = 97;
    p.actual_speed_x = 4.1;
    p.state = "writing";
    return p;
}

// A clock that, once armed, moves on by `step` seconds at every reading.
class RunningClock final : public Clock {
public:
    // Each reading first adds the step when armed, so an armed clock moves on even when it is only
    // read. A sleep always adds its seconds.
    double monotonic_s() const override { return now_ += armed_ ? step_ : 0.0; }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_s(double seconds) const override { now_ += seconds; }
    void arm(double step) {
        step_ = step;
        armed_ = true;
    }

private:
    // Mutable because readings and sleeps in const methods advance it; the clock starts at 1000
    // seconds.
    mutable double now_ = 1000.0;
    double step_ = 0.0;
    bool armed_ = false;
};

class EngineTest : public ::testing::Test {
public:
    // The three source files total 73005 bytes. The write gate and inspection count their calls,
    // and by default recovery reports two stages and returns the staging image as the read-back
    // copy.
    void SetUp() override {
        set_stderr_logging(false);
        dir.write("src/a.txt", "alpha");
        dir.write("src/sub/b.txt", std::string(70000, 'b'));
        dir.write("src/sub/c.bin", std::string(3000, 'c'));
        project.label = "TEST";
        project.add_paths({dir / "src"});
        attempt.emplace("burn", dir / "attempt");
        services.clock = &clock;
        services.free_space = [this](const fs::path&) { return free_bytes; };
        services.tool_version = [] { return std::optional<std::string>("1.5.4"); };
        services.write_gate = [this] {
            ++gate_calls;
            if (gate) gate();
        };
        services.inspect = [this](const std::string& device) {
            ++inspections;
            MediaInspection inspection;
            inspection.media = blank_dvd(device);
            return inspection;
        };
        services.mounted = [](const std::string&) { return std::optional<fs::path>(); };
        services.pending_store = &store;
        services.recover = [this](const std::string& device, std::int64_t bytes, const RecoveryOptions& options) {
            ++recoveries;
            if (recover) return recover(device, bytes, options);
            options.stage_cb(stage_of("preparing", 120));
            options.stage_cb(stage_of("ready"));
            return attempt->dir() / STAGING_IMAGE_FILE;  // the written copy, read back
        };
    }
    void TearDown() override { set_stderr_logging(true); }

    // Each call replaces engine_ with a new engine, because an engine runs only once. A null
    // attempt log gives a run without a log.
    BurnEngine& engine(bool with_log = true) {
        engine_.emplace(builder, backend, with_log ? &*attempt : nullptr, services);
        return *engine_;
    }

    BurnRequest request(VerificationChoice mode = {}) const {
        BurnRequest r;
        r.medium = blank_dvd();
        r.device = "/dev/sr0";
        r.label = "TEST";
        r.speed = 4;
        r.staging_dir = attempt->dir();
        r.verification = mode;
        r.explicit_confirmation = true;
        return r;
    }

    EngineResult run(VerificationChoice mode = {}) {
        return engine().run(project, request(mode), callbacks, cancel_source.get_token());
    }

    fs::path staging() const { return attempt->dir(); }

    TempDir dir;
    Project project;
    ManualClock clock;
    RunningClock running;
    UdfImageBuilder real_builder;
    HookedBuilder builder{real_builder};
    FakeBackend backend;
    std::optional<AttemptLog> attempt;
    EngineServices services;
    ProgressSink callbacks;
    std::stop_source cancel_source;
    // 1LL << 40 bytes of free space, so space checks pass unless a test lowers it.
    std::int64_t free_bytes = 1LL << 40;
    std::function<void()> gate;
    int gate_calls = 0;
    int inspections = 0;
    // The store is built from dir, which works because members are initialised in declaration
    // order and dir comes first.
    PendingVerificationStore store{dir / "state"};
    std::function<fs::path(const std::string&, std::int64_t, const RecoveryOptions&)> recover;
    int recoveries = 0;
    std::optional<BurnEngine> engine_;
};

}  // namespace kelvora::testing
