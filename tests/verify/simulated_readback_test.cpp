// Readback of a simulated disc through the real recovery and the pending store's identity check: the disc
// file is the target once the tray has been cycled, a swapped disc is never taken for the written one, and a
// readback fault changes only what is read.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optical/simulated_drive.h"
#include "support/temp_dir.h"
#include "verify/pending_store.h"
#include "verify/recovery.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// Points the simulated-drive variable at this test's temp folder and gives drive "d" a disc that
// has just been written, so tests reach it as "sim:d" through the real recovery and the pending
// store.
class SimulatedReadback : public ::testing::Test {
protected:
    // Eight 2048-byte sectors, 16384 bytes in all; the session bounds and the image length both
    // derive from it.
    static constexpr std::int64_t BYTES = 8 * 2048;

    void SetUp() override {
        ::setenv(SIMULATED_DRIVES_VARIABLE, (temp / "drives").c_str(), 1);
        temp.mkdir("drives/d");
        // A disc just written with one closed session, not yet reloaded.
        auto disc = drive.load();
        disc.status = SimulatedDiscStatus::CLOSED;
        // Sector bounds 0 and BYTES / 2048 = 8, so the session covers exactly the image written
        // below.
        disc.sessions = {{0, BYTES / 2048}};
        // A readback only sees the written bytes after a tray cycle, which the first test checks
        // for among the stages.
        disc.reload_needed = true;
        // This is the same media id that record() stores, so the unchanged disc matches its
        // pending verification.
        disc.media_id = "SIMULATED-0000abcd";
        drive.save(disc);
        content = std::string(BYTES, 'c');
        // The image is filled with 'c' so that a flipped byte shows up plainly when the readback
        // is compared.
        temp.write("drives/d/disc.img", content);
    }
    // Clears the variable so the next test does not resolve drives in a temp folder that has been
    // removed.
    void TearDown() override { ::unsetenv(SIMULATED_DRIVES_VARIABLE); }

    // Load, change and save, so every disc field not touched by change is kept.
    void edit(const std::function<void(SimulatedDisc&)>& change) const {
        auto disc = drive.load();
        change(disc);
        drive.save(disc);
    }

    // Only PENDING_WRITTEN goes through mark_written; any other status returns the record exactly
    // as create made it.
    PendingVerification record(const std::string& status) {
        Manifest manifest;
        manifest.created_utc = "2025-01-14T09:30:05Z";
        manifest.entries = {{"a.txt", 5, std::string(64, 'a')}};
        MediaInfo media;
        media.profile = "BD-R sequential recording";
        media.media_id = "SIMULATED-0000abcd";
        auto made = store.create(manifest, "sim:d", "L", BYTES, BurnMode::SINGLE_SESSION, media, 0, 1);
        return status == PENDING_WRITTEN ? store.mark_written(made) : made;
    }

    RecoveryOptions options(const PendingVerification& pending) {
        RecoveryOptions recovery;
        recovery.config = RecoveryConfig(5.0, 0.01, 5.0);
        recovery.post_write = true;
        // The pending record is captured by value, so every candidate device is checked against
        // this one record in the store.
        recovery.identity_check = [this, pending](const std::string& candidate) {
            return store.target_identity(pending, candidate);
        };
        return recovery;
    }

    // Members are built in declaration order, so temp exists before drive and store are built from
    // paths inside it.
    testing::TempDir temp;
    SimulatedDrive drive{temp / "drives/d"};
    PendingVerificationStore store{temp / "state"};
    std::string content;
};

TEST_F(SimulatedReadback, TheDiscFileIsTheTargetOnceTheTrayWasCycled) {
    EXPECT_EQ(probe_readback_readiness("sim:d"), (DriveReadiness{true, true, false, true, std::nullopt, 0}));
    auto pending = record(PENDING_WRITTEN);
    EXPECT_EQ(store.load()->device, "sim:d");
    EXPECT_EQ(store.target_identity(pending, "sim:d"), DiscIdentity::MATCH);

    std::vector<std::string> stages;
    auto recovery = options(pending);
    bool attempt_persisted = false;
    recovery.on_cycle_attempt = [&] { attempt_persisted = true; };
    recovery.stage_cb = [&](const Stage& stage) { stages.push_back(stage_key(stage)); };
    // With no faults, the recovered target is the disc image itself.
    EXPECT_EQ(recover_readback_target("sim:d", BYTES, recovery), temp / "drives/d/disc.img");
    EXPECT_TRUE(attempt_persisted);
    EXPECT_THAT(stages, ::testing::Contains(::testing::StartsWith("tray_cycle:")));
    EXPECT_EQ(probe_readback_readiness("sim:d").visible_bytes, BYTES);

    // A record of a simulated drive stays whole after the simulation is switched off.
    ::unsetenv(SIMULATED_DRIVES_VARIABLE);
    EXPECT_EQ(store.load()->device, "sim:d");
}

