// `kelvora pending`: the written disc whose verification has not passed yet. Shows the record, retries the
// verification, or, after a typed confirmation, forgets it so that new writes may start again.
#include <unistd.h>

#include <memory>
#include <sstream>
#include <stop_token>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "core/json.h"
#include "engine/pending_retry.h"
#include "workflows/pending.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// Lines shared by the text form and by the refusal that blocks new writes.
constexpr const char* NOTHING_PENDING = "No verification is pending.";
constexpr const char* HOW_TO_VERIFY = "To verify that disc now: kelvora pending --verify";
constexpr const char* HOW_TO_DISCARD = "To give up on proving that disc: kelvora pending --discard";

Json optional_json(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// Every field of the record becomes a key. A missing expected_sessions or log_dir is written as
// null.
Json record_json(const PendingVerification& record) {
    return Json{{"token", record.token},
                {"manifest_path", record.manifest_path.string()},
                {"device", record.device},
                {"label", record.label},
                {"image_bytes", record.image_bytes},
                {"burn_mode", std::string(to_text(record.burn_mode))},
                {"status", record.status},
                {"media_id", record.media_id},
                {"profile", record.profile},
                {"write_lba", record.write_lba},
                {"expected_sessions", optional_json(record.expected_sessions)},
                {"log_dir", record.log_dir ? Json(record.log_dir->string()) : Json(nullptr)},
                {"cycle_attempted", record.cycle_attempted}};
}

void show(const PendingVerification& record, Streams& streams) {
    streams.out << pending_status_text(record) << "\n"
                << "Status: " << record.status << "\n"
                << "Device: " << record.device << "\n"
                << "Label: " << record.label << "\n"
                << "Image size: " << record.image_bytes << " bytes\n"
                << "Write address: " << record.write_lba << "\n"
                << "Attempt log: " << (record.log_dir ? record.log_dir->string() : std::string("none")) << "\n";
}

// Failing to note the outcome in the attempt log is reported only as a note; the discard or
// verification still stands.
void report_note_failure(const std::optional<std::string>& failure, Streams& streams) {
    if (failure) streams.err << "note: the attempt log was left alone: " << *failure << "\n";
}

// The store's message, then what exactly is wrong with the state, when the store knows.
void report_damage(const PendingVerificationError& damaged, Streams& streams) {
    streams.err << "error: " << damaged.what() << "\n";
    if (!damaged.cause().empty()) streams.err << "Cause: " << damaged.cause() << "\n";
}

// There are two paths, each behind a typed confirmation. A damaged state is removed with
// discard_damaged; a readable record is shown first and then removed with discard_pending. A
// confirmation that does not match exits 4, and nothing pending exits 0.
int discard(PendingVerificationStore& store, Streams& streams, const Context& context) {
    std::optional<PendingVerification> record;
    try {
        record = store.load();
    } catch (const PendingVerificationError& damaged) {
        report_damage(damaged, streams);
        // Without a readable record, the word to type comes from the store itself.
        auto expected = damaged_discard_word(store);
        if (!typed_confirmation(streams, context,
                                fmt::format("Type exactly '{}' to remove the unreadable verification state (whatever "
                                            "was written stays unproven): ",
                                            expected),
                                expected)) {
            streams.out << "Not confirmed. Aborted.\n";
            return 4;
        }
        discard_damaged(store);
        streams.out << "The unreadable verification state was removed. Whatever was written was never proven.\n";
        return 0;
    }
    if (!record) {
        streams.out << NOTHING_PENDING << "\n";
        return 0;
    }
    show(*record, streams);
    if (!typed_confirmation(streams, context,
                            fmt::format("Type exactly '{}' to discard this verification (the disc's content stays "
                                        "unproven): ",
                                        discard_word(*record)),
                            discard_word(*record))) {
        streams.out << "Not confirmed. Aborted.\n";
        return 4;
    }
    report_note_failure(discard_pending(store, *record), streams);
    streams.out << fmt::format(
        "Pending verification discarded. The content of the disc written in {} was never "
        "proven.\n",
        record->device);
    return 0;
}

int verify(PendingVerificationStore& store, const PendingVerification& record, Streams& streams,
           const Context& context) {
    // The seam decides when it is set; otherwise isatty on standard error does.
    const bool terminal = context.stderr_is_terminal ? context.stderr_is_terminal() : ::isatty(STDERR_FILENO) == 1;
    // Shared ownership lets the two sink callbacks and the interrupt handler each hold the same
    // status line.
    auto status = std::make_shared<StatusLine>(streams.err, terminal);
    ProgressSink sink;
    // Stages of kind DISC_CHECK print no line; every other stage prints one.
    sink.on_stage = [status](const Stage& stage) {
        if (stage.kind != StageKind::DISC_CHECK) status->line(stage_text(stage));
    };
    sink.on_verifying = [status](std::int64_t done, std::int64_t total) {
        // For example, done 512 of total 2048 shows " 25.0%". A zero total shows 0.0 instead of
        // dividing by zero, and the line is marked complete once done reaches total.
        status->update(fmt::format("Verifying the written disc {:5.1f}%",
                                   total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0),
                       done >= total);
    };
    // Only the recovery function, its configuration and the clock are taken from the engine seams.
    RetryServices services;
    services.recover = context.engine.recover;
    services.config = context.engine.recovery_config;
    services.clock = context.engine.clock;

    PendingRetryResult result;
    {
        // An interrupt only requests a stop through this token and lets retry_pending wind down.
        // The guard's block ends before the status line is finished.
        std::stop_source stop;
        InterruptGuard interrupts([status, &stop] {
            status->line("Interrupted: stopping; the verification stays pending.");
            stop.request_stop();
        });
        result = retry_pending(store, record, sink, stop.get_token(), services);
    }
    status->finish();
    // No report means the retry failed before it could verify anything. An UNKNOWN code prints the
    // message without a code label.
    if (!result.report) {
        if (result.code == ErrorCode::UNKNOWN)
            streams.err << "error: " << result.message << "\n";
        else
            streams.err << fmt::format("error ({}): {}\n", to_text(result.code), result.message);
        return 1;
    }
    report_note_failure(result.note_failure, streams);
    // The summary is printed for every outcome that has a report, including the cancelled and
    // failing ones below.
    streams.out << result.report->summary() << "\n";
    using End = PendingRetryResult::End;
    // Each of these ends exits 1. A cancel goes to standard output; the other two go to standard
    // error, NOT_CLEARED being a disc that passed while its record stayed behind.
    switch (result.end) {
        case End::CANCELLED:
            streams.out << result.message << "\n";
            return 1;
        case End::UNRESOLVED:
            streams.err << fmt::format("error ({}): {}\n", to_text(result.code), result.message);
            return 1;
        case End::NOT_CLEARED:
            streams.err << "error: the disc verified, but the pending record could not be cleared: " << result.message
                        << "\n";
            return 1;
        default:
            break;
    }
    streams.out << "Verification passed; new writes may start again.\n";
    return 0;
}

}  // namespace

