/*
 * Exercises the cdrskin backend. This covers the ordered checks of validate_job, the argument
 * vector from prepare and cdrskin_write_argv, and how the tool is found. It also covers the start
 * sequence of confirmation, gate, validation and process, the classification of a finished run by
 * analyze_result, and eject and reload. Most tests use FakeProcessRunner, which records calls and
 * replays lines, and a ManualClock that the output receiver advances. The later tests use
 * FakeTools, a real executable that a backend with its default runner finds and starts.
 */
#include "optical/cdrskin_backend.h"

#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/text.h"
#include "support/fake_process_runner.h"
#include "support/fakes/backend_test_support.h"
#include "support/fakes/fake_tools.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using kelvora::testing::appending_job;
using kelvora::testing::eventually;
using kelvora::testing::FakeProcessRunner;
using kelvora::testing::FakeTools;
using kelvora::testing::fixture;
using kelvora::testing::fixture_lines;
using kelvora::testing::make_image;
using kelvora::testing::Reply;
using kelvora::testing::Reports;
using kelvora::testing::single_session_job;
using kelvora::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// FakeProcessRunner maps the name "cdrskin" to this path, so the built vectors start with it.
const std::string CDRSKIN = "/usr/bin/cdrskin";

// Runs `action` and returns the BurnError it raised; fails the test when it raised none.
BurnError refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const BurnError& error) {
        return error;
    }
    // When nothing is thrown, the test gets a recorded failure plus a placeholder with
    // ErrorCode::OK, so the caller's code check fails too.
    ADD_FAILURE() << "no BurnError";
    return BurnError(ErrorCode::OK, "");
}

// Members are built in order: the temp dir, then a 5000-byte image inside it, then a
// single-session job for that image. Each test changes its own copy.
class CdrskinJobTest : public ::testing::Test {
protected:
    TempDir dir;
    ImageInfo image = make_image(dir / "burn.iso", 5000);
    PreparedJob job = single_session_job(image);
};

// ---- validation ------------------------------------------------------------------------------

TEST_F(CdrskinJobTest, DevicePatternIsTheWholePath) {
    // Accepted paths are /dev/sr followed by one to three digits, and the whole string must match.
    for (const char* device : {"/dev/sr0", "/dev/sr123"}) {
        job.device = device;
        EXPECT_NO_THROW(validate_job(job)) << device;
    }
    for (const char* device : {"/dev/sr1234", "/dev/sda", "/dev/sr0 ", "/dev/sr", "", "/dev/sr0\n", "dev=/dev/sr0"}) {
        job.device = device;
        auto error = refusal([&] { validate_job(job); });
        EXPECT_EQ(error.code(), ErrorCode::DRIVE_GONE) << device;
        // The refused value is quoted verbatim, so trailing spaces or newlines show in the
        // message.
        EXPECT_EQ(error.message(), fmt::format("Refusing to use unexpected device path: '{}'", device));
    }
}

