/*
 * Turns the pending verification store into what the user sees and does: the status text, the
 * refusal of a new write, discards, and a retry that clears the record only on a verified result.
 * note_in_attempt reopens the write's attempt log when the record names its folder, and turns any
 * failure into a returned message, so a failed note never makes discarding or retrying throw.
 */
#include "workflows/pending.h"

#include <fmt/format.h>

#include "core/log.h"
#include "diagnostics/attempt_log.h"

namespace kelvora {
namespace {

// Appends a line to the attempt folder of the write, when the record names one; returns why not when that
// failed.
std::optional<std::string> note_in_attempt(const PendingVerification& record, LogLevel level, std::string_view message,
                                           std::initializer_list<LogField> fields) {
    // A record without an attempt folder is not a failure: nothing is noted and nothing is
    // reported.
    if (!record.log_dir) return std::nullopt;
    try {
        auto log = AttemptLog::reopen_recorded(*record.log_dir);
        if (level == LogLevel::WARNING)
            log->warning(message, fields);
        else
            log->info(message, fields);
    } catch (const std::exception& failure) {
        // The exception text comes back to the caller as the reason the note was not made.
        return std::string(failure.what());
    }
    return std::nullopt;
}

}  // namespace

std::string pending_status_text(const PendingVerification& record) {
    // Only PENDING_WRITTEN gives the completed text; every other status reads as an interrupted
    // write.
    return record.status == PENDING_WRITTEN ? "Write complete \u2014 verification pending."
                                            : "Interrupted write \u2014 outcome uncertain. Verification is required.";
}

std::optional<PendingRefusal> pending_write_refusal(const PendingVerificationStore& store) {
    try {
        // A store that loads nothing means no record, so no refusal is returned.
        if (!store.load()) return std::nullopt;
    } catch (const PendingVerificationError& damaged) {
        // This handler comes before the generic one so that damaged state keeps the store's own
        // cause. Any other failure becomes UNREADABLE with an empty cause.
        return PendingRefusal{PendingRefusal::Kind::DAMAGED, ErrorCode::VERIFY_INCOMPLETE, damaged.what(),
                              damaged.cause()};
    } catch (const std::exception& failure) {
        return PendingRefusal{PendingRefusal::Kind::UNREADABLE, ErrorCode::VERIFY_INCOMPLETE, failure.what(), {}};
    }
    return PendingRefusal{PendingRefusal::Kind::PENDING,
                          ErrorCode::VERIFY_INCOMPLETE,
                          "Verification is still pending. Resolve it before starting another write.",
                          {}};
}

std::string discard_word(const PendingVerification& record) { return record.device; }

std::string damaged_discard_word(const PendingVerificationStore& store) {
    // Falls back to the fixed word when the damaged state names no device.
    return store.damaged_record_device().value_or(DAMAGED_DISCARD_WORD);
}

std::optional<std::string> discard_pending(PendingVerificationStore& store, const PendingVerification& record) {
    // The record is cleared before any note. The program log entry is written whether or not the
    // attempt log note failed.
    store.clear(record);
    auto note_failure = note_in_attempt(record, LogLevel::WARNING, "pending verification discarded by the user",
                                        {{"device", record.device}, {"status", record.status}});
    program_logger("cli").warning(
        fmt::format("pending verification discarded by the user | device={} status={}", record.device, record.status));
    return note_failure;
}

void discard_damaged(PendingVerificationStore& store) {
    store.discard_unreadable();
    program_logger("cli").warning("unreadable pending verification state removed by the user");
}

PendingRetryResult retry_pending(PendingVerificationStore& store, const PendingVerification& record,
                                 const ProgressSink& sink, CancelToken cancel, RetryServices services) {
    using End = PendingRetryResult::End;
    PendingRetryResult result;
    // Points the retry at the same store the record came from, overriding whatever the caller
    // passed in services.
    services.store = &store;
    TaskResult task = retry_pending_verification(RetryTarget::of(record), sink, std::move(cancel), services);
    result.code = task.error_code;
    result.message = std::move(task.error_message);
    result.report = std::move(task.verification);
    // Without a report there is nothing to note. READBACK_FAILED means the disc never became
    // readable; every other code means the retry failed before verifying.
    if (!result.report) {
        result.end = result.code == ErrorCode::READBACK_FAILED ? End::READBACK_TIMED_OUT : End::FAILED;
        return result;
    }
    // The note is made for every retry that produced a report, including cancelled and unresolved
    // ones.
    result.note_failure = note_in_attempt(record, LogLevel::INFO, "post-write verification retry",
                                          {{"target", record.device}, {"summary", result.report->summary()}});
    // Cancellation is checked before success, so a cancelled run keeps the record even though it
    // has a report.
    if (result.code == ErrorCode::CANCELLED) {
        result.end = End::CANCELLED;
        return result;
    }
    if (result.code != ErrorCode::OK) {
        result.end = End::UNRESOLVED;
        return result;
    }
    // Only a run coded OK reaches here. A throw from clear becomes NOT_CLEARED with code UNKNOWN,
    // so this function still does not throw.
    try {
        // The tray flag may have changed the stored record since it was read; its token has not.
        store.clear(record);
    } catch (const std::exception& failure) {
        result.end = End::NOT_CLEARED;
        result.code = ErrorCode::UNKNOWN;
        result.message = failure.what();
        return result;
    }
    result.end = End::PASSED;
    return result;
}

}  // namespace kelvora
