/*
 * Runs the multisession engine end to end with the real xorrisofs, reached through a wrapper
 * script, and a scripted fake writer. The wrapper points the tool's -M device at disc.iso. The
 * readback copies the job's image into that file at the job's address and extracts the newest
 * session with xorriso. The fake services from FakeEngineServices count inspections, detections,
 * gate calls and recoveries, and they expose the current medium, the coordinates and the failure
 * switches that each test sets before run(). The tests check the job the writer received, the
 * lifecycle of the pending-verification record, the stage sequence and the order of log lines.
 * SetUp skips every test when xorrisofs is not installed.
 */
#include "engine/multisession_engine.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "filesystem/image_contents.h"
#include "optical/dry_run_backend.h"
#include "support/engine/engine_fixture.h"
#include "updates/policy_store.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::blank_dvd;
using testing::FakeBackend;
using ::testing::HasSubstr;
using testing::in_order;
using testing::log_text;
using testing::logged;
using testing::progress_at;
using testing::stage_of;
using testing::TempDir;
using testing::WriteScript;

// The appendable disc's next writable block. write_and_mount multiplies it by 2048, so the
// appended session lands 123488 × 2048 = 252,903,424 bytes into disc.iso.
constexpr std::int64_t APPEND_LBA = 123488;

// The fixed media_id gives the swap cases an identity to break, by changing it to DISC-2.
MediaInfo blank_disc() {
    MediaInfo media = blank_dvd();
    media.media_id = "DISC-1";
    return media;
}

// Two existing sessions, so an append expects 3. The free space is large enough that capacity
// never stops an append unless a test lowers it.
MediaInfo appendable_disc() {
    MediaInfo media = blank_disc();
    media.blank = false;
    media.appendable = true;
    media.sessions = 2;
    media.last_session_start_lba = 0;
    media.next_writable_lba = APPEND_LBA;
    media.free_bytes = 4'000'000'000;
    return media;
}

// Adds owner write permission to every extracted entry, so a test can change the extracted files
// (the damaged-copy case appends to one). Symlinks are skipped because fs::permissions would
// follow them to their targets.
void make_tree_writable(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
}

// The engine with xorrisofs reading a disc image in place of the drive, a scripted writer and medium, and a
// readback that puts the written session on that disc image and extracts its newest session, as a mount of the
// disc would show it.
class MultisessionTest : public ::testing::Test, public testing::FakeEngineServices {
public:
    // The wrapper must exist and be executable before the builder is created with its path. The
    // readback and the callbacks capture this, so they read the fixture's state as it is when they
    // are called.
    void SetUp() override {
        auto real = find_xorrisofs();
        if (!real) GTEST_SKIP() << "xorrisofs not installed";
        set_stderr_logging(false);
        dir.write("old/kept.txt", "already on the disc\n");
        dir.write("src/a.txt", "alpha");
        dir.write("src/sub/b.txt", std::string(70000, 'b'));
        project.label = "NEW";
        project.add_paths({dir / "src"});
        attempt.emplace("burn", dir / "attempt");

        // The device given to -M is the disc image; a marker file makes the tool fail.
        fs::path wrapper =
            dir.write("bin/xorrisofs", fmt::format(R"(#!/bin/sh
if [ -e '{}' ]; then echo 'xorriso : FAILURE : simulated' >&2; exit 5; fi
prev=
for a do
  shift
  if [ "$prev" = "-M" ]; then a='{}'; fi
  set -- "$@" "$a"
  prev=$a
done
exec '{}' "$@"
)",
                                                   (dir / "fail-xorrisofs").string(), disc().string(), real->string()));
        // The script rebuilds its arguments one by one, swapping only the word after -M. The
        // marker check runs first, so the exit 5 and the FAILURE text are what the "tool fails"
        // case expects in its message.
        fs::permissions(wrapper, fs::perms::owner_exec, fs::perm_options::add);
        builder.emplace(wrapper.string());