TEST_F(CdrskinJobTest, EachCheckRefusesWithItsCodeAndMessage) {
    struct Case {
        const char* name;
        std::function<void(PreparedJob&)> change;
        ErrorCode code;
        std::string message;
    };
    const std::string not_blank(user_message(ErrorCode::MEDIA_NOT_BLANK));
    const std::string no_speeds =
        "No supported write speeds were detected for this disc/drive combination. Refusing to guess a write "
        "speed.";
    const std::string missing = (dir / "missing.iso").string();
    // Each case breaks one field of a valid job and expects the first check that fails to name it.
    // The last two cases fix the order: the device is checked before media and speed, and speed
    // before the image.
    const Case cases[] = {
        {"blankness unknown", [](PreparedJob& j) { j.media.blank.reset(); }, ErrorCode::MEDIA_NOT_BLANK, not_blank},
        {"holds data", [](PreparedJob& j) { j.media.blank = false; }, ErrorCode::MEDIA_NOT_BLANK, not_blank},
        {"single session off block 0", [](PreparedJob& j) { j.write_lba = 16; }, ErrorCode::UNKNOWN,
         "Single session writes must start at LBA 0."},
        {"first session off block 0",
         [](PreparedJob& j) {
             j.burn_mode = BurnMode::MULTISESSION;
             j.write_lba = 32;
         },
         ErrorCode::UNKNOWN, "The first multisession session must start at LBA 0."},
        {"appendable at block 0",
         [](PreparedJob& j) {
             j.burn_mode = BurnMode::MULTISESSION;
             // Not blank at the default LBA 0 is refused. Appending needs a positive next writable
             // LBA.
             j.media.blank = false;
         },
         ErrorCode::MEDIA_UNSUPPORTED, "Appendable media requires a verified positive next writable LBA."},
        {"appendable at a negative block",
         [](PreparedJob& j) {
             j.burn_mode = BurnMode::MULTISESSION;
             j.media.blank.reset();
             // Blankness is unknown and the LBA is negative, so this is treated like appending
             // without a verified address.
             j.write_lba = -1;
         },
         ErrorCode::MEDIA_UNSUPPORTED, "Appendable media requires a verified positive next writable LBA."},
        {"closed disc",
         [](PreparedJob& j) {
             j.burn_mode = BurnMode::MULTISESSION;
             j.media.blank = false;
             j.media.appendable = false;
             // The LBA is valid and positive, so the refusal can only come from appendable being
             // false.
             j.write_lba = 123472;
         },
         ErrorCode::MEDIA_UNSUPPORTED, "Multisession requires blank or explicitly appendable media."},
        {"state unknown",
         [](PreparedJob& j) {
             j.burn_mode = BurnMode::MULTISESSION;
             j.media.blank.reset();
             j.media.appendable.reset();
             // Both flags are unknown. Unknown is not enough for multisession, even with a good
             // LBA.
             j.write_lba = 123472;
         },
         ErrorCode::MEDIA_UNSUPPORTED, "Multisession requires blank or explicitly appendable media."},
        {"speed 0", [](PreparedJob& j) { j.speed = 0; }, ErrorCode::SPEED_UNSUPPORTED, "Write speed must be positive."},
        {"speed negative", [](PreparedJob& j) { j.speed = -4; }, ErrorCode::SPEED_UNSUPPORTED,
         "Write speed must be positive."},
        {"no speeds", [](PreparedJob& j) { j.media.supported_write_speeds.clear(); }, ErrorCode::SPEED_UNSUPPORTED,
         no_speeds},
        {"speed not offered",
         [](PreparedJob& j) {
             j.speed = 8;
             // The message lists the offered speeds as "4, 6x".
             j.media.supported_write_speeds = {4, 6};
         },
         ErrorCode::SPEED_UNSUPPORTED, "Speed 8x is not offered by this medium (offered: 4, 6x)."},
        {"image missing", [&](PreparedJob& j) { j.image.path = missing; }, ErrorCode::IMAGE_BUILD_FAILED,
         "Image not found: " + missing},
        {"image is a folder", [&](PreparedJob& j) { j.image.path = dir.path(); }, ErrorCode::IMAGE_BUILD_FAILED,
         "Image not found: " + dir.path().string()},
        {"too large",
         [](PreparedJob& j) {
             // The smaller of capacity and free space is the writable amount, so 4096 is reported.
             j.media.capacity_bytes = 8192;
             j.media.free_bytes = 4096;
         },
         ErrorCode::INSUFFICIENT_CAPACITY, "Image is 5000 bytes but the medium reports only 4096 writable bytes."},
        {"file larger than described",
         [](PreparedJob& j) {
             j.image.bytes = 4096;
             // 4096 bytes in 2 blocks agree with each other (2 × 2048). Only the file's real 5000
             // bytes disagree.
             j.image.blocks_2048 = 2;
         },
         ErrorCode::IMAGE_BUILD_FAILED,
         fmt::format("Image {} is 5000 bytes, but the job describes 4096 bytes in 2 blocks.",
                     (dir / "burn.iso").string())},
        {"blocks disagree with bytes", [](PreparedJob& j) { j.image.blocks_2048 = 2; }, ErrorCode::IMAGE_BUILD_FAILED,
         fmt::format("Image {} is 5000 bytes, but the job describes 5000 bytes in 2 blocks.",
                     (dir / "burn.iso").string())},
        // The first failing check decides.
        {"everything wrong",
         [](PreparedJob& j) {
             j.device = "/dev/sda";
             // An empty MediaInfo breaks every media check, but the bad device is still what gets
             // reported.
             j.media = MediaInfo{};
             j.speed = 0;
             j.image.path = "/nonexistent";
         },
         ErrorCode::DRIVE_GONE, "Refusing to use unexpected device path: '/dev/sda'"},
        {"speed before image",
         [](PreparedJob& j) {
             j.speed = 0;
             j.image.path = "/nonexistent";
         },
         ErrorCode::SPEED_UNSUPPORTED, "Write speed must be positive."},
    };
    for (const auto& c : cases) {
        // Each case works on a copy, so one case's change never reaches the next.
        PreparedJob changed = job;
        c.change(changed);
        auto error = refusal([&] { validate_job(changed); });
        EXPECT_EQ(error.code(), c.code) << c.name;
        EXPECT_EQ(error.message(), c.message) << c.name;
        // what() must give the same text as message().
        EXPECT_STREQ(error.what(), c.message.c_str()) << c.name;
    }
}

