// Whether a disc is ready for a multisession session, from what inspection and detection report.
#include "workflows/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/project.h"
#include "filesystem/xorriso_iso_builder.h"
#include "optical/simulated_drive.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// Tests append_readiness, which combines an injected medium inspection, a xorrisofs lookup and a
// multisession detection into one readiness record. It also tests list_disc_content on a simulated
// drive holding two real sessions. Seams supplies DeviceSeams whose lambdas report a chosen
// medium, tool path and detection result, and count detections. With that count, a case can show
// that detection runs only for an appendable disc of a family that supports multisession. disc
// builds a DVD+R with one write speed, 4,700,372,992 bytes of capacity and 1,000,000,000 free.
MediaInfo disc(std::optional<bool> blank, std::optional<bool> appendable, const std::string& profile = "DVD+R") {
    MediaInfo media;
    media.device = "/dev/sr0";
    media.profile = profile;
    media.blank = blank;
    media.appendable = appendable;
    media.supported_write_speeds = {4};
    media.capacity_bytes = 4'700'372'992;
    media.free_bytes = 1'000'000'000;
    return media;
}

// The expected next session for an appendable disc is number 3 at 123488, one past the session
// count of 2, with the disc's free bytes as its room.
const MultisessionState STATE{"/dev/sr0", 2, 0, 123488};

struct Seams {
    std::optional<MediaInfo> media;
    std::optional<fs::path> xorrisofs = fs::path("/usr/bin/xorrisofs");
    MultisessionInspection detected{STATE, ErrorCode::OK, ""};
    int detections = 0;

    DeviceSeams make() {
        DeviceSeams seams;
        seams.inspect_medium = [this](const std::string&) {
            MediaInspection inspection;
            inspection.media = media;
            // Without a medium, the inspection reports NO_MEDIUM and the message the record test
            // expects to see copied.
            if (!media) {
                inspection.code = ErrorCode::NO_MEDIUM;
                inspection.message = "No medium.";
            }
            return inspection;
        };
        seams.find_xorrisofs = [this] { return xorrisofs; };
        // Counted so that cases can assert detection ran only for an appendable disc.
        seams.detect_multisession = [this](const std::string&) {
            ++detections;
            return detected;
        };
        return seams;
    }
};

