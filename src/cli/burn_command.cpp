// `kelvora burn`: the whole burn pipeline from a terminal, simulated or, after three confirmations, real.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/output.h"
#include "cli/skipped.h"
#include "cli/terminal.h"
#include "core/app.h"
#include "core/project.h"
#include "core/text.h"
#include "diagnostics/attempt_log.h"
#include "filesystem/builder.h"
#include "optical/cdrskin_backend.h"
#include "verify/embedded_proof.h"
#include "workflows/burn_setup.h"
#include "workflows/devices.h"
#include "workflows/session_burn.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// Used only when --device is absent, and a real burn refuses that case, so only dry runs fall back
// to it.
constexpr const char* DEFAULT_DEVICE = "/dev/sr0";

// Shortest decimal form that reads back, with at least one fractional digit.
std::string speed_text(double value) {
    // Formats the shortest decimal that reads back. The check accepts the text as it is when it
    // already has a point, an exponent, or the letters of "inf" or "nan"; otherwise ".0" is
    // appended, so 4.0 prints as "4.0" and 2.5 as "2.5".
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEin") == std::string::npos) text += ".0";
    return text;
}

std::string percent_text(std::int64_t done, std::int64_t total) {
    // An unknown or zero total shows no percentage at all.
    if (total <= 0) return "";
    // done is capped at total, so the figure never passes 100: done 300 of 200 shows "100.0%", and
    // 50 of 200 shows " 25.0%" padded to five characters.
    return fmt::format("{:5.1f}%", 100.0 * static_cast<double>(std::min(done, total)) / static_cast<double>(total));
}

// Prints "None" in place of the device when --device was not given.
void refuse_unacknowledged(Streams& streams, const std::optional<std::string>& device) {
    streams.err << "REFUSING: a real burn requires --yes-really-burn in addition to\n"
                << "  --device and --speed, and this prompt must be answered:\n"
                << fmt::format("  Type the device name ({}) to confirm an irreversible write-once burn:\n",
                               device.value_or("None"));
}