TEST(CdrskinCapacityTest, WritableSpaceByModeAndKnownValues) {
    TempDir dir;
    const std::int64_t five_gb = 5'000'000'000;
    auto big = make_image(dir / "big.iso", five_gb, true);
    struct Case {
        const char* name;
        bool multisession;
        std::int64_t capacity;
        std::int64_t free;
        std::int64_t refused_with_available;  // 0: allowed
    };
    // For a single session, the limit is the smaller of the known values, and 0 means unknown and
    // is skipped. When appending, only free space counts. Example: capacity 1e9 and free 6e9 allow
    // the 5e9 image. Example: only capacity 4700372992 known refuses it and reports that figure.
    const Case cases[] = {
        {"both 4.7 GB", false, 4'700'372'992, 4'700'372'992, 4'700'372'992},
        {"both unknown", false, 0, 0, 0},
        {"only capacity known", false, 4'700'372'992, 0, 4'700'372'992},
        {"only free known", false, 0, 4'000'000'000, 4'000'000'000},
        {"smaller of the two", false, 25'025'314'816, 4'000'000'000, 4'000'000'000},
        {"fits", false, 25'025'314'816, 25'025'314'816, 0},
        {"appending: free space alone", true, 25'025'314'816, 4'000'000'000, 4'000'000'000},
        {"appending: free space enough, capacity ignored", true, 1'000'000'000, 6'000'000'000, 0},
        {"appending: free space unknown", true, 4'700'372'992, 0, 0},
    };
    for (const auto& c : cases) {
        // The multisession rows append at LBA 123472 and close the disc.
        PreparedJob job = c.multisession ? appending_job(big, 123472, false) : single_session_job(big);
        job.media.capacity_bytes = c.capacity;
        job.media.free_bytes = c.free;
        // A zero in this column means the job must pass validation.
        if (c.refused_with_available == 0) {
            EXPECT_NO_THROW(validate_job(job)) << c.name;
            continue;
        }
        auto error = refusal([&] { validate_job(job); });
        EXPECT_EQ(error.code(), ErrorCode::INSUFFICIENT_CAPACITY) << c.name;
        EXPECT_EQ(error.message(),
                  fmt::format("Image is 5000000000 bytes but the medium reports only {} writable bytes.",
                              c.refused_with_available))
            << c.name;
    }
}

// ---- the argument vector -----------------------------------------------------------------------

TEST_F(CdrskinJobTest, SingleSessionVectorInOrder) {
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", CDRSKIN}};
    // The arguments are the gate callable, an optional configured tool path, and the runner used
    // for lookup and processes.
    CdrskinBackend backend([] {}, std::nullopt, runner);
    // tsize=3s matches the three 2048-byte blocks needed for the 5000-byte image. The image path
    // is always the last element.
    EXPECT_THAT(backend.prepare(job), ElementsAre(CDRSKIN, "--no_rc", "-v", "dev=/dev/sr0", "gracetime=2", "fs=64m",
                                                  "assert_write_lba=0", "speed=4", "tsize=3s", image.path.string()));
    // prepare only builds the vector and starts no process.
    EXPECT_THAT(runner.calls, IsEmpty());
}

TEST_F(CdrskinJobTest, WriteModeByJobAndMedium) {
    struct Case {
        const char* name;
        std::function<PreparedJob()> make;
        std::vector<std::string> between;  // from the write address up to the speed
    };
    // The returned lambda copies the fixture job and sets only the profile and media type. -tao is
    // added when either field alone names BD-R or BD-RE in any case. It is not added when the name
    // is split across the two fields.
    auto with_profile = [this](std::string profile, std::string type) {
        return [this, profile, type] {
            PreparedJob j = job;
            j.media.profile = profile;
            j.media.media_type = type;
            return j;
        };
    };
    const Case cases[] = {
        {"DVD+R", with_profile("DVD+R", "DVD+R"), {"assert_write_lba=0"}},
        {"CD-R", with_profile("CD-R", ""), {"assert_write_lba=0"}},
        {"BD-R profile", with_profile("BD-R sequential recording", ""), {"assert_write_lba=0", "-tao"}},
        {"BD-RE profile", with_profile("BD-RE", "BD-RE"), {"assert_write_lba=0", "-tao"}},
        {"bd-r type only, lower case", with_profile("", "bd-r"), {"assert_write_lba=0", "-tao"}},
        {"BD-R split across profile and type", with_profile("BD-", "R"), {"assert_write_lba=0"}},
        {"appending, kept open",
         [this] { return appending_job(image, 123472, true); },
         {"assert_write_lba=123472", "-tao", "-multi"}},
        {"appending, closed",
         [this] { return appending_job(image, 123472, false); },
         {"assert_write_lba=123472", "-tao"}},
        {"first session on blank",
         [this] {
             PreparedJob j = job;
             j.burn_mode = BurnMode::MULTISESSION;
             j.keep_open = true;
             return j;
         },
         {"assert_write_lba=0", "-tao", "-multi"}},
    };
    for (const auto& c : cases) {
        auto argv = cdrskin_write_argv(c.make(), "cdrskin");
        ASSERT_GE(argv.size(), 10u) << c.name;
        // argv[0..5] is the fixed prefix, and the last three are speed, tsize and image. The slice
        // from index 6 to size-3 is therefore the mode-dependent middle.
        std::vector<std::string> between(argv.begin() + 6, argv.end() - 3);
        EXPECT_EQ(between, c.between) << c.name;
        EXPECT_EQ(argv[argv.size() - 3], "speed=4") << c.name;
    }
}

TEST_F(CdrskinJobTest, ControlCharactersInAnyArgumentAreRefused) {
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", CDRSKIN}};
    CdrskinBackend backend([] {}, std::nullopt, runner);

    auto newline_image = make_image(dir / "disc\n.iso", 5000);
    PreparedJob newline = job;
    newline.image = newline_image;
    // The file exists, so only the vector check can refuse it.
    auto error = refusal([&] { backend.prepare(newline); });
    EXPECT_EQ(error.code(), ErrorCode::UNKNOWN);
    EXPECT_EQ(error.message(), "Argument contains control characters.");

    PreparedJob nul = job;
    // The three-character literal puts an embedded NUL into the path.
    nul.image.path = image.path.string() + std::string("\0.x", 3);
    EXPECT_EQ(refusal([&] { backend.prepare(nul); }).message(), "Argument contains control characters.");

    FakeProcessRunner odd_runner;
    odd_runner.programs = {{"cdrskin", "/opt/cd\nrskin"}};
    CdrskinBackend odd_tool([] {}, std::nullopt, odd_runner);
    // The tool path is checked too, because it is argv[0].
    EXPECT_EQ(refusal([&] { odd_tool.prepare(job); }).message(), "Argument contains control characters.");

    // A carriage return or tab is not among the refused characters.
    auto tab_image = make_image(dir / "disc\t\r.iso", 5000);
    PreparedJob tab = job;
    tab.image = tab_image;
    // The image path stays the last element, unchanged.
    EXPECT_EQ(backend.prepare(tab).back(), tab_image.path.string());
}

// ---- the tool ----------------------------------------------------------------------------------

TEST_F(CdrskinJobTest, ToolIsTheConfiguredOneElseTheSearchPathElseMissing) {
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", CDRSKIN}, {"/opt/cdrskin", "/opt/cdrskin"}};
    // A configured path is used when the runner resolves it. Otherwise the "cdrskin" search result
    // is used, and an empty string counts as no configured path.
    EXPECT_EQ(CdrskinBackend([] {}, "/opt/cdrskin", runner).binary(), "/opt/cdrskin");
    EXPECT_EQ(CdrskinBackend([] {}, "/opt/gone/cdrskin", runner).binary(), CDRSKIN);
    EXPECT_EQ(CdrskinBackend([] {}, "", runner).binary(), CDRSKIN);
    EXPECT_EQ(find_cdrskin(runner), std::filesystem::path(CDRSKIN));

    FakeProcessRunner empty;
    CdrskinBackend without([] {}, std::nullopt, empty);
    // Without a tool, binary() throws CDRSKIN_MISSING and find_cdrskin gives an empty result.
    auto error = refusal([&] { without.binary(); });
    EXPECT_EQ(error.code(), ErrorCode::CDRSKIN_MISSING);
    EXPECT_EQ(error.message(), user_message(ErrorCode::CDRSKIN_MISSING));
    EXPECT_FALSE(find_cdrskin(empty));
    // Validation comes first: a bad job is refused for what it is, tool or not.
    job.device = "/dev/sda";
    EXPECT_EQ(refusal([&] { without.prepare(job); }).code(), ErrorCode::DRIVE_GONE);
    job.device = "/dev/sr0";
    EXPECT_EQ(refusal([&] { without.prepare(job); }).code(), ErrorCode::CDRSKIN_MISSING);

    // An empty WriteGate is refused when the backend is built.
    EXPECT_THROW(CdrskinBackend(WriteGate{}, std::nullopt, runner), std::invalid_argument);
    CdrskinBackend backend([] {}, std::nullopt, runner);
    EXPECT_EQ(backend.name(), "cdrskin");
    EXPECT_EQ(backend.capabilities(), (BackendCapabilities{true, true, false}));
}

TEST(CdrskinVersionLookupTest, RunsTheToolWithVersionOnly) {
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", CDRSKIN}};
    // Replies are keyed by the argument "-version". The recorded fixture must parse to 1.5.4.
    runner.replies["-version"] = CapturedProcess{{}, 0, fixture("cdrskin_version.txt"), ""};
    auto version = detect_version(std::nullopt, runner);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->version, "1.5.4");
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_THAT(runner.calls[0].argv, ElementsAre(CDRSKIN, "-version"));
    EXPECT_EQ(runner.calls[0].options.timeout_s, 15.0);

    runner.programs["/opt/cdrskin"] = "/opt/cdrskin";
    // Return code -2 with a "timed out" note gives no version.
    runner.replies["-version"] = CapturedProcess{{}, -2, "", "\ntimed out after 15.0s"};
    EXPECT_FALSE(detect_version("/opt/cdrskin", runner));
    EXPECT_THAT(runner.calls.back().argv, ElementsAre("/opt/cdrskin", "-version"));

    FakeProcessRunner empty;
    // When the tool cannot be found, no process is started at all.
    EXPECT_FALSE(detect_version("/opt/cdrskin", empty));
    EXPECT_THAT(empty.calls, IsEmpty());
}

// ---- starting a write --------------------------------------------------------------------------

class UpdateRefusal : public BurnError {
public:
    // This is its own BurnError subtype, so EXPECT_THROW can tell the gate's refusal apart from
    // the backend's own.
    UpdateRefusal() : BurnError(ErrorCode::UNKNOWN, "update first") {}
};

TEST_F(CdrskinJobTest, ConfirmationThenGateThenValidationBeforeAnyProcess) {
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", CDRSKIN}};
    int gate_calls = 0;
    bool gate_refuses = false;
    CdrskinBackend backend(
        [&] {
            ++gate_calls;
            if (gate_refuses) throw UpdateRefusal();
        },
        std::nullopt, runner);
    Reports reports;

    // Without confirmation, start refuses before the gate is even called.
    auto unconfirmed = refusal([&] { backend.start(job, false, reports.on_progress(), reports.on_finished()); });
    EXPECT_EQ(unconfirmed.code(), ErrorCode::UNKNOWN);
    EXPECT_EQ(unconfirmed.message(), "Real burning requires explicit confirmation (explicit_confirmation=True).");
    EXPECT_EQ(gate_calls, 0);

    gate_refuses = true;
    // The gate's exception passes through unchanged, which shows the gate runs before validation.
    EXPECT_THROW(backend.start(job, true, reports.on_progress(), reports.on_finished()), UpdateRefusal);
    EXPECT_EQ(gate_calls, 1);

    gate_refuses = false;
    PreparedJob bad = job;
    bad.speed = 8;
    bad.media.supported_write_speeds = {4, 6};
    EXPECT_EQ(refusal([&] { backend.start(bad, true, reports.on_progress(), reports.on_finished()); }).code(),
              ErrorCode::SPEED_UNSUPPORTED);
    // The gate ran for the bad job too, and validation refused it afterwards. No process was run
    // and no outcome was reported.
    EXPECT_EQ(gate_calls, 2);
    EXPECT_THAT(runner.calls, IsEmpty());
    EXPECT_THAT(reports.outcomes(), IsEmpty());
}

TEST_F(CdrskinJobTest, RecordedWriteGivesProgressTimesAndStatistics) {
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", CDRSKIN}};
    runner.stream_lines = fixture_lines("cdrskin_write_progress.txt");
    // The clock starts at 500, so elapsed times are measured from the start of the write, not from
    // zero.
    ManualClock clock(500.0);
    CdrskinBackend backend([] {}, std::nullopt, runner, clock);
    Reports reports;
    // Each line arrives 0.4 s after the one before.
    auto output = reports.on_output();
    StreamHandle* handle =
        backend.start(job, true, reports.on_progress(), reports.on_finished(), [&](const std::string& l) {
            clock.advance(0.4);
            output(l);
        });
    ASSERT_NE(handle, nullptr);
    // The started process received exactly the vector prepare builds.
    EXPECT_EQ(runner.calls.back().argv, backend.prepare(job));
    EXPECT_EQ(reports.output(), runner.stream_lines);

    std::vector<double> elapsed_at;
    CdrskinProgressParser check(image.bytes);
    for (std::size_t i = 0; i < runner.stream_lines.size(); ++i) {
        // A separate parser finds which lines yield progress. The receiver advances the clock
        // before progress is reported for the same line, so the progress for line i carries 0.4 ×
        // (i + 1).
        if (check.feed_line(runner.stream_lines[i])) elapsed_at.push_back(0.4 * static_cast<double>(i + 1));
    }
    auto progress = reports.progress();
    ASSERT_EQ(progress.size(), 8u);
    ASSERT_EQ(elapsed_at.size(), 8u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const auto& p = progress[i];
        double elapsed = elapsed_at[i];
        EXPECT_NEAR(p.elapsed_s, elapsed, 1e-9) << i;
        EXPECT_EQ(p.total_bytes, image.bytes);
        ASSERT_TRUE(p.fraction);
        // ETA is elapsed / fraction × (1 − fraction).
        EXPECT_NEAR(*p.eta_s, elapsed / *p.fraction * (1.0 - *p.fraction), 1e-9) << i;
    }

    auto outcomes = reports.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    const auto& outcome = outcomes[0];
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.error_code, ErrorCode::OK);
    EXPECT_EQ(outcome.error_detail, "");
    // Duration covers all lines at 0.4 s each.
    EXPECT_NEAR(outcome.duration_s, 0.4 * static_cast<double>(runner.stream_lines.size()), 1e-9);
    EXPECT_EQ(outcome.peak_speed_x, 113.3);
    EXPECT_EQ(outcome.min_fifo_percent, 0);
    EXPECT_EQ(outcome.min_buffer_percent, 50);
}

TEST_F(CdrskinJobTest, NoEtaWithinTheFirstSecond) {
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", CDRSKIN}};
    runner.stream_lines = {"Track 01:    1 of   10 MB written (fifo 100%) [buf  50%]   4.0x.",
                           "Track 01:    2 of   10 MB written (fifo 100%) [buf  50%]   4.0x.",
                           "Track 01:    3 of   10 MB written (fifo 100%) [buf  50%]   4.0x.",
                           "Track 01:    4 of   10 MB written (fifo 100%) [buf  50%]   4.0x."};
    ManualClock clock;
    CdrskinBackend backend([] {}, std::nullopt, runner, clock);
    Reports reports;
    const double steps[] = {0.5, 0.5, 0.25, 0.5};  // elapsed 0.5, 1.0, 1.25, 1.75
    int line = 0;
    backend.start(job, true, reports.on_progress(), reports.on_finished(),
                  [&](const std::string&) { clock.advance(steps[line++]); });
    auto progress = reports.progress();
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_FALSE(progress[0].eta_s);
    EXPECT_FALSE(progress[1].eta_s);  // exactly one second is not more than one
    ASSERT_TRUE(progress[2].eta_s);
    // For 3 of 10 MB, the fraction is 0.3, so the ETA is 1.25 / 0.3 × 0.7 ≈ 2.917 s.
    EXPECT_NEAR(*progress[2].eta_s, 1.25 / 0.3 * 0.7, 1e-9);
    EXPECT_NEAR(*progress[3].eta_s, 1.75 / 0.4 * 0.6, 1e-9);
}

TEST_F(CdrskinJobTest, CancelReachesTheProcessAndWinsOverAnErrorPhrase) {
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", CDRSKIN}};
    runner.stream_lines = {"Track 01:    1 of   10 MB written (fifo 100%) [buf  50%]   4.0x.",
                           "cdrskin: SORRY : WRITE ERROR on drive", "cdrskin: burning failed"};
    CdrskinBackend backend([] {}, std::nullopt, runner);
    Reports reports;
    backend.start(job, true, reports.on_progress(), reports.on_finished(), [&](const std::string& line) {
        // Cancel is called from the output receiver on the progress line, before the error lines
        // arrive.
        if (line.find("Track") != std::string::npos) backend.cancel();
    });
    auto outcomes = reports.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].success);
    EXPECT_TRUE(outcomes[0].cancelled);
    // The run is classified as cancelled with exit code -15. The later WRITE ERROR line does not
    // change that, and no statistics are reported.
    EXPECT_EQ(outcomes[0].exit_code, -15);
    EXPECT_EQ(outcomes[0].error_code, ErrorCode::CANCELLED);
    EXPECT_EQ(outcomes[0].error_detail, "cancelled by user");
    EXPECT_FALSE(outcomes[0].peak_speed_x);
    EXPECT_FALSE(outcomes[0].min_fifo_percent);
    // Nothing running: cancelling again does nothing harmful.
    backend.cancel();
}

