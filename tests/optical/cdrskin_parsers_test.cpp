/*
 * Tests the parsers that turn cdrskin text into typed results: the version banner, the stream of
 * write-progress lines, the classification of failures, the -msinfo address pair and the -minfo
 * media report. Each test feeds either a recorded fixture or a hand-built string and checks the
 * fields that come out. Table-driven tests give each case its own parser or call, so no state
 * carries over from the case before. Progress parsing is the only stateful piece: a
 * CdrskinProgressParser keeps its last snapshot and merges each new line into it.
 */
#include "optical/cdrskin_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "support/fakes/fake_tools.h"

namespace kelvora {
namespace {

using kelvora::testing::fixture;
using ::testing::ElementsAre;

// Expected note when a -minfo track table fails any check; every case carrying it also expects
// sessions, last-session start and next-writable LBA all to stay empty.
constexpr const char* BAD_TABLE = "cdrskin -minfo conflict: incomplete or invalid track table";
// Expected note when the table is accepted but a session that is not closed holds an Invsb track;
// sessions then counts only the closed sessions before it.
constexpr const char* UNCLOSED = "cdrskin -minfo: an unclosed session holds a recorded track";

// ---- version -----------------------------------------------------------------------------------

TEST(CdrskinVersionTest, RecordedBannerAndVariants) {
    // The version is the token between "cdrskin " and the colon; raw holds the whole first line.
    auto real = parse_cdrskin_version(fixture("cdrskin_version.txt"));
    ASSERT_TRUE(real);
    EXPECT_EQ(real->version, "1.5.4");
    EXPECT_EQ(real->raw, "cdrskin 1.5.4 : limited cdrecord compatibility wrapper for libburn");

    // raw is the first non-blank line, trimmed, even when the banner comes later; the colon may
    // follow the version directly, and the version may carry "-rc_2.x".
    auto later = parse_cdrskin_version("\n  noise first\ncdrskin 1.6.0-rc_2.x:\n");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->version, "1.6.0-rc_2.x");
    EXPECT_EQ(later->raw, "noise first");

    // Rejected: empty text, no version, a capital "C", a missing colon, and a version that starts
    // with a letter.
    for (const char* text : {"", "cdrskin: NOTE : no drive", "Cdrskin 1.5.4 : wrong case", "cdrskin 1.5.4 no colon",
                             "cdrskin v1.5 : letter first"}) {
        EXPECT_FALSE(parse_cdrskin_version(text)) << text;
    }
}

// ---- progress ----------------------------------------------------------------------------------

// The recorded write, split the way the process runner splits it.
std::vector<std::string> recorded_write_lines() {
    // Splitting into lines here matches what feed_line receives during a live run.
    return kelvora::testing::fixture_lines("cdrskin_write_progress.txt");
}

TEST(CdrskinProgressTest, RecordedWriteGivesOneSnapshotPerUpdate) {
    // The total is passed in and copied into every snapshot's total_bytes.
    const std::int64_t total = 11376640;
    CdrskinProgressParser parser(total);
    std::vector<BurnProgress> snaps;
    for (const auto& line : recorded_write_lines()) {
        if (auto snap = parser.feed_line(line)) snaps.push_back(*snap);
    }
    // Only lines that change progress yield a snapshot; the other fixture lines return nothing.
    ASSERT_EQ(snaps.size(), 8u);
    EXPECT_EQ(snaps[0].bytes_written, 3 * 1048576);
    EXPECT_DOUBLE_EQ(*snaps[0].fraction, 0.3);
    EXPECT_DOUBLE_EQ(*snaps[0].actual_speed_x, 113.3);
    EXPECT_EQ(snaps[0].fifo_percent, 100);
    EXPECT_EQ(snaps[0].buffer_percent, 50);
    EXPECT_EQ(snaps[0].state, "writing");
    EXPECT_EQ(snaps[0].total_bytes, total);
    const auto& last = snaps.back();
    EXPECT_EQ(last.bytes_written, 10 * 1048576);
    EXPECT_DOUBLE_EQ(*last.fraction, 1.0);
    EXPECT_DOUBLE_EQ(*last.actual_speed_x, 1.4);
    EXPECT_EQ(last.fifo_percent, 0);
    // The final snapshot has elapsed_s at zero and no ETA.
    EXPECT_EQ(last.elapsed_s, 0.0);
    EXPECT_FALSE(last.eta_s);
    // last() returns the most recent snapshot, equal to the one feed_line last gave back.
    EXPECT_EQ(parser.last(), last);

    // The same output as one block: its carriage returns separate the updates too.
    auto block = CdrskinProgressParser(total).feed_text(kelvora::testing::fixture("cdrskin_write_progress.txt"));
    ASSERT_EQ(block.size(), snaps.size());
    EXPECT_EQ(block, snaps);
}

TEST(CdrskinProgressTest, TrackLineWithAllFieldsCapsAtTheTotal) {
    // The total is 100 MiB; "150 of 100 MB" would be 150 MiB, so bytes_written is capped at the
    // total and the fraction at 1.0.
    CdrskinProgressParser parser(104857600);
    auto snap = parser.feed_line("Track 01: 150 of 100 MB written (fifo 99%) [buf 97%] 8.0x.");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->bytes_written, 104857600);
    EXPECT_DOUBLE_EQ(*snap->fraction, 1.0);
    EXPECT_DOUBLE_EQ(*snap->actual_speed_x, 8.0);
    EXPECT_EQ(snap->fifo_percent, 99);
    EXPECT_EQ(snap->buffer_percent, 97);
    EXPECT_EQ(snap->state, "writing");
}

