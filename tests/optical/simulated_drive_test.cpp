// The simulated drive through the optical entry points everything else calls: discovery, inspection, tray,
// mount and status, and its writer with progress, one outcome, cancel and the injected write faults.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/durable.h"
#include "optical/cdrskin_backend.h"
#include "optical/device_path.h"
#include "optical/drives.h"
#include "optical/media_inspection.h"
#include "optical/simulated_drive.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

/// KELVORA_SIMULATED_DRIVES names a private folder for the test's life.
class SimulatedDrives : public ::testing::Test {
protected:
    // Each test sees only drives under its own temp folder; TearDown unsets the variable so none
    // outlive the test.
    void SetUp() override { ::setenv(SIMULATED_DRIVES_VARIABLE, temp.path().c_str(), 1); }
    void TearDown() override { ::unsetenv(SIMULATED_DRIVES_VARIABLE); }

    // Every subfolder is one drive, named on the device path as "sim:" plus the folder name.
    std::string add_drive(const std::string& name) {
        temp.mkdir(name);
        return "sim:" + name;
    }
    // Opens a drive's state by folder rather than by device name, so tests can read or seed state
    // the entry points would refuse.
    SimulatedDrive drive(const std::string& name) const { return SimulatedDrive(temp / name); }
    // Load, change, save: each edit writes the whole disc state back before the next entry-point
    // call reads it.
    void edit(const std::string& name, const std::function<void(SimulatedDisc&)>& change) const {
        auto disc = drive(name).load();
        change(disc);
        drive(name).save(disc);
    }

    /// An image of `blocks` blocks with a pattern that shows a shifted or missing byte.
    ImageInfo image(std::int64_t bytes) const {
        std::string data(static_cast<std::size_t>(bytes), '\0');
        // Each byte mixes its offset with its block index, so a dropped, repeated or shifted byte
        // or block changes the content.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 2048);
        ImageInfo info;
        // Every call writes to the same name, image.iso.
        info.path = temp.write("image.iso", data);
        info.bytes = bytes;
        // Rounds up to whole blocks: 20 * 2048 + 100 bytes gives 21.
        info.blocks_2048 = (bytes + 2047) / 2048;
        return info;
    }

    PreparedJob job(const std::string& device, std::int64_t bytes) const {
        PreparedJob job;
        job.device = device;
        job.image = image(bytes);
        job.speed = 4;
        // The media comes from a fresh inspection; inspection still returns media with
        // MEDIA_NOT_BLANK, so this also works on a written disc.
        job.media = *inspect_media(device).media;
        return job;
    }

    testing::TempDir temp;
};

struct Written {
    std::vector<BurnProgress> progress;
    std::vector<BurnOutcome> outcomes;
};

// Starts with confirmation given, records every progress report and outcome, and expects the
// worker to finish within 30 seconds.
Written write(SimulatedDriveBackend& backend, const PreparedJob& job) {
    Written written;
    backend.start(
        job, true, [&](const BurnProgress& p) { written.progress.push_back(p); },
        [&](const BurnOutcome& o) { written.outcomes.push_back(o); });
    EXPECT_TRUE(backend.wait(30.0));
    return written;
}

