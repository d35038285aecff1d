/*
 * Simulates a disc write without touching a drive. start validates the job through prepare, sends
 * the notice as output and, when a fixture is set, replays saved cdrskin output through the real
 * progress parser. It then hands simulate to the write thread, which advances a byte count once
 * per tick at the configured rate and ends with one outcome. cancel and wait reach that same
 * thread through writer_, and simulate checks its stop flag on every tick.
 */
#include "optical/dry_run_backend.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "optical/cdrskin_backend.h"
#include "optical/cdrskin_parsers.h"

namespace kelvora {

namespace {

// Bytes per second of 1x on DVD, the unit the simulated speed is shown in.
constexpr double DVD_1X_BYTES_PER_S = 1'385'000.0;

// Rounds to one decimal place: 18.17 becomes 181.7, then 182, and the result is 18.2.
double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

constexpr const char* LOGGER = "dryrun";

// Reads the whole fixture as bytes, replaces invalid UTF-8 and splits it into lines; an unreadable
// file throws std::runtime_error out of start before any thread begins.
std::vector<std::string> fixture_lines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) throw std::runtime_error(fmt::format("cannot read dry-run fixture {}", path.string()));
    std::vector<std::string> lines;
    LineSplitter splitter;
    splitter.feed(replace_invalid_utf8(bytes.str()), lines);
    splitter.finish(lines);
    return lines;
}

}  // namespace

DryRunBackend::DryRunBackend(double speed_bytes_per_s, std::optional<std::filesystem::path> fixture_path,
                             const Clock& clock)
    : speed_bytes_per_s_(speed_bytes_per_s), fixture_path_(std::move(fixture_path)), clock_(clock) {
    // isfinite rejects NaN and the infinities, and the second test rejects zero and negative
    // rates.
    if (!std::isfinite(speed_bytes_per_s) || speed_bytes_per_s <= 0) {
        throw std::invalid_argument(
            fmt::format("The simulated write rate must be a finite number of bytes per second above zero, not {}.",
                        speed_bytes_per_s));
    }
}

DryRunBackend::~DryRunBackend() = default;

std::vector<std::string> DryRunBackend::prepare(const PreparedJob& job) const {
    validate_job(job);
    auto argv = cdrskin_write_argv(job, "cdrskin");
    argv.insert(argv.begin(), "(dry-run)");
    return argv;
}

StreamHandle* DryRunBackend::start(const PreparedJob& job, bool explicit_confirmation, ProgressCallback on_progress,
                                   OutcomeCallback on_finished, OutputCallback on_output) {
    (void)explicit_confirmation;
    writer_.refuse_if_running();
    // Called only for its validation; the returned vector is dropped.
    prepare(job);
    deliver(on_output, std::string(NOTICE), LOGGER, "output");
    // The replay runs on the caller's thread, so every fixture snapshot arrives before the first
    // simulated one.
    if (fixture_path_) {
        CdrskinProgressParser parser(job.image.bytes);
        for (const auto& line : fixture_lines(*fixture_path_)) {
            if (auto snapshot = parser.feed_line(line)) deliver(on_progress, *snapshot, LOGGER, "progress");
        }
    }

    // Taken before the thread starts, so elapsed and duration include the thread's start-up.
    double start_s = clock_.monotonic_s();
    writer_.start([this, total = job.image.bytes, start_s, on_progress = std::move(on_progress),
                   on_finished = std::move(on_finished)] { simulate(total, start_s, on_progress, on_finished); });
    return nullptr;
}

void DryRunBackend::cancel() { writer_.request_stop(); }

bool DryRunBackend::wait(std::optional<double> timeout_s) { return writer_.wait(timeout_s); }

void DryRunBackend::simulate(std::int64_t total, double start_s, const ProgressCallback& on_progress,
                             const OutcomeCallback& on_finished) {
    // At the default 25,165,824 bytes per second, the speed is 25,165,824 / 1,385,000 ≈ 18.17,
    // shown as 18.2x, and per_tick is floor(25,165,824 × 0.05) = 1,258,291 bytes.
    const double speed_x = one_decimal(speed_bytes_per_s_ / DVD_1X_BYTES_PER_S);
    const double per_tick = std::floor(speed_bytes_per_s_ * TICK_S);
    // A rate that covers the whole image in one tick writes all of it at once. Below 20 bytes per
    // second the tick floors to 0, so the chunk is raised to 1 byte to keep the loop moving.
    std::int64_t chunk = per_tick >= static_cast<double>(total) ? total : static_cast<std::int64_t>(per_tick);
    chunk = std::max<std::int64_t>(chunk, 1);

    std::int64_t written = 0;
    while (written < total && !writer_.stop_requested()) {
        // The last step lands exactly on total: 3,000,000 bytes at 1,258,291 per tick gives
        // 1,258,291, then 2,516,582, then 3,000,000.
        written = total - written <= chunk ? total : written + chunk;
        BurnProgress progress;
        double fraction = static_cast<double>(written) / static_cast<double>(total);
        progress.fraction = fraction;
        progress.bytes_written = written;
        progress.total_bytes = total;
        progress.fifo_percent = 100;
        progress.buffer_percent = 100;
        progress.actual_speed_x = speed_x;
        progress.state = "writing";
        progress.elapsed_s = clock_.monotonic_s() - start_s;
        // The remaining time scales elapsed by the share still left: 0.5 s elapsed at fraction
        // 0.25 gives 1.5 s.
        progress.eta_s = progress.elapsed_s / fraction * (1.0 - fraction);
        deliver(on_progress, progress, LOGGER, "progress");
        clock_.sleep_s(TICK_S);
    }

    BurnOutcome outcome;
    // Only the stop flag decides the result. A cancel that arrives during the sleep after the
    // final tick still reports cancelled, even though every byte was counted.
    const bool cancelled = writer_.stop_requested();
    outcome.success = !cancelled;
    outcome.exit_code = cancelled ? std::nullopt : std::optional<int>(0);
    outcome.cancelled = cancelled;
    outcome.error_code = cancelled ? ErrorCode::CANCELLED : ErrorCode::OK;
    outcome.error_detail = cancelled ? "dry-run cancelled" : "dry-run completed";
    outcome.duration_s = clock_.monotonic_s() - start_s;
    outcome.peak_speed_x = speed_x;
    outcome.min_fifo_percent = 100;
    outcome.min_buffer_percent = 100;
    deliver(on_finished, outcome, LOGGER, "finished");
}

}  // namespace kelvora