TEST(CdrskinProgressTest, LinesAndWhatTheyChange) {
    struct Case {
        const char* line;
        bool progress;
        std::optional<std::int64_t> bytes;
        std::optional<double> fraction;
        std::optional<double> speed;
        std::string state;
    };
    // Worked values: "Writing: 1000s 50 %" counts 2048-byte blocks, so 1000 × 2048 = 2048000 with
    // fraction 0.5. "12 7%" gives 12 × 2048 = 24576 and 0.07. "1.5 of 3 mb" gives 1.5 × 1048576 =
    // 1572864 and 1.5/3 = 0.5. "Writing:" must match case exactly, but the Track form accepts any
    // case. A percent above 100, or a Track line with no speed, is not progress.
    const Case cases[] = {
        {"OK", true, {}, 1.0, {}, "finished"},
        {"  OK \r", true, {}, 1.0, {}, "finished"},
        {"OK done", false},
        {"Writing: 1000s 50 %", true, 2048000, 0.5, {}, "writing"},
        {"Writing:  12 7%", true, 24576, 0.07, {}, "writing"},
        {"Writing: 12 1000%", false},
        {"writing: 12 50%", false},
        {"track 2:  1.5 of 3 mb WRITTEN at 4X", true, 1572864, 0.5, 4.0, "writing"},
        {"Track 01: 5 of 0 MB written 2x", true, 5242880, {}, 2.0, "writing"},
        {"Track 01: 5 of 10 MB written", false},
        {"Drive speed 4.5 x", true, {}, {}, 4.5, ""},
        {"FIFO size : 4 MB", true, {}, {}, {}, "preparing"},
        {"Starting to write CD/DVD at speed MAX in real TAO mode", false},
        // Numbers beyond 64 bits are text the parser does not know, never a wrapped value.
        {"Writing: 99999999999999999999s 50%", false},
        {"Writing: 9000000000000000000 50%", false},
        {"Track 01: 99999999999999999999 of 10 MB written 1x", false},
        {"Track 01: 9999999999999999 of 10 MB written 1x", false},
        {"speed 99999999999999999999x", false},
    };
    // A fresh parser per case keeps one case's carried values from leaking into the next.
    for (const auto& c : cases) {
        CdrskinProgressParser parser;
        auto snap = parser.feed_line(c.line);
        ASSERT_EQ(snap.has_value(), c.progress) << c.line;
        if (!snap) continue;
        // bytes_written is compared as an optional, so lines that carry no byte count must leave
        // it empty.
        EXPECT_EQ(snap->bytes_written, c.bytes) << c.line;
        if (c.fraction) {
            ASSERT_TRUE(snap->fraction) << c.line;
            EXPECT_DOUBLE_EQ(*snap->fraction, *c.fraction) << c.line;
        } else {
            EXPECT_FALSE(snap->fraction) << c.line;
        }
        // Speed is only set by lines that carry an "x" figure; "Drive speed 4.5 x" sets speed
        // alone and leaves state empty.
        EXPECT_EQ(snap->actual_speed_x, c.speed) << c.line;
        EXPECT_EQ(snap->state, c.state) << c.line;
    }
}