        // The engine takes the real-write path here, with inspections, the write gate and the tray
        // cycle. The dry-run test shows that none of these happen with a simulated backend.
        backend.dry_run = false;
        use_fakes(services, store);
        current = blank_disc();
        readback = [this] { return write_and_mount(); };
        // during_build fires only when the build reports itself complete. This lets a case change
        // the medium, the coordinates or the source between mastering and the checks before
        // writing.
        callbacks.on_building = [this](const BuildProgress& p) {
            if (p.complete && during_build) during_build();
        };
        callbacks.on_stage = [this](const Stage& shown) { stages.push_back(stage_key(shown)); };
    }
    void TearDown() override { set_stderr_logging(true); }

    fs::path disc() const { return dir / "disc.iso"; }

    // A first session holding old/kept.txt, as the disc held it before this run.
    void prepare_written_disc() {
        // The first session is built with a plain builder rather than the wrapper, so it is
        // written straight into disc.iso starting at block 0.
        Project old;
        old.add_paths({dir / "old"});
        XorrisoIsoBuilder plain;
        plain.build(old, "FIRST", disc());
        current = appendable_disc();
        // Sessions, last start and next writable match appendable_disc(), so the detected
        // coordinates agree with the reported medium unless a case moves them.
        coordinates = MultisessionState{"/dev/sr0", 2, 0, APPEND_LBA};
    }

    // Puts the written session on the disc at the job's address and extracts the newest session.
    fs::path write_and_mount() {
        // Reads the address and image from the writer's last job, so it has to run after the
        // engine hands that job to the backend.
        auto job = backend.last_job();
        {
            // Opening for in|out keeps the bytes of earlier sessions. It fails when disc.iso does
            // not exist yet, as with a first session on a blank disc, and the file is then created
            // instead.
            std::fstream out(disc(), std::ios::binary | std::ios::in | std::ios::out);
            if (!out) out.open(disc(), std::ios::binary | std::ios::out);
            std::ifstream in(job->image.path, std::ios::binary);
            // Block address to byte offset at 2048 bytes per block: 0 for a first session,
            // APPEND_LBA × 2048 for an append.
            out.seekp(job->write_lba * 2048);
            out << in.rdbuf();
        }
        // Each recovery extracts into its own folder, named by the recovery count. After one
        // recovery the append test finds its files under mount-1.
        fs::path mount = dir / ("mount-" + std::to_string(recoveries));
        auto extracted =
            run_capture({"xorriso", "-no_rc", "-osirrox", "on", "-load", "lba", std::to_string(job->write_lba),
                         "-indev", disc().string(), "-extract", "/", mount.string()});
        EXPECT_EQ(extracted.returncode, 0) << extracted.combined_output();
        make_tree_writable(mount);
        return mount;
    }

    // selected overrides the medium in the request, so a case can ask for one disc while the drive
    // reports another.
    MultisessionRequest request() const {
        MultisessionRequest r;
        r.medium = selected ? *selected : current;
        r.device = "/dev/sr0";
        r.label = "NEW";
        r.speed = 4;
        r.staging_dir = attempt->dir();
        r.explicit_confirmation = true;
        return r;
    }

    // A fresh engine and a fresh stop_source for each run, so a stop requested in one case does
    // not carry into the next one.
    EngineResult run(const MultisessionRequest& r) {
        engine_.emplace(*builder, backend, &*attempt, services);
        cancel_source = std::stop_source();
        return engine_->run(project, r, callbacks, cancel_source.get_token());
    }
    EngineResult run() { return run(request()); }

    // The record as the writer saw it when it started.
    void capture_record_at_start() {
        // Takes a snapshot of the store when the writer starts, to show that the record exists
        // before any byte is written.
        backend.script.on_start = [this] { record_at_start = store.load(); };
    }

    fs::path staging() const { return attempt->dir(); }

    TempDir dir;
    Project project;
    std::optional<XorrisoIsoBuilder> builder;
    FakeBackend backend;
    std::optional<AttemptLog> attempt;
    EngineServices services;
    ProgressSink callbacks;
    std::stop_source cancel_source;
    PendingVerificationStore store{dir / "state"};

    /// The medium the user selected, when it is not the one in the drive now.
    std::optional<MediaInfo> selected;
    std::function<void()> during_build;

    std::optional<PendingVerification> record_at_start;
    std::vector<std::string> stages;
    std::optional<MultisessionEngine> engine_;
};