TEST(CdrskinResultTest, ClassificationInOrder) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<int> exit_code;
        bool cancelled;
        bool success;
        ErrorCode code;
        std::string detail;
        bool statistics;
    };
    // The rows follow the order the classification checks: cancelled, then a known error phrase
    // even with exit 0, then a non-zero exit, then an unknown exit, then clean. A line containing
    // "Failure" is added to the detail, and the quoted line is trimmed.
    const Case cases[] = {
        {"cancelled over an error phrase", "WRITE ERROR\n", 1, true, false, ErrorCode::CANCELLED, "cancelled by user",
         false},
        {"cancelled after a clean run", "burning done\n", 0, true, false, ErrorCode::CANCELLED, "cancelled by user",
         false},
        {"exit 0 with an error phrase", "ok so far\n  cdrskin: Input/output error  \n", 0, false, false,
         ErrorCode::WRITE_ERROR, "Kernel reported an input/output error during writing. cdrskin: Input/output error",
         true},
        {"busy drive", "Cannot open busy device '/dev/sr0'\n", 2, false, false, ErrorCode::DRIVE_BUSY,
         "The drive is busy; unmount the optical disc before starting a write. Cannot open busy device "
         "'/dev/sr0'",
         true},
        {"non-zero exit, no phrase", "cdrskin: burning failed\n", 3, false, false, ErrorCode::CDRSKIN_FAILED,
         "cdrskin exited with code 3.", true},
        {"non-zero exit, a line naming the failure", "x\nFailure : no drive\n", 5, false, false,
         ErrorCode::CDRSKIN_FAILED, "cdrskin exited with code 5. Failure : no drive", true},
        {"no exit code", "burning done\n", std::nullopt, false, false, ErrorCode::CDRSKIN_FAILED,
         "cdrskin exit code unknown", false},
        {"clean", "burning done\n", 0, false, true, ErrorCode::OK, "", true},
    };
    // The expectations read these groups as follows: the minimum of the first is the FIFO (7), the
    // minimum of the second is the buffer (50), and the maximum of the third is the peak speed
    // (7.5).
    kelvora::WriteSamples samples{{100, 7, 40}, {80, 50}, {4.0, 7.5, 2.25}};
    // The clock reads 100.0 and the start is 87.5, so every duration is 12.5 s.
    ManualClock clock(100.0);
    for (const auto& c : cases) {
        auto outcome = analyze_result(c.output, c.exit_code, c.cancelled, 87.5, samples, clock);
        EXPECT_EQ(outcome.success, c.success) << c.name;
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(outcome.cancelled, c.cancelled) << c.name;
        EXPECT_EQ(outcome.error_code, c.code) << c.name;
        EXPECT_EQ(outcome.error_detail, c.detail) << c.name;
        EXPECT_DOUBLE_EQ(outcome.duration_s, 12.5) << c.name;
        if (c.statistics) {
            EXPECT_EQ(outcome.peak_speed_x, 7.5) << c.name;
            EXPECT_EQ(outcome.min_fifo_percent, 7) << c.name;
            EXPECT_EQ(outcome.min_buffer_percent, 50) << c.name;
        } else {
            EXPECT_FALSE(outcome.peak_speed_x || outcome.min_fifo_percent || outcome.min_buffer_percent) << c.name;
        }
    }
    // With no start time and no samples, duration is 0 and no statistics are reported.
    auto without = analyze_result("burning done\n", 0, false, std::nullopt, {}, clock);
    EXPECT_EQ(without.duration_s, 0.0);
    EXPECT_FALSE(without.peak_speed_x || without.min_fifo_percent || without.min_buffer_percent);
}

