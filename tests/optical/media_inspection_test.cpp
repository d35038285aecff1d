/*
 * Tests media inspection, which checks that an optical device path fits the expected pattern and
 * that the device exists. It then runs dvd+rw-mediainfo and cdrskin -minfo and merges their
 * reports into one MediaInfo with an error code and a user message. Multisession detection makes
 * the same checks, then requires cdrskin -minfo and -msinfo to agree on where the next session
 * starts before returning a MultisessionState. Filesystem queries go through a DeviceSystem,
 * replaced here by FakeDeviceSystem. Tool output comes from FakeTools or from a FakeProcessRunner
 * passed in InspectionSeams.
 */
#include "optical/media_inspection.h"

#include <set>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "support/fake_process_runner.h"
#include "support/fakes/fake_tools.h"

namespace kelvora {
namespace {

using kelvora::testing::FakeProcessRunner;
using kelvora::testing::FakeTools;
using kelvora::testing::fixture;
using kelvora::testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers each DeviceSystem query from a plain field. A device exists when it is in devices, its
// major:minor number comes from numbers, and the mount table text comes from mountinfo. A path is
// a directory only when it is listed in directories. By default only /dev/sr0 exists.
class FakeDeviceSystem : public DeviceSystem {
public:
    std::set<std::string> devices = {"/dev/sr0"};
    std::map<std::string, std::string> numbers;
    std::optional<std::string> mountinfo;
    std::set<std::string> directories;

