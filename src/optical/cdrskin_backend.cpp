/*
 * Runs real writes through the external cdrskin. validate_job refuses unsafe jobs,
 * cdrskin_write_argv builds the command line, and a streamed process feeds each output line to a
 * shared Write object. That object parses progress, keeps level samples and, at the end, turns the
 * whole output into one outcome through analyze_result. CdrskinBackend holds the current Write and
 * process under one mutex. start runs in a fixed order: confirmation, running check, write gate,
 * prepare, install, launch. cancel only sets a flag and signals the process. The same tool
 * resolution serves version detection, eject and reload.
 */
#include "optical/cdrskin_backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "optical/media_inspection.h"
#include "optical/simulated_drive.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

constexpr double VERSION_TIMEOUT_S = 15.0;
constexpr double TRAY_TIMEOUT_S = 60.0;
constexpr double PAUSE_AFTER_EJECT_S = 0.75;
constexpr double PAUSE_AFTER_LOAD_S = 1.0;
// Bytes per sector; tsize and the block count of an image are both measured in these units.
constexpr std::int64_t BLOCK_BYTES = 2048;

// An empty configured string counts as absent, and a configured name that cannot be found falls
// back to the search path instead of failing.
std::optional<fs::path> locate_cdrskin(ProcessRunner& runner, const std::optional<std::string>& configured) {
    if (configured && !configured->empty()) {
        if (auto found = runner.find_program(*configured)) return found;
    }
    return runner.find_program("cdrskin");
}

std::string join_speeds(const std::vector<std::int64_t>& speeds) {
    std::vector<std::string> parts;
    parts.reserve(speeds.size());
    for (auto speed : speeds) parts.push_back(std::to_string(speed));
    return join(parts, ", ");
}

// Rounds up to whole sectors: 4096 bytes give 2 blocks, 5000 bytes give 2 + 1 = 3.
std::int64_t blocks_of(std::int64_t bytes) { return bytes / BLOCK_BYTES + (bytes % BLOCK_BYTES > 0 ? 1 : 0); }

// The bytes a job may put on the medium; 0 when the medium does not say.
std::int64_t writable_bytes(const PreparedJob& job) {
    const auto& media = job.media;
    // Appending to a medium known not to be blank may use only the space that is still free, even
    // when a capacity is reported.
    if (job.burn_mode == BurnMode::MULTISESSION && media.blank == false) return media.free_bytes;
    std::int64_t space = 0;
    // Otherwise the smaller positive figure wins. For example, a capacity of 700000000 bytes with
    // free space 0 gives 700000000.
    for (auto value : {media.capacity_bytes, media.free_bytes}) {
        if (value > 0 && (space == 0 || value < space)) space = value;
    }
    return space;
}

std::string trimmed_output(const CapturedProcess& run) { return std::string(strip_ascii(run.combined_output())); }

// Tray actions read no configuration file and may take up to a minute before the runner gives up.
CapturedProcess run_tray_action(ProcessRunner& runner, const std::string& binary, const std::string& device,
                                const char* action) {
    CaptureOptions options;
    options.timeout_s = TRAY_TIMEOUT_S;
    return runner.run_capture({binary, "--no_rc", "dev=" + device, action}, options);
}

// Absent for an empty list, so no minimum is reported for a level that was never seen.
template <typename T>
std::optional<T> lowest(const std::vector<T>& values) {
    if (values.empty()) return std::nullopt;
    return *std::min_element(values.begin(), values.end());
}

// A peak speed is set only when speed samples exist; otherwise the outcome keeps its default.
void add_statistics(BurnOutcome& outcome, const WriteSamples& samples) {
    if (!samples.speed_x.empty())
        outcome.peak_speed_x = *std::max_element(samples.speed_x.begin(), samples.speed_x.end());
    outcome.min_fifo_percent = lowest(samples.fifo_percent);
    outcome.min_buffer_percent = lowest(samples.buffer_percent);
}

}  // namespace

// Unlike detect_version and binary, this lookup ignores any configured path.
std::optional<fs::path> find_cdrskin(ProcessRunner& runner) { return runner.find_program("cdrskin"); }