TEST_F(SimulatedReadback, ASwappedDiscIsNeverTheWrittenOne) {
    auto written = record(PENDING_WRITTEN);
    // A local copy with a different status, never saved, used to compare how the two kinds of
    // record judge each disc.
    auto uncertain = store.load().value();
    uncertain.status = PENDING_WRITE_UNCERTAIN;
    struct Case {
        const char* what;
        std::function<void(SimulatedDisc&)> change;
        DiscIdentity written, uncertain;
    };
    // A blank disc rules out a written record but not one whose write is uncertain; a different
    // profile rules out both.
    for (const Case& c : std::vector<Case>{
             {"the written disc", [](SimulatedDisc&) {}, DiscIdentity::MATCH, DiscIdentity::MATCH},
             {"another written disc", [](SimulatedDisc& d) { d.media_id = "SIMULATED-ffff0000"; },
              DiscIdentity::UNCERTAIN, DiscIdentity::UNCERTAIN},
             {"a blank disc",
              [](SimulatedDisc& d) {
                  d.status = SimulatedDiscStatus::BLANK;
                  d.sessions.clear();
              },
              DiscIdentity::MISMATCH, DiscIdentity::UNCERTAIN},
             {"a DVD", [](SimulatedDisc& d) { d.profile = "DVD+R"; }, DiscIdentity::MISMATCH, DiscIdentity::MISMATCH},
             {"tray open", [](SimulatedDisc& d) { d.tray_open = true; }, DiscIdentity::UNCERTAIN,
              DiscIdentity::UNCERTAIN},
         }) {
        // Each case restores the saved disc, so changes do not pile up from one case to the next.
        const auto saved = drive.load();
        edit(c.change);
        EXPECT_EQ(store.target_identity(written, "sim:d"), c.written) << c.what;
        EXPECT_EQ(store.target_identity(uncertain, "sim:d"), c.uncertain) << c.what;
        drive.save(saved);
    }

    // The readback waits for the right disc and gives up at its deadline, which the drive may shorten.
    edit([](SimulatedDisc& d) {
        d.media_id = "SIMULATED-ffff0000";
        // The drive's shorter deadline makes the wait for the wrong disc end after 0.2 s.
        d.readback_timeout_s = 0.2;
    });
    std::vector<std::string> stages;
    auto recovery = options(written);
    recovery.stage_cb = [&](const Stage& stage) { stages.push_back(stage_key(stage)); };
    // The foreign media id keeps the identity uncertain, so recovery keeps reporting
    // identity_uncertain until the deadline passes and it throws.
    EXPECT_THROW(recover_readback_target("sim:d", BYTES, recovery), RecoveryTimeout);
    EXPECT_THAT(stages, ::testing::Contains(::testing::StartsWith("identity_uncertain:")));
}

TEST_F(SimulatedReadback, FaultsChangeOnlyWhatIsRead) {
    auto pending = record(PENDING_WRITTEN);
    // Offsets 0 and BYTES - 1 flip the first and last bytes; BYTES + 100 lies past the end of the
    // image and changes nothing.
    edit([](SimulatedDisc& d) { d.faults.readback_flip_offsets = {0, BYTES - 1, BYTES + 100}; });
    const fs::path target = recover_readback_target("sim:d", BYTES, options(pending));
    // A faulty readback goes to readback.img, so disc.img keeps the bytes that were written.
    EXPECT_EQ(target, temp / "drives/d/readback.img");
    std::string changed = content;
    // Bitwise complement, matching the flip applied at each offset.
    changed.front() = static_cast<char>(~'c');
    changed.back() = static_cast<char>(~'c');
    EXPECT_EQ(testing::read_all(target), changed);
    EXPECT_EQ(testing::read_all(temp / "drives/d/disc.img"), content);

    // A tray that will not open leaves the disc unreloaded: the readback never sees the new bytes.
    edit([](SimulatedDisc& d) {
        // Faults are reset first so the flip offsets do not carry over into this case.
        d.faults = {};
        d.faults.tray_stuck = true;
        d.reload_needed = true;
        d.readback_timeout_s = 0.2;
    });
    EXPECT_THROW(recover_readback_target("sim:d", BYTES, options(pending)), RecoveryTimeout);

    // A vanished drive gives a default readiness and an uncertain identity, never a mismatch.
    edit([](SimulatedDisc& d) { d.gone = true; });
    EXPECT_EQ(probe_readback_readiness("sim:d"), DriveReadiness{});
    EXPECT_EQ(store.target_identity(pending, "sim:d"), DiscIdentity::UNCERTAIN);
}

}  // namespace
}  // namespace kelvora
