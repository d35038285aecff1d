// What a face says once a burn has ended, and what the pending state of a written disc means to the user.
// The window words its boxes and status line from these records; the rules behind the words live here, once.
#pragma once

#include <optional>
#include <string>

#include "core/models.h"
#include "engine/engine_core.h"
#include "verify/pending_store.h"

namespace kelvora {

/// A verification counts as complete when it passed, was not cancelled, and either kept within its budget or
/// was a sample (a sample is complete when its files passed, however many the budget allowed).
bool verification_complete(const VerifyReport& report);

/// The end of a run as the window presents it.
struct BurnEnding {
    enum class Kind {
        /// Written (or, in a dry run, simulated) and completely verified.
        VERIFIED,
        /// Written and not verified completely; the durable record keeps it pending.
        PENDING,
        /// Written, verification skipped or incomplete, nothing pending (a dry run, or the user skipped it).
        NOT_VERIFIED,
        /// Stopped before anything was written.
        STOPPED_BEFORE_WRITING,
        /// The run failed or was cancelled during the write.
        FAILED,
    };
    enum class Box { NONE, INFORMATION, WARNING, CRITICAL };

    Kind kind = Kind::FAILED;
    bool written = false;
    Box box = Box::NONE;
    std::string title;
    std::string text;
    std::string status;
    /// The failure deserves a problem report offer.
    bool offer_report = false;
    /// The drive was busy: the medium is looked at again and the user told the sources are kept.
    bool drive_busy = false;
};

/// `pending` is true when the store holds a record or could not be read after the run. A dry run writes
/// nothing, so it never ends pending and is worded as a simulation.
BurnEnding burn_ending(const EngineResult& result, bool dry_run, bool pending);

/// Which pending situation the user is in.
enum class PendingCase {
    /// Written and confirmed by the writer; not yet proven.
    WRITTEN,
    /// The write was interrupted: whether the disc holds the session is not known.
    UNCERTAIN,
    /// The disc was read back and some files did not match.
    FAILED_WITH_ISSUES,
    /// The saved state cannot be read; nothing can be retried, only discarded.
    STORE_UNREADABLE,
};

/// The case of a readable record; `issues_found` when the last verification of it reported issues.
PendingCase pending_case(const PendingVerification& record, bool issues_found);

struct PendingWording {
    std::string title;
    std::string text;
    /// Retrying verification can work in this case.
    bool can_retry = true;
};

/// The pending dialog's words for a case. `detail` is the store's message and cause for STORE_UNREADABLE.
PendingWording pending_wording(PendingCase which, const std::string& detail = {});

/// What changed between the medium the user reviewed and a fresh inspection of the drive, one sentence per
/// change; absent when it is the same disc in the same state.
std::optional<std::string> medium_change(const MediaInfo& reviewed, const MediaInspection& fresh);

}  // namespace kelvora