// A blank disc takes the first session at block 0 with the disc kept open, and the record is
// removed once the mount verifies.
TEST_F(MultisessionTest, FirstSessionOnABlankDiscIsWrittenAtZeroAndVerifiedFromTheMount) {
    capture_record_at_start();
    backend.script.progress = {progress_at(0.5, 4096), progress_at(1.0, 8192)};
    // Runs when the tray is cycled. The record must already say written and carry cycle_attempted
    // at that point.
    backend.on_reload = [this] {
        auto record = store.load();
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->cycle_attempted);  // recorded before the tray moves
        EXPECT_EQ(record->status, PENDING_WRITTEN);
    };

    auto result = run();

    ASSERT_TRUE(result.success()) << result.error_message;
    EXPECT_EQ(result.image->builder, "iso9660-xorriso");
    auto job = backend.last_job();
    EXPECT_EQ(job->burn_mode, BurnMode::MULTISESSION);
    EXPECT_EQ(job->write_lba, 0);
    EXPECT_TRUE(job->keep_open);
    ASSERT_TRUE(record_at_start);
    EXPECT_EQ(record_at_start->burn_mode, BurnMode::MULTISESSION);
    EXPECT_EQ(record_at_start->expected_sessions, 1);
    EXPECT_EQ(record_at_start->write_lba, 0);
    // At the start of the write the outcome is not yet known, so the record says uncertain.
    EXPECT_EQ(record_at_start->status, PENDING_WRITE_UNCERTAIN);
    EXPECT_EQ(engine_->manifest_path(), record_at_start->manifest_path);
    // A passed verification clears the record, so nothing is left pending.
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_FALSE(result.pending_verification);

    // No detections on a blank disc. The append test sees two, so coordinates are only read for a
    // disc that already has sessions.
    EXPECT_EQ(inspections, 2);
    EXPECT_EQ(detections, 0);
    EXPECT_EQ(gate_calls, 1);
    EXPECT_EQ(backend.reloads, 1);
    ASSERT_TRUE(recovery_options);
    EXPECT_TRUE(recovery_options->require_mount);
    EXPECT_TRUE(recovery_options->post_write);
    EXPECT_TRUE(recovery_options->cycle_attempted);
    // "preparing:120" is the recovery countdown stage. It comes after the tray cycle and before
    // the disc check.
    EXPECT_EQ(stages, (std::vector<std::string>{"mastering", "image", "writing", "tray_cycle", "preparing:120", "ready",
                                                "disc"}));
    EXPECT_TRUE(result.verification->passed);
    // The two files are src/a.txt and src/sub/b.txt.
    EXPECT_EQ(result.verification->verified_files, 2);

    // Shows the writer command asserting the start address and leaving the disc open with -multi.
    EXPECT_THAT(log_text(staging()), HasSubstr("assert_write_lba=0 -tao -multi"));
    EXPECT_TRUE(
        in_order(logged(staging()),
                 {"INFO manifest created", "INFO session image built", "INFO pre-write image verification",
                  "INFO multisession target", "INFO burn finished", "INFO immediate post-write media refresh requested",
                  "INFO immediate post-write media refresh", "INFO multisession post-write verification"}));
}