TEST(CdrskinProgressTest, ValuesCarryForwardAndStateOnlyMovesOn) {
    // A fifo-only line is already a snapshot; a line with no marker returns nothing and leaves
    // last() as it was.
    CdrskinProgressParser parser;
    ASSERT_TRUE(parser.feed_line("(fifo 77%)"));
    EXPECT_FALSE(parser.feed_line("no marker here"));
    EXPECT_EQ(parser.last().fifo_percent, 77);
    auto writing = parser.feed_line("Writing: 10s 1%");
    ASSERT_TRUE(writing);
    // Values carry forward: the 77% from the first line survives into the Writing snapshot.
    EXPECT_EQ(writing->fifo_percent, 77);
    // After "writing", a FIFO size line does not send the state back to "preparing", and the 10 ×
    // 2048 = 20480 bytes stay.
    auto fifo_size = parser.feed_line("FIFO size : 4 MB");
    ASSERT_TRUE(fifo_size);
    EXPECT_EQ(fifo_size->state, "writing");
    EXPECT_EQ(fifo_size->bytes_written, 20480);

    // feed_text returns only the lines that gave snapshots, here 3 of 4, and buffer_percent 12
    // carries on into the final "finished" one.
    auto all = CdrskinProgressParser().feed_text("FIFO size\nnothing\n[buf 12%]\nOK\n");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].state, "preparing");
    EXPECT_EQ(all[1].buffer_percent, 12);
    EXPECT_EQ(all[2].state, "finished");
    EXPECT_EQ(all[2].buffer_percent, 12);
}

// ---- errors ------------------------------------------------------------------------------------

TEST(CdrskinErrorTest, RulesInOrder) {
    // rc is optional; with no rule matched, only a nonzero rc produces an error.
    struct Case {
        std::string output;
        std::optional<int> rc;
        std::optional<ErrorCode> code;
        std::string message;
        std::string detail;
    };
    // Rules run in a fixed order and the first match wins. The detail is the matching line,
    // trimmed. A "sense SK=03h" line outranks "MEDIUM ERROR" and reports sense key 3h as a
    // WRITE_ERROR. A lower-case "medium error" or an I/O error is reported even with rc 0. If no
    // rule matches and rc is nonzero, the message names the exit code and the detail is the first
    // line holding an error or failure word, or empty.
    const Case cases[] = {
        {"x\ncdrskin: WRITE ERROR\n  Device or resource busy  \n", 1, ErrorCode::DRIVE_BUSY,
         "The drive is busy; unmount the optical disc before starting a write.", "Device or resource busy"},
        {"MEDIUM ERROR here\nsense SK=03h ASC=0Ch\n", 1, ErrorCode::WRITE_ERROR,
         "SCSI sense key 3h (Medium Error) reported by the drive.", "sense SK=03h ASC=0Ch"},
        {"drive said: medium error\n", 0, ErrorCode::MEDIUM_ERROR, "Drive reported a medium error.",
         "drive said: medium error"},
        {"ok\nInput/output error\n", 0, ErrorCode::WRITE_ERROR, "Kernel reported an input/output error during writing.",
         "Input/output error"},
        {"open: No such file or directory /dev/sr0\n", 2, ErrorCode::DRIVE_GONE,
         "The drive disappeared during the operation.", "open: No such file or directory /dev/sr0"},
        {"The drive has gone away\n", 2, ErrorCode::DRIVE_GONE, "The drive disappeared during the operation.",
         "The drive has gone away"},
        {"FATAL : Media is not blank\n", 5, ErrorCode::MEDIA_NOT_BLANK, "The medium is not blank.",
         "FATAL : Media is not blank"},
        {"Buffer UNDERRUN\n", 0, ErrorCode::CDRSKIN_FAILED, "Drive buffer underrun detected.", "Buffer UNDERRUN"},
        {"read: No space left on device\n", 1, ErrorCode::INSUFFICIENT_TEMP_SPACE,
         "The source image could not be read: temp volume full?", "read: No space left on device"},
        {"SG_IO: transport status = 0x7\nTransport Status = A\n", 1, ErrorCode::USB_RESET_SUSPECTED,
         "Transport failure suggests a USB reset; check dmesg.", "Transport Status = A"},
        {"Unable to open /dev/sr1 for SG_IO\n", 1, ErrorCode::DRIVE_GONE, "The device could not be opened.",
         "Unable to open /dev/sr1 for SG_IO"},
        {"Writing of data failed\n", 1, ErrorCode::WRITE_ERROR, "Writing data failed.", "Writing of data failed"},
        {"some Error text\nFailure two\n", 3, ErrorCode::CDRSKIN_FAILED, "cdrskin exited with code 3.",
         "some Error text"},
        {"nothing known\n", 3, ErrorCode::CDRSKIN_FAILED, "cdrskin exited with code 3.", ""},
        {"nothing known\n", 0, std::nullopt},
        {"nothing known\n", std::nullopt, std::nullopt},
        // The second piece must follow on the same line.
        {"No such file or directory\n/dev/sr0\n", 0, std::nullopt},
        {"gone drive\n", 0, std::nullopt},
    };
    // The case text doubles as the failure label, so a broken case shows its input.
    for (const auto& c : cases) {
        auto error = parse_cdrskin_errors(c.output, c.rc);
        ASSERT_EQ(error.has_value(), c.code.has_value()) << c.output;
        if (!error) continue;
        EXPECT_EQ(error->code, *c.code) << c.output;
        EXPECT_EQ(error->message, c.message) << c.output;
        EXPECT_EQ(error->detail, c.detail) << c.output;
    }
}

