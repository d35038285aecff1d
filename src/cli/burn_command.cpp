// `kelvora burn`: the whole burn pipeline from a terminal, simulated or, after three confirmations, real.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/output.h"
#include "cli/skipped.h"
#include "cli/terminal.h"
#include "core/app.h"
#include "core/project.h"
#include "core/text.h"
#include "diagnostics/attempt_log.h"
#include "engine/engine_support.h"
#include "filesystem/builder.h"
#include "optical/cdrskin_backend.h"
#include "optical/drives.h"
#include "optical/dry_run_backend.h"
#include "optical/simulated_drive.h"
#include "updates/policy_store.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

constexpr const char* DEFAULT_DEVICE = "/dev/sr0";
constexpr int SIMULATED_SPEED = 2;
constexpr std::int64_t SIMULATED_CAPACITY = 25'000'000'000;
constexpr std::size_t LISTED_ISSUES = 10;

// Shortest decimal form that reads back, with at least one fractional digit.
std::string speed_text(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEin") == std::string::npos) text += ".0";
    return text;
}

std::string percent_text(std::int64_t done, std::int64_t total) {
    if (total <= 0) return "";
    return fmt::format("{:5.1f}%", 100.0 * static_cast<double>(std::min(done, total)) / static_cast<double>(total));
}

MediaInfo simulated_medium(const Project& project, const std::string& device) {
    MediaInfo medium;
    medium.device = device;
    medium.profile = "BD-R sequential recording (dry-run simulated)";
    medium.media_id = "SIMULATED";
    medium.capacity_bytes = std::max(compute_fit(project, std::nullopt).image_estimate_bytes, SIMULATED_CAPACITY);
    medium.blank = true;
    medium.writable = true;
    medium.supported_write_speeds = {SIMULATED_SPEED};
    return medium;
}

void refuse_unacknowledged(Streams& streams, const std::optional<std::string>& device) {
    streams.err << "REFUSING: a real burn requires --yes-really-burn in addition to\n"
                << "  --device and --speed, and this prompt must be answered:\n"
                << fmt::format("  Type the device name ({}) to confirm an irreversible write-once burn:\n",
                               device.value_or("None"));
}

// Terminal feedback beside the progress line: the stage texts always, progress of the long steps only on
// a terminal.
EngineCallbacks feedback(const std::shared_ptr<StatusLine>& status, bool dry_run) {
    EngineCallbacks callbacks;
    callbacks.on_burn_progress = [status](const BurnProgress& progress) {
        std::vector<std::string> parts;
        if (progress.fifo_percent) parts.push_back(fmt::format("fifo {}%", *progress.fifo_percent));
        if (progress.buffer_percent) parts.push_back(fmt::format("buf {}%", *progress.buffer_percent));
        if (progress.actual_speed_x) parts.push_back(speed_text(*progress.actual_speed_x) + "x");
        std::string percent = progress.fraction ? fmt::format("{:5.1f}%", *progress.fraction * 100.0) : "";
        status->progress(percent + ' ' + join(parts, " "));
    };
    // Hashing and image building run side by side; one line shows both.
    struct Preparation {
        std::mutex mutex;
        std::string hashing, building;
    };
    auto preparation = std::make_shared<Preparation>();
    auto show = [status, preparation](bool force) {
        std::lock_guard lock(preparation->mutex);
        std::vector<std::string> parts;
        for (const auto* part : {&preparation->hashing, &preparation->building})
            if (!part->empty()) parts.push_back(*part);
        std::string text = join(parts, "; ");
        if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
        status->update(text, force);
    };
    callbacks.on_manifest_progress = [preparation, show](std::int64_t done, std::int64_t total, const std::string&) {
        {
            std::lock_guard lock(preparation->mutex);
            preparation->hashing =
                fmt::format("Hashing sources {} of {}", percent_text(done, total), format_bytes(total));
        }
        show(done >= total);
    };
    callbacks.on_build_progress = [preparation, show](const BuildProgress& progress) {
        {
            std::lock_guard lock(preparation->mutex);
            if (progress.bytes_total && progress.bytes_done)
                preparation->building =
                    fmt::format("building image {}", percent_text(*progress.bytes_done, *progress.bytes_total));
            else
                preparation->building =
                    fmt::format("building image: {} of {} files", progress.files_done, progress.files_total);
        }
        show(progress.complete);
    };
    auto what = std::make_shared<std::string>("Verifying");
    // A finished check stays as a line of its own; left open, it would be drawn again under every log line
    // until the next stage drew over it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    callbacks.on_verify_stage = [status, what, ended, dry_run](const std::string& stage) {
        if (stage == "image") {
            *what = "Checking image against the manifest";
            *ended = false;
        } else if (stage == "disc") {
            *what = dry_run ? "Verifying the image after the simulated write" : "Verifying the written disc";
            *ended = false;
        } else {
            status->line(stage);
        }
    };
    callbacks.on_verify_progress = [status, what, ended](std::int64_t done, std::int64_t total) {
        if (*ended) return;
        const bool complete = done >= total;
        status->update(fmt::format("{} {}", *what, percent_text(done, total)), complete);
        if (complete) {
            status->finish();
            *ended = true;
        }
    };
    return callbacks;
}

