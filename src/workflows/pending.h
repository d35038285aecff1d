// The pending verification as both faces handle it: what its state says, what refuses a new write, how a
// retry ends and when it clears the record, and what discarding it takes.
#pragma once

#include <optional>
#include <string>

#include "core/models.h"
#include "engine/pending_retry.h"
#include "verify/pending_store.h"

namespace kelvora {

inline constexpr const char* DAMAGED_DISCARD_WORD = "discard";

/// "Write complete — verification pending." for a record marked written, else the interrupted write's text.
std::string pending_status_text(const PendingVerification& record);

/// Why no new write may start while a verification is pending.
struct PendingRefusal {
    enum class Kind {
        /// A readable record: its verification must be resolved first.
        PENDING,
        /// The recovery state is damaged; `message` and `cause` are the store's.
        DAMAGED,
        /// The recovery state could not be read at all.
        UNREADABLE,
    };
    Kind kind = Kind::PENDING;
    /// VERIFY_INCOMPLETE for a readable record.
    ErrorCode code = ErrorCode::VERIFY_INCOMPLETE;
    std::string message;
    std::string cause;

    bool operator==(const PendingRefusal&) const = default;
};

/// The refusal of a new write while the store holds a record or damaged state, else absent. Never throws.
std::optional<PendingRefusal> pending_write_refusal(const PendingVerificationStore& store);

/// What the user types to discard `record`: its device.
std::string discard_word(const PendingVerification& record);

/// What the user types to remove damaged state: the device it still names, else DAMAGED_DISCARD_WORD.
std::string damaged_discard_word(const PendingVerificationStore& store);

/// Forgets `record` after the user confirmed: the record is cleared, and the discard noted in the write's
/// attempt log and the program log. Returns why the attempt log was left alone, when it was.
std::optional<std::string> discard_pending(PendingVerificationStore& store, const PendingVerification& record);

/// Removes damaged state after the user confirmed, and notes it in the program log.
void discard_damaged(PendingVerificationStore& store);

/// How a retry of the verification ended.
struct PendingRetryResult {
    enum class End {
        /// Verified, and the record cleared: new writes may start again.
        PASSED,
        /// Stopped by the user; the record stays.
        CANCELLED,
        /// The report does not resolve the record: `code` is VERIFY_INCOMPLETE when the sample budget ran out
        /// without an issue, else VERIFY_MISMATCH.
        UNRESOLVED,
        /// The disc did not become readable in time: READBACK_FAILED.
        READBACK_TIMED_OUT,
        /// Loading the record's manifest or the recovery failed before a report.
        FAILED,
        /// The disc verified, but the record could not be cleared.
        NOT_CLEARED,
    };
    End end = End::FAILED;
    ErrorCode code = ErrorCode::OK;
    /// What the user reads of every ending but PASSED.
    std::string message;
    /// The verification report, whenever one was made.
    std::optional<VerifyReport> report;
    /// Why the note in the write's attempt log was not made, when it was not.
    std::optional<std::string> note_failure;
};

/// Runs readback recovery and the verification for `record`, notes the retry in the write's attempt log when a
/// report was made, and clears the record only when the report resolves it. Never throws.
PendingRetryResult retry_pending(PendingVerificationStore& store, const PendingVerification& record,
                                 const ProgressSink& sink, CancelToken cancel, RetryServices services);

}  // namespace kelvora