TEST_F(MultisessionTest, AppendKeepsTheEarlierSessionAndProvesOnlyTheNewFiles) {
    prepare_written_disc();
    capture_record_at_start();

    auto result = run();

    ASSERT_TRUE(result.success()) << result.error_message;
    auto job = backend.last_job();
    EXPECT_EQ(job->write_lba, APPEND_LBA);
    // The medium the job carries holds the detected next writable address.
    EXPECT_EQ(job->media.next_writable_lba, APPEND_LBA);
    EXPECT_THAT(log_text(staging()), HasSubstr("assert_write_lba=123488 -tao -multi"));
    ASSERT_TRUE(record_at_start);
    // The two sessions already on the disc plus this one.
    EXPECT_EQ(record_at_start->expected_sessions, 3);
    EXPECT_EQ(record_at_start->write_lba, APPEND_LBA);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(detections, 2);  // before mastering and again before writing
    // The mounted newest session holds the earlier session's file beside this session's files; only the
    // latter are in the manifest, and the earlier one is not an extra.
    EXPECT_TRUE(fs::exists(dir / "mount-1/old/kept.txt"));
    EXPECT_TRUE(result.verification->issues.empty());
    EXPECT_EQ(result.verification->verified_files, 2);
    // No image check before an append.
    EXPECT_EQ(stages,
              (std::vector<std::string>{"mastering", "writing", "tray_cycle", "preparing:120", "ready", "disc"}));

    // A damaged copy of this session's file on the disc is found.
    backend.reload = DriveActionResult{false, "eject failed"};
    // This readback changes this session's own file after extraction, so verification has to
    // report a mismatch.
    readback = [this] {
        fs::path mount = write_and_mount();
        std::ofstream(mount / "src/sub/b.txt", std::ios::app) << "x";
        return mount;
    };
    // The medium is set back to appendable_disc() before the second run.
    current = appendable_disc();
    result = run();
    // The mismatch leaves the record as written, so it can be verified again later.
    EXPECT_EQ(result.error_code, ErrorCode::VERIFY_MISMATCH);
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.load()->status, PENDING_WRITTEN);
    EXPECT_TRUE(in_order(logged(staging()), {"WARNING immediate post-write media refresh"}));
}

// Closing the disc drops -multi, so the writer arguments go straight from -tao to the speed.
TEST_F(MultisessionTest, KeepOpenFalseClosesTheDisc) {
    auto r = request();
    r.keep_open = false;
    auto result = run(r);
    ASSERT_TRUE(result.success()) << result.error_message;
    EXPECT_FALSE(backend.last_job()->keep_open);
    EXPECT_THAT(log_text(staging()), HasSubstr("assert_write_lba=0 -tao speed=4"));
}

// Each case breaks full verification in one way: sample, none, an unknown mode name, verification
// turned off, or no manifest.
TEST_F(MultisessionTest, AnythingButFullVerificationStopsBeforeItTouchesAnything) {
    struct Case {
        VerificationChoice mode;
        bool verify_after_write;
        bool create_manifest;
    };
    for (const auto& c : std::vector<Case>{{VerificationMode::SAMPLE, true, true},
                                           {VerificationMode::NONE, true, true},
                                           {std::string("nonsense"), true, true},
                                           {{}, false, true},
                                           {std::string("full"), true, false}}) {
        auto r = request();
        r.verification = c.mode;
        r.verify_after_write = c.verify_after_write;
        r.create_manifest = c.create_manifest;
        auto result = run(r);
        EXPECT_EQ(result.error_code, ErrorCode::UNKNOWN);
        EXPECT_EQ(result.error_message, "Multisession requires full SHA-256 verification.");
    }
    // The proof folder is refused, not dropped.
    auto embed = request();
    embed.embed_manifest = true;
    EXPECT_EQ(run(embed).error_message, "A multisession disc cannot carry its manifest (--embed-manifest) yet.");
    EXPECT_EQ(inspections, 0);
    EXPECT_FALSE(fs::exists(staging() / MANIFEST_FILE));
    EXPECT_EQ(backend.starts(), 0);
}