// Terminal feedback beside the progress line: the stage texts always, progress of the long steps only on
// a terminal.
ProgressSink feedback(const std::shared_ptr<StatusLine>& status, bool dry_run) {
    ProgressSink callbacks;
    // Each figure is shown only when the progress report carries it.
    callbacks.on_writing = [status](const BurnProgress& progress) {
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
    // Joins the non-empty parts and capitalises the first letter, so the lowercase "building
    // image" reads "Building image" when nothing is being hashed. force is passed on to update
    // when a step has just completed.
    auto show = [status, preparation](bool force) {
        std::lock_guard lock(preparation->mutex);
        std::vector<std::string> parts;
        for (const auto* part : {&preparation->hashing, &preparation->building})
            if (!part->empty()) parts.push_back(*part);
        std::string text = join(parts, "; ");
        if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
        status->update(text, force);
    };
    callbacks.on_hashing = [preparation, show](std::int64_t done, std::int64_t total, const std::string&) {
        {
            std::lock_guard lock(preparation->mutex);
            preparation->hashing =
                fmt::format("Hashing sources {} of {}", percent_text(done, total), format_bytes(total));
        }
        // A forced redraw at completion lets the final percentage show even if updates are being
        // throttled.
        show(done >= total);
    };
    callbacks.on_building = [preparation, show](const BuildProgress& progress) {
        {
            std::lock_guard lock(preparation->mutex);
            // Byte counts give a percentage when both are present; otherwise file counts are
            // shown.
            if (progress.bytes_total && progress.bytes_done)
                preparation->building =
                    fmt::format("building image {}", percent_text(*progress.bytes_done, *progress.bytes_total));
            else
                preparation->building =
                    fmt::format("building image: {} of {} files", progress.files_done, progress.files_total);
        }
        show(progress.complete);
    };
    // Shared between the stage and verifying callbacks. "Verifying" is used only if verify
    // progress arrives before any check stage has named itself.
    auto what = std::make_shared<std::string>("Verifying");
    // A finished check stays as a line of its own; left open, it would be drawn again under every log line
    // until the next stage drew over it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The two check stages only set the label and reopen the line; every other stage not handled
    // above is printed as a line of its own.
    callbacks.on_stage = [status, what, ended, dry_run](const Stage& stage) {
        switch (stage.kind) {
            case StageKind::MASTERING:
            case StageKind::WRITING:
                // Their progress lines say what they are.
                break;
            case StageKind::IMAGE_CHECK:
                *what = "Checking image against the manifest";
                *ended = false;
                break;
            case StageKind::DISC_CHECK:
                *what = dry_run ? "Verifying the image after the simulated write" : "Verifying the written disc";
                *ended = false;
                break;
            default:
                status->line(stage_text(stage));
        }
    };
    // After a check completes, its line is finished and later reports are ignored until a new
    // check stage sets ended back to false.
    callbacks.on_verifying = [status, what, ended](std::int64_t done, std::int64_t total) {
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
    // Finishing the status line first keeps the summary from being drawn into the progress line.
    status.finish();
    const BurnSummary summary = summarize_burn(result);
    streams.out << "\n"
                << "Log: " << attempt_log.dir().string() << "\n";
    switch (summary.write) {
        case BurnSummary::Write::OK:
            streams.out << "Write: OK\n";
            break;
        case BurnSummary::Write::CANCELLED:
            streams.out << "Write: CANCELLED\n";
            break;
        case BurnSummary::Write::CANCELLED_BEFORE_WRITING:
            streams.out << "Cancelled before writing; nothing was written.\n";
            break;
        case BurnSummary::Write::NONE:
            break;
    }
    if (summary.verification) {
        streams.out << *summary.verification << "\n";
        for (const auto& issue : summary.listed_issues) streams.out << issue_line(issue) << "\n";
        if (summary.unlisted_issues > 0)
            streams.out << fmt::format("  and {} more; the attempt log lists them all\n", summary.unlisted_issues);
    }
    // Sent through the status line because an engine thread may still be writing to standard
    // error.
    if (summary.error) status.line(fmt::format("error ({}): {}", to_text(summary.error->first), summary.error->second));
    if (result.manifest_fingerprint) streams.out << "Manifest fingerprint: " << *result.manifest_fingerprint << "\n";
    // Runs after the summary is printed and before the status is returned.
    finish_attempt(result, attempt_log);
    if (summary.success) {
        streams.out << "SUCCESS\n";
        return 0;
    }
    streams.out << "FAILURE (logs kept for inspection)\n";
    // Status 1 covers every outcome that summarize_burn does not mark as a success.
    return 1;
}

}  // namespace

// Returns 2 for setup and usage errors, 4 when the burn is not acknowledged or not confirmed, 1
// for a pending-write refusal or a failed burn, and 0 on success.
int burn_command(const ParsedArgs& args, Streams& streams, const Context& context) {
    const bool dry_run = args.flag("--dry-run");
    const auto device_option = args.text("--device");
    const long long speed_option = args.integer("--speed");

    const std::string device = device_option.value_or(DEFAULT_DEVICE);
    WriterSetup writer;
    std::unique_ptr<FilesystemBuilder> builder;
    // A multisession session is mastered by xorrisofs alone.
    const SessionChoice session{args.flag("--multisession"), args.flag("--close")};
    // In multisession mode builder stays null, so BurnRun receives no builder. Each refusal prints
    // its reason and returns false.
    auto select_builder = [&]() -> bool {
        if (session.close && !session.multisession) {
            streams.err << "error: --close needs --multisession\n";
            return false;
        }
        if (session.multisession) {
            if (auto name = args.text("--filesystem"); name && *name != XORRISO_BUILDER) {
                streams.err << fmt::format("error: --multisession writes {} sessions; --filesystem {} does not apply\n",
                                           XORRISO_BUILDER, *name);
                return false;
            }
            if (args.flag("--embed-manifest")) {
                streams.err << "error: --embed-manifest does not apply to --multisession yet\n";
                return false;
            }
            // A lookup supplied by the context is used in place of find_xorrisofs.
            if (!(context.find_xorrisofs ? context.find_xorrisofs() : find_xorrisofs())) {
                streams.err << "error: xorrisofs not installed\n";
                return false;
            }
            return true;
        }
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
        // A dry run needs neither the acknowledgement nor the typed confirmation; --sim-speed sets
        // the simulated rate.
        writer = prepare_writer(true, device, args.number("--sim-speed"), context.engine);
    } else {
        // The cheap checks run first, so the typed confirmation is asked for only after every
        // other requirement has passed.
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
        // Only cdrskin's writer needs cdrskin; a simulated drive is written without it.
        if (writer_kind(false, *device_option) == WriterKind::CDRSKIN &&
            !(context.find_cdrskin ? context.find_cdrskin() : find_cdrskin())) {
            streams.err << "error: cdrskin not installed\n";
            return 2;
        }
        if (!select_builder()) return 2;
        // The refusal text is printed as it is, and the burn stops with status 1 before the
        // prompt.
        if (auto refusal = pending_write_refusal(context)) {
            streams.err << *refusal;
            return 1;
        }
        // The answer must match the device path exactly; anything else aborts with status 4.
        if (!typed_confirmation(streams, context,
                                fmt::format("Type exactly '{}' to burn (irreversible): ", *device_option),
                                *device_option)) {
            streams.out << "Not confirmed. Aborted.\n";
            return 4;
        }
        // The simulated speed is 0.0 here, as the real writer does not simulate.
        writer = prepare_writer(false, device, 0.0, context.engine);
    }

    // Sources are scanned only after all confirmations, so a refused burn never reads them.
    auto scanned = scan_sources(args, streams);
    if (!scanned) return 2;
    Project& project = *scanned;
    if (auto collision = args.flag("--embed-manifest") ? proof_folder_collision(project.items) : std::nullopt) {
        streams.err << fmt::format("error ({}): {}\n", to_text(ErrorCode::PROJECT_CONFLICT), *collision);
        return 2;
    }

    MediaInfo medium;
    if (dry_run) {
        // A dry run builds a medium from the project; a real burn inspects the drive, and a failed
        // inspection stops the burn with status 2.
        medium = simulated_medium(project, device);
    } else {
        auto inspection = inspect_medium(context, device);
        if (!inspection.media) {
            streams.err << fmt::format("error ({}): {}\n", to_text(inspection.code), inspection.message);
            return 2;
        }
        medium = *inspection.media;
    }
    // May be nullopt; the request carries it as it is.
    std::optional<DriveInfo> drive = drive_of(context, device);

    ensure_dirs();
    AttemptLog attempt_log(dry_run ? "cli-burn-dry" : "cli-burn");
    // The engine takes over the builder, which is null in multisession mode.
    BurnRun engine(session, std::move(builder), *writer.backend, &attempt_log, writer.services);

    // Hooks from the context take precedence over isatty.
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
    // --no-verify overrides any --verification value.
    request.verification = args.flag("--no-verify") ? VerificationChoice(VerificationMode::NONE)
                                                    : VerificationChoice(args.text("--verification").value_or("full"));
    request.explicit_confirmation = true;
    request.embed_manifest = args.flag("--embed-manifest");

    EngineResult result;
    {
        // The command ends only after the engine has: the writer stopped, the record and the log settled. While
        // nothing is being written, a second interrupt ends it at once: nothing is left that waiting would save.
        std::stop_source cancel;
        // The first callback asks the run to stop; the second can end the process while nothing
        // has been written yet.
        InterruptGuard interrupts(
            [&cancel, status] {
                status->line("Interrupted: cancelling; waiting for the burn to stop safely.");
                cancel.request_stop();
            },
            [&engine, &attempt_log, &streams, &context, status] {
                // Returns false once writing has begun; then the second interrupt does nothing and
                // the run keeps stopping through the stop token.
                if (!engine.abandon_before_writing()) return;
                const int code = report_result(abandon_attempt(attempt_log), attempt_log, streams, *status);
                streams.out.flush();
                streams.err.flush();
                // _Exit skips destructors and buffered output, hence the flushes just before it.
                if (context.end_process)
                    context.end_process(code);
                else
                    std::_Exit(code);
            });
        // Blocks until the engine finishes; the guard leaves scope straight after, so these
        // interrupt handlers cover only the run.
        result = engine.run(project, request, callbacks, cancel.get_token());
    }
    return report_result(result, attempt_log, streams, *status);
}

}  // namespace kelvora