// ---- eject and reload --------------------------------------------------------------------------

CapturedProcess ran(int returncode, std::string out = "", std::string err = "") {
    // The argument order is the one the literal CapturedProcess values here use: an empty first
    // field, return code, stdout, then stderr.
    return CapturedProcess{{}, returncode, std::move(out), std::move(err)};
}

TEST(CdrskinTrayTest, EjectChecksTheDeviceAndRunsTheTool) {
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", CDRSKIN}};
    runner.replies["-eject"] = CapturedProcess{{}, 5, "", "whatever"};
    CdrskinBackend backend([] {}, std::nullopt, runner);
    // The device is checked before any process. This message wording differs from validate_job's.
    auto error = refusal([&] { backend.eject("/dev/sda"); });
    EXPECT_EQ(error.code(), ErrorCode::DRIVE_GONE);
    EXPECT_EQ(error.message(), "Unexpected device: '/dev/sda'");
    EXPECT_THAT(runner.calls, IsEmpty());

    EXPECT_NO_THROW(backend.eject("/dev/sr1"));
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_THAT(runner.calls[0].argv, ElementsAre(CDRSKIN, "--no_rc", "dev=/dev/sr1", "-eject"));
    // The eject runs with a 60 s timeout.
    EXPECT_EQ(runner.calls[0].options.timeout_s, 60.0);
}