// Refusals before anything is written, with what they leave behind.
TEST_F(MultisessionTest, RefusalsBeforeWriting) {
    // mastered says whether the staging image exists after the refusal, that is, whether the
    // refusal came after the build.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        ErrorCode code;
        std::string message;
        bool mastered;
    };
    const std::string mismatch = "cdrskin -minfo and -msinfo disagree; refusing to guess.";
    const std::vector<Case> cases = {
        {"disc swapped after selection",
         [this] {
             // The request keeps DISC-1 while the drive reports DISC-2.
             selected = current;
             current.media_id = "DISC-2";
         },
         ErrorCode::MEDIA_UNSUPPORTED, "The disc changed after selection; refusing to continue.", false},
        {"no medium", [this] { inspection_failure = "No disc in the drive."; }, ErrorCode::NO_MEDIUM,
         "No disc in the drive.", false},
        {"views disagree",
         [&] {
             prepare_written_disc();
             detect_refusal = mismatch;
         },
         ErrorCode::MEDIA_UNSUPPORTED, mismatch, false},
        {"coordinates moved after mastering",
         [this] {
             prepare_written_disc();
             // Moves the next writable block by 32 during the build, so the detection before
             // writing no longer matches what was mastered.
             during_build = [this] { coordinates->next_writable_lba += 32; };
         },
         ErrorCode::MEDIA_UNSUPPORTED, "Multisession coordinates changed after mastering; nothing was written.", true},
        {"detection fails after mastering",
         [&] {
             prepare_written_disc();
             during_build = [&] { detect_refusal = mismatch; };
         },
         ErrorCode::MEDIA_UNSUPPORTED, mismatch, true},
        {"disc swapped while building", [this] { during_build = [this] { current.media_id = "DISC-2"; }; },
         ErrorCode::MEDIA_UNSUPPORTED, "The disc changed while the session image was being built.", true},
        {"blank disc written meanwhile", [this] { during_build = [this] { current.blank = false; }; },
         ErrorCode::MEDIA_NOT_BLANK, "The blank disc changed state while the image was being built.", true},
        {"auto-mounted while building", [this] { during_build = [this] { mounted_at = "/media/user/DISC"; }; },
         ErrorCode::DRIVE_BUSY, "The disc is still mounted at /media/user/DISC. No write started; unmount and retry.",
         true},
        {"source changed while mastering",
         [this] { during_build = [this] { dir.write("src/a.txt", "ALPHA, longer"); }; }, ErrorCode::SOURCE_CHANGED,
         std::string(user_message(ErrorCode::SOURCE_CHANGED)) + " src/a.txt: size changed 5 -> 13", true},
        {"cancelled while mastering an append",
         [this] {
             prepare_written_disc();
             during_build = [this] { cancel_source.request_stop(); };
         },
         ErrorCode::CANCELLED, "Cancelled before writing.", true},
        {"temporary space short", [this] { free_bytes = 1000; }, ErrorCode::INSUFFICIENT_TEMP_SPACE, "", false},
        // The builder's failure is an expected one: its code and whole text, no evidence.
        {"tool fails", [this] { dir.write("fail-xorrisofs", ""); }, ErrorCode::IMAGE_BUILD_FAILED,
         "xorrisofs failed to create the session image. xorriso : FAILURE : simulated", false},
    };
    // The fixture's state persists across cases, so every switch is reset before the case arranges
    // its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = blank_disc();
        selected.reset();
        inspection_failure.reset();
        detect_refusal.reset();
        mounted_at.reset();
        during_build = nullptr;
        // 1 TiB of temporary space, so only the temp-space case runs short.
        free_bytes = 1LL << 40;
        // Removing the marker and the staged image makes the mastered check reflect this case
        // alone.
        fs::remove(dir / "fail-xorrisofs");
        fs::remove(staging() / STAGING_IMAGE_FILE);
        // a.txt is rewritten as "alpha" (5 bytes) each time; the source-changed case makes it
        // "ALPHA, longer" (13 bytes), which gives "5 -> 13".
        project = Project{};
        dir.write("src/a.txt", "alpha");
        project.add_paths({dir / "src"});
        c.arrange();

        auto result = run();

        EXPECT_EQ(result.error_code, c.code);
        // An empty message means only the code is checked, as in the temp-space case.
        if (!c.message.empty()) {
            EXPECT_EQ(result.error_message, c.message);
        }
        EXPECT_EQ(fs::exists(staging() / STAGING_IMAGE_FILE), c.mastered);
        EXPECT_EQ(backend.starts(), 0);
        EXPECT_EQ(store.load(), std::nullopt);
        EXPECT_EQ(gate_calls, 0);
        // No case here expects UNKNOWN, so every refusal has to come without exception evidence.
        EXPECT_EQ(result.exception_evidence.has_value(), c.code == ErrorCode::UNKNOWN);
    }
}