TEST(AppendReadiness, TheRuleForEachDiscState) {
    MediaInfo no_speed = disc(true, std::nullopt);
    no_speed.supported_write_speeds.clear();
    struct Case {
        const char* name;
        std::optional<MediaInfo> media;
        bool xorrisofs;
        MultisessionInspection detected;
        bool ready;
        int detections;
        std::optional<NextSession> next;
    };
    const MultisessionInspection refused{std::nullopt, ErrorCode::MEDIA_UNSUPPORTED, "no safe target"};
    const MultisessionInspection found{STATE, ErrorCode::OK, ""};
    // A blank disc starts session 1 at 0 with its whole capacity.
    const NextSession first{1, 0, 4'700'372'992};
    const Case cases[] = {
        {"blank disc: first session", disc(true, std::nullopt), true, found, true, 0, first},
        {"appendable disc with its append location", disc(false, true), true, found, true, 1,
         NextSession{3, 123488, 1'000'000'000}},
        {"appendable disc whose location was refused", disc(false, true), true, refused, false, 1, {}},
        {"closed disc", disc(false, false), true, found, false, 0, {}},
        {"state unknown", disc(std::nullopt, std::nullopt), true, found, false, 0, {}},
        {"family without true multisession", disc(false, true, "BD-RE"), true, found, false, 0, {}},
        // The next session is the disc's; what the burn lacks does not change it.
        {"no xorrisofs", disc(true, std::nullopt), false, found, false, 0, first},
        {"no write speed", no_speed, true, found, false, 0, first},
        {"no medium", std::nullopt, true, found, false, 0, {}},
    };
    for (const auto& c : cases) {
        // The fields are set in declaration order, so detections starts at 0 for every case.
        Seams seams{c.media, c.xorrisofs ? std::optional<fs::path>("/usr/bin/xorrisofs") : std::nullopt, c.detected};
        const AppendReadiness readiness = append_readiness(seams.make(), "/dev/sr0");
        EXPECT_EQ(readiness.ready, c.ready) << c.name;
        EXPECT_EQ(ready_for_append(readiness), c.ready) << c.name;
        EXPECT_EQ(seams.detections, c.detections) << c.name;
        EXPECT_EQ(next_session(readiness), c.next) << c.name;
    }
}

// A missing medium's message is copied into both message fields. A refused detection fills message
// and code but leaves inspection_message empty, and still keeps the medium facts and tool path.
TEST(AppendReadiness, TheRecordKeepsBothInspectionAndDetection) {
    Seams missing;
    auto none = append_readiness(missing.make(), "/dev/sr0");
    EXPECT_EQ(none.media, std::nullopt);
    EXPECT_EQ(none.code, ErrorCode::NO_MEDIUM);
    EXPECT_EQ(none.inspection_message, "No medium.");
    EXPECT_EQ(none.message, "No medium.");

    Seams refused{disc(false, true)};
    refused.detected = {std::nullopt, ErrorCode::MEDIA_UNSUPPORTED, "no safe target"};
    auto appendable = append_readiness(refused.make(), "/dev/sr0");
    EXPECT_TRUE(appendable.medium_supported);
    EXPECT_FALSE(appendable.blank);
    EXPECT_EQ(appendable.state, std::nullopt);
    EXPECT_EQ(appendable.code, ErrorCode::MEDIA_UNSUPPORTED);
    EXPECT_EQ(appendable.message, "no safe target");
    EXPECT_EQ(appendable.inspection_message, "");
    EXPECT_EQ(appendable.xorrisofs, fs::path("/usr/bin/xorrisofs"));

    Seams found{disc(false, true)};
    EXPECT_EQ(append_readiness(found.make(), "/dev/sr0").state, STATE);
}

// The window lists what an appendable simulated disc already holds as a drive shows it: the newest session.
TEST(DiscContent, ASimulatedDiscShowsItsNewestSession) {
    if (!XorrisoIsoBuilder().available().first) GTEST_SKIP() << "xorrisofs not installed";
    testing::TempDir dir;
    ::setenv(SIMULATED_DRIVES_VARIABLE, (dir / "drives").c_str(), 1);
    const SimulatedDrive drive(dir / "drives/bd");
    fs::create_directories(drive.folder());
    EXPECT_EQ(list_disc_content("sim:bd"), std::vector<ProjectItem>{}) << "a blank disc holds nothing";

    dir.write("one/kept.txt", "first");
    dir.write("one/changed.txt", "old");
    Project first;
    first.add_paths({dir / "one"});
    XorrisoIsoBuilder builder;
    const std::int64_t first_blocks = builder.build(first, "ONE", drive.disc_file()).blocks_2048;
    // The second session starts 1024 blocks after the first ends. It is written at second_start *
    // 2048 bytes into the disc file, and the two session extents are then saved as the drive's
    // state.
    const std::int64_t second_start = first_blocks + 1024;
    dir.write("two/one/changed.txt", "newer content");
    dir.write("two/one/added.txt", "added");
    Project second;
    second.add_paths({dir / "two/one"});
    const auto image = builder.build_append_session(second, "TWO", dir / "second.iso", drive.disc_file().string(),
                                                    MultisessionState{drive.disc_file().string(), 1, 0, second_start});
    {
        std::fstream disc(drive.disc_file(), std::ios::binary | std::ios::in | std::ios::out);
        std::ifstream session(image.path, std::ios::binary);
        disc.seekp(second_start * 2048);
        disc << session.rdbuf();
    }
    SimulatedDisc state;
    state.status = SimulatedDiscStatus::APPENDABLE;
    state.sessions = {{0, first_blocks}, {second_start, image.blocks_2048}};
    drive.save(state);

    auto listed = list_disc_content("sim:bd");
    ::unsetenv(SIMULATED_DRIVES_VARIABLE);
    ASSERT_TRUE(listed);
    std::map<std::string, std::int64_t> sizes;
    for (const auto& item : *listed) sizes[item.relpath] = item.size;
    // The second project only held changed.txt and added.txt, yet the newest session also lists
    // kept.txt from the first. changed.txt shows the 13 bytes of its newer content.
    EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{
                         {"one/added.txt", 5}, {"one/changed.txt", 13}, {"one/kept.txt", 5}}));
    EXPECT_EQ(list_disc_content("/dev/sr9"), std::nullopt) << "neither mounted nor simulated";
}

}  // namespace
}  // namespace kelvora