TEST(CdrskinErrorTest, RecordedRuns) {
    // A clean recorded write with rc 0 gives no error at all.
    EXPECT_FALSE(parse_cdrskin_errors(fixture("cdrskin_write_progress.txt"), 0));

    // The refused multi-session write and the no-drive run match no specific rule and fall back to
    // the exit-code message.
    auto refused = parse_cdrskin_errors(fixture("cdrskin_write_multi_refused.txt"), 10);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, ErrorCode::CDRSKIN_FAILED);
    EXPECT_EQ(refused->message, "cdrskin exited with code 10.");

    auto no_drive = parse_cdrskin_errors(fixture("cdrskin_write_no_drive.txt"), 3);
    ASSERT_TRUE(no_drive);
    EXPECT_EQ(no_drive->code, ErrorCode::CDRSKIN_FAILED);
    EXPECT_EQ(no_drive->message, "cdrskin exited with code 3.");
}

// ---- -msinfo -----------------------------------------------------------------------------------

TEST(CdrskinMsinfoTest, OnlyOneStrictPair) {
    using Pair = std::pair<std::int64_t, std::int64_t>;
    // Exactly one line of two non-negative integers joined by a comma; spaces around each number
    // and a trailing newline are allowed.
    EXPECT_EQ(parse_cdrskin_msinfo("0,123472\n"), Pair(0, 123472));
    EXPECT_EQ(parse_cdrskin_msinfo("  11702 , 25232 \n"), Pair(11702, 25232));
    EXPECT_EQ(parse_cdrskin_msinfo(fixture("cdrskin_msinfo_stdio.stdout")), Pair(0, 5568));
    // Rejected: extra words, a second line, a pair split across lines, a sign, another separator,
    // a suffix, a value past 64 bits, and an empty side.
    for (const char* text : {"", "0,123472 (estimated)", "0,123472\n0,5", "0,\n123472", "-1,5", "0;5", "0,5x",
                             "99999999999999999999,1", "1,99999999999999999999", ",5", "5,"}) {
        EXPECT_FALSE(parse_cdrskin_msinfo(text)) << text;
    }
    // The error text cdrskin prints for a medium that cannot be appended to yields no pair.
    EXPECT_FALSE(parse_cdrskin_msinfo(fixture("cdrskin_msinfo_not_appendable.stderr")));
}

// ---- -minfo ------------------------------------------------------------------------------------