TEST(CdrskinTrayTest, ReloadEjectsPausesLoadsAndPauses) {
    struct Case {
        const char* name;
        std::string device;
        CapturedProcess eject;
        CapturedProcess load;
        DriveActionResult expected;
        std::size_t runs;
        double paused_s;
    };
    // A successful eject pauses 0.75 s, and a successful load pauses another 1.0 s, for 1.75 in
    // total. A failure message takes the tool's trimmed output and stderr joined ("out " + "err\n"
    // gives "out err"), or else a fixed sentence. A device with a trailing space runs nothing.
    const Case cases[] = {
        {"quiet success", "/dev/sr0", ran(0), ran(0), {true, "Disc reloaded."}, 2, 1.75},
        {"load speaks", "/dev/sr0", ran(0), ran(0, "  tray closed\n"), {true, "tray closed"}, 2, 1.75},
        {"eject fails quietly", "/dev/sr0", ran(1), {}, {false, "cdrskin could not eject the disc."}, 1, 0.0},
        {"eject fails with text", "/dev/sr0", ran(1, "out ", "err\n"), {}, {false, "out err"}, 1, 0.0},
        {"eject times out",
         "/dev/sr0",
         ran(-2, "", "\ntimed out after 60.0s"),
         {},
         {false, "timed out after 60.0s"},
         1,
         0.0},
        {"load fails quietly", "/dev/sr0", ran(0), ran(3), {false, "cdrskin could not load the disc again."}, 2, 0.75},
        {"no motorised tray", "/dev/sr0", ran(0), ran(1, "", "cannot load\n"), {false, "cannot load"}, 2, 0.75},
        {"unexpected device", "/dev/sr0 ", {}, {}, {false, "Unexpected device: '/dev/sr0 '"}, 0, 0.0},
    };
    for (const auto& c : cases) {
        FakeProcessRunner runner;
        runner.programs = {{"cdrskin", CDRSKIN}};
        runner.replies["-eject"] = c.eject;
        runner.replies["-load"] = c.load;
        ManualClock clock(0.0);
        CdrskinBackend backend([] {}, std::nullopt, runner, clock);
        EXPECT_EQ(backend.reload_media(c.device), c.expected) << c.name;
        ASSERT_EQ(runner.calls.size(), c.runs) << c.name;
        if (c.runs >= 1) {
            EXPECT_THAT(runner.calls[0].argv, ElementsAre(CDRSKIN, "--no_rc", "dev=/dev/sr0", "-eject"));
        }
        if (c.runs == 2) {
            EXPECT_THAT(runner.calls[1].argv, ElementsAre(CDRSKIN, "--no_rc", "dev=/dev/sr0", "-load"));
            EXPECT_EQ(runner.calls[1].options.timeout_s, 60.0);
        }
        // The clock starts at 0, so its reading equals the total time paused.
        EXPECT_DOUBLE_EQ(clock.monotonic_s(), c.paused_s) << c.name;
    }

    FakeProcessRunner empty;
    CdrskinBackend without([] {}, std::nullopt, empty);
    // With no tool, reload raises an error instead of returning a failed result.
    EXPECT_EQ(refusal([&] { without.reload_media("/dev/sr0"); }).code(), ErrorCode::CDRSKIN_MISSING);
}

