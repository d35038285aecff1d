/*
 * Turns an engine result into the ending the window shows, and words the pending-verification
 * dialog and changes of the medium. burn_ending first asks whether the writer reported success. A
 * run that wrote nothing goes to not_written, which separates a cancel with no outcome from every
 * other failure. A written run is VERIFIED when verification_complete holds, else PENDING when the
 * run was real and the store holds a record, else NOT_VERIFIED. pending_case picks the case that
 * pending_wording words, and medium_change compares the reviewed medium with a fresh inspection;
 * each function reads only its arguments.
 */
#include "workflows/burn_ending.h"

#include <fmt/format.h>

#include <vector>

namespace kelvora {

// A passed report whose budget ran out is complete only for a sample, since a budget cut in any
// other mode leaves listed files unread. Example: passed, not cancelled, budget_exhausted and mode
// SAMPLE gives true; the same report in any other mode gives false.
bool verification_complete(const VerifyReport& report) {
    return report.passed && !report.cancelled && (!report.budget_exhausted || report.mode == VerificationMode::SAMPLE);
}

namespace {

// The two cdrskin codes get their own words before user_message is asked, so whatever it holds for
// them is not shown. An empty message falls back to generic text that names a simulation or a
// write.
std::string failure_text(ErrorCode code, bool dry_run) {
    if (code == ErrorCode::CDRSKIN_MISSING) return "Kelvora writing support is unavailable. See Expert details.";
    if (code == ErrorCode::CDRSKIN_FAILED) return "The disc writer could not complete the write. See Expert details.";
    const std::string_view message = user_message(code);
    if (!message.empty()) return std::string(message);
    return dry_run ? "Kelvora could not complete the simulation. See Expert details for diagnostic information."
                   : "Kelvora could not complete the write. See Expert details for diagnostic information.";
}

BurnEnding not_written(const EngineResult& result, bool dry_run) {
    BurnEnding ending;
    // A cancel with no outcome means the writer never reported, so it counts as stopped before
    // writing. A cancel that does carry an outcome falls through to FAILED below.
    if (!result.outcome && result.error_code == ErrorCode::CANCELLED) {
        ending.kind = BurnEnding::Kind::STOPPED_BEFORE_WRITING;
        ending.box = BurnEnding::Box::INFORMATION;
        ending.title = "Cancelled";
        ending.text =
            dry_run ? "The simulation was stopped. Nothing was written." : "The operation was stopped before writing.";
        ending.status = dry_run ? "Dry run stopped — nothing was written." : "Burn cancelled before writing.";
        return ending;
    }
    // An outcome that is cancelled but not successful was stopped during the write: it stays
    // FAILED with a report offer, titled Cancelled.
    const bool cancelled = result.outcome && result.outcome->cancelled;
    ending.kind = BurnEnding::Kind::FAILED;
    ending.box = BurnEnding::Box::CRITICAL;
    ending.title = cancelled ? "Cancelled" : (dry_run ? "Dry run failed" : "Write failed");
    ending.text = failure_text(result.error_code, dry_run);
    if (dry_run) ending.text += "\n\nThis was a dry run: nothing was written to a disc.";
    ending.status =
        dry_run ? "Dry run did not complete — diagnostic logs kept." : "Write did not complete — diagnostic logs kept.";
    ending.offer_report = true;
    ending.drive_busy = result.error_code == ErrorCode::DRIVE_BUSY;
    return ending;
}

}  // namespace

BurnEnding burn_ending(const EngineResult& result, bool dry_run, bool pending) {
    // A missing outcome counts as not written, whatever else the result holds.
    const bool written = result.outcome && result.outcome->success;
    if (!written) return not_written(result, dry_run);
    BurnEnding ending;
    ending.written = true;
    const std::optional<VerifyReport>& report = result.verification;
    // A missing report, or one that is not complete, falls through to the pending and not-verified
    // cases.
    if (report && verification_complete(*report)) {
        ending.kind = BurnEnding::Kind::VERIFIED;
        const bool sample = report->mode == VerificationMode::SAMPLE;
        if (dry_run)
            ending.status = sample ? "Dry run complete: the image's sample verification passed. Nothing was written."
                                   : "Dry run complete: every file in the image verified. Nothing was written.";
        else
            ending.status = sample ? "Success: sample verification passed." : "Success: all files verified.";
        return ending;
    }
    // A simulation leaves nothing behind to verify later: whatever its verification did, nothing is pending.
    if (!dry_run && pending) {
        ending.kind = BurnEnding::Kind::PENDING;
        // Only a report with issues is worded as failed; a report that was cut short or cancelled
        // without issues reads as pending.
        ending.status = report && !report->issues.empty()
                            ? "Write complete — verification failed. Retry verification is available."
                            : "Write complete — verification pending.";
        return ending;
    }
    // Reached by a dry run, or by a real write when no pending record exists.
    ending.kind = BurnEnding::Kind::NOT_VERIFIED;
    ending.box = BurnEnding::Box::WARNING;
    if (dry_run) {
        ending.title = "Dry run complete — not verified";
        ending.text = report && !report->issues.empty()
                          ? "The simulated write finished, but the image's verification found problems. Nothing was "
                            "written to a disc. See the verification details and the attempt log."
                          : "The simulated write finished. Nothing was written to a disc. Verification did not "
                            "complete, so the image's files were not all checked.";
        ending.status = "Dry run complete — not verified. Nothing was written.";
        // A dry run offers a problem report only when its verification found issues.
        ending.offer_report = report && !report->issues.empty();
        return ending;
    }
    // A real write reaches here only when pending is false, and its text always says verification
    // was skipped.
    ending.title = "Write complete — not verified";
    ending.text =
        "The disc was written successfully. Verification was skipped; the written files have not been checked.";
    ending.status = "Write complete — not verified.";
    return ending;
}

// Found issues outrank the record's status, and any status other than PENDING_WRITTEN counts as
// uncertain. STORE_UNREADABLE never comes from here: the caller chooses it when there is no
// readable record.
PendingCase pending_case(const PendingVerification& record, bool issues_found) {
    if (issues_found) return PendingCase::FAILED_WITH_ISSUES;
    return record.status == PENDING_WRITTEN ? PendingCase::WRITTEN : PendingCase::UNCERTAIN;
}

PendingWording pending_wording(PendingCase which, const std::string& detail) {
    switch (which) {
        case PendingCase::WRITTEN:
            return {"Write complete — verification pending",
                    "The disc was written successfully. Verification has not completed.\n\nChoose Retry verification. "
                    "Kelvora will automatically start verification when the expected disc is ready.",
                    true};
        case PendingCase::UNCERTAIN:
            return {"Interrupted write — outcome uncertain",
                    "The write was interrupted before the drive confirmed it, so it is not known whether the disc "
                    "holds the whole session. Verification is required.\n\nKeep the same disc in the drive and choose "
                    "Retry verification. If it cannot be verified, discard the pending verification and write the "
                    "files again on a new disc.",
                    true};
        case PendingCase::FAILED_WITH_ISSUES:
            return {"Verification failed",
                    "The disc was written, but verification found files that do not match their sources. Do not rely "
                    "on this disc.\n\nYou can retry verification, for example after cleaning the disc, or discard the "
                    "pending verification and write the files again on a new disc.",
                    true};
        // The only case with can_retry false; the store's detail follows a blank line only when it
        // is non-empty.
        case PendingCase::STORE_UNREADABLE:
            return {"Saved verification state needs attention",
                    fmt::format("Kelvora could not read its saved verification state, so it cannot tell which disc "
                                "still needs verification. New burns stay blocked until the state is discarded.{}",
                                detail.empty() ? "" : "\n\n" + detail),
                    false};
    }
    // A value outside the enum gives empty title and text, with can_retry left at its default of
    // true.
    return {};
}

std::optional<std::string> medium_change(const MediaInfo& reviewed, const MediaInspection& fresh) {
    // A missing medium gives a single sentence and skips every other comparison.
    if (!fresh.media) {
        return fmt::format("The disc is no longer available in {}{}", reviewed.device,
                           fresh.message.empty() ? "." : ": " + fresh.message);
    }
    const MediaInfo& now = *fresh.media;
    std::vector<std::string> changes;
    // Media ids are compared only when both are known, so an id missing on either side is not a
    // change.
    if (!reviewed.media_id.empty() && !now.media_id.empty() && reviewed.media_id != now.media_id)
        changes.push_back("A different disc is in the drive.");
    if (reviewed.profile != now.profile)
        changes.push_back(fmt::format("The disc type changed from {} to {}.",
                                      reviewed.profile.empty() ? "unknown" : reviewed.profile,
                                      now.profile.empty() ? "unknown" : now.profile));
    if (reviewed.blank != now.blank) {
        // Blank can be unknown on either side; the last branch covers a fresh inspection that
        // cannot tell.
        if (now.blank == true)
            changes.push_back("The disc is blank now.");
        else if (now.blank == false)
            changes.push_back("The disc is no longer blank.");
        else
            changes.push_back("Whether the disc is blank can no longer be told.");
    }
    // A change in capacity alone is also reported through the free-space sentence.
    if (reviewed.capacity_bytes != now.capacity_bytes || reviewed.free_bytes != now.free_bytes)
        changes.push_back(fmt::format("The free space changed from {} to {}.", format_bytes(reviewed.free_bytes),
                                      format_bytes(now.free_bytes)));
    if (changes.empty()) return std::nullopt;
    std::string text;
    // Sentences are joined by single spaces, for example "A different disc is in the drive. The
    // disc is blank now."
    for (const auto& change : changes) text += (text.empty() ? "" : " ") + change;
    return text;
}

}  // namespace kelvora