TEST(CdrskinMinfoTest, RecordedEmulatedDrive) {
    // Real cdrskin writes "disk status:" in lower case and names the medium on "Mounted media type:".
    auto blank = parse_cdrskin_mediainfo(fixture("cdrskin_minfo_stdio_blank.txt"), "/dev/sr0");
    EXPECT_EQ(blank.device, "/dev/sr0");
    EXPECT_EQ(blank.profile, "stdio file");
    EXPECT_EQ(blank.blank, true);
    EXPECT_EQ(blank.appendable, true);
    EXPECT_TRUE(blank.notes.empty());
    EXPECT_FALSE(blank.sessions);
    // A blank stdio medium reports no capacity and no write speeds, and writable stays false.
    EXPECT_EQ(blank.capacity_bytes, 0);
    EXPECT_TRUE(blank.supported_write_speeds.empty());
    EXPECT_FALSE(blank.writable);
    EXPECT_THAT(blank.raw_sources, ElementsAre("cdrskin -minfo"));

    // Called without a device argument; a written, closed medium has its last session at LBA 0 and
    // no next-writable address.
    auto written = parse_cdrskin_mediainfo(fixture("cdrskin_minfo_stdio_written.txt"));
    EXPECT_EQ(written.blank, false);
    EXPECT_EQ(written.appendable, false);
    EXPECT_TRUE(written.notes.empty());
    EXPECT_EQ(written.last_session_start_lba, 0);
    EXPECT_FALSE(written.next_writable_lba);

    // With no drive the profile is empty and blank stays unset.
    auto no_drive = parse_cdrskin_mediainfo(fixture("cdrskin_minfo_no_drive.txt"));
    EXPECT_EQ(no_drive.profile, "");
    EXPECT_FALSE(no_drive.blank);
}

// Hand-made CD-R reports: the layout of real output, with lines cdrskin 1.5.4 never prints ("Writing speed
// (max) :", "Media current:") that reach the parser's other forms.
TEST(CdrskinMinfoTest, AppendableCdWithTrackTable) {
    // Capacity is derived as written plus free: (123488 + 236359) blocks × 2048 bytes. Speeds keep
    // the order in which they were listed.
    auto info = parse_cdrskin_mediainfo(fixture("handmade_cdrskin_minfo_cdr_appendable.txt"), "/dev/sr1");
    EXPECT_EQ(info.profile, "CD-R");
    EXPECT_EQ(info.blank, false);
    EXPECT_EQ(info.appendable, true);
    EXPECT_TRUE(info.notes.empty()) << ::testing::PrintToString(info.notes);
    EXPECT_EQ(info.sessions, 1);
    EXPECT_EQ(info.last_session_start_lba, 0);
    EXPECT_EQ(info.next_writable_lba, 123488);
    EXPECT_EQ(info.free_bytes, 236359LL * 2048);
    EXPECT_EQ(info.capacity_bytes, (123488LL + 236359) * 2048);
    EXPECT_THAT(info.supported_write_speeds, ElementsAre(48, 32, 24, 16));
    EXPECT_TRUE(info.writable);
}

TEST(CdrskinMinfoTest, BlankCdSpeedsAcrossLines) {
    // A blank disc has next-writable LBA 0, and its capacity is 359847 × 2048 = 736966656 bytes.
    // Speeds continue across lines.
    auto info = parse_cdrskin_mediainfo(fixture("handmade_cdrskin_minfo_cdr_blank.txt"));
    EXPECT_EQ(info.profile, "CD-R");
    EXPECT_EQ(info.blank, true);
    EXPECT_FALSE(info.sessions);
    EXPECT_EQ(info.next_writable_lba, 0);
    EXPECT_EQ(info.capacity_bytes, 359847LL * 2048);
    EXPECT_THAT(info.supported_write_speeds, ElementsAre(4, 8, 16));
    EXPECT_TRUE(info.writable);
}

// Builds a report with a CD-R profile, an appendable status and a track-table header; the rows
// follow, then any address lines after the table.
std::string minfo(const std::string& rows, const std::string& extra = "") {
    return "Media current: CD-R\nMedia status : is written , is appendable\n"
           "Track  Sess Type   Start Addr End Addr   Size\n"
           "==============================================\n" +
           rows + extra;
}