std::optional<CdrskinVersion> detect_version(const std::optional<std::string>& cdrskin_path, ProcessRunner& runner) {
    auto tool = locate_cdrskin(runner, cdrskin_path);
    if (!tool) return std::nullopt;
    CaptureOptions options;
    options.timeout_s = VERSION_TIMEOUT_S;
    try {
        // A failure to run the tool becomes an absent version, just like output without a
        // recognisable banner.
        return parse_cdrskin_version(runner.run_capture({tool->string(), "-version"}, options).combined_output());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Checks run in a fixed order and the first failure is thrown. blank and appendable count only
// when they are known to be true, so an unknown medium state is treated like a false one.
void validate_job(const PreparedJob& job) {
    const auto& media = job.media;
    const bool single = job.burn_mode == BurnMode::SINGLE_SESSION;
    const bool known_blank = media.blank == true;
    const bool known_appendable = media.appendable == true;

    if (!is_optical_device_path(job.device))
        throw BurnError(ErrorCode::DRIVE_GONE, fmt::format("Refusing to use unexpected device path: '{}'", job.device));
    if (single && !known_blank)
        throw BurnError(ErrorCode::MEDIA_NOT_BLANK, std::string(user_message(ErrorCode::MEDIA_NOT_BLANK)));
    if (single && job.write_lba != 0) throw BurnError(ErrorCode::UNKNOWN, "Single session writes must start at LBA 0.");
    // Multisession cases: a known-blank medium starts at 0, an appendable one needs a positive
    // address, and anything else is refused.
    if (!single && known_blank && job.write_lba != 0)
        throw BurnError(ErrorCode::UNKNOWN, "The first multisession session must start at LBA 0.");
    if (!single && !known_blank && known_appendable && job.write_lba <= 0)
        throw BurnError(ErrorCode::MEDIA_UNSUPPORTED,
                        "Appendable media requires a verified positive next writable LBA.");
    if (!single && !known_blank && !known_appendable)
        throw BurnError(ErrorCode::MEDIA_UNSUPPORTED, "Multisession requires blank or explicitly appendable media.");

    if (job.speed <= 0) throw BurnError(ErrorCode::SPEED_UNSUPPORTED, "Write speed must be positive.");
    const auto& speeds = media.supported_write_speeds;
    if (speeds.empty()) {
        throw BurnError(ErrorCode::SPEED_UNSUPPORTED,
                        "No supported write speeds were detected for this disc/drive combination. Refusing to guess "
                        "a write speed.");
    }
    // The speed must be one the medium listed exactly. For example, 12 is refused when only 4, 8
    // and 16 are offered.
    if (std::find(speeds.begin(), speeds.end(), job.speed) == speeds.end()) {
        throw BurnError(
            ErrorCode::SPEED_UNSUPPORTED,
            fmt::format("Speed {}x is not offered by this medium (offered: {}x).", job.speed, join_speeds(speeds)));
    }

    const auto& image = job.image;
    // The error_code overloads keep a missing or unreadable image from throwing a filesystem
    // exception here.
    std::error_code error;
    if (!fs::is_regular_file(image.path, error))
        throw BurnError(ErrorCode::IMAGE_BUILD_FAILED, fmt::format("Image not found: {}", image.path.string()));
    auto available = writable_bytes(job);
    // The capacity check is skipped when the medium reports no usable figure, that is, when
    // writable_bytes returns 0.
    if (available > 0 && image.bytes > available) {
        throw BurnError(
            ErrorCode::INSUFFICIENT_CAPACITY,
            fmt::format("Image is {} bytes but the medium reports only {} writable bytes.", image.bytes, available));
    }
    // tsize and the progress total come from the description; a file that differs from it would be cut
    // short or padded on a disc that cannot be written twice.
    auto actual = fs::file_size(image.path, error);
    // The description must also be self-consistent. For example, 5000 bytes require blocks_2048
    // equal to 3.
    if (error || static_cast<std::int64_t>(actual) != image.bytes || image.blocks_2048 != blocks_of(image.bytes)) {
        throw BurnError(
            ErrorCode::IMAGE_BUILD_FAILED,
            fmt::format("Image {} is {} bytes, but the job describes {} bytes in {} blocks.", image.path.string(),
                        error ? std::string("unreadable") : std::to_string(actual), image.bytes, image.blocks_2048));
    }
}

std::vector<std::string> cdrskin_write_argv(const PreparedJob& job, const std::string& binary) {
    std::vector<std::string> argv{binary,
                                  "--no_rc",
                                  "-v",
                                  "dev=" + job.device,
                                  "gracetime=2",
                                  "fs=64m",
                                  fmt::format("assert_write_lba={}", job.write_lba)};
    // Multisession writes always get -tao, and -multi only when the session should stay open. A
    // single-session write gets -tao when the upper-cased profile plus media type contains BD-R.
    if (job.burn_mode == BurnMode::MULTISESSION) {
        argv.emplace_back("-tao");
        if (job.keep_open) argv.emplace_back("-multi");
    } else if (ascii_upper(job.media.profile + " " + job.media.media_type).find("BD-R") != std::string::npos) {
        argv.emplace_back("-tao");
    }
    argv.push_back(fmt::format("speed={}", job.speed));
    // The size is passed in sectors with an s suffix, taken from the job rather than from the
    // file, which is why validate_job matches the two.
    argv.push_back(fmt::format("tsize={}s", job.image.blocks_2048));
    argv.push_back(job.image.path.string());
    // The scan runs over the finished vector, so the device, the binary path and the image path
    // are all covered.
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos || arg.find('\n') != std::string::npos)
            throw BurnError(ErrorCode::UNKNOWN, "Argument contains control characters.");
    }
    return argv;
}

