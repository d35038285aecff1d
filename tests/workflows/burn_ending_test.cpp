// What the window says when a burn ends: a dry run is never pending and never claims a written disc, a written
// disc without a complete verification stays pending, and a swapped disc is named before anything is written.
#include "workflows/burn_ending.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

// Builds a report with only the pass flag and mode set; budget, cancellation and issues keep their
// defaults.
VerifyReport report(bool passed, VerificationMode mode = VerificationMode::FULL) {
    VerifyReport r;
    r.passed = passed;
    r.mode = mode;
    return r;
}

// A write that succeeded. A verification that did not pass also sets `VERIFY_INCOMPLETE`, matching
// what the engine would set for it.
EngineResult written(std::optional<VerifyReport> verification) {
    EngineResult result;
    result.outcome = BurnOutcome{};
    result.outcome->success = true;
    result.verification = std::move(verification);
    if (result.verification && !result.verification->passed) result.error_code = ErrorCode::VERIFY_INCOMPLETE;
    return result;
}

TEST(BurnEndingTest, CompleteVerificationFollowsTheBudgetOnlyForFullReports) {
    VerifyReport full = report(true);
    EXPECT_TRUE(verification_complete(full));
    full.budget_exhausted = true;
    // An exhausted budget leaves a full check incomplete even though it passed.
    EXPECT_FALSE(verification_complete(full));
    VerifyReport sample = report(true, VerificationMode::SAMPLE);
    sample.budget_exhausted = true;
    // A sample check is complete even with its budget exhausted.
    EXPECT_TRUE(verification_complete(sample));
    VerifyReport stopped = report(true);
    stopped.cancelled = true;
    // A cancelled check is never complete, even when it claims to have passed.
    EXPECT_FALSE(verification_complete(stopped));
}