// ---- a fake cdrskin executable -----------------------------------------------------------------

TEST_F(CdrskinJobTest, FakeToolRunsTheExactVectorAndItsEndIsClassified) {
    struct Case {
        const char* name;
        std::function<PreparedJob()> make;
        std::string output;
        int rc;
        bool success;
        ErrorCode code;
        std::string detail_start;
    };
    const std::string progress = fixture("cdrskin_write_progress.txt");
    const Case cases[] = {
        {"recorded success", [this] { return job; }, progress, 0, true, ErrorCode::OK, ""},
        {"recorded success, appended session kept open", [this] { return appending_job(image, 123472, true); },
         progress, 0, true, ErrorCode::OK, ""},
        {"recorded multisession refusal", [this] { return appending_job(image, 123472, true); },
         fixture("cdrskin_write_multi_refused.txt"), 10, false, ErrorCode::CDRSKIN_FAILED,
         "cdrskin exited with code 10."},
        {"recorded missing drive", [this] { return job; }, fixture("cdrskin_write_no_drive.txt"), 3, false,
         ErrorCode::CDRSKIN_FAILED, "cdrskin exited with code 3."},
        {"exit 0 after a write error", [this] { return job; }, progress + "cdrskin: FATAL : WRITE ERROR\n", 0, false,
         ErrorCode::WRITE_ERROR, "cdrskin reported WRITE ERROR. cdrskin: FATAL : WRITE ERROR"},
        {"busy drive", [this] { return job; }, "cdrskin: FATAL : Cannot open busy device '/dev/sr0'\n", 1, false,
         ErrorCode::DRIVE_BUSY, "The drive is busy"},
        {"medium error sense", [this] { return job; }, "SK=3h ASC=0Ch ASCQ=00h\n", 1, false, ErrorCode::WRITE_ERROR,
         "SCSI sense key 3h"},
        {"transport failure", [this] { return job; }, "transport status = 4\n", 1, false,
         ErrorCode::USB_RESET_SUSPECTED, "Transport failure"},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        tools.add("cdrskin", {{"*", Reply{c.output, "", c.rc}}});
        // With the default runner, argv[0] below shows that the search found the FakeTools
        // executable.
        CdrskinBackend backend([] {});
        Reports reports;
        PreparedJob j = c.make();
        auto argv = backend.prepare(j);
        StreamHandle* handle =
            backend.start(j, true, reports.on_progress(), reports.on_finished(), reports.on_output());
        ASSERT_NE(handle, nullptr) << c.name;
        // The lines streamed to the receiver must equal the lines the handle collected.
        auto result = handle->wait(30.0);
        ASSERT_TRUE(reports.wait_for_outcome()) << c.name;
        EXPECT_EQ(argv[0], (tools.dir() / "cdrskin").string()) << c.name;
        // The executable must have received exactly the built vector, without the program name,
        // joined by spaces.
        EXPECT_THAT(tools.calls("cdrskin"),
                    ElementsAre(join(std::vector<std::string>(argv.begin() + 1, argv.end()), " ")))
            << c.name;
        EXPECT_EQ(reports.output(), result.output_lines) << c.name;
        auto outcomes = reports.outcomes();
        ASSERT_EQ(outcomes.size(), 1u) << c.name;
        EXPECT_EQ(outcomes[0].success, c.success) << c.name;
        EXPECT_EQ(outcomes[0].exit_code, c.rc) << c.name;
        EXPECT_EQ(outcomes[0].error_code, c.code) << c.name;
        // Only the start of the detail is fixed, because the rest quotes the tool's output.
        EXPECT_THAT(outcomes[0].error_detail, ::testing::StartsWith(c.detail_start)) << c.name;
        EXPECT_THAT(result.observer_errors, IsEmpty()) << c.name;
    }
}