TEST_F(MultisessionTest, TheStagingSpaceCheckCountsTheEarlierTree) {
    prepare_written_disc();
    ImageListing listing;
    std::vector<ProjectItem> earlier;
    // 20,000 files of 1000 bytes each, spread over folders 000 to 019 by i / 1000.
    for (int i = 0; i < 20'000; ++i) {
        listing.emplace(fmt::format("/old/{:03}/file-{:05}.dat", i / 1000, i), 1000);
        earlier.push_back(ProjectItem{{}, fmt::format("old/{:03}/file-{:05}.dat", i / 1000, i), 1000, 0});
    }
    int listings = 0;
    // Counts how often the builder lists the existing disc, so the test can check that one listing
    // serves both checks.
    builder->set_disc_listing([&](const fs::path&) {
        ++listings;
        return listing;
    });
    const std::int64_t alone = estimate_project_image_bytes(project.items);
    // Room for this session's files, but not for the earlier tree the session image carries as well.
    free_bytes = alone + earlier_tree_bytes(earlier) / 2;
    auto result = run();
    EXPECT_EQ(result.error_code, ErrorCode::INSUFFICIENT_TEMP_SPACE) << result.error_message;
    EXPECT_EQ(backend.starts(), 0);
    EXPECT_EQ(listings, 1) << "one listing of the disc serves both checks";
}

TEST_F(MultisessionTest, PendingRecordOrDamagedStoreBlocksTheWrite) {
    auto manifest = build_manifest(project.items);
    // A single-session record left by an earlier burn is enough to block a multisession write.
    store.create(manifest, "/dev/sr0", "OLD", 2048, BurnMode::SINGLE_SESSION, blank_disc());
    auto result = run();
    EXPECT_EQ(result.error_code, ErrorCode::VERIFY_INCOMPLETE);
    EXPECT_EQ(result.error_message, "Verification is still pending. Resolve it before starting another write.");
    // The refusal comes before any drive inspection.
    EXPECT_EQ(inspections, 0);

    // A record folder that cannot be read is never guessed around.
    std::ofstream(store.record_dir() / "record.json") << "{";
    result = run();
    EXPECT_EQ(result.error_code, ErrorCode::UNKNOWN);
    EXPECT_THAT(result.error_message, ::testing::StartsWith("Unexpected error: "));
    EXPECT_TRUE(result.exception_evidence);
    EXPECT_EQ(inspections, 0);
}