TEST_F(SimulatedDrives, ExistOnlyWhileTheVariableNamesTheirFolder) {
    // Only d1 is a drive: a hidden folder, a name with a space and a plain file are not listed.
    add_drive("d1");
    temp.mkdir(".hidden");
    temp.mkdir("two words");
    temp.write("plain-file", "x");
    EXPECT_TRUE(is_optical_device_path("sim:d1"));
    auto drives = list_drives(false);
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].device, "sim:d1");
    EXPECT_EQ(drives[0].source, "simulated");
    EXPECT_TRUE(get_drive("sim:d1").has_value());

    struct Case {
        const char* device;
        bool valid;
    };
    // The path check and get_drive agree for each name: missing, hidden, spaced, file,
    // parent-relative, trailing-slash, empty and upper-case-prefix names are all refused.
    for (const Case& c : std::vector<Case>{{"sim:d1", true},
                                           {"sim:missing", false},
                                           {"sim:.hidden", false},
                                           {"sim:two words", false},
                                           {"sim:plain-file", false},
                                           {"sim:../d1", false},
                                           {"sim:d1/", false},
                                           {"sim:", false},
                                           {"SIM:d1", false}}) {
        EXPECT_EQ(is_optical_device_path(c.device), c.valid) << c.device;
        EXPECT_EQ(get_drive(c.device).has_value(), c.valid) << c.device;
    }
    // The length limit includes SIMULATED_NAME_MAX itself; one more character is refused.
    EXPECT_TRUE(is_simulated_drive_name(std::string(SIMULATED_NAME_MAX, 'a')));
    EXPECT_FALSE(is_simulated_drive_name(std::string(SIMULATED_NAME_MAX + 1, 'a')));

    // An empty value and an unset variable both turn simulated drives off: no listing, DRIVE_GONE
    // on inspection and a failed eject.
    for (const char* unset : std::initializer_list<const char*>{"", nullptr}) {
        if (unset)
            ::setenv(SIMULATED_DRIVES_VARIABLE, unset, 1);
        else
            ::unsetenv(SIMULATED_DRIVES_VARIABLE);
        EXPECT_FALSE(is_optical_device_path("sim:d1"));
        EXPECT_TRUE(list_drives(false).empty());
        EXPECT_FALSE(get_drive("sim:d1").has_value());
        EXPECT_EQ(inspect_media("sim:d1").code, ErrorCode::DRIVE_GONE);
        EXPECT_FALSE(eject_drive("sim:d1").success);
    }
}

