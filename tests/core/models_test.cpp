/*
 * Checks the shared value types and their text helpers: byte-size formatting, the error-code
 * tables with text names and user messages, the BurnError exception, and the one-line texts that
 * drives, media, verification reports, fit reports and multisession state produce. Each test feeds
 * literal values and compares exact strings, so any change to wording or rounding shows here. The
 * error-code test also pins the declaration order of every code, which the integer mapping depends
 * on.
 */
#include <gtest/gtest.h>

#include "core/models.h"

namespace kelvora {
namespace {

TEST(FormatBytes, RangesAreChosenBeforeRounding) {
    // The unit is picked from the raw value before rounding: 999999 is under 1000000, so it stays
    // in kB and 999.999 rounds to "1000.0 kB" instead of moving up to MB. Bytes are whole numbers
    // cut, not rounded, so 999.9 gives "999 B". From MB upward a binary figure follows: 700000000
    // / 1048576 = 667.57, shown as 667.6 MiB; GB and GiB take two decimals, 25000000000 / 2^30 =
    // 23.28.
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
    // The integer overload must give the same texts as the double one, a negative count included.
    EXPECT_EQ(format_bytes(std::int64_t{-5}), "-5 B");
    EXPECT_EQ(format_bytes(std::int64_t{25000000000}), "25.00 GB (23.28 GiB)");
}

TEST(ErrorCodes, TextLookupIsExactAndOrderIsDeclarationOrder) {
    EXPECT_EQ(error_code_from_text("filesystem_builder_missing"), ErrorCode::FS_BUILDER_MISSING);
    // Lookup is exact: neither a shortened name nor the upper-case "OK" (the code's text is "ok")
    // is found, and the empty result converts to false.
    EXPECT_FALSE(error_code_from_text("fs_builder_missing"));
    EXPECT_FALSE(error_code_from_text("OK"));
    struct Row {
        ErrorCode code;
        std::string text;
        std::string message;
    };
    // Every member in declaration order with its text and user message. The builder's message is a
    // fixed sentence and then one sentence of the program's own, checked below.
    const std::vector<Row> rows = {
        {ErrorCode::OK, "ok", "OK"},
        {ErrorCode::CDRSKIN_MISSING, "cdrskin_missing",
         "cdrskin was not found. Install it (e.g. 'sudo apt install cdrskin') and retry."},
        {ErrorCode::FS_BUILDER_MISSING, "filesystem_builder_missing", ""},
        {ErrorCode::DRIVE_GONE, "drive_gone", "The optical drive disappeared. Reconnect it and refresh."},
        {ErrorCode::DRIVE_BUSY, "drive_busy",
         "The optical drive is busy. Close open files and unmount the disc before writing."},
        {ErrorCode::NO_MEDIUM, "no_medium", "No disc in the drive. Insert a blank recordable disc."},
        {ErrorCode::MEDIA_NOT_BLANK, "media_not_blank",
         "The disc is not blank. Kelvora writes only to blank media in v0.1."},
        {ErrorCode::MEDIA_UNSUPPORTED, "media_unsupported",
         "This media type is not supported for writing with the current drive."},
        {ErrorCode::SPEED_UNSUPPORTED, "speed_unsupported",
         "The selected write speed is not offered by this disc/drive combination."},
        {ErrorCode::INSUFFICIENT_CAPACITY, "insufficient_capacity", "The data does not fit on this disc."},
        {ErrorCode::INSUFFICIENT_TEMP_SPACE, "insufficient_temp_space",
         "Not enough free disk space for the temporary image."},
        {ErrorCode::UNREADABLE_SOURCE, "unreadable_source", "One or more source files cannot be read."},
        {ErrorCode::SOURCE_CHANGED, "source_changed",
         "A source file changed after scanning. Nothing was written to disc."},
        {ErrorCode::IMAGE_BUILD_FAILED, "image_build_failed", "The filesystem image could not be created."},
        {ErrorCode::CDRSKIN_FAILED, "cdrskin_failed", "cdrskin reported a failure. See the attempt log for details."},
        {ErrorCode::WRITE_ERROR, "write_error",
         "The drive reported a WRITE ERROR. The disc may be unusable. Try a lower speed and a different "
         "brand/batch."},
        {ErrorCode::MEDIUM_ERROR, "medium_error", "The drive reported a MEDIUM ERROR. The disc may be defective."},
        {ErrorCode::USB_RESET_SUSPECTED, "usb_reset_suspected",
         "A USB disconnect/reset may have occurred during writing. Check the kernel log (dmesg) for this "
         "device."},
        {ErrorCode::CANCELLED, "cancelled",
         "Cancelled by user. If writing had already started, the disc is likely unusable."},
        {ErrorCode::MOUNT_FAILED, "mount_failed", "The written filesystem could not be read back."},
        {ErrorCode::READBACK_FAILED, "readback_failed", "Reading the disc back failed."},
        {ErrorCode::VERIFY_MISMATCH, "verify_mismatch",
         "Verification FAILED: at least one file does not match. Do not trust this disc."},
        {ErrorCode::VERIFY_INCOMPLETE, "verify_incomplete",
         "Verification did not complete enough checks to produce a conclusive result."},
        {ErrorCode::INVALID_LABEL, "invalid_label", "The volume label is invalid."},
        {ErrorCode::PROJECT_EMPTY, "project_empty", "The project has no files."},
        {ErrorCode::PROJECT_CONFLICT, "project_conflict", "Two source items would map to the same path on disc."},
        {ErrorCode::UNKNOWN, "unknown", "An unexpected error occurred. See the log for details."},
    };
    // ASSERT, not EXPECT: the loop indexes all_error_codes() by row position, so a length mismatch
    // must stop the test before it reads past the end.
    ASSERT_EQ(all_error_codes().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Position i must hold the i-th declared code, and each row round-trips through to_text
        // and error_code_from_text.
        EXPECT_EQ(all_error_codes()[i], row.code) << row.text;
        EXPECT_EQ(to_text(row.code), row.text);
        EXPECT_EQ(error_code_from_text(row.text), row.code);
        // Only the builder row has an empty message; its text is checked in parts below.
        if (!row.message.empty()) {
            EXPECT_EQ(user_message(row.code), row.message) << row.text;
        }
    }
    // Splits the builder message after the fixed first sentence; the rest must name the image
    // library, end with a period and hold no further sentence break.
    const std::string builder_missing(user_message(ErrorCode::FS_BUILDER_MISSING));
    const std::string fixed = "The filesystem builder is unavailable. ";
    ASSERT_TRUE(builder_missing.starts_with(fixed)) << builder_missing;
    const std::string sentence = builder_missing.substr(fixed.size());
    EXPECT_NE(sentence.find("ISO 9660/UDF image library"), std::string::npos) << sentence;
    EXPECT_TRUE(sentence.ends_with(".")) << sentence;
    EXPECT_EQ(sentence.find(". "), std::string::npos) << sentence;  // one sentence
    // Mode, burn mode and identity lookups follow the same exact, case-sensitive rule.
    EXPECT_EQ(verification_mode_from_text("sample"), VerificationMode::SAMPLE);
    EXPECT_FALSE(verification_mode_from_text("SAMPLE"));
    EXPECT_EQ(burn_mode_from_text("multisession"), BurnMode::MULTISESSION);
    EXPECT_EQ(disc_identity_from_text("uncertain"), DiscIdentity::UNCERTAIN);
}

TEST(BurnErrorTest, CarriesCodeAndMessageAndMapsStrangersToUnknown) {
    BurnError error(ErrorCode::NO_MEDIUM, "no disc");
    EXPECT_EQ(error.code(), ErrorCode::NO_MEDIUM);
    EXPECT_STREQ(error.what(), "no disc");
    // A value outside the declared codes is stored as UNKNOWN, both in the BurnError constructor
    // and in the integer conversion.
    EXPECT_EQ(BurnError(static_cast<ErrorCode>(99), "x").code(), ErrorCode::UNKNOWN);
    EXPECT_EQ(error_code_from_int(99), ErrorCode::UNKNOWN);
    // Integers map by declaration position: OK is 0, CDRSKIN_MISSING 1, FS_BUILDER_MISSING 2, so 3
    // is DRIVE_GONE.
    EXPECT_EQ(error_code_from_int(3), ErrorCode::DRIVE_GONE);
}

TEST(Display, DriveAndMediaTexts) {
    EXPECT_EQ((DriveInfo{"/dev/sr0"}).display(), "/dev/sr0");
    // Vendor, model and revision are trimmed and joined by single spaces; with vendor and model
    // empty the path stands before the revision.
    EXPECT_EQ((DriveInfo{"/dev/sr0", " ASUS ", " BW-16D1HT  ", " 3.10 "}).display(), "ASUS BW-16D1HT 3.10");
    EXPECT_EQ((DriveInfo{"/dev/sr0", "", "", "1.00"}).display(), "/dev/sr0 1.00");

    MediaInfo bare{"/dev/sr0"};
    // A default MediaInfo has no profile and no blank state, so both parts are placeholders.
    EXPECT_EQ(bare.display(), "unknown profile | Status unknown");
    // Each variant copies the previous one, so fields set earlier carry over.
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
    // Blank takes precedence over the appendable flag still carried from the copy; media id,
    // capacity and session count each add a part, even a count of zero.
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
    // passed defaults to false, so the word is FAIL; issues are counted per kind and the byte
    // total uses format_bytes.
    EXPECT_EQ(report.summary(), "FAIL: 10 file(s), 1.5 kB verified; mismatch=2, missing=1");

    report.mode = VerificationMode::SAMPLE;
    report.cancelled = true;
    // Cancellation outranks both the failure and the sample mode: the word becomes PARTIAL and the
    // phrase notes the cancellation.
    EXPECT_EQ(report.summary(), "PARTIAL: 10 file(s), 1.5 kB verified before cancellation; mismatch=2, missing=1");

    VerifyReport sample;
    sample.mode = VerificationMode::SAMPLE;
    sample.passed = true;
    sample.budget_exhausted = true;
    sample.verified_files = 3;
    sample.verified_bytes = 999;
    // A passing sample that ran out of its time budget reads SAMPLE PASS with the budget phrase.
    EXPECT_EQ(sample.summary(), "SAMPLE PASS: 3 file(s), 999 B verified within the sample time budget");
}

TEST(FitReportText, WithAndWithoutMedium) {
    // With no capacity the margin is minus the estimate, and the text names no capacity or
    // estimate.
    FitReport none{1500, 8390656, 0, false, -8390656};
    EXPECT_EQ(none.usage_text(), "Used: 1.5 kB / no medium");
    FitReport some{1500, 8390656, 700000000, true, 700000000 - 8390656};
    // 8390656 is 4097 blocks of 2048 bytes: 8.39 MB rounds to 8.4 and 8.002 MiB to 8.0.
    EXPECT_EQ(some.usage_text(), "Used: 1.5 kB of 700.0 MB (667.6 MiB) (image estimate 8.4 MB (8.0 MiB))");
}

// The next session is the existing count plus one: 2 gives 3.
TEST(MultisessionStateTest, NextSession) { EXPECT_EQ((MultisessionState{"/dev/sr0", 2, 100, 200}).next_session(), 3); }

}  // namespace
}  // namespace kelvora
