#include <gtest/gtest.h>

#include "core/models.h"

namespace kelvora {
namespace {

TEST(FormatBytes, RangesAreChosenBeforeRounding) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 kB"},
        {1500, "1.5 kB"},
        {999999, "1000.0 kB"},
        {1000000, "1.0 MB (1.0 MiB)"},
        {700000000, "700.0 MB (667.6 MiB)"},
        {25000000000.0, "25.00 GB (23.28 GiB)"},
        {-5, "-5 B"},
        {999.9, "999 B"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(format_bytes(value), expected) << value;
    EXPECT_EQ(format_bytes(std::int64_t{-5}), "-5 B");
    EXPECT_EQ(format_bytes(std::int64_t{25000000000}), "25.00 GB (23.28 GiB)");
}

TEST(ErrorCodes, TextLookupIsExactAndOrderIsDeclarationOrder) {
    EXPECT_EQ(error_code_from_text("filesystem_builder_missing"), ErrorCode::FS_BUILDER_MISSING);
    EXPECT_FALSE(error_code_from_text("fs_builder_missing"));
    EXPECT_FALSE(error_code_from_text("OK"));
    EXPECT_EQ(all_error_codes().size(), 27u);
    EXPECT_EQ(all_error_codes().front(), ErrorCode::OK);
    EXPECT_EQ(all_error_codes().back(), ErrorCode::UNKNOWN);
    for (ErrorCode code : all_error_codes()) {
        EXPECT_EQ(error_code_from_text(to_text(code)), code);
        EXPECT_FALSE(user_message(code).empty());
    }
    EXPECT_EQ(user_message(ErrorCode::PROJECT_CONFLICT), "Two source items would map to the same path on disc.");
    EXPECT_TRUE(user_message(ErrorCode::FS_BUILDER_MISSING).starts_with("The filesystem builder is unavailable. "));
    EXPECT_EQ(verification_mode_from_text("sample"), VerificationMode::SAMPLE);
    EXPECT_FALSE(verification_mode_from_text("SAMPLE"));
    EXPECT_EQ(burn_mode_from_text("multisession"), BurnMode::MULTISESSION);
    EXPECT_EQ(disc_identity_from_text("uncertain"), DiscIdentity::UNCERTAIN);
}

TEST(BurnErrorTest, CarriesCodeAndMessageAndMapsStrangersToUnknown) {
    BurnError error(ErrorCode::NO_MEDIUM, "no disc");
    EXPECT_EQ(error.code(), ErrorCode::NO_MEDIUM);
    EXPECT_STREQ(error.what(), "no disc");
    EXPECT_EQ(BurnError(static_cast<ErrorCode>(99), "x").code(), ErrorCode::UNKNOWN);
    EXPECT_EQ(error_code_from_int(99), ErrorCode::UNKNOWN);
    EXPECT_EQ(error_code_from_int(3), ErrorCode::DRIVE_GONE);
}

TEST(Display, DriveAndMediaTexts) {
    EXPECT_EQ((DriveInfo{"/dev/sr0"}).display(), "/dev/sr0");
    EXPECT_EQ((DriveInfo{"/dev/sr0", " ASUS ", " BW-16D1HT  ", " 3.10 "}).display(), "ASUS BW-16D1HT 3.10");
    EXPECT_EQ((DriveInfo{"/dev/sr0", "", "", "1.00"}).display(), "/dev/sr0 1.00");

    MediaInfo bare{"/dev/sr0"};
    EXPECT_EQ(bare.display(), "unknown profile | Status unknown");
    MediaInfo appendable = bare;
    appendable.blank = false;
    appendable.appendable = true;
    EXPECT_EQ(appendable.display(), "unknown profile | Appendable");
    MediaInfo blank = appendable;
    blank.blank = true;
    blank.profile = "BD-R sequential recording";
    blank.media_id = "VERBAT/IMe";
    blank.capacity_bytes = 25000000000;
    blank.sessions = 0;
    EXPECT_EQ(blank.display(), "BD-R sequential recording | VERBAT/IMe | 25.00 GB (23.28 GiB) | Blank | 0 session(s)");
    MediaInfo full = bare;
    full.blank = false;
    EXPECT_EQ(full.display(), "unknown profile | Not blank");
}

TEST(VerifyReportSummary, StatusWordsAndCounts) {
    VerifyReport report;
    report.verified_files = 10;
    report.verified_bytes = 1500;
    report.issues = {{"mismatch", "a"}, {"missing", "b"}, {"mismatch", "c"}};
    EXPECT_EQ(report.summary(), "FAIL: 10 file(s), 1.5 kB verified; mismatch=2, missing=1");

    report.mode = VerificationMode::SAMPLE;
    report.cancelled = true;
    EXPECT_EQ(report.summary(), "PARTIAL: 10 file(s), 1.5 kB verified before cancellation; mismatch=2, missing=1");

    VerifyReport sample;
    sample.mode = VerificationMode::SAMPLE;
    sample.passed = true;
    sample.budget_exhausted = true;
    sample.verified_files = 3;
    sample.verified_bytes = 999;
    EXPECT_EQ(sample.summary(), "SAMPLE PASS: 3 file(s), 999 B verified within the sample time budget");
}

TEST(FitReportText, WithAndWithoutMedium) {
    FitReport none{1500, 8390656, 0, false, -8390656};
    EXPECT_EQ(none.usage_text(), "Used: 1.5 kB / no medium");
    FitReport some{1500, 8390656, 700000000, true, 700000000 - 8390656};
    EXPECT_EQ(some.usage_text(), "Used: 1.5 kB of 700.0 MB (667.6 MiB) (image estimate 8.4 MB (8.0 MiB))");
}

TEST(MultisessionStateTest, NextSession) { EXPECT_EQ((MultisessionState{"/dev/sr0", 2, 100, 200}).next_session(), 3); }

}  // namespace
}  // namespace kelvora