// With no state file, inspection presents a blank BD-R of SIMULATED_BD_R_CAPACITY with speeds 2, 4
// and 6.
TEST_F(SimulatedDrives, AnEmptyFolderHoldsABlankBluRayDisc) {
    const auto device = add_drive("d");
    auto inspection = inspect_media(device);
    ASSERT_EQ(inspection.code, ErrorCode::OK) << inspection.message;
    const MediaInfo& media = *inspection.media;
    EXPECT_EQ(media.profile, "BD-R sequential recording");
    EXPECT_EQ(media.capacity_bytes, SIMULATED_BD_R_CAPACITY);
    EXPECT_EQ(media.free_bytes, SIMULATED_BD_R_CAPACITY);
    EXPECT_EQ(media.blank, true);
    EXPECT_EQ(media.appendable, false);
    EXPECT_TRUE(media.writable);
    EXPECT_EQ(media.supported_write_speeds, (std::vector<std::int64_t>{2, 4, 6}));
    EXPECT_THAT(media.media_id, ::testing::StartsWith("SIMULATED-"));
    // The disc keeps its identity from one look to the next, in a private state file.
    EXPECT_EQ(inspect_media(device).media->media_id, media.media_id);
    // The first inspection writes the state file, with owner-only read and write permission.
    struct stat st {};
    ASSERT_EQ(::stat((temp / "d" / SIMULATED_STATE_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // On a blank disc mounting fails, unmounting succeeds, there is no mount path, and
    // multisession detection is unsupported.
    EXPECT_EQ(optical_drive_status(device), (OpticalDriveStatus{true, true, false, true}));
    EXPECT_FALSE(mount_optical_device_readonly(device).success);
    EXPECT_TRUE(unmount_optical_device(device).success);
    EXPECT_FALSE(mounted_path_for_device(device).has_value());
    EXPECT_EQ(detect_multisession_state(device).code, ErrorCode::MEDIA_UNSUPPORTED);
}

TEST_F(SimulatedDrives, StateRoundTripsAndDamageIsAnInspectionError) {
    SimulatedDisc disc;
    disc.profile = "DVD+R";
    disc.capacity_bytes = 4'700'372'992;
    disc.status = SimulatedDiscStatus::APPENDABLE;
    disc.sessions = {{0, 100}, {200, 50}};
    disc.media_id = "CMC MAG";
    disc.speed_scale = 50;
    disc.readback_timeout_s = 2.5;
    disc.faults.write_error_after_bytes = 4096;
    disc.faults.readback_flip_offsets = {1, 2};
    disc.faults.tray_stuck = true;
    disc.faults.msinfo_next_writable_lba = 266;
    // Writing a disc to text and parsing it back gives an equal disc, faults included.
    auto parsed = parse_simulated_disc(simulated_disc_text(disc));
    ASSERT_TRUE(parsed.disc) << parsed.error;
    EXPECT_EQ(*parsed.disc, disc);
    // Every key may be left out; what is left out has the blank disc's value.
    ASSERT_TRUE(parse_simulated_disc(R"({"profile": "CD-R", "capacity_bytes": 737280000})").disc);

    const std::string whole = simulated_disc_text(disc);
    struct Case {
        std::string text;
        const char* reason;
    };
    // Refusals: truncated JSON, a non-object, an unknown status, a misspelled fault key (named in
    // the error), a string capacity, a zero speed_scale, a blank disc with a session, a closed
    // disc with none, a session starting inside another, three blocks on a 4096-byte (two-block)
    // disc, a start at INT64_MAX whose end overflows, and text one byte over the size limit.
    for (const Case& c : std::vector<Case>{
             {whole.substr(0, whole.size() / 2), "parse"},
             {"[]", "not a JSON object"},
             {R"({"status": "full"})", "'status'"},
             {R"({"faults": {"write_eror_after_bytes": 1}})", "unknown key 'write_eror_after_bytes'"},
             {R"({"capacity_bytes": "big"})", "'capacity_bytes'"},
             {R"({"speed_scale": 0})", "'speed_scale'"},
             {R"({"status": "blank", "sessions": [{"start_lba": 0, "blocks": 1}]})", "a blank disc"},
             {R"({"status": "closed", "sessions": []})", "a blank disc"},
             {R"({"status": "closed", "sessions": [{"start_lba": 0, "blocks": 9}, {"start_lba": 5, "blocks": 1}]})",
              "inside"},
             {R"({"status": "closed", "capacity_bytes": 4096, "sessions": [{"start_lba": 0, "blocks": 3}]})",
              "beyond the capacity"},
             {R"({"status": "closed", "sessions": [{"start_lba": 9223372036854775807, "blocks": 1}]})", "session 1"},
             {std::string(SIMULATED_STATE_MAX_BYTES + 1, ' '), "larger"},
         }) {
        auto refused = parse_simulated_disc(c.text);
        EXPECT_FALSE(refused.disc) << c.text;
        EXPECT_THAT(refused.error, HasSubstr(c.reason)) << c.text;
    }

    const auto device = add_drive("d");
    // A damaged state file makes inspection fail with UNKNOWN and the parse error as message, and
    // the tray cycle fails too.
    write_file_atomic(temp / "d" / SIMULATED_STATE_FILE, R"({"status": "full"})");
    auto inspection = inspect_media(device);
    EXPECT_EQ(inspection.code, ErrorCode::UNKNOWN);
    EXPECT_THAT(inspection.message, HasSubstr("'status'"));
    EXPECT_FALSE(cycle_tray_for_readback(device).success);
}

TEST_F(SimulatedDrives, AWritePutsTheImageAtItsAddressAndUpdatesTheDisc) {
    const auto device = add_drive("d");
    edit("d", [](SimulatedDisc& disc) { disc.speed_scale = 1000; });
    const std::string media_id = inspect_media(device).media->media_id;
    int gate_calls = 0;
    // The gate runs once for each write that starts; here it only counts calls.
    SimulatedDriveBackend backend([&] { ++gate_calls; });

    // 20 blocks plus 100 bytes, so the session takes 21 blocks.
    auto first = job(device, 20 * 2048 + 100);
    first.burn_mode = BurnMode::MULTISESSION;
    first.keep_open = true;
    EXPECT_EQ(backend.prepare(first).front(), "simulated-drive");
    auto written = write(backend, first);
    ASSERT_EQ(written.outcomes.size(), 1u);
    EXPECT_TRUE(written.outcomes[0].success) << written.outcomes[0].error_detail;
    EXPECT_EQ(gate_calls, 1);
    ASSERT_FALSE(written.progress.empty());
    EXPECT_EQ(written.progress.back().bytes_written, first.image.bytes);
    // The reported speed is the job's speed of 4.
    EXPECT_EQ(written.progress.back().actual_speed_x, 4.0);
    // Whole blocks: the last one is padded with zeros.
    std::string expected = testing::read_all(first.image.path) + std::string(2048 - 100, '\0');
    EXPECT_EQ(testing::read_all(temp / "d" / SIMULATED_DISC_FILE), expected);

    // The disc keeps its identity; free space loses the 21 padded blocks, not just the image's
    // bytes.
    auto after = inspect_media(device);
    EXPECT_EQ(after.code, ErrorCode::MEDIA_NOT_BLANK);
    EXPECT_EQ(after.media->media_id, media_id);
    EXPECT_EQ(after.media->appendable, true);
    EXPECT_EQ(after.media->free_bytes, SIMULATED_BD_R_CAPACITY - 21 * 2048);
    auto state = detect_multisession_state(device);
    ASSERT_TRUE(state.state) << state.message;
    // The expected values 1, 0 and 21 match one session starting at block 0, with the 21 blocks
    // written before the next address.
    EXPECT_EQ(*state.state, (MultisessionState{device, 1, 0, 21}));
    // The second view of the append location may be made to name another address, or the same one.
    for (std::int64_t second_view : {37, 21}) {
        edit("d", [&](SimulatedDisc& disc) { disc.faults.msinfo_next_writable_lba = second_view; });
        auto views = detect_multisession_state(device);
        // Only when the second view also says 21 is the state returned; 37 gives MEDIA_UNSUPPORTED
        // with APPEND_VIEWS_DISAGREE and no state.
        EXPECT_EQ(views.code, second_view == 21 ? ErrorCode::OK : ErrorCode::MEDIA_UNSUPPORTED) << second_view;
        EXPECT_EQ(views.message, second_view == 21 ? "" : APPEND_VIEWS_DISAGREE);
        EXPECT_EQ(views.state.has_value(), second_view == 21);
    }
    // Clears the fault so the next job sees a single, agreeing append address.
    edit("d", [](SimulatedDisc& disc) { disc.faults.msinfo_next_writable_lba.reset(); });

    // The second session goes after the first; a job for another address is refused before any byte.
    auto second = job(device, 5 * 2048);
    second.burn_mode = BurnMode::MULTISESSION;
    second.write_lba = 20;
    // A write address of 20 overlaps the 21-block session, so start throws before any worker runs.
    EXPECT_THROW(backend.start(second, true, {}, {}), BurnError);
    second.write_lba = 21;
    // Without keep_open the disc closes after this session; 5 * 2048 bytes needs no padding, so
    // the disc file is the two images back to back.
    written = write(backend, second);
    ASSERT_EQ(written.outcomes.size(), 1u);
    EXPECT_TRUE(written.outcomes[0].success);
    EXPECT_EQ(testing::read_all(temp / "d" / SIMULATED_DISC_FILE), expected + testing::read_all(second.image.path));
    auto closed = drive("d").load();
    EXPECT_EQ(closed.status, SimulatedDiscStatus::CLOSED);
    EXPECT_EQ(closed.sessions, (std::vector<SimulatedSession>{{0, 21}, {21, 5}}));
    // A closed disc is no longer writable.
    EXPECT_EQ(inspect_media(device).media->writable, false);
}

// Each case changes the disc state or the job from one good job; the error code must match and the
// disc file must never appear. The saved state is put back afterwards so cases do not leak into
// each other.
TEST_F(SimulatedDrives, RefusalsComeBeforeAnythingIsWritten) {
    const auto device = add_drive("d");
    const auto good = job(device, 4096);
    struct Case {
        const char* what;
        std::function<void(SimulatedDisc&)> disc;
        std::function<void(PreparedJob&)> job;
        bool confirmed;
        bool gate_refuses;
        ErrorCode code;
    };
    const std::vector<Case> cases{
        {"no confirmation", {}, {}, false, false, ErrorCode::UNKNOWN},
        {"gate refuses", {}, {}, true, true, ErrorCode::UNKNOWN},
        {"speed not offered", {}, [](PreparedJob& j) { j.speed = 5; }, true, false, ErrorCode::SPEED_UNSUPPORTED},
        {"tray open", [](SimulatedDisc& d) { d.tray_open = true; }, {}, true, false, ErrorCode::NO_MEDIUM},
        {"drive gone", [](SimulatedDisc& d) { d.gone = true; }, {}, true, false, ErrorCode::DRIVE_GONE},
        {"disc written since inspection",
         [](SimulatedDisc& d) {
             d.status = SimulatedDiscStatus::CLOSED;
             d.sessions = {{0, 1}};
         },
         {},
         true,
         false,
         ErrorCode::MEDIA_NOT_BLANK},
        {"smaller disc",
         [](SimulatedDisc& d) { d.capacity_bytes = 2048; },
         {},
         true,
         false,
         ErrorCode::INSUFFICIENT_CAPACITY},
        {"not a simulated drive",
         {},
         [](PreparedJob& j) { j.device = "/dev/sr0"; },
         true,
         false,
         ErrorCode::DRIVE_GONE},
    };
    for (const auto& c : cases) {
        auto saved = drive("d").load();
        if (c.disc) edit("d", c.disc);
        PreparedJob j = good;
        if (c.job) c.job(j);
        // A gate that throws stops the start with the gate's own error.
        SimulatedDriveBackend backend([&] {
            if (c.gate_refuses) throw BurnError(ErrorCode::UNKNOWN, "update required");
        });
        try {
            backend.start(j, c.confirmed, {}, {});
            ADD_FAILURE() << c.what << ": started";
        } catch (const BurnError& error) {
            EXPECT_EQ(error.code(), c.code) << c.what << ": " << error.what();
        }
        EXPECT_FALSE(fs::exists(temp / "d" / SIMULATED_DISC_FILE)) << c.what;
        drive("d").save(saved);
    }
    // The real writer never takes a simulated device.
    CdrskinBackend real([] {});
    // The real backend refuses a sim: device at prepare.
    EXPECT_THROW(real.prepare(good), BurnError);
}

TEST_F(SimulatedDrives, InjectedWriteFaultsAndCancelEndInOneOutcome) {
    struct Case {
        const char* what;
        SimulatedFaults faults;
        bool cancel;
        ErrorCode code;
        std::int64_t bytes_on_disc;
        bool drive_remains;
    };
    SimulatedFaults write_error;
    // The error fires 5 bytes into the fourth block, and exactly that many bytes stay on the disc.
    write_error.write_error_after_bytes = 3 * 2048 + 5;
    SimulatedFaults drive_gone;
    drive_gone.drive_gone_after_bytes = 4096;
    for (const Case& c : std::vector<Case>{
             {"write error", write_error, false, ErrorCode::WRITE_ERROR, 3 * 2048 + 5, true},
             {"drive gone", drive_gone, false, ErrorCode::DRIVE_GONE, 4096, false},
             {"cancel", {}, true, ErrorCode::CANCELLED, 7680, true},
         }) {
        // Each case gets its own folder and repoints the variable at it; TearDown still unsets it
        // at the end.
        testing::TempDir local;
        ::setenv(SIMULATED_DRIVES_VARIABLE, local.path().c_str(), 1);
        local.mkdir("d");
        SimulatedDrive sim(local / "d");
        auto disc = sim.load();
        disc.faults = c.faults;
        // Slow enough that a cancel lands in the middle: 1x of a CD, 7,680 bytes a tick.
        disc.profile = "CD-R";
        disc.write_speeds = {1};
        sim.save(disc);
        PreparedJob j;
        j.device = "sim:d";
        j.image = image(20 * 2048);
        j.speed = 1;
        j.media = *inspect_media("sim:d").media;
        SimulatedDriveBackend backend([] {});
        std::vector<BurnOutcome> outcomes;
        backend.start(
            j, true,
            [&](const BurnProgress&) {
                // Cancelling from inside the first progress report stops the write after one tick,
                // the 7,680 bytes the case expects.
                if (c.cancel) backend.cancel();
            },
            [&](const BurnOutcome& o) { outcomes.push_back(o); });
        ASSERT_TRUE(backend.wait(30.0)) << c.what;
        ASSERT_EQ(outcomes.size(), 1u) << c.what;
        EXPECT_FALSE(outcomes[0].success) << c.what;
        EXPECT_EQ(outcomes[0].error_code, c.code) << c.what << ": " << outcomes[0].error_detail;
        // Whatever the failure, the disc holds an exact prefix of the image, shorter than the
        // whole image.
        const std::string on_disc = testing::read_all(local / "d" / SIMULATED_DISC_FILE);
        EXPECT_EQ(on_disc.size(), static_cast<std::size_t>(c.bytes_on_disc)) << c.what;
        EXPECT_EQ(on_disc, testing::read_all(j.image.path).substr(0, on_disc.size())) << c.what;
        EXPECT_LT(on_disc.size(), static_cast<std::size_t>(j.image.bytes)) << c.what;
        // A drive-gone fault removes the drive from lookup, inspection and status; the other cases
        // leave a drive holding a non-blank disc.
        EXPECT_EQ(get_drive("sim:d").has_value(), c.drive_remains) << c.what;
        EXPECT_EQ(inspect_media("sim:d").code, c.drive_remains ? ErrorCode::MEDIA_NOT_BLANK : ErrorCode::DRIVE_GONE)
            << c.what;
        EXPECT_EQ(optical_drive_status("sim:d").drive_ready, c.drive_remains) << c.what;
    }
}

// With swap_after_inspections set to 2, the first inspection sees the closed disc and the second
// sees a new blank disc with a new identity and no disc file.
TEST_F(SimulatedDrives, TheDiscIsSwappedAfterTheChosenInspection) {
    const auto device = add_drive("d");
    edit("d", [](SimulatedDisc& disc) {
        disc.status = SimulatedDiscStatus::CLOSED;
        disc.sessions = {{0, 4}};
        disc.faults.swap_after_inspections = 2;
    });
    // Four blocks of data, matching the single four-block session.
    temp.write("d/disc.img", std::string(4 * 2048, 'x'));
    auto first = inspect_media(device);
    EXPECT_EQ(first.code, ErrorCode::MEDIA_NOT_BLANK);
    auto second = inspect_media(device);
    EXPECT_EQ(second.code, ErrorCode::OK);
    EXPECT_EQ(second.media->blank, true);
    EXPECT_NE(second.media->media_id, first.media->media_id);
    EXPECT_FALSE(fs::exists(temp / "d" / SIMULATED_DISC_FILE));
    // Once: the new disc stays.
    EXPECT_EQ(inspect_media(device).media->media_id, second.media->media_id);
}

TEST_F(SimulatedDrives, TheTrayOpensAndClosesInTheState) {
    const auto device = add_drive("d");
    edit("d", [](SimulatedDisc& disc) { disc.reload_needed = true; });
    // The readback's opening is closed again at once by default, and reloads the disc.
    auto cycled = cycle_tray_for_readback(device);
    EXPECT_TRUE(cycled.success) << cycled.message;
    EXPECT_FALSE(drive("d").load().reload_needed);
    EXPECT_EQ(optical_drive_status(device).tray_open, false);

    // With auto-close off the tray stays open after the cycle: inspection then finds no medium and
    // a further cycle fails until the tray is closed.
    edit("d", [](SimulatedDisc& disc) { disc.auto_close_tray = false; });
    EXPECT_TRUE(cycle_tray_for_readback(device).success);
    EXPECT_EQ(optical_drive_status(device), (OpticalDriveStatus{true, false, true, true}));
    EXPECT_EQ(inspect_media(device).code, ErrorCode::NO_MEDIUM);
    EXPECT_FALSE(cycle_tray_for_readback(device).success);
    edit("d", [](SimulatedDisc& disc) { disc.tray_open = false; });
    EXPECT_EQ(inspect_media(device).code, ErrorCode::OK);

    // Eject opens the tray in the state.
    EXPECT_TRUE(eject_drive(device).success);
    EXPECT_EQ(optical_drive_status(device).tray_open, true);
    // A stuck tray makes the cycle, the eject and the reload all fail, and reload_needed stays set
    // until a reload succeeds.
    edit("d", [](SimulatedDisc& disc) {
        disc.tray_open = false;
        disc.reload_needed = true;
        disc.faults.tray_stuck = true;
    });
    EXPECT_FALSE(cycle_tray_for_readback(device).success);
    EXPECT_FALSE(eject_drive(device).success);
    SimulatedDriveBackend backend([] {});
    EXPECT_FALSE(backend.reload_media(device)->first);
    EXPECT_TRUE(drive("d").load().reload_needed);
    edit("d", [](SimulatedDisc& disc) { disc.faults.tray_stuck = false; });
    // The first member of reload_media's result reports whether the reload worked.
    EXPECT_TRUE(backend.reload_media(device)->first);
    EXPECT_FALSE(drive("d").load().reload_needed);
}

}  // namespace
}  // namespace kelvora