// Both receivers throw on every call, yet parsing and classification still go on.
TEST_F(CdrskinJobTest, ThrowingReceiversDoNotStopTheWrite) {
    FakeTools tools;
    tools.add("cdrskin", {{"*", Reply{fixture("cdrskin_write_progress.txt"), "", 0}}});
    CdrskinBackend backend([] {});
    Reports reports;
    auto progress = reports.on_progress();
    StreamHandle* handle = backend.start(
        job, true,
        [&](const BurnProgress& p) {
            progress(p);
            throw std::runtime_error("progress receiver broke");
        },
        reports.on_finished(), [](const std::string&) { throw std::logic_error("output receiver broke"); });
    auto result = handle->wait(30.0);
    ASSERT_TRUE(reports.wait_for_outcome());
    // Every line still reached the parser, and each failure was recorded once per line.
    EXPECT_EQ(reports.progress().size(), 8u);
    // One recorded error per output line shows that each failure was caught and logged, not passed
    // upward.
    EXPECT_EQ(result.observer_errors.size(), result.output_lines.size());
    EXPECT_THAT(result.observer_errors[0], HasSubstr("output receiver broke"));
    ASSERT_EQ(reports.outcomes().size(), 1u);
    EXPECT_TRUE(reports.outcomes()[0].success);
    EXPECT_EQ(reports.outcomes()[0].peak_speed_x, 113.3);
}

TEST_F(CdrskinJobTest, OneWriteAtATimeAndDestroyingTheBackendEndsIt) {
    FakeTools tools;
    // The tool writes one line. The earlier start leaves it running when the second start is
    // tried.
    tools.add("cdrskin", {{"*", Reply{"cdrskin: beginning to burn disc\n", "", 0, 30.0}}});
    Reports reports;
    auto backend = std::make_unique<CdrskinBackend>([] {});
    backend->start(job, true, reports.on_progress(), reports.on_finished(), reports.on_output());
    auto error = refusal([&] { backend->start(job, true, reports.on_progress(), reports.on_finished()); });
    EXPECT_EQ(error.code(), ErrorCode::UNKNOWN);
    // A second start while one is running is refused without touching the first write.
    EXPECT_EQ(error.message(), "A write is already running.");
    // Let the tool get going, so that destruction meets a running process.
    ASSERT_TRUE(eventually([&] { return !tools.calls("cdrskin").empty(); }));

    // Destroying the backend while the process runs still delivers exactly one outcome: cancelled,
    // with exit code -15.
    backend.reset();
    auto outcomes = reports.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].error_code, ErrorCode::CANCELLED);
    EXPECT_EQ(outcomes[0].exit_code, -15);
}

TEST_F(CdrskinJobTest, AnotherWriteMayFollowAFinishedOne) {
    FakeProcessRunner runner;
    runner.programs = {{"cdrskin", CDRSKIN}};
    runner.stream_lines = {"cdrskin: burning done"};
    CdrskinBackend backend([] {}, std::nullopt, runner);
    Reports reports;
    backend.start(job, true, reports.on_progress(), reports.on_finished());
    backend.start(job, true, reports.on_progress(), reports.on_finished());
    // Outcomes are read right after start returns, and two arrived. Once the first write has
    // finished, a second start is accepted.
    EXPECT_EQ(reports.outcomes().size(), 2u);
}

}  // namespace
}  // namespace kelvora
