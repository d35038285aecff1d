/*
 * Tests the parsers that read optical-media reports: parse_write_speed_list turns free-form speed
 * text into whole speeds, parse_dvd_rw_mediainfo reads a dvd+rw-mediainfo report into a MediaInfo,
 * and merge_media_info combines a primary and a secondary MediaInfo. Table cases feed short
 * literal reports, and fixture() supplies whole captured ones. The expectations fix which line or
 * source wins for each field, that numbers too large for int64 are dropped rather than wrapped,
 * and which notes each path leaves behind.
 */
#include "optical/mediainfo_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes/fake_tools.h"

namespace kelvora {
namespace {

using kelvora::testing::fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The note expected when a report has no Current Profile line; the blank DVD+R fixture expects it
// as its only note.
constexpr const char* NO_PROFILE = "dvd+rw-mediainfo: no Current Profile line";

// Fractions are cut to whole numbers, and a repeat keeps only its first place ("[6.00x]" and
// "[6x]" give one 6). Zeros are dropped, so "4, 0, 4" gives 4 once. x or X, commas, tabs and
// newlines all separate. Pieces such as "8x/s", "4.x", "3.5.1" or a lone x are skipped. A number
// past int64 is dropped and empty text gives an empty list.
TEST(SpeedListTest, PiecesAndSeparators) {
    struct Case {
        const char* text;
        std::vector<std::int64_t> speeds;
    };
    const Case cases[] = {
        {"[2.40x] [6.00x] [8x] [6x]", {2, 6, 8}},
        {"4, 0, 4", {4}},
        {"16X,\t12x\n8", {16, 12, 8}},
        {"8x/s fast 4.x 3.5.1 x 2", {2}},
        {"99999999999999999999x 5", {5}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_write_speed_list(c.text), c.speeds) << c.text;
}

TEST(DvdRwMediainfoTest, BlankDvdPlusR) {
    // The optional second argument fills device; the tests that omit it never check device.
    auto info = parse_dvd_rw_mediainfo(fixture("mediainfo_dvdplusr_blank.txt"), "/dev/sr0");
    EXPECT_EQ(info.device, "/dev/sr0");
    EXPECT_EQ(info.profile, "DVD+R");
    EXPECT_EQ(info.media_type, "DVD+R");
    EXPECT_EQ(info.media_id, "CMC");
    EXPECT_EQ(info.blank, true);
    EXPECT_EQ(info.appendable, true);
    // READ CAPACITY is 0 and there is no format capacity: the free blocks stand in.
    EXPECT_EQ(info.capacity_bytes, 2295104LL * 2048);
    // On a blank disc the free space and the capacity are the same count of 2048-byte blocks.
    EXPECT_EQ(info.free_bytes, 2295104LL * 2048);
    EXPECT_EQ(info.sessions, 1);
    EXPECT_THAT(info.supported_write_speeds, ElementsAre(16, 8, 4));
    // The current speed is expected to be the first of the supported speeds.
    EXPECT_EQ(info.current_write_speed, 16);
    EXPECT_TRUE(info.writable);
    EXPECT_THAT(info.notes, ElementsAre(NO_PROFILE));
    EXPECT_THAT(info.raw_sources, ElementsAre("dvd+rw-mediainfo"));
    // A blank disc leaves both addresses unset rather than zero.
    EXPECT_FALSE(info.last_session_start_lba);
    EXPECT_FALSE(info.next_writable_lba);
}

// Per the test name, the numbered speed lines read zero here, so the speeds come from the speed
// descriptors.
TEST(DvdRwMediainfoTest, AppendableWithZeroNumberedSpeedsUsesDescriptors) {
    auto info = parse_dvd_rw_mediainfo(fixture("mediainfo_dvdplusr_appendable.txt"));
    EXPECT_EQ(info.blank, false);
    EXPECT_EQ(info.appendable, true);
    // Once the disc holds data, capacity no longer equals the free block count.
    EXPECT_EQ(info.capacity_bytes, 252870656);
    EXPECT_EQ(info.free_bytes, 2171632LL * 2048);
    EXPECT_EQ(info.sessions, 2);
    EXPECT_THAT(info.supported_write_speeds, ElementsAre(8, 4));
    EXPECT_EQ(info.current_write_speed, 8);
    EXPECT_TRUE(info.writable);
}

// An unknown status becomes a note and leaves blank unset while appendable is still set to false;
// no missing-profile note appears because the profile line is present.
TEST(DvdRwMediainfoTest, UnrecognisedStatusAndListedSpeeds) {
    auto info = parse_dvd_rw_mediainfo(fixture("mediainfo_bdr_profile.txt"));
    EXPECT_EQ(info.profile, "BD-R SRM");
    EXPECT_EQ(info.media_id, "VERBAT/IMf/0");
    EXPECT_FALSE(info.blank);
    EXPECT_EQ(info.appendable, false);
    EXPECT_THAT(info.notes, ElementsAre("dvd+rw-mediainfo: unrecognised disc status 'suspended'"));
    EXPECT_EQ(info.capacity_bytes, 25025314816LL);
    EXPECT_THAT(info.supported_write_speeds, ElementsAre(2, 6, 8));
    EXPECT_FALSE(info.writable);
}

// Numbered Write Speed lines win over a list line; if they give no speed, the descriptors' W@
// values are used. W@ counts only at the start of a word, in either case. An empty speed line is
// skipped for the next source, and "Write Speeds" and "Write Speed List" are read as well. An
// overflowing numbered value falls through to "Write Speed: 5x".
TEST(DvdRwMediainfoTest, SpeedSourcesInOrder) {
    struct Case {
        const char* text;
        std::vector<std::int64_t> speeds;
    };
    const Case cases[] = {
        {" Write Speed #0: 8.0x1385\n Write Speed #1: 4.0x1385\n Write Speed list: 2x\n", {8, 4}},
        {" Write Speed #0: 0.0x1385\n Speed Descriptor#0: 00/1 R@16.0x W@6.0x1385\n Write Speed list: 2x\n", {6}},
        {" Speed Descriptor#0: 00/1 XW@9.0x w@3.0x\n", {3}},  // W@ inside a word does not count
        {" BD-Write Speed: \n Write Speed List: 6x 2x\n", {6, 2}},
        {"Write Speeds: 3x\n", {3}},
        {"Write Speed #0: 99999999999999999999x\nWrite Speed: 5x\n", {5}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_dvd_rw_mediainfo(c.text).supported_write_speeds, c.speeds) << c.text;
}

// Case by case: "Disk status" is also read and the formatted value (204800) beats the unformatted
// one. A "Last session start" line alone gives 1 session. "1000s" of Media Size gives 1000 * 2048
// = 2048000 on a blank disc. Keys are matched in any case with extra spaces, yet an unformatted 0
// with 10s of Media Size leaves capacity 0. An overflowing READ CAPACITY, or INT64_MAX sectors
// times 2048, also leaves 0, and with no status line both flags stay unset.
TEST(DvdRwMediainfoTest, StatusCapacityAndSessionForms) {
    struct Case {
        const char* text;
        std::optional<bool> blank;
        std::optional<bool> appendable;
        std::int64_t capacity;
        std::optional<std::int64_t> sessions;
    };
    const Case cases[] = {
        {"Disk status: complete\nformatted: 100*2048=204800\nunformatted: 5 * 2048 = 10240\n",
         false,
         false,
         204800,
         {}},
        {"Disc status: Reserved track\nREAD CAPACITY: 7*2048=14336\nLast session start: 0\n", false, false, 14336, 1},
        {"Disc status: blank\nMedia Size: 1000s\nSessions: 3\n", true, true, 2048000, 3},
        {"  disc STATUS:  appendable\n unformatted: 0*2048=0\n Media Size: 10s\n", false, true, 0, {}},
        {"READ CAPACITY: 1*2048=99999999999999999999\nMedia Size: 9223372036854775807s\n", {}, {}, 0, {}},
    };
    for (const auto& c : cases) {
        auto info = parse_dvd_rw_mediainfo(c.text);
        EXPECT_EQ(info.blank, c.blank) << c.text;
        EXPECT_EQ(info.appendable, c.appendable) << c.text;
        EXPECT_EQ(info.capacity_bytes, c.capacity) << c.text;
        EXPECT_EQ(info.sessions, c.sessions) << c.text;
    }
}

// Builds a MediaInfo with only blankness, capacity and sources set, leaving every other field at
// its default.
MediaInfo view(std::optional<bool> blank, std::int64_t capacity, std::vector<std::string> sources) {
    MediaInfo info;
    info.blank = blank;
    info.capacity_bytes = capacity;
    info.raw_sources = std::move(sources);
    return info;
}

// A true/false clash resolves to false with a note, and even the primary's speed of 4 doesn't
// leave it writable. The secondary's capacity of 0 does not replace 100, and both sources are kept
// in order. An unknown side defers to the other one without a note, and agreement adds none.
TEST(MergeMediaInfoTest, BlanknessConflictIsNotBlank) {
    auto primary = view(true, 100, {"dvd+rw-mediainfo"});
    primary.supported_write_speeds = {4};
    auto secondary = view(false, 0, {"cdrskin -minfo"});
    auto merged = merge_media_info(primary, secondary);
    EXPECT_EQ(merged.blank, false);
    EXPECT_THAT(merged.notes,
                ElementsAre("conflict: blankness reported as True and False; using the safer 'not blank'"));
    EXPECT_EQ(merged.capacity_bytes, 100);
    EXPECT_FALSE(merged.writable);
    EXPECT_THAT(merged.raw_sources, ElementsAre("dvd+rw-mediainfo", "cdrskin -minfo"));

    auto silent = merge_media_info(view(std::nullopt, 0, {}), view(false, 0, {}));
    EXPECT_EQ(silent.blank, false);
    EXPECT_THAT(silent.notes, IsEmpty());
    auto agree = merge_media_info(view(true, 0, {}), view(true, 0, {}));
    EXPECT_EQ(agree.blank, true);
    EXPECT_THAT(agree.notes, IsEmpty());
    EXPECT_EQ(merge_media_info(view(true, 0, {}), view(std::nullopt, 0, {})).blank, true);
}

// Device and media_id stay with the primary; empty or unset primary fields are filled from the
// secondary. Capacity 700 replaces 500, sessions 2 replaces 9, and speed 8 replaces 0. Only the
// primary's notes survive, and "cdrskin -minfo" is not listed twice in raw_sources.
TEST(MergeMediaInfoTest, FieldSources) {
    MediaInfo primary = view(std::nullopt, 500, {"dvd+rw-mediainfo", "cdrskin -minfo"});
    primary.device = "/dev/sr0";
    primary.media_id = "CMC";
    primary.current_write_speed = 0;
    primary.sessions = 9;
    primary.notes = {"primary note"};
    MediaInfo secondary = view(std::nullopt, 700, {"cdrskin -minfo"});
    secondary.device = "/dev/sr9";
    secondary.profile = "DVD+R";
    secondary.free_bytes = 300;
    secondary.appendable = true;
    secondary.sessions = 2;
    secondary.last_session_start_lba = 0;
    secondary.next_writable_lba = 16;
    secondary.supported_write_speeds = {8};
    secondary.current_write_speed = 8;
    secondary.notes = {"cdrskin -minfo conflict: incomplete or invalid track table"};

    auto merged = merge_media_info(primary, secondary);
    EXPECT_EQ(merged.device, "/dev/sr0");
    EXPECT_EQ(merged.profile, "DVD+R");
    EXPECT_EQ(merged.media_id, "CMC");
    EXPECT_EQ(merged.capacity_bytes, 700);
    EXPECT_EQ(merged.free_bytes, 300);
    EXPECT_EQ(merged.appendable, true);
    EXPECT_EQ(merged.sessions, 2);
    EXPECT_EQ(merged.last_session_start_lba, 0);
    EXPECT_EQ(merged.next_writable_lba, 16);
    EXPECT_THAT(merged.supported_write_speeds, ElementsAre(8));
    EXPECT_EQ(merged.current_write_speed, 8);
    EXPECT_TRUE(merged.writable);
    EXPECT_THAT(merged.notes, ElementsAre("primary note"));
    EXPECT_THAT(merged.raw_sources, ElementsAre("dvd+rw-mediainfo", "cdrskin -minfo"));
}

}  // namespace
}  // namespace kelvora
