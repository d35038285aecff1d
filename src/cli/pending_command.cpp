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
#include "core/log.h"
#include "core/posix_file.h"
#include "diagnostics/attempt_log.h"
#include "engine/burn_engine.h"
#include "engine/pending_retry.h"
#include "optical/media_inspection.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

constexpr const char* NOTHING_PENDING = "No verification is pending.";
constexpr const char* HOW_TO_VERIFY = "To verify that disc now: kelvora pending --verify";
constexpr const char* HOW_TO_DISCARD = "To give up on proving that disc: kelvora pending --discard";

Json optional_json(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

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

std::string status_text(const PendingVerification& record) {
    return record.status == PENDING_WRITTEN ? "Write complete \u2014 verification pending."
                                            : "Interrupted write \u2014 outcome uncertain. Verification is required.";
}

void show(const PendingVerification& record, Streams& streams) {
    streams.out << status_text(record) << "\n"
                << "Status: " << record.status << "\n"
                << "Device: " << record.device << "\n"
                << "Label: " << record.label << "\n"
                << "Image size: " << record.image_bytes << " bytes\n"
                << "Write address: " << record.write_lba << "\n"
                << "Attempt log: " << (record.log_dir ? record.log_dir->string() : std::string("none")) << "\n";
}

// Appends a line to the attempt folder of the write, when the record names one of ours; says so when not.
void note_in_attempt(const PendingVerification& record, Streams& streams, LogLevel level, std::string_view message,
                     std::initializer_list<LogField> fields) {
    if (!record.log_dir) return;
    try {
        auto log = AttemptLog::reopen_recorded(*record.log_dir);
        if (level == LogLevel::WARNING)
            log->warning(message, fields);
        else
            log->info(message, fields);
    } catch (const std::exception& failure) {
        streams.err << "note: the attempt log was left alone: " << failure.what() << "\n";
    }
}

// The device a damaged record names, when its file still says one plainly; else the word to type.
std::string damaged_record_device(const PendingVerificationStore& store) {
    UniqueFd folder = open_folder(store.record_dir(), false);
    auto text = folder ? read_regular_at(folder.get(), "record.json", PENDING_RECORD_MAX_BYTES) : std::nullopt;
    if (!text || text->size() > PENDING_RECORD_MAX_BYTES) return "discard";
    auto parsed = parse_json_strict(*text);
    if (!parsed.ok() || !parsed.value.is_object()) return "discard";
    auto device = parsed.value.find("device");
    if (device == parsed.value.end() || !device->is_string()) return "discard";
    auto name = device->get<std::string>();
    return is_optical_device_path(name) ? name : "discard";
}

// The store's message, then what exactly is wrong with the state, when the store knows.
void report_damage(const PendingVerificationError& damaged, Streams& streams) {
    streams.err << "error: " << damaged.what() << "\n";
    if (!damaged.cause().empty()) streams.err << "Cause: " << damaged.cause() << "\n";
}

int discard(PendingVerificationStore& store, Streams& streams, const Context& context) {
    std::optional<PendingVerification> record;
    try {
        record = store.load();
    } catch (const PendingVerificationError& damaged) {
        report_damage(damaged, streams);
        auto expected = damaged_record_device(store);
        if (!typed_confirmation(streams, context,
                                fmt::format("Type exactly '{}' to remove the unreadable verification state (whatever "
                                            "was written stays unproven): ",
                                            expected),
                                expected)) {
            streams.out << "Not confirmed. Aborted.\n";
            return 4;
        }
        store.discard_unreadable();
        program_logger("cli").warning("unreadable pending verification state removed by the user");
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
                                        record->device),
                            record->device)) {
        streams.out << "Not confirmed. Aborted.\n";
        return 4;
    }
    store.clear(*record);
    const std::initializer_list<LogField> fields{{"device", record->device}, {"status", record->status}};
    note_in_attempt(*record, streams, LogLevel::WARNING, "pending verification discarded by the user", fields);
    program_logger("cli").warning(fmt::format("pending verification discarded by the user | device={} status={}",
                                              record->device, record->status));
    streams.out << fmt::format(
        "Pending verification discarded. The content of the disc written in {} was never "
        "proven.\n",
        record->device);
    return 0;
}

int verify(PendingVerificationStore& store, const PendingVerification& record, Streams& streams,
           const Context& context) {
    const bool terminal = context.stderr_is_terminal ? context.stderr_is_terminal() : ::isatty(STDERR_FILENO) == 1;
    auto status = std::make_shared<StatusLine>(streams.err, terminal);
    ProgressSink sink;
    sink.on_stage = [status](const Stage& stage) {
        if (stage.kind != StageKind::DISC_CHECK) status->line(stage_text(stage));
    };
    sink.on_verifying = [status](std::int64_t done, std::int64_t total) {
        status->update(fmt::format("Verifying the written disc {:5.1f}%",
                                   total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0),
                       done >= total);
    };
    RetryServices services;
    services.store = &store;
    services.recover = context.engine.recover;
    services.config = context.engine.recovery_config;
    services.clock = context.engine.clock;

    TaskResult result;
    {
        std::stop_source stop;
        InterruptGuard interrupts([status, &stop] {
            status->line("Interrupted: stopping; the verification stays pending.");
            stop.request_stop();
        });
        result = retry_pending_verification(RetryTarget::of(record), sink, stop.get_token(), services);
    }
    status->finish();
    if (!result.verification) {
        if (result.error_code == ErrorCode::UNKNOWN)
            streams.err << "error: " << result.error_message << "\n";
        else
            streams.err << fmt::format("error ({}): {}\n", to_text(result.error_code), result.error_message);
        return 1;
    }
    const VerifyReport& report = *result.verification;
    note_in_attempt(record, streams, LogLevel::INFO, "post-write verification retry",
                    {{"target", record.device}, {"summary", report.summary()}});
    streams.out << report.summary() << "\n";
    if (result.error_code == ErrorCode::CANCELLED) {
        streams.out << result.error_message << "\n";
        return 1;
    }
    if (result.error_code != ErrorCode::OK) {
        streams.err << fmt::format("error ({}): {}\n", to_text(result.error_code), result.error_message);
        return 1;
    }
    try {
        // The tray flag may have changed the stored record since it was read; its token has not.
        store.clear(record);
    } catch (const std::exception& failure) {
        streams.err << "error: the disc verified, but the pending record could not be cleared: " << failure.what()
                    << "\n";
        return 1;
    }
    streams.out << "Verification passed; new writes may start again.\n";
    return 0;
}

}  // namespace

int pending_command(const ParsedArgs& args, Streams& streams, const Context& context) {
    const bool json = args.flag("--json");
    const bool retry = args.flag("--verify");
    const bool forget = args.flag("--discard");
    if (static_cast<int>(json) + static_cast<int>(retry) + static_cast<int>(forget) > 1) {
        streams.err << "error: use at most one of --json, --verify and --discard\n";
        return 2;
    }
    std::optional<PendingVerificationStore> own_store;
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
    try {
        if (!store.load()) return std::nullopt;
    } catch (const PendingVerificationError& damaged) {
        std::ostringstream text;
        Streams streams{text, text};
        report_damage(damaged, streams);
        return text.str() + HOW_TO_DISCARD + "\n";
    } catch (const std::exception& failure) {
        return fmt::format("error: cannot read the pending verification state: {}\n", failure.what());
    }
    return fmt::format("error ({}): Verification is still pending. Resolve it before starting another write.\n{}\n{}\n",
                       to_text(ErrorCode::VERIFY_INCOMPLETE), HOW_TO_VERIFY, HOW_TO_DISCARD);
}

}  // namespace kelvora