TEST(CdrskinMinfoTest, TrackTablesAndAddressLines) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> notes;
        std::optional<std::int64_t> sessions;
        std::optional<std::int64_t> last_start;
        std::optional<std::int64_t> next;
    };
    // Each row's size must equal end − start + 1, for example 999 − 0 + 1 = 1000. Kinds match in
    // any case, so both "Data" and "data" are accepted.
    const std::string two_sessions =
        "    1     1 Data   0          999        1000\n"
        "    2     2 data   1100       1999       900\n";
    const std::string unclosed = "    1     1 Data   0  999  1000\n    2     2 Invsb  1100  1999  900\n";
    // Worked case one: the last closed session starts at track 2's 1100, and the blank track's
    // start of 2100 becomes next-writable, even with a CRLF ending. Other cases: a gap before a
    // blank (1016 after 999) is allowed; a start at or before the previous end is not. So are a
    // skipped session number, a first written row outside session 1, an unknown kind, and a size
    // that overflows at the 64-bit limit. A duplicate or non-numeric next-writable line clears
    // only that field; a last-session line that disagrees clears only last_start. An address
    // inside written tracks adds an overlap note, and with no table the address lines stand alone.
    const Case cases[] = {
        {"valid with trailing blank row",
         minfo(two_sessions + "    3     3 Blank  2100  9999  7900\r\n"),
         {},
         2,
         1100,
         2100},
        {"track number skips",
         minfo("    1     1 Data   0  999  1000\n    3     2 Data   1100  1999  900\n"),
         {BAD_TABLE},
         {},
         {},
         {}},
        {"size mismatch", minfo("    1     1 Data   0  999  999\n"), {BAD_TABLE}, {}, {}, {}},
        {"blank before data",
         minfo("    1     1 Blank  0  999  1000\n    2     1 Data   1100  1999  900\n"),
         {BAD_TABLE, "cdrskin -minfo conflict: next-writable LBA overlaps written tracks"},
         {},
         {},
         {}},
        {"blank in session 2 after session 1",
         minfo("    1     1 Data   0  999  1000\n    2     2 Blank  1016  5000  3985\n"),
         {},
         1,
         0,
         1016},
        {"blank in a skipped session",
         minfo("    1     1 Data   0  999  1000\n    2     3 Blank  1016  5000  3985\n"),
         {BAD_TABLE},
         {},
         {},
         {}},
        {"overlapping start",
         minfo("    1     1 Data   0  999  1000\n    2     2 Data   999  1999  1001\n"),
         {BAD_TABLE},
         {},
         {},
         {}},
        {"first written row in session 2", minfo("    1     2 Data   0  999  1000\n"), {BAD_TABLE}, {}, {}, {}},
        {"unknown kind", minfo("    1     1 Video  0  999  1000\n"), {BAD_TABLE}, {}, {}, {}},
        {"loose row that is no table row", minfo(two_sessions + "    3  -3 Blank 2100\n"), {BAD_TABLE}, {}, {}, {}},
        {"number beyond 64 bits", minfo("    1     1 Data   0  99999999999999999999  1000\n"), {BAD_TABLE}, {}, {}, {}},
        {"end at the 64-bit limit",
         minfo("    1     1 Data   0  9223372036854775807  9223372036854775807\n"),
         {BAD_TABLE},
         {},
         {},
         {}},
        {"two next-writable lines",
         minfo(two_sessions, "Next writable address: 2100\nNext writable address: 2100\n"),
         {"cdrskin -minfo conflict: ambiguous next-writable LBA"},
         2,
         1100,
         {}},
        {"next-writable not a number",
         minfo(two_sessions, "Next writable address: soon\n"),
         {"cdrskin -minfo conflict: ambiguous next-writable LBA"},
         2,
         1100,
         {}},
        {"last-session start disagrees",
         minfo(two_sessions, "Last session start address: 0\nNext writable address: 2100\n"),
         {"cdrskin -minfo conflict: last-session LBA disagrees with track table"},
         2,
         {},
         2100},
        {"next-writable at the written end",
         minfo(two_sessions, "Next writable address: 1999\n"),
         {"cdrskin -minfo conflict: next-writable LBA overlaps written tracks"},
         2,
         1100,
         {}},
        {"explicit lines with an invalid table",
         minfo("    1     1 Data   0  999  1\n", "Next writable address: 2100\n"),
         {BAD_TABLE},
         {},
         {},
         {}},
        {"no table at all", "Last session start address: 42\n", {}, {}, 42, {}},
        // Recorded tracks of a session that is not closed hold data and give no place to write.
        {"unclosed session's track, then its blank",
         minfo(unclosed + "    3     2 Blank  2100  9999  7900\n"),
         {UNCLOSED},
         1,
         0,
         2100},
        {"unclosed session without a writable track", minfo(unclosed), {UNCLOSED}, 1, 0, {}},
        {"next-writable inside the unclosed session's track",
         minfo(unclosed, "Next writable address: 1500\n"),
         {UNCLOSED, "cdrskin -minfo conflict: next-writable LBA overlaps written tracks"},
         1,
         0,
         {}},
        {"first session still open",
         minfo("    1     1 Invsb  0  999  1000\n    2     1 Blank  1016  5000  3985\n"),
         {UNCLOSED},
         {},
         {},
         1016},
        {"closed session after an unclosed one",
         minfo(unclosed + "    3     3 Data   2100  2999  900\n"),
         {BAD_TABLE},
         {},
         {},
         {}},
        {"unclosed session skips one",
         minfo("    1     1 Data   0  999  1000\n    2     3 Invsb  1100  1999  900\n"),
         {BAD_TABLE},
         {},
         {},
         {}},
    };
    // Each case is named, so a failing check reports which table shape broke.
    for (const auto& c : cases) {
        auto info = parse_cdrskin_mediainfo(c.output);
        EXPECT_EQ(info.notes, c.notes) << c.name;
        EXPECT_EQ(info.sessions, c.sessions) << c.name;
        EXPECT_EQ(info.last_session_start_lba, c.last_start) << c.name;
        EXPECT_EQ(info.next_writable_lba, c.next) << c.name;
    }
}