// If the writer fails before any byte goes out, the record is dropped. Once bytes have gone out,
// or on a write error, it stays as uncertain.
TEST_F(MultisessionTest, WriterOutcomesDecideWhetherTheRecordStays) {
    struct Case {
        std::string name;
        std::vector<BurnProgress> progress;
        BurnOutcome outcome;
        bool record_stays;
    };
    const std::vector<Case> cases = {
        {"busy before any byte", {}, WriteScript::failure(ErrorCode::DRIVE_BUSY, "Device busy."), false},
        {"busy after bytes went out",
         {progress_at(0.1, 1 << 20)},
         WriteScript::failure(ErrorCode::DRIVE_BUSY, "Device busy."),
         true},
        {"write error", {}, WriteScript::failure(ErrorCode::WRITE_ERROR, "Write error."), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever an earlier case left, so each case starts with an empty store.
        if (auto left = store.load()) store.clear(*left);
        backend.script.progress = c.progress;
        backend.script.outcome = c.outcome;
        auto result = run();
        EXPECT_EQ(result.error_code, c.outcome.error_code);
        EXPECT_EQ(result.error_message, c.outcome.error_detail);
        auto record = store.load();
        ASSERT_EQ(record.has_value(), c.record_stays);
        if (record) {
            EXPECT_EQ(record->status, PENDING_WRITE_UNCERTAIN);
        }
        EXPECT_EQ(result.pending_verification.has_value(), c.record_stays);
        // No readback is attempted after a writer failure.
        EXPECT_EQ(recoveries, 0);
    }
}

TEST_F(MultisessionTest, ReadbackEndingsLeaveTheWritePending) {
    // The tray is already open: no refresh, recovery waits for it to close, and runs out of time.
    tray_open = true;
    // Recovery times out while waiting for the tray to close.
    readback = []() -> fs::path { throw RecoveryTimeout(); };
    auto result = run();
    EXPECT_EQ(result.error_code, ErrorCode::READBACK_FAILED);
    EXPECT_EQ(result.error_message,
              "The session was written successfully. Verification is pending; close the drive tray and choose Retry "
              "verification.");
    // The tray is already open, so no refresh is asked for.
    EXPECT_EQ(backend.reloads, 0);
    EXPECT_THAT(log_text(staging()), HasSubstr("Tray already open; waiting for closure."));
    auto record = store.load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, PENDING_WRITTEN);
    EXPECT_TRUE(record->cycle_attempted);
    EXPECT_EQ(record->burn_mode, BurnMode::MULTISESSION);
    store.clear(*record);

    // A writer that cannot refresh the disc: the write stays pending and the tray is never touched.
    backend.can_eject = false;
    result = run();
    EXPECT_EQ(result.error_code, ErrorCode::READBACK_FAILED);
    EXPECT_EQ(result.error_message,
              "The session was written successfully, but automatic disc refresh is unavailable. Verification "
              "remains pending.");
    EXPECT_EQ(recoveries, 1);
    record = store.load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, PENDING_WRITTEN);
    EXPECT_FALSE(record->cycle_attempted);
    store.clear(*record);
    backend.can_eject = true;

    // The user stops verification before it found anything.
    tray_open = false;
    readback = [this] { return write_and_mount(); };
    // Replacing on_stage stops the recording of stages. It cancels as soon as the disc check
    // begins.
    callbacks.on_stage = [this](const Stage& shown) {
        if (shown.kind == StageKind::DISC_CHECK) cancel_source.request_stop();
    };
    result = run();
    EXPECT_EQ(result.error_code, ErrorCode::CANCELLED);
    EXPECT_EQ(result.error_message, "Multisession verification was cancelled.");
    // A cancelled verification keeps the record.
    EXPECT_TRUE(store.load());
}

TEST_F(MultisessionTest, WriteGateRefusalRemovesTheRecordItMade) {
    // The gate throws after the record was made, and the refusal removes that record again.
    gate = [] { throw UpdateRequired(); };
    auto result = run();
    EXPECT_EQ(result.error_code, UpdateRequired().code());
    EXPECT_EQ(result.error_message, UPDATE_REQUIRED_MESSAGE);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(backend.starts(), 0);
    EXPECT_TRUE(in_order(logged(staging()), {"ERROR multisession engine error"}));

    gate = nullptr;
    // Without confirmation the run stops before the gate. gate_calls stays at 1, the count from
    // the first run.
    auto r = request();
    r.explicit_confirmation = false;
    result = run(r);
    EXPECT_EQ(result.error_message, "Refusing to start a real multisession burn without confirmation.");
    EXPECT_EQ(gate_calls, 1);
}