// Precedence is cancellation, then an error recognised in the output, then any exit code other
// than 0, then success. Statistics are attached only to a recognised error or to success.
BurnOutcome analyze_result(std::string_view output, std::optional<int> exit_code, bool cancelled,
                           std::optional<double> start_s, const WriteSamples& samples, const Clock& clock) {
    BurnOutcome outcome;
    outcome.exit_code = exit_code;
    outcome.duration_s = start_s ? clock.monotonic_s() - *start_s : 0.0;
    if (cancelled) {
        outcome.cancelled = true;
        outcome.error_code = ErrorCode::CANCELLED;
        outcome.error_detail = "cancelled by user";
        return outcome;
    }
    if (auto error = parse_cdrskin_errors(output, exit_code)) {
        outcome.error_code = error->code;
        outcome.error_detail = std::string(strip_ascii(error->message + " " + error->detail));
        add_statistics(outcome, samples);
        return outcome;
    }
    // An absent exit code also compares unequal to 0. With no recognised error phrase it becomes
    // CDRSKIN_FAILED with the text "unknown".
    if (exit_code != 0) {
        outcome.error_code = ErrorCode::CDRSKIN_FAILED;
        outcome.error_detail =
            fmt::format("cdrskin exit code {}", exit_code ? std::to_string(*exit_code) : std::string("unknown"));
        return outcome;
    }
    outcome.success = true;
    add_statistics(outcome, samples);
    return outcome;
}

// One write's parser, samples and receivers. The process's handlers own it, so it lives as long as the
// pump that feeds it, whatever happens to the backend.
struct CdrskinBackend::Write {
    // The image size serves as the parser's total, so byte counts from track lines never exceed
    // it.
    Write(std::optional<std::int64_t> total, const Clock& clock_ref, ProgressCallback progress, OutcomeCallback outcome,
          OutputCallback output)
        : clock(clock_ref),
          parser(total),
          on_progress(std::move(progress)),
          on_finished(std::move(outcome)),
          on_output(std::move(output)) {}

    // Held by reference, so the clock must outlive the process pump as well as the backend.
    const Clock& clock;
    // Set by start before the process is created, so both ETA and duration run from just before
    // launch.
    double start_s = 0.0;
    CdrskinProgressParser parser;
    WriteSamples samples;
    ProgressCallback on_progress;
    OutcomeCallback on_finished;
    OutputCallback on_output;
    // cancel_requested lets start honour a cancel that arrived before the process could be
    // signalled. finished tells start whether a new write may begin.
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> finished{false};