// The end of a run as the user reads it; returns the command's status. Standard error goes through the
// status line, which an engine thread may still be drawing.
int report_result(const EngineResult& result, AttemptLog& attempt_log, Streams& streams, StatusLine& status) {
    status.finish();
    streams.out << "\n"
                << "Log: " << attempt_log.dir().string() << "\n";
    if (result.outcome && result.outcome->success)
        streams.out << "Write: OK\n";
    else if (result.outcome && result.outcome->cancelled)
        streams.out << "Write: CANCELLED\n";
    else if (!result.outcome && result.error_code == ErrorCode::CANCELLED)
        streams.out << "Cancelled before writing; nothing was written.\n";
    if (result.verification) {
        streams.out << result.verification->summary() << "\n";
        const auto& issues = result.verification->issues;
        for (std::size_t i = 0; i < issues.size() && i < LISTED_ISSUES; ++i)
            streams.out << issue_line(issues[i]) << "\n";
        if (issues.size() > LISTED_ISSUES)
            streams.out << fmt::format("  and {} more; the attempt log lists them all\n",
                                       issues.size() - LISTED_ISSUES);
    }
    if (!result.error_message.empty())
        status.line(fmt::format("error ({}): {}", to_text(result.error_code), result.error_message));
    if (result.success()) {
        attempt_log.cleanup_on_success();
        streams.out << "SUCCESS\n";
        return 0;
    }
    streams.out << "FAILURE (logs kept for inspection)\n";
    return 1;
}

}  // namespace