TEST(BurnEndingTest, EachEndIsWordedForARealBurnAndForADryRun) {
    VerifyReport cancelled = report(false);
    cancelled.cancelled = true;
    VerifyReport mismatch = report(false);
    mismatch.issues.push_back({"mismatch", "a.txt", "hash differs"});
    EngineResult before_writing;
    before_writing.error_code = ErrorCode::CANCELLED;
    EngineResult busy;
    busy.error_code = ErrorCode::DRIVE_BUSY;
    EngineResult writer_failed;
    writer_failed.outcome = BurnOutcome{};
    // An outcome exists, but the writer failed; unlike `before_writing`, some writing may have
    // happened.
    writer_failed.error_code = ErrorCode::CDRSKIN_FAILED;

    struct Case {
        const char* name;
        EngineResult result;
        bool dry_run;
        bool pending;
        BurnEnding::Kind kind;
        BurnEnding::Box box;
        std::string status;
    };
    // The third flag of each case is the pending flag passed to `burn_ending`; a written disc
    // without a passed verification ends PENDING, while a skipped verification ends NOT_VERIFIED
    // with a warning.
    const Case cases[] = {
        {"verified", written(report(true)), false, false, BurnEnding::Kind::VERIFIED, BurnEnding::Box::NONE,
         "Success: all files verified."},
        {"sample verified", written(report(true, VerificationMode::SAMPLE)), false, false, BurnEnding::Kind::VERIFIED,
         BurnEnding::Box::NONE, "Success: sample verification passed."},
        {"stopped verification", written(cancelled), false, true, BurnEnding::Kind::PENDING, BurnEnding::Box::NONE,
         "Write complete — verification pending."},
        {"mismatch", written(mismatch), false, true, BurnEnding::Kind::PENDING, BurnEnding::Box::NONE,
         "Write complete — verification failed. Retry verification is available."},
        {"skipped", written(std::nullopt), false, false, BurnEnding::Kind::NOT_VERIFIED, BurnEnding::Box::WARNING,
         "Write complete — not verified."},
        // A dry run never ends pending, whatever a stale store says, and never says a disc was written.
        {"dry stopped verification", written(cancelled), true, true, BurnEnding::Kind::NOT_VERIFIED,
         BurnEnding::Box::WARNING, "Dry run complete — not verified. Nothing was written."},
        {"dry verified", written(report(true)), true, false, BurnEnding::Kind::VERIFIED, BurnEnding::Box::NONE,
         "Dry run complete: every file in the image verified. Nothing was written."},
        {"cancelled before writing", before_writing, false, false, BurnEnding::Kind::STOPPED_BEFORE_WRITING,
         BurnEnding::Box::INFORMATION, "Burn cancelled before writing."},
        {"drive busy", busy, false, false, BurnEnding::Kind::FAILED, BurnEnding::Box::CRITICAL,
         "Write did not complete — diagnostic logs kept."},
        {"writer failed", writer_failed, false, true, BurnEnding::Kind::FAILED, BurnEnding::Box::CRITICAL,
         "Write did not complete — diagnostic logs kept."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BurnEnding ending = burn_ending(c.result, c.dry_run, c.pending);
        EXPECT_EQ(ending.kind, c.kind);
        EXPECT_EQ(ending.box, c.box);
        EXPECT_EQ(ending.status, c.status);
        if (c.dry_run) {
            // A dry run's text must never say a disc was written successfully, whichever case
            // produced it.
            EXPECT_EQ(ending.text.find("written successfully"), std::string::npos);
        }
    }
    // A busy drive is also flagged separately from its kind and status.
    EXPECT_TRUE(burn_ending(busy, false, false).drive_busy);
    EXPECT_EQ(burn_ending(writer_failed, false, true).text,
              "The disc writer could not complete the write. See Expert details.");
    EXPECT_EQ(burn_ending(writer_failed, false, true).title, "Write failed");
    // Only the dry-run flag changes the failure's title.
    EXPECT_EQ(burn_ending(writer_failed, true, false).title, "Dry run failed");
}

TEST(BurnEndingTest, PendingWordsFitTheCaseAndOfferRetryOnlyWhereItCanWork) {
    PendingVerification record;
    record.status = PENDING_WRITTEN;
    // The second argument turns a pending written record into a failure with issues.
    EXPECT_EQ(pending_case(record, false), PendingCase::WRITTEN);
    // Such a record still offers no successful-write wording, as the loop below checks.
    EXPECT_EQ(pending_case(record, true), PendingCase::FAILED_WITH_ISSUES);
    record.status = PENDING_WRITE_UNCERTAIN;
    EXPECT_EQ(pending_case(record, false), PendingCase::UNCERTAIN);

    EXPECT_NE(pending_wording(PendingCase::WRITTEN).text.find("written successfully"), std::string::npos);
    for (auto which : {PendingCase::UNCERTAIN, PendingCase::FAILED_WITH_ISSUES, PendingCase::STORE_UNREADABLE}) {
        EXPECT_EQ(pending_wording(which).text.find("written successfully"), std::string::npos);
        EXPECT_EQ(pending_wording(which).text.find("successfully"), std::string::npos);
    }
    EXPECT_TRUE(pending_wording(PendingCase::UNCERTAIN).can_retry);
    // The unreadable store's detail is quoted in the text, and retry is not offered because
    // nothing can be retried from an unreadable record.
    const PendingWording unreadable = pending_wording(PendingCase::STORE_UNREADABLE, "/state/pending: bad digest");
    EXPECT_FALSE(unreadable.can_retry);
    EXPECT_NE(unreadable.text.find("/state/pending: bad digest"), std::string::npos);
}

TEST(BurnEndingTest, AFreshInspectionNamesWhatChangedSinceTheReview) {
    MediaInfo reviewed{"/dev/sr0", "BD-R"};
    reviewed.media_id = "ABC";
    reviewed.blank = true;
    reviewed.capacity_bytes = reviewed.free_bytes = 25'000'000'000;
    // An inspection that finds the reviewed medium unchanged yields no message.
    EXPECT_EQ(medium_change(reviewed, MediaInspection{reviewed}), std::nullopt);

    MediaInfo swapped = reviewed;
    swapped.media_id = "XYZ";
    swapped.profile = "DVD+R";
    swapped.blank = false;
    swapped.free_bytes = 1'000'000;
    const auto change = medium_change(reviewed, MediaInspection{swapped});
    ASSERT_TRUE(change);
    // Every changed property is named, in this case the disc's id, its profile, its blank state
    // and its free space.
    for (const char* part : {"A different disc", "from BD-R to DVD+R", "no longer blank", "free space changed"})
        EXPECT_NE(change->find(part), std::string::npos) << part;

    // An inspection with no medium and an error is described as the disc no longer being
    // available.
    const auto gone = medium_change(reviewed, MediaInspection{std::nullopt, ErrorCode::NO_MEDIUM, "No disc."});
    ASSERT_TRUE(gone);
    EXPECT_NE(gone->find("no longer available"), std::string::npos);
}

}  // namespace
}  // namespace kelvora