    // A receiver that throws must not cost the parser a line; its failure is raised afterwards so that
    // the runner records it.
    void line(const std::string& text) {
        // The output receiver runs first and the parser runs even if that receiver threw. A
        // failure from the progress receiver is kept only when the output receiver did not fail.
        std::exception_ptr failure;
        if (on_output) {
            try {
                on_output(text);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (auto snapshot = parser.feed_line(text)) {
            // ETA scales elapsed time by the remaining fraction. For example, 20 s at 0.25 gives
            // 20 / 0.25 * 0.75 = 60 s. It is skipped during the first second and while the
            // fraction is 0.
            double elapsed = clock.monotonic_s() - start_s;
            snapshot->elapsed_s = elapsed;
            if (snapshot->fraction && *snapshot->fraction > 0 && elapsed > 1.0)
                snapshot->eta_s = elapsed / *snapshot->fraction * (1.0 - *snapshot->fraction);
            // The parser carries earlier levels into every snapshot, so each matched line adds a
            // sample even when the line itself reported no level.
            if (snapshot->fifo_percent) samples.fifo_percent.push_back(*snapshot->fifo_percent);
            if (snapshot->buffer_percent) samples.buffer_percent.push_back(*snapshot->buffer_percent);
            if (snapshot->actual_speed_x) samples.speed_x.push_back(*snapshot->actual_speed_x);
            if (on_progress) {
                try {
                    on_progress(*snapshot);
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            }
        }
        if (failure) std::rethrow_exception(failure);
    }

    // The guard sets finished even when on_finished throws. It fires after the callback returns,
    // so a start made during the callback still sees the write as running.
    void end(const StreamResult& result) {
        struct MarkFinished {
            std::atomic<bool>& flag;
            ~MarkFinished() { flag.store(true); }
        } mark{finished};
        auto outcome =
            analyze_result(result.combined_output(), result.returncode, result.cancelled, start_s, samples, clock);
        if (on_finished) on_finished(outcome);
    }
};

CdrskinBackend::CdrskinBackend(WriteGate write_gate, std::optional<std::string> cdrskin_path, ProcessRunner& runner,
                               const Clock& clock)
    : write_gate_(std::move(write_gate)), cdrskin_path_(std::move(cdrskin_path)), runner_(runner), clock_(clock) {
    // An empty gate is rejected here so that start can always call it.
    if (!write_gate_) throw std::invalid_argument("a real write backend needs a write gate");
}

// The process is moved out under the lock but destroyed after the lock is released. Its cancel and
// join may wait for callbacks on the pump thread, and those may call cancel, which needs mutex_.
CdrskinBackend::~CdrskinBackend() {
    std::unique_ptr<StreamHandle> process;
    {
        std::lock_guard lock(mutex_);
        process = std::move(process_);
    }
    // A running process is cancelled and its pump joined here.
    process.reset();
}

// Resolved on every call, so a tool installed or removed later is noticed.
std::string CdrskinBackend::binary() const {
    auto found = locate_cdrskin(runner_, cdrskin_path_);
    if (!found) throw BurnError(ErrorCode::CDRSKIN_MISSING, std::string(user_message(ErrorCode::CDRSKIN_MISSING)));
    return found->string();
}

std::vector<std::string> CdrskinBackend::prepare(const PreparedJob& job) const {
    // Simulated device names are refused before anything else, and the tool is looked up only
    // after the job has passed validation.
    if (is_simulated_device_form(job.device))
        throw BurnError(ErrorCode::DRIVE_GONE, fmt::format("Refusing to use unexpected device path: '{}'", job.device));
    validate_job(job);
    return cdrskin_write_argv(job, binary());
}

StreamHandle* CdrskinBackend::start(const PreparedJob& job, bool explicit_confirmation, ProgressCallback on_progress,
                                    OutcomeCallback on_finished, OutputCallback on_output) {
    if (!explicit_confirmation)
        throw BurnError(ErrorCode::UNKNOWN,
                        "Real burning requires explicit confirmation (explicit_confirmation=True).");
    // Checked before the gate so that a busy backend neither asks the gate nor prepares. The check
    // is repeated under the lock just before installing, because another start may have installed
    // a write in between.
    auto refuse_if_running = [this] {
        if (write_ && !write_->finished.load()) throw BurnError(ErrorCode::UNKNOWN, "A write is already running.");
    };
    {
        std::lock_guard lock(mutex_);
        refuse_if_running();
    }
    // The gate runs before any validation, so a refused gate reports its own BurnError even for an
    // invalid job.
    write_gate_();
    auto argv = prepare(job);

    // Both handlers hold the Write by shared pointer, so it lives until the pump is done even if
    // the backend drops it.
    auto write = std::make_shared<Write>(job.image.bytes, clock_, std::move(on_progress), std::move(on_finished),
                                         std::move(on_output));
    write->start_s = clock_.monotonic_s();
    auto process = runner_.make_streamed(
        std::move(argv), [write](const std::string& line) { write->line(line); },
        [write](const StreamResult& result) { write->end(result); });
    StreamHandle* handle = process.get();
    // The replaced process belongs to a finished write; it is destroyed outside the lock for the
    // same reason as in the destructor.
    std::unique_ptr<StreamHandle> previous;
    {
        std::lock_guard lock(mutex_);
        refuse_if_running();
        previous = std::move(process_);
        process_ = std::move(process);
        write_ = write;
    }
    previous.reset();

    try {
        // A launch failure marks the write finished so that the next start is not refused. It is
        // rethrown as BurnError, with a missing executable reported as CDRSKIN_MISSING.
        handle->start();
    } catch (const std::system_error& error) {
        write->finished.store(true);
        if (error.code() == std::errc::no_such_file_or_directory)
            throw BurnError(ErrorCode::CDRSKIN_MISSING, std::string(user_message(ErrorCode::CDRSKIN_MISSING)));
        throw BurnError(ErrorCode::CDRSKIN_FAILED, fmt::format("cdrskin could not be started: {}", error.what()));
    }
    // A cancel that came while the process was being started found nothing to signal yet.
    if (write->cancel_requested.load()) handle->cancel();
    return handle;
}

void CdrskinBackend::cancel() {
    std::lock_guard lock(mutex_);
    // The flag is set even when no process exists yet, and start checks it after launching.
    if (write_) write_->cancel_requested.store(true);
    if (process_) process_->cancel();
}

void CdrskinBackend::eject(const std::string& device) {
    if (!is_optical_device_path(device))
        throw BurnError(ErrorCode::DRIVE_GONE, fmt::format("Unexpected device: '{}'", device));
    // The tool's exit status and output are discarded. A missing tool still throws CDRSKIN_MISSING
    // from binary.
    run_tray_action(runner_, binary(), device, "-eject");
}

// An unexpected device yields a failed result, while a missing tool throws from binary. The eject
// and load steps are each followed by a fixed pause of 0.75 s and 1 s.
std::optional<DriveActionResult> CdrskinBackend::reload_media(const std::string& device) {
    if (!is_optical_device_path(device))
        return DriveActionResult{false, fmt::format("Unexpected device: '{}'", device)};
    auto tool = binary();
    auto ejected = run_tray_action(runner_, tool, device, "-eject");
    if (ejected.returncode != 0) {
        auto text = trimmed_output(ejected);
        // The tool's own trimmed output is preferred as the message, with a fixed sentence only
        // when it printed nothing.
        return DriveActionResult{false, text.empty() ? "cdrskin could not eject the disc." : text};
    }
    clock_.sleep_s(PAUSE_AFTER_EJECT_S);
    auto loaded = run_tray_action(runner_, tool, device, "-load");
    auto text = trimmed_output(loaded);
    if (loaded.returncode != 0)
        return DriveActionResult{false, text.empty() ? "cdrskin could not load the disc again." : text};
    clock_.sleep_s(PAUSE_AFTER_LOAD_S);
    return DriveActionResult{true, text.empty() ? "Disc reloaded." : text};
}

}  // namespace kelvora