int burn_command(const ParsedArgs& args, Streams& streams, const Context& context) {
    const bool dry_run = args.flag("--dry-run");
    const auto device_option = args.text("--device");
    const long long speed_option = args.integer("--speed");

    std::unique_ptr<BurnBackend> backend;
    std::unique_ptr<FilesystemBuilder> builder;
    auto select_builder = [&]() -> bool {
        try {
            builder = get_builder(args.text("--filesystem"));
            return true;
        } catch (const UnknownBuilderError& error) {
            streams.err << "error: " << error.what() << "\n";
            return false;
        }
    };

    if (dry_run) {
        if (!select_builder()) return 2;
        backend = std::make_unique<DryRunBackend>(args.number("--sim-speed"));
    } else {
        if (!args.flag("--yes-really-burn")) {
            refuse_unacknowledged(streams, device_option);
            return 4;
        }
        if (!device_option) {
            streams.err << "error: --device is required\n";
            return 2;
        }
        if (speed_option <= 0) {
            streams.err << "error: --speed is required and must be positive\n";
            return 2;
        }
        // A simulated drive is written without cdrskin.
        const bool simulated = is_simulated_device(*device_option);
        if (!simulated && !(context.find_cdrskin ? context.find_cdrskin() : find_cdrskin())) {
            streams.err << "error: cdrskin not installed\n";
            return 2;
        }
        if (!select_builder()) return 2;
        if (auto refusal = pending_write_refusal(context)) {
            streams.err << *refusal;
            return 1;
        }
        if (!typed_confirmation(streams, context,
                                fmt::format("Type exactly '{}' to burn (irreversible): ", *device_option),
                                *device_option)) {
            streams.out << "Not confirmed. Aborted.\n";
            return 4;
        }
        WriteGate gate = context.engine.write_gate;
        if (!gate) gate = [] { assert_new_write_allowed(); };
        if (simulated)
            backend = std::make_unique<SimulatedDriveBackend>(std::move(gate));
        else
            backend = std::make_unique<CdrskinBackend>(std::move(gate));
    }

    auto scanned = scan_sources(args, streams);
    if (!scanned) return 2;
    Project& project = *scanned;

    const std::string device = device_option.value_or(DEFAULT_DEVICE);
    MediaInfo medium;
    if (dry_run) {
        medium = simulated_medium(project, device);
    } else {
        auto inspection = context.inspect_medium ? context.inspect_medium(device) : inspect_media(device);
        if (!inspection.media) {
            streams.err << fmt::format("error ({}): {}\n", to_text(inspection.code), inspection.message);
            return 2;
        }
        medium = *inspection.media;
    }
    std::optional<DriveInfo> drive = context.find_drive ? context.find_drive(device) : get_drive(device);

    ensure_dirs();
    AttemptLog attempt_log(dry_run ? "cli-burn-dry" : "cli-burn");
    BurnEngine engine(*builder, *backend, &attempt_log, context.engine);

    const bool terminal = context.stderr_is_terminal ? context.stderr_is_terminal() : ::isatty(STDERR_FILENO) == 1;
    const bool out_terminal = context.stdout_is_terminal ? context.stdout_is_terminal() : ::isatty(STDOUT_FILENO) == 1;
    auto status = std::make_shared<StatusLine>(streams.err, terminal, &streams.out, out_terminal);
    auto callbacks = feedback(status, dry_run);
    if (!project.skipped.empty()) {
        auto skipped = describe_skipped(project.skipped);
        attempt_log.skipped_sources(skipped);
        status->line(skipped_summary(skipped, "the attempt log lists them all"));
    }

    BurnRequest request;
    request.medium = medium;
    request.device = device;
    request.drive = drive;
    request.label = project.label;
    // A speed no int can hold is not offered by any medium; it must never wrap into one that is.
    request.speed =
        speed_option == 0 ? SIMULATED_SPEED : static_cast<int>(std::clamp<long long>(speed_option, INT_MIN, INT_MAX));
    request.staging_dir = attempt_log.dir();
    request.verification = args.flag("--no-verify") ? VerificationChoice(VerificationMode::NONE)
                                                    : VerificationChoice(args.text("--verification").value_or("full"));
    request.explicit_confirmation = true;

    EngineResult result;
    {
        // The command ends only after the engine has: the writer stopped, the record and the log settled. While
        // nothing is being written, a second interrupt ends it at once: nothing is left that waiting would save.
        InterruptGuard interrupts(
            [&engine, status] {
                status->line("Interrupted: cancelling; waiting for the burn to stop safely.");
                engine.cancel();
            },
            [&engine, &attempt_log, &streams, &context, status] {
                if (!engine.abandon_before_writing()) return;
                attempt_log.warning("interrupted again before writing; the command ends without waiting");
                attempt_log.cleanup_staging_artifacts();
                EngineResult abandoned;
                abandoned.error_code = ErrorCode::CANCELLED;
                abandoned.error_message = CANCELLED_BEFORE_WRITING;
                const int code = report_result(abandoned, attempt_log, streams, *status);
                streams.out.flush();
                streams.err.flush();
                if (context.end_process)
                    context.end_process(code);
                else
                    std::_Exit(code);
            });
        result = engine.run(project, request, callbacks);
    }
    return report_result(result, attempt_log, streams, *status);
}

}  // namespace kelvora