// Exit statuses are 2 for conflicting flags or a damaged state, and 1 whenever a record exists,
// whether shown or printed as JSON. Nothing pending exits 0, and a typed discard or a retry
// returns its own status.
int pending_command(const ParsedArgs& args, Streams& streams, const Context& context) {
    const bool json = args.flag("--json");
    const bool retry = args.flag("--verify");
    const bool forget = args.flag("--discard");
    // Each flag counts as 1, so --json together with --verify sums to 2 and is refused.
    if (static_cast<int>(json) + static_cast<int>(retry) + static_cast<int>(forget) > 1) {
        streams.err << "error: use at most one of --json, --verify and --discard\n";
        return 2;
    }
    std::optional<PendingVerificationStore> own_store;
    // A seam store is used when one is given; otherwise a default store is built into own_store,
    // which lives until the function returns, so the reference stays valid.
    PendingVerificationStore& store =
        context.engine.pending_store ? *context.engine.pending_store : own_store.emplace();
    if (forget) return discard(store, streams, context);

    std::optional<PendingVerification> record;
    try {
        record = store.load();
    } catch (const PendingVerificationError& damaged) {
        report_damage(damaged, streams);
        streams.err << HOW_TO_DISCARD << "\n";
        return 2;
    }
    // A record is not an error, but scripts must be able to tell it from nothing pending.
    if (json) {
        print_json(streams.out, record ? record_json(*record) : Json(nullptr));
        return record ? 1 : 0;
    }
    if (!record) {
        streams.out << NOTHING_PENDING << "\n";
        return 0;
    }
    if (!retry) {
        show(*record, streams);
        streams.out << HOW_TO_VERIFY << "\n" << HOW_TO_DISCARD << "\n";
        return 1;
    }
    return verify(store, *record, streams, context);
}

std::optional<std::string> pending_write_refusal(const Context& context) {
    std::optional<PendingVerificationStore> own_store;
    PendingVerificationStore& store =
        context.engine.pending_store ? *context.engine.pending_store : own_store.emplace();
    // The store's refusal is turned into the text that write commands print.
    auto refusal = kelvora::pending_write_refusal(store);
    if (!refusal) return std::nullopt;
    switch (refusal->kind) {
        case PendingRefusal::Kind::DAMAGED: {
            std::ostringstream text;
            Streams streams{text, text};
            // Both streams go into one string, so the damaged-state text matches what `pending`
            // itself prints, followed by the hint to discard.
            report_damage(PendingVerificationError(refusal->message, refusal->cause), streams);
            return text.str() + HOW_TO_DISCARD + "\n";
        }
        case PendingRefusal::Kind::UNREADABLE:
            return fmt::format("error: cannot read the pending verification state: {}\n", refusal->message);
        case PendingRefusal::Kind::PENDING:
            break;
    }
    // A plain pending record prints its code and message, then both hints.
    return fmt::format("error ({}): {}\n{}\n{}\n", to_text(refusal->code), refusal->message, HOW_TO_VERIFY,
                       HOW_TO_DISCARD);
}

}  // namespace kelvora