    bool device_exists(const std::string& device) override { return devices.count(device) > 0; }
    std::optional<std::string> device_number(const std::string& device) override {
        auto it = numbers.find(device);
        if (it == numbers.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> read_mountinfo() override { return mountinfo; }
    bool is_directory(const std::string& path) override { return directories.count(path) > 0; }
};

// These are the expected cdrskin argument lists for /dev/sr0, space-joined as FakeTools records
// its calls.
const std::string MINFO_ARGS = "--no_rc --drive_not_exclusive dev=/dev/sr0 -minfo";
const std::string MSINFO_ARGS = "--no_rc --drive_not_exclusive dev=/dev/sr0 -msinfo";

class InspectionTest : public ::testing::Test {
protected:
    FakeTools tools;
    FakeDeviceSystem system;
    // Only the device system is passed; tool replies in these fixture tests come from tools.
    InspectionSeams seams{nullptr, &system};

    MediaInspection inspect(InspectOptions options = {}) { return inspect_media("/dev/sr0", options, seams); }
    // No cdrskin path is supplied, and 45 s is the default timeout handed to detection.
    MultisessionInspection detect(double timeout_s = 45.0) {
        return detect_multisession_state("/dev/sr0", std::nullopt, timeout_s, seams);
    }
};

// Every listed path is refused with DRIVE_GONE and the quoted message, even though each is added
// to devices. The list covers a trailing space, four digits, a parent-directory climb, a prefix
// and an option-like string. No tool runs for any of them. /dev/sr0 and /dev/sr127 pass, so three
// digits are accepted but four are not.
TEST_F(InspectionTest, DevicePathsOutsideThePatternNeverReachATool) {
    tools.add("cdrskin", {{"*", {"Media current: CD-R\n"}}});
    tools.add("dvd+rw-mediainfo", {{"*", {"Disc status: blank\n"}}});
    for (const char* device : {"/dev/sda", "/dev/sr", "/dev/sr1234", "/dev/sr0 ", "-minfo", "/dev/sr0/../sda",
                               "/tmp/dev/sr0", "dev=/dev/sr0", "/dev/srx"}) {
        system.devices.insert(device);
        auto media = inspect_media(device, {}, seams);
        EXPECT_EQ(media.code, ErrorCode::DRIVE_GONE) << device;
        EXPECT_EQ(media.message, fmt::format("Unexpected optical device: '{}'.", device));
        EXPECT_FALSE(media.media);
        auto state = detect_multisession_state(device, std::nullopt, 45.0, seams);
        EXPECT_EQ(state.code, ErrorCode::DRIVE_GONE) << device;
        EXPECT_EQ(state.message, media.message);
    }
    EXPECT_THAT(tools.calls("cdrskin"), IsEmpty());
    EXPECT_THAT(tools.calls("dvd+rw-mediainfo"), IsEmpty());
    EXPECT_TRUE(is_optical_device_path("/dev/sr0"));
    EXPECT_TRUE(is_optical_device_path("/dev/sr127"));
}

// The existence check also happens before any tool runs, for both inspection and detection.
TEST_F(InspectionTest, MissingDevice) {
    system.devices.clear();
    tools.add("cdrskin", {{"*", {"Media current: CD-R\n"}}});
    auto media = inspect();
    EXPECT_EQ(media.code, ErrorCode::DRIVE_GONE);
    EXPECT_EQ(media.message, "Device /dev/sr0 does not exist.");
    EXPECT_EQ(detect().message, "Device /dev/sr0 does not exist.");
    EXPECT_THAT(tools.calls("cdrskin"), IsEmpty());
}

// With no dvd+rw-mediainfo registered, cdrskin -minfo alone gives the result. Capacity is 359 847
// blocks of 2 048 bytes, which is 736 966 656 bytes.
TEST_F(InspectionTest, CdrskinAloneReportsABlankDisc) {
    tools.add("cdrskin", {{"-minfo", {fixture("handmade_cdrskin_minfo_cdr_blank.txt")}}});
    auto result = inspect();
    EXPECT_EQ(result.code, ErrorCode::OK);
    EXPECT_EQ(result.message, "");
    ASSERT_TRUE(result.media);
    EXPECT_THAT(result.media->raw_sources, ElementsAre("cdrskin -minfo"));
    EXPECT_EQ(result.media->capacity_bytes, 359847LL * 2048);
    EXPECT_THAT(tools.calls("cdrskin"), ElementsAre(MINFO_ARGS));
}

// dvd+rw-mediainfo runs first with the device path as its only argument, and raw_sources lists
// each tool in the order it ran.
TEST_F(InspectionTest, BothToolsAreMergedInTheOrderRun) {
    tools.add("dvd+rw-mediainfo", {{"*", {fixture("mediainfo_dvdplusr_blank.txt")}}});
    tools.add("cdrskin", {{"-minfo", {fixture("cdrskin_minfo_stdio_blank.txt")}}});
    auto result = inspect();
    EXPECT_EQ(result.code, ErrorCode::OK);
    ASSERT_TRUE(result.media);
    EXPECT_EQ(result.media->profile, "DVD+R");
    EXPECT_THAT(result.media->raw_sources, ElementsAre("dvd+rw-mediainfo", "cdrskin -minfo"));
    EXPECT_THAT(tools.calls("dvd+rw-mediainfo"), ElementsAre("/dev/sr0"));
}

// Replies here are stdout, stderr and exit code. A mediainfo failure whose stderr reports no
// medium ends inspection with NO_MEDIUM without running cdrskin.
TEST_F(InspectionTest, NoMediumFromMediainfoSkipsCdrskin) {
    tools.add("dvd+rw-mediainfo", {{"*", {"", ":-( /dev/sr0: media is not recognized\nNo medium found\n", 1}}});
    tools.add("cdrskin", {{"*", {fixture("handmade_cdrskin_minfo_cdr_blank.txt")}}});
    auto result = inspect();
    EXPECT_EQ(result.code, ErrorCode::NO_MEDIUM);
    EXPECT_EQ(result.message, "No disc in the drive.");
    EXPECT_THAT(tools.calls("cdrskin"), IsEmpty());
}

// With neither tool available the code is CDRSKIN_MISSING. Turning mediainfo off while cdrskin is
// still absent gives NO_MEDIUM with the generic message instead. A cdrskin failure reading "Cannot
// open drive" maps to DRIVE_GONE.
TEST_F(InspectionTest, MissingToolsAndUnreadableDrives) {
    auto neither = inspect();
    EXPECT_EQ(neither.code, ErrorCode::CDRSKIN_MISSING);
    EXPECT_EQ(neither.message, "Neither dvd+rw-mediainfo nor cdrskin is available to inspect the drive.");

    InspectOptions no_mediainfo;
    no_mediainfo.use_mediainfo = false;
    auto without = inspect(no_mediainfo);
    EXPECT_EQ(without.code, ErrorCode::NO_MEDIUM);
    EXPECT_EQ(without.message, "No readable medium detected (or the tools cannot read this drive state).");

    tools.add("cdrskin", {{"-minfo", {"", "cdrskin: FATAL : Cannot open drive\n", 2}}});
    auto unopened = inspect();
    EXPECT_EQ(unopened.code, ErrorCode::DRIVE_GONE);
    EXPECT_EQ(unopened.message, "Device /dev/sr0 could not be opened.");
}

// A recorded no-drive -minfo transcript with exit code 3 gives NO_MEDIUM, not DRIVE_GONE. The
// mediainfo reply carries 5.0 against a 0.3 s timeout and counts as failed. With cdrskin still
// failing, the result is the generic NO_MEDIUM message.
TEST_F(InspectionTest, RecordedMissingDriveAndTimeoutsAreNoMedium) {
    tools.add("cdrskin", {{"-minfo", {fixture("cdrskin_minfo_no_drive.txt"), "", 3}}});
    EXPECT_EQ(inspect().code, ErrorCode::NO_MEDIUM);

    tools.add("dvd+rw-mediainfo", {{"*", {"Disc status: blank\n", "", 0, 5.0}}});
    InspectOptions quick;
    quick.timeout_s = 0.3;
    auto slow = inspect(quick);
    EXPECT_EQ(slow.code, ErrorCode::NO_MEDIUM);
    EXPECT_EQ(slow.message, "No readable medium detected (or the tools cannot read this drive state).");
}

// A written appendable DVD+R is MEDIA_NOT_BLANK, with the profile and the disc's identifier in
// parentheses, and its record is still returned. Without an identifier only the profile is named,
// and with neither the word "unknown" is used. A blank disc with no known capacity is NO_MEDIUM
// but keeps its record. Each later add for cdrskin is expected to replace the earlier reply.
TEST_F(InspectionTest, WrittenOrUnsizedDiscsCarryTheirRecord) {
    tools.add("dvd+rw-mediainfo", {{"*", {fixture("mediainfo_dvdplusr_appendable.txt")}}});
    auto written = inspect();
    EXPECT_EQ(written.code, ErrorCode::MEDIA_NOT_BLANK);
    EXPECT_EQ(written.message, "Disc is not blank (DVD+R, CMC).");
    ASSERT_TRUE(written.media);
    EXPECT_EQ(written.media->appendable, true);

    InspectOptions cdrskin_only;
    cdrskin_only.use_mediainfo = false;
    tools.add("cdrskin", {{"-minfo", {fixture("cdrskin_minfo_stdio_written.txt")}}});
    auto no_id = inspect(cdrskin_only);
    EXPECT_EQ(no_id.message, "Disc is not blank (stdio file).");

    tools.add("cdrskin", {{"-minfo", {"Disk status: complete\n"}}});
    EXPECT_EQ(inspect(cdrskin_only).message, "Disc is not blank (unknown).");

    tools.add("cdrskin", {{"-minfo", {fixture("cdrskin_minfo_stdio_blank.txt")}}});
    auto unsized = inspect(cdrskin_only);
    EXPECT_EQ(unsized.code, ErrorCode::NO_MEDIUM);
    EXPECT_EQ(unsized.message, "Media capacity could not be determined.");
    EXPECT_TRUE(unsized.media);
}

// -msinfo answers "0,123488": last session start 0 and next writable address 123488. That agrees
// with -minfo, giving one session, and next_session is that count plus one. cdrskin runs twice,
// -minfo before -msinfo.
TEST_F(InspectionTest, MultisessionAcceptedWhenBothViewsAgree) {
    tools.add("cdrskin", {{"-minfo", {fixture("handmade_cdrskin_minfo_cdr_appendable.txt")}},
                          {"-msinfo", {"0,123488\n", fixture("cdrskin_msinfo_stdio.stderr")}}});
    auto result = detect();
    EXPECT_EQ(result.code, ErrorCode::OK);
    EXPECT_EQ(result.message, "");
    ASSERT_TRUE(result.state);
    EXPECT_EQ(*result.state, (MultisessionState{"/dev/sr0", 1, 0, 123488}));
    EXPECT_EQ(result.state->next_session(), 2);
    EXPECT_THAT(tools.calls("cdrskin"), ElementsAre(MINFO_ARGS, MSINFO_ARGS));
}

// Each case breaks one condition for multisession detection and must end in MEDIA_UNSUPPORTED with
// no state.
TEST_F(InspectionTest, MultisessionRefusals) {
    const std::string good = fixture("handmade_cdrskin_minfo_cdr_appendable.txt");
    // Returns a copy of the text with the first occurrence of from replaced.
    auto replace = [&](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        Reply minfo;
        Reply msinfo;
        std::string message;
    };
    // A failed -minfo appends its stdout and stderr, joined by a newline, to the message, and
    // appends nothing when both are empty. An extra "Next writable address" line makes the layout
    // contradictory. A capacity of 100 blocks lies below the next address 123488. A failed -msinfo
    // appends its stderr after strip_ascii. An -msinfo answer of 123472 lies 16 blocks before what
    // -minfo reports.
    const Case cases[] = {
        {"minfo fails",
         {"partial\n", "no drive\n", 2},
         {"0,123488\n"},
         "Could not inspect multisession layout safely with cdrskin -minfo. partial\nno drive"},
        {"minfo fails silently",
         {"", "", 2},
         {"0,123488\n"},
         "Could not inspect multisession layout safely with cdrskin -minfo."},
        {"notes",
         {good + "Next writable address: 123488\n"},
         {"0,123488\n"},
         "Multisession layout is incomplete or contradictory; refusing to guess."},
        {"read-only profile",
         {replace(good, "CD-R\n", "CD-ROM\n")},
         {"0,123488\n"},
         "This medium/profile is not enabled for true multisession detection."},
        {"recorded emulated drive",
         {fixture("cdrskin_minfo_stdio_written.txt")},
         {"0,5568\n"},
         "This medium/profile is not enabled for true multisession detection."},
        {"closed disc",
         {replace(good, "incomplete/appendable", "complete")},
         {"0,123488\n"},
         "Disc is not a written appendable medium; no multisession target was accepted."},
        {"capacity too small",
         {good + "Media capacity: 100 blocks\n"},
         {"0,123488\n"},
         "The next writable address is outside the reported medium capacity."},
        {"msinfo fails",
         {good},
         {"", fixture("cdrskin_msinfo_not_appendable.stderr"), 12},
         "Could not confirm multisession coordinates with cdrskin -msinfo. " +
             std::string(strip_ascii(fixture("cdrskin_msinfo_not_appendable.stderr")))},
        {"warning on stdout",
         {good},
         {"0,123488\nWARNING : something\n"},
         "cdrskin -msinfo returned no unambiguous append coordinates."},
        {"disagreement",
         {good},
         {"0,123472\n"},
         "cdrskin -minfo and -msinfo disagree about the append location; refusing to guess."},
    };
    // Each case gets its own FakeTools holding both replies.
    for (const auto& c : cases) {
        FakeTools local;
        local.add("cdrskin", {{"-minfo", c.minfo}, {"-msinfo", c.msinfo}});
        auto result = detect();
        EXPECT_EQ(result.code, ErrorCode::MEDIA_UNSUPPORTED) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_FALSE(result.state) << c.name;
    }
}

// Without track rows the session count is unknown and detection refuses. One row without a
// last-session start address leaves the LBAs missing. Three rows, the last one blank and starting
// at 300, plus a stated start of 200, agree with the -msinfo reply "200,300" and succeed.
TEST_F(InspectionTest, MultisessionNeedsSessionsAndOrderedAddresses) {
    const std::string head = "Media current: DVD+R\nDisk status: incomplete/appendable\n";
    struct Case {
        std::string minfo;
        std::string message;
    };
    const Case cases[] = {
        {head, "Could not determine the number of completed sessions safely."},
        {head + "    1     1 Data   0  99  100\n",
         "cdrskin -minfo did not provide both the last-session and next-writable LBA."},
        {head + "    1     1 Data   0  99  100\n    2     2 Data   200  299  100\n    3     3 Blank  300  400  101\n"
                "Last session start address: 200\n",
         ""},
    };
    for (const auto& c : cases) {
        FakeTools local;
        local.add("cdrskin", {{"-minfo", {c.minfo}}, {"-msinfo", {"200,300\n"}}});
        auto result = detect();
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.code, c.message.empty() ? ErrorCode::OK : ErrorCode::MEDIA_UNSUPPORTED);
    }
    // A next-writable address that is not past the last session is already a contradiction to the parser.
    {
        FakeTools local;
        local.add("cdrskin", {{"-minfo",
                               {head + "    1     1 Data   0  99  100\n    2     2 Data   200  299  100\n"
                                       "Next writable address: 200\n"}},
                              {"-msinfo", {"200,200\n"}}});
        EXPECT_EQ(detect().message, "Multisession layout is incomplete or contradictory; refusing to guess.");
    }
    // The view itself is still held to the order, whatever produced it.
    MediaInfo view{"/dev/sr0", "DVD+R"};
    view.blank = false;
    view.appendable = true;
    view.sessions = 2;
    view.last_session_start_lba = 200;
    // multisession_view_refusal requires next_writable_lba to be strictly greater than
    // last_session_start_lba. Against a start of 200, both 100 and 200 are refused, while 201 is
    // accepted.
    for (std::int64_t next : {100, 200}) {
        view.next_writable_lba = next;
        EXPECT_EQ(multisession_view_refusal(view), "cdrskin reported an invalid multisession LBA ordering.") << next;
    }
    view.next_writable_lba = 201;
    EXPECT_EQ(multisession_view_refusal(view), std::nullopt);
    // With an empty FakeTools, cdrskin is missing and the standard user message for that code is
    // returned.
    FakeTools none;
    auto missing = detect();
    EXPECT_EQ(missing.code, ErrorCode::CDRSKIN_MISSING);
    EXPECT_EQ(missing.message, user_message(ErrorCode::CDRSKIN_MISSING));
}

// FakeProcessRunner resolves program names through programs and holds replies keyed by an argument
// of the call. An exit value of -2 with a "timed out" stderr stands for a run that hit its
// timeout. The timed-out mediainfo run counts as a failure, so only cdrskin -minfo contributes,
// and the given cdrskin_path becomes argv[0]. Every call must carry the 8.0 s timeout.
TEST(InspectionSeamTest, TimeoutsReachEveryRunAndTimedOutRunsCountAsFailures) {
    FakeProcessRunner runner;
    FakeDeviceSystem system;
    InspectionSeams seams{&runner, &system};
    runner.programs = {{"dvd+rw-mediainfo", "/opt/bin/dvd+rw-mediainfo"}, {"/opt/cdrskin", "/opt/cdrskin"}};
    runner.replies["/dev/sr0"] = {{}, -2, "", "\ntimed out after 8.0s"};
    runner.replies["-minfo"] = {{}, 0, fixture("handmade_cdrskin_minfo_cdr_appendable.txt")};
    runner.replies["-msinfo"] = {{}, -2, "0,123488\n", "\ntimed out after 8.0s"};

    InspectOptions options;
    options.cdrskin_path = "/opt/cdrskin";
    options.timeout_s = 8.0;
    auto media = inspect_media("/dev/sr0", options, seams);
    // The appendable CD-R transcript describes a written disc, hence MEDIA_NOT_BLANK.
    EXPECT_EQ(media.code, ErrorCode::MEDIA_NOT_BLANK);
    ASSERT_TRUE(media.media);
    EXPECT_THAT(media.media->raw_sources, ElementsAre("cdrskin -minfo"));
    ASSERT_EQ(runner.calls.size(), 2u);
    EXPECT_THAT(runner.calls[0].argv, ElementsAre("/opt/bin/dvd+rw-mediainfo", "/dev/sr0"));
    EXPECT_THAT(runner.calls[1].argv,
                ElementsAre("/opt/cdrskin", "--no_rc", "--drive_not_exclusive", "dev=/dev/sr0", "-minfo"));
    for (const auto& call : runner.calls) EXPECT_EQ(call.options.timeout_s, 8.0);

    runner.calls.clear();
    auto state = detect_multisession_state("/dev/sr0", "/opt/cdrskin", 8.0, seams);
    // The timed-out -msinfo is refused even though its stdout holds coordinates, and its stdout
    // and stderr both appear in the message.
    EXPECT_EQ(state.code, ErrorCode::MEDIA_UNSUPPORTED);
    EXPECT_EQ(state.message,
              "Could not confirm multisession coordinates with cdrskin -msinfo. 0,123488\n\ntimed out after 8.0s");
    ASSERT_EQ(runner.calls.size(), 2u);
    EXPECT_EQ(runner.calls[1].argv.back(), "-msinfo");
    EXPECT_EQ(runner.calls[1].options.timeout_s, 8.0);
}

// Overwritable and read-only profiles, double-layer DVD-R sequential, and an emulated stdio drive
// are refused. Written DVD-RW passes only in sequential recording, while plain DVD-RW passes only
// when blank. An empty profile falls back to media_type, and matching ignores case. A profile
// naming a pressed disc is refused even though it contains a recordable family's name. A DVD+R
// profile stays accepted despite a ROM media type.
TEST(MultisessionFamilyTest, ProfilesThatMayTakeSessions) {
    struct Case {
        const char* profile;
        const char* media_type;
        std::optional<bool> blank;
        bool supported;
    };
    const Case cases[] = {
        {"DVD-RW Restricted Overwrite", "", false, false},
        {"BD-RE", "", {}, false},
        {"DVD+RW", "", {}, false},
        {"DVD-RAM", "", {}, false},
        {"DVD-R DL Sequential", "", {}, false},
        {"DVD-RW Sequential Recording", "", false, true},
        {"DVD-RW", "", true, true},
        {"DVD-RW", "", false, false},
        {"DVD+R Double Layer", "", {}, true},
        {"BD-R SRM", "", {}, true},
        {"", "DVD+R", {}, true},
        {"DVD-R", "", {}, true},
        {"CD-RW", "", {}, true},
        {"cd-r", "", {}, true},
        {"", "", {}, false},
        {"stdio file", "", {}, false},
        // Pressed discs: their names contain a recordable family's name.
        {"CD-ROM", "", false, false},
        {"DVD-ROM", "", false, false},
        {"BD-ROM", "", false, false},
        {"DVD+R", "DVD-ROM book", false, true},
    };
    for (const auto& c : cases) {
        MediaInfo media;
        media.profile = c.profile;
        media.media_type = c.media_type;
        media.blank = c.blank;
        EXPECT_EQ(supports_true_multisession(media), c.supported) << c.profile << " / " << c.media_type;
    }
}

// The third field of a mountinfo line must equal the device's major:minor number. Too-short lines
// and mount points that are not directories are skipped, and the first remaining match wins. Mount
// points are unescaped from octal: \040 is a space, \011 a tab and \134 a backslash.
TEST(MountedPathTest, FindsTheFirstExistingMountPoint) {
    FakeDeviceSystem system;
    system.numbers["/dev/sr0"] = "11:0";
    system.mountinfo =
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "short line 11:0\n"
        "40 22 11:0 / /media/gone ro - udf /dev/sr0 ro\n"
        "41 22 11:0 / /media/user/My\\040Disc\\011\\134x ro,nosuid - udf /dev/sr0 ro\n"
        "42 22 11:0 / /media/user/later ro - udf /dev/sr0 ro\n";
    system.directories = {"/media/user/My Disc\t\\x", "/media/user/later"};
    EXPECT_EQ(mounted_path_for_device("/dev/sr0", &system), std::filesystem::path("/media/user/My Disc\t\\x"));
    // /dev/sr1 has no device number, and without a mount table nothing is found.
    EXPECT_FALSE(mounted_path_for_device("/dev/sr1", &system));
    system.mountinfo.reset();
    EXPECT_FALSE(mounted_path_for_device("/dev/sr0", &system));

    FakeDeviceSystem simple;
    // mount_point_in also handles a line without the optional fields and separator. The path is
    // returned only once it is listed as a directory.
    EXPECT_EQ(mount_point_in("1 2 11:0 / /media/user/My\\040Disc ro\n", "11:0", simple), std::nullopt);
    simple.directories = {"/media/user/My Disc"};
    EXPECT_EQ(mount_point_in("1 2 11:0 / /media/user/My\\040Disc ro\n", "11:0", simple),
              std::filesystem::path("/media/user/My Disc"));
}

// Runs against the host: the mount table must be readable and contain the root mount, and a device
// that does not exist has no mount point.
TEST(MountedPathTest, RealSystemReadsTheMountTable) {
    auto mountinfo = real_device_system().read_mountinfo();
    ASSERT_TRUE(mountinfo);
    EXPECT_NE(mountinfo->find(" / / "), std::string::npos);
    EXPECT_FALSE(mounted_path_for_device("/nonexistent/device"));
}

}  // namespace
}  // namespace kelvora
