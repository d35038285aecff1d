// What the window's drive list, speed list, media label and scan label show.
#include "workflows/drive_choices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvora {
namespace {

// The vendor "ACME" and firmware "1.0" are fixed, so each expected label below reads "<device>
// ACME <model> 1.0", with two spaces after the device path.
DriveInfo drive(const std::string& device, const std::string& model) {
    DriveInfo info;
    info.device = device;
    info.vendor = "ACME";
    info.model = model;
    info.firmware = "1.0";
    return info;
}

// Every speed case uses a blank BD-R on /dev/sr0; only the reported write speeds change from case
// to case.
MediaInfo with_speeds(std::vector<std::int64_t> speeds) {
    MediaInfo media;
    media.device = "/dev/sr0";
    media.profile = "BD-R";
    media.blank = true;
    media.supported_write_speeds = std::move(speeds);
    return media;
}

// The placeholder entry carries no device value, so the list never offers it as a real drive.
TEST(DriveChoicesTest, DriveEntries) {
    const std::string none = "(no optical drives found)";
    struct Case {
        std::string name;
        std::vector<DriveInfo> drives;
        std::optional<std::string> pending;
        std::vector<ChoiceEntry> entries;
    };
    // The drives are sorted by device path whatever order they arrive in. A pending drive that is
    // still present is not listed twice, while one that has gone is appended after the real drives
    // as "(verification pending)", even after the placeholder.
    const Case cases[] = {
        {"sorted by device path",
         {drive("/dev/sr1", "Writer B"), drive("/dev/sr0", "Writer A")},
         std::nullopt,
         {{"/dev/sr0  ACME Writer A 1.0", "/dev/sr0"}, {"/dev/sr1  ACME Writer B 1.0", "/dev/sr1"}}},
        {"no drives", {}, std::nullopt, {{none, std::nullopt}}},
        {"pending drive present",
         {drive("/dev/sr0", "Writer A")},
         "/dev/sr0",
         {{"/dev/sr0  ACME Writer A 1.0", "/dev/sr0"}}},
        {"pending drive gone",
         {drive("/dev/sr0", "Writer A")},
         "/dev/sr3",
         {{"/dev/sr0  ACME Writer A 1.0", "/dev/sr0"}, {"/dev/sr3 (verification pending)", "/dev/sr3"}}},
        {"no drives but a pending one",
         {},
         "/dev/sr0",
         {{none, std::nullopt}, {"/dev/sr0 (verification pending)", "/dev/sr0"}}},
    };
    // The case name goes into each failure message, so a failing row can be told apart from the
    // others in the loop.
    for (const auto& c : cases) EXPECT_EQ(drive_entries(c.drives, c.pending), c.entries) << c.name;
}

TEST(DriveChoicesTest, SpeedChoices) {
    const SpeedEntry none{"(no supported speed detected)", std::nullopt};
    struct Case {
        std::string name;
        std::optional<MediaInfo> medium;
        std::vector<SpeedEntry> entries;
        int selected;
    };
    // Entries keep the order the drive reports, but the selection prefers 2x and otherwise takes
    // the smallest speed: for {24, 8, 16}, index 1 (8x) is selected. Zero, negative and oversized
    // values are dropped; if none remain, only the placeholder is left, at index 0.
    const Case cases[] = {
        {"smallest without 2", with_speeds({4, 8, 16}), {{"4x", 4}, {"8x", 8}, {"16x", 16}}, 0},
        {"2 when offered", with_speeds({2, 4}), {{"2x", 2}, {"4x", 4}}, 0},
        {"reported order kept", with_speeds({16, 2, 8}), {{"16x", 16}, {"2x", 2}, {"8x", 8}}, 1},
        {"smallest, not first", with_speeds({24, 8, 16}), {{"24x", 24}, {"8x", 8}, {"16x", 16}}, 1},
        {"no speeds", with_speeds({}), {none}, 0},
        {"no medium", std::nullopt, {none}, 0},
        {"speeds that cannot be carried are left out", with_speeds({0, -4, 8'000'000'000}), {none}, 0},
    };
    for (const auto& c : cases) {
        SpeedChoices choices = speed_choices(c.medium);
        EXPECT_EQ(choices.entries, c.entries) << c.name;
        EXPECT_EQ(choices.selected, c.selected) << c.name;
    }
}

TEST(DriveChoicesTest, MediaLabelAndMultisessionSwitch) {
    // Each variant below differs from this appendable, one-session CD-R in exactly one field, so
    // each case isolates one rule.
    MediaInfo appendable_cd = with_speeds({8});
    appendable_cd.profile = "CD-R";
    appendable_cd.blank = false;
    appendable_cd.appendable = true;
    appendable_cd.sessions = 1;
    MediaInfo noted = appendable_cd;
    noted.notes = {"sessions disagree"};
    MediaInfo rewritable = appendable_cd;
    rewritable.profile = "DVD+RW";
    MediaInfo closed = appendable_cd;
    closed.appendable = false;
    const MediaInfo blank = with_speeds({8});

    struct Case {
        std::string name;
        std::optional<MediaInfo> medium;
        ErrorCode code;
        bool has_device;
        std::string text;
        bool switches;
    };
    // The label is "profile | state | N session(s)", and a blank disc shows no session count.
    // Inspection notes add a second line. Of the media here, only the appendable write-once CD-R
    // switches to multisession. When there is no medium, the error code picks the text: NO_MEDIUM
    // gives "No disc inserted." whether or not a device is set.
    const Case cases[] = {
        {"appendable CD-R", appendable_cd, ErrorCode::OK, true, "CD-R | Appendable | 1 session(s)", true},
        {"with notes", noted, ErrorCode::OK, true,
         "CD-R | Appendable | 1 session(s)\nDisc inspection notes are available in Expert details.", true},
        {"rewritable family", rewritable, ErrorCode::OK, true, "DVD+RW | Appendable | 1 session(s)", false},
        {"closed", closed, ErrorCode::OK, true, "CD-R | Not blank | 1 session(s)", false},
        {"blank", blank, ErrorCode::OK, true, "BD-R | Blank", false},
        {"no medium", std::nullopt, ErrorCode::NO_MEDIUM, true, "No disc inserted.", false},
        {"no medium, no device", std::nullopt, ErrorCode::NO_MEDIUM, false, "No disc inserted.", false},
        {"no device", std::nullopt, ErrorCode::DRIVE_GONE, false, "No drive selected.", false},
        {"inspection failed", std::nullopt, ErrorCode::CDRSKIN_MISSING, true,
         "Kelvora could not inspect the disc. See Expert details.", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media_label_text(c.medium, c.code, c.has_device), c.text) << c.name;
        // switches_to_multisession takes a MediaInfo, so it is only checked in the cases that have
        // one.
        if (c.medium) {
            EXPECT_EQ(switches_to_multisession(*c.medium), c.switches) << c.name;
        }
    }
}

TEST(DriveChoicesTest, ScanDescription) {
    // Any count of zero is left out, and when both counts are zero the text falls back to the word
    // "selection".
    EXPECT_EQ(scan_description(2, 1), "2 folder(s) and 1 file(s)");
    EXPECT_EQ(scan_description(1, 0), "1 folder(s)");
    EXPECT_EQ(scan_description(0, 3), "3 file(s)");
    EXPECT_EQ(scan_description(0, 0), "selection");
}

}  // namespace
}  // namespace kelvora