TEST_F(MultisessionTest, PreflightListsEveryProblemInOrder) {
    // preflight needs no attempt log, so nullptr is passed.
    MultisessionEngine engine(*builder, backend, nullptr, services);
    EXPECT_TRUE(engine.preflight(project, blank_disc(), "NEW", 4).empty());
    EXPECT_TRUE(engine.preflight(project, appendable_disc(), "NEW", 4).empty());

    MediaInfo rewritable = blank_disc();
    // An unknown blank and appendable state, zero capacity and no listed speeds each add a
    // message.
    rewritable.profile = rewritable.media_type = "DVD+RW";
    rewritable.blank.reset();
    rewritable.appendable.reset();
    rewritable.capacity_bytes = rewritable.free_bytes = 0;
    rewritable.supported_write_speeds.clear();
    // The file no longer matches what the project recorded, so the later preflight on a blank disc
    // reports it by name.
    dir.write("src/a.txt", "changed!");
    // The label is 33 characters, one over the limit of 32. The messages come in a fixed order.
    EXPECT_EQ(engine.preflight(Project{}, rewritable, std::string(33, 'x'), 4),
              (std::vector<std::string>{
                  std::string(user_message(ErrorCode::PROJECT_EMPTY)),
                  "Multisession disc names are limited to 32 printable ASCII characters in this test version.",
                  "This medium/profile is not enabled for true multisession writing.",
                  "Multisession requires a blank first session or an explicitly appendable disc.",
                  "Writable multisession capacity could not be determined.",
                  std::string(user_message(ErrorCode::SPEED_UNSUPPORTED)) + " Kelvora will not guess a write speed.",
              }));
    auto changed = engine.preflight(project, blank_disc(), "NEW", 4);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_THAT(changed[0], HasSubstr(" Files: src/a.txt ("));

    // An appendable disc offers its free space, not its capacity.
    MediaInfo nearly_full = appendable_disc();
    nearly_full.free_bytes = 4096;
    // The builder's own estimate is used to word the expected capacity message.
    const std::int64_t estimate = builder->estimate_size(project);
    dir.write("src/a.txt", "alpha");
    project = Project{};
    project.add_paths({dir / "src"});
    // The label contains non-ASCII bytes. Speed 6 passes while 5 fails, and 4096 free bytes is
    // less than the estimate.
    EXPECT_EQ(engine.preflight(project, nearly_full, "\xC3\x84rger", 6),
              (std::vector<std::string>{
                  "Multisession disc names must be printable ASCII in this test version.",
                  fmt::format("{} Estimate {} bytes > writable 4096.", user_message(ErrorCode::INSUFFICIENT_CAPACITY),
                              estimate),
              }));
    EXPECT_EQ(engine.preflight(project, appendable_disc(), "NEW", 5),
              std::vector<std::string>{std::string(user_message(ErrorCode::SPEED_UNSUPPORTED))});
}

TEST_F(MultisessionTest, DryRunFirstSessionCompletesAndAppendIsNotSimulated) {
    // A simulated backend: no drive inspections, no write gate and no pending record.
    DryRunBackend simulation(1e12, std::nullopt, clock);
    MultisessionEngine engine(*builder, simulation, &*attempt, services);
    auto r = request();
    r.explicit_confirmation = false;
    auto result = engine.run(project, r, callbacks, cancel_source.get_token());
    ASSERT_TRUE(result.success()) << result.error_message;
    EXPECT_TRUE(result.verification->passed);
    // No tray cycle, no recovery countdown and no ready stage in a simulation.
    EXPECT_EQ(stages, (std::vector<std::string>{"mastering", "image", "writing", "disc"}));
    EXPECT_EQ(inspections, 0);
    EXPECT_EQ(gate_calls, 0);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(in_order(logged(staging()), {"INFO multisession post-write verification"}));
    EXPECT_THAT(log_text(staging()), HasSubstr("target='dry-run image'"));

    r.medium = appendable_disc();
    // The append is refused before any coordinates are detected.
    MultisessionEngine append(*builder, simulation, nullptr, services);
    result = append.run(project, r, callbacks, cancel_source.get_token());
    EXPECT_EQ(result.error_code, ErrorCode::MEDIA_UNSUPPORTED);
    EXPECT_EQ(result.error_message, "Dry-run append simulation is not enabled yet; use blank simulated media.");
    EXPECT_EQ(detections, 0);
}

}  // namespace
}  // namespace kelvora