TEST(CdrskinMinfoTest, StatusCapacityAndProfileSources) {
    struct Case {
        std::string output;
        std::optional<bool> blank;
        std::optional<bool> appendable;
        std::string profile;
    };
    // "incomplete" session status counts as appendable and "closed" does not. An unknown disk
    // status leaves blank unset, and "Media status : is blank" sets both blank and appendable. For
    // Mounted Media the profile is the text after the code and comma. A "media current" line wins
    // over Mounted Media in either order, any case, and is trimmed.
    const Case cases[] = {
        {"Disk status: written\nSession status: appendable\n", false, false, ""},
        {"Disk status: something odd\nsession status: incomplete\n", {}, true, ""},
        {"Disk status: something odd\nSession status: closed\n", {}, false, ""},
        {"Media status : is blank\n", true, true, ""},
        {"Mounted Media: 1Bh, DVD+R\n", {}, {}, "DVD+R"},
        {"media current:   BD-R sequential recording  \nMounted Media: 1Bh, DVD+R\n",
         {},
         {},
         "BD-R sequential recording"},
        {"Mounted media type:       DVD+RW\n", {}, {}, "DVD+RW"},
    };
    for (const auto& c : cases) {
        auto info = parse_cdrskin_mediainfo(c.output);
        EXPECT_EQ(info.blank, c.blank) << c.output;
        EXPECT_EQ(info.appendable, c.appendable) << c.output;
        EXPECT_EQ(info.profile, c.profile) << c.output;
    }

    // Capacity and free space are given in blocks and stored in bytes: 359847 × 2048 and 1000 ×
    // 2048.
    auto sized = parse_cdrskin_mediainfo("Media capacity : 359847 blocks\nFree blocks size in blocks: 1000\n");
    EXPECT_EQ(sized.capacity_bytes, 359847LL * 2048);
    EXPECT_EQ(sized.free_bytes, 1000 * 2048);

    // A block count that overflows when multiplied by 2048, or that does not fit in 64 bits,
    // leaves the byte field at 0.
    auto huge = parse_cdrskin_mediainfo(
        "Media capacity : 9223372036854775807 blocks\nRemaining writable size: 99999999999999999999\n");
    EXPECT_EQ(huge.capacity_bytes, 0);
    EXPECT_EQ(huge.free_bytes, 0);

    // A speed list goes on over unlabelled lines ("16x") until the next labelled line; with a
    // blank disk status, writable becomes true.
    auto speeds = parse_cdrskin_mediainfo("Writing speed (max) : 4x, 8x\n16x\nDisk status: blank\n");
    EXPECT_THAT(speeds.supported_write_speeds, ElementsAre(4, 8, 16));
    EXPECT_TRUE(speeds.writable);
    // The label matches in any case; a zero speed and one past 64 bits are dropped. Without a
    // status line, writable stays false even though speeds were found.
    auto odd_speeds = parse_cdrskin_mediainfo("WRITING SPEED: 0x, 2.9x 2.1x, 99999999999999999999x 6x\n");
    EXPECT_THAT(odd_speeds.supported_write_speeds, ElementsAre(2, 6));
    EXPECT_FALSE(odd_speeds.writable);
}

}  // namespace
}  // namespace kelvora
