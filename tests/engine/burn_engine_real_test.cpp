// The engine driving what it takes for a real writer: confirmation, the fresh look at the medium, the write
// gate, the pending-verification record in every ending, and readback recovery.
#include "engine/engine_fixture.h"
#include "updates/policy_store.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::EngineTest;
using ::testing::HasSubstr;
using testing::in_order;
using testing::log_text;
using testing::logged;
using testing::progress_at;
using testing::stage_of;
using testing::TempDir;
using testing::WriteScript;

// Runs the engine with dry_run off. The backend's on_start hook copies the pending-verification
// record, so tests see it as the writer saw it.
class RealEngineTest : public EngineTest {
public:
    void SetUp() override {
        EngineTest::SetUp();
        backend.dry_run = false;
        // What the writer saw of the record while it ran.
        backend.script.on_start = [this] { during_write = store.load(); };
    }

    // Left empty unless the backend started. Otherwise it holds what store.load() returned at that
    // moment.
    std::optional<PendingVerification> during_write;
};

TEST_F(RealEngineTest, AVerifiedWriteReservesFirstAndReleasesAtTheEnd) {
    std::vector<std::string> stages;
    callbacks.on_stage = [&](const Stage& shown) { stages.push_back(stage_key(shown)); };
    services.inspect = [this](const std::string& device) {
        ++inspections;
        MediaInspection fresh;
        fresh.media = testing::blank_dvd(device);
        fresh.media->notes = {"inspected right before the write"};
        return fresh;
    };
    auto result = run();

    EXPECT_TRUE(result.success()) << result.error_message;
    // A passing write makes one gate call, one fresh inspection and one readback recovery.
    EXPECT_EQ(gate_calls, 1);
    EXPECT_EQ(inspections, 1);
    EXPECT_EQ(recoveries, 1);
    EXPECT_TRUE(backend.last_confirmation());
    ASSERT_TRUE(during_write);
    // While the write runs, the record is marked uncertain. It carries the device, label, size,
    // mode, session count, start LBA, log directory and manifest needed to verify later.
    EXPECT_EQ(during_write->status, PENDING_WRITE_UNCERTAIN);
    EXPECT_EQ(during_write->device, "/dev/sr0");
    EXPECT_EQ(during_write->label, "TEST");
    EXPECT_EQ(during_write->image_bytes, result.image->bytes);
    EXPECT_EQ(during_write->burn_mode, BurnMode::SINGLE_SESSION);
    EXPECT_EQ(during_write->expected_sessions, 1);
    EXPECT_EQ(during_write->write_lba, 0);
    EXPECT_EQ(during_write->log_dir, staging());
    EXPECT_EQ(during_write->manifest, *result.manifest);
    EXPECT_EQ(engine_->manifest_path(), during_write->manifest_path);
    EXPECT_FALSE(store.load()) << "a passed verification releases the record";
    EXPECT_FALSE(result.pending_verification);
    // The job given to the backend carries the medium from the fresh inspection, not the one in
    // the request.
    EXPECT_EQ(backend.last_job()->media.notes, std::vector<std::string>{"inspected right before the write"});

    EXPECT_EQ(stages, (std::vector<std::string>{"mastering", "image", "writing", "preparing:120", "ready", "disc"}));
    EXPECT_TRUE(in_order(logged(staging()), {"INFO pre-write image verification", "INFO attempt started",
                                             "INFO command", "INFO burn finished", "INFO post-write verification",
                                             "INFO attempt completed successfully"}));
    EXPECT_THAT(log_text(staging()), HasSubstr("post-write verification | target='" +
                                               (staging() / STAGING_IMAGE_FILE).string() + "' summary='PASS"));
}

TEST_F(RealEngineTest, RefusalsBeforeAnythingIsReserved) {
    struct Case {
        const char* name;
        std::function<void(RealEngineTest&, BurnRequest&)> arrange;
        ErrorCode code;
        std::string message;
        bool built;
    };
    // Builds an arrange step that swaps inspect for one returning a blank DVD altered by change.
    auto fresh = [](std::function<void(MediaInspection&)> change) {
        return [change](RealEngineTest& t, BurnRequest&) {
            t.services.inspect = [change](const std::string& device) {
                MediaInspection inspection;
                inspection.media = testing::blank_dvd(device);
                change(inspection);
                return inspection;
            };
        };
    };
    // built says whether the image is built before the refusal. Only the pending-record case
    // refuses before building.
    const Case cases[] = {
        {"no explicit confirmation", [](RealEngineTest&, BurnRequest& r) { r.explicit_confirmation = false; },
         ErrorCode::UNKNOWN, "Refusing to start a real burn without explicit confirmation.", true},
        {"a pending record",
         [](RealEngineTest& t, BurnRequest&) {
             // The loop points pending_store at a fresh store before arrange runs, so this record
             // lands there.
             t.services.pending_store->create(build_manifest(t.project.items), "/dev/sr0", "OLD", 4096,
                                              BurnMode::SINGLE_SESSION, testing::blank_dvd());
         },
         ErrorCode::VERIFY_INCOMPLETE, "Verification is still pending. Resolve it before starting another write.",
         false},
        {"no medium any more", fresh([](MediaInspection& i) {
             i.media.reset();
             i.code = ErrorCode::NO_MEDIUM;
             i.message = "No disc in the drive.";
         }),
         ErrorCode::NO_MEDIUM, "No disc in the drive.", true},
        {"another disc", fresh([](MediaInspection& i) { i.media->media_id = "OTHER"; }), ErrorCode::MEDIA_UNSUPPORTED,
         "The disc changed while the image was being built.", true},
        {"no longer blank", fresh([](MediaInspection& i) { i.media->blank = false; }), ErrorCode::MEDIA_NOT_BLANK,
         "The blank disc changed state while the image was being built.", true},
        {"blankness unknown", fresh([](MediaInspection& i) { i.media->blank.reset(); }), ErrorCode::MEDIA_NOT_BLANK,
         "The blank disc changed state while the image was being built.", true},
        {"mounted meanwhile",
         [](RealEngineTest& t, BurnRequest&) {
             t.services.mounted = [](const std::string&) { return std::optional<fs::path>("/media/user/DISC"); };
         },
         ErrorCode::DRIVE_BUSY, "The disc is still mounted at /media/user/DISC. No write started; unmount and retry.",
         true},
        {"the write gate", [](RealEngineTest& t, BurnRequest&) { t.gate = [] { throw UpdateRequired(); }; },
         ErrorCode::UNKNOWN, UPDATE_REQUIRED_MESSAGE, true},
    };
    // Every case restores these services and gets a new attempt and store, so no case's changes
    // carry into the next.
    const EngineServices defaults = services;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh_dir;
        attempt.emplace("burn", fresh_dir.path() / "attempt");
        PendingVerificationStore fresh_store(fresh_dir.path() / "state");
        services = defaults;
        services.pending_store = &fresh_store;
        gate = nullptr;
        auto r = request();
        // The fresh inspection's media ID is compared against this one, so the "another disc" case
        // fails it.
        r.medium.media_id = "DVD-MEDIA-1";
        c.arrange(*this, r);
        const int builds = builder.builds;
        auto result = engine().run(project, r, callbacks, cancel_source.get_token());
        EXPECT_EQ(result.error_code, c.code);
        EXPECT_EQ(result.error_message, c.message);
        EXPECT_EQ(builder.builds - builds, c.built ? 1 : 0);
        EXPECT_FALSE(result.outcome);
        EXPECT_FALSE(result.pending_verification);
        // The pending-record case leaves its own record, so only the other cases check for an
        // empty store and a logged engine error.
        if (c.code != ErrorCode::VERIFY_INCOMPLETE) {
            EXPECT_FALSE(fresh_store.load());
            EXPECT_TRUE(in_order(logged(staging()), {"ERROR engine error"}));
        }
    }
    // No case reaches the backend, so no write starts.
    EXPECT_EQ(backend.starts(), 0);
}

TEST_F(RealEngineTest, DamagedRecoveryStateBlocksTheWrite) {
    fs::create_directories(dir / "state/pending-verification");
    // A manifest that cannot be parsed counts as damaged recovery state. The run fails before any
    // build, with exception evidence.
    dir.write("state/pending-verification/manifest.jsonl", "half a create");
    auto result = run();
    EXPECT_EQ(result.error_code, ErrorCode::UNKNOWN);
    EXPECT_EQ(
        result.error_message,
        "Unexpected error: Pending verification recovery data is unreadable or invalid; no new write is allowed.");
    EXPECT_TRUE(result.exception_evidence);
    EXPECT_EQ(builder.builds, 0);
    EXPECT_TRUE(in_order(logged(staging()), {"ERROR unexpected engine failure"}));
}

TEST_F(RealEngineTest, TheRecordInEveryEnding) {
    struct Case {
        const char* name;
        std::function<void(RealEngineTest&)> arrange;
        ErrorCode code;
        std::string message;
        /// The record's status at the end; empty: no record.
        std::string kept;
        bool verified;
    };
    auto busy = WriteScript::failure(ErrorCode::DRIVE_BUSY, "Device or resource busy");
    // A recovery that reports a pending stage and then times out.
    auto timeout = [](RealEngineTest& t) {
        t.recover = [](const std::string&, std::int64_t, const RecoveryOptions& options) -> fs::path {
            options.stage_cb(stage_of("pending"));
            throw RecoveryTimeout();
        };
    };
    // kept is uncertain when bytes may have reached the disc, and written when the burn finished
    // but verification did not pass. It is empty when no write began, or when the gate refused or
    // the record was cleared mid-write.
    const Case cases[] = {
        {"write error",
         [](RealEngineTest& t) {
             t.backend.script.progress = {progress_at(0.3, 65536)};
             t.backend.script.outcome = WriteScript::failure(ErrorCode::WRITE_ERROR, "WRITE ERROR");
         },
         ErrorCode::WRITE_ERROR, "WRITE ERROR", PENDING_WRITE_UNCERTAIN, false},
        {"drive busy before writing", [busy](RealEngineTest& t) { t.backend.script.outcome = busy; },
         ErrorCode::DRIVE_BUSY, "Device or resource busy", "", false},
        {"drive busy after bytes went out",
         [busy](RealEngineTest& t) {
             // The second progress report, at 2048 bytes, turns a busy drive into an uncertain
             // write instead of a clean refusal.
             t.backend.script.progress = {progress_at(0.0, 0), progress_at(0.01, 2048)};
             t.backend.script.outcome = busy;
         },
         ErrorCode::DRIVE_BUSY, "Device or resource busy", PENDING_WRITE_UNCERTAIN, false},
        {"write gate refusal after the record was made",
         [](RealEngineTest& t) { t.backend.script.on_start = [] { throw UpdateRequired(); }; }, ErrorCode::UNKNOWN,
         UPDATE_REQUIRED_MESSAGE, "", false},
        {"success with exit status 1", [](RealEngineTest& t) { t.backend.script.outcome.exit_code = 1; },
         ErrorCode::UNKNOWN, "Writer completion could not be confirmed.", PENDING_WRITE_UNCERTAIN, false},
        {"readback never available", timeout, ErrorCode::READBACK_FAILED,
         "Reading the disc back failed. Write complete — verification pending.", PENDING_WRITTEN, false},
        {"deferred during recovery",
         [](RealEngineTest& t) {
             t.recover = [&t](const std::string&, std::int64_t, const RecoveryOptions& options) -> fs::path {
                 t.cancel_source.request_stop();
                 // cancel_cb sees the stop just requested, so recovery defers.
                 if (options.cancel_cb()) throw RecoveryDeferred();
                 return t.staging() / STAGING_IMAGE_FILE;
             };
         },
         ErrorCode::READBACK_FAILED, "Reading the disc back failed. Write complete \u2014 verification deferred.",
         PENDING_WRITTEN, false},
        {"the copy differs",
         [](RealEngineTest& t) {
             // The recovered tree's files do not match the project's, so verification runs and
             // reports a mismatch.
             t.recover = [&t](const std::string&, std::int64_t, const RecoveryOptions&) {
                 t.dir.write("disc/src/a.txt", "ALPHA");
                 t.dir.write("disc/src/sub/b.txt", std::string(70000, 'b'));
                 t.dir.write("disc/src/sub/c.bin", std::string(3000, 'c'));
                 return t.dir / "disc";
             };
         },
         ErrorCode::VERIFY_MISMATCH, std::string(user_message(ErrorCode::VERIFY_MISMATCH)), PENDING_WRITTEN, true},
        {"verification cancelled",
         [](RealEngineTest& t) {
             t.callbacks.on_stage = [&t](const Stage& shown) {
                 // Stopping at the disc-check stage ends with OK but keeps the record as written.
                 if (shown.kind == StageKind::DISC_CHECK) t.cancel_source.request_stop();
             };
         },
         ErrorCode::OK, "", PENDING_WRITTEN, true},
        {"record changed during the write",
         [](RealEngineTest& t) {
             t.backend.script.on_start = [&t] {
                 auto& active = *t.services.pending_store;
                 // Clearing the record inside the write leaves the engine nothing to update
                 // afterward.
                 active.clear(*active.load());
             };
         },
         ErrorCode::READBACK_FAILED,
         "The disc was written, but recovery state could not be updated. Verification remains pending.", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh_dir;
        attempt.emplace("burn", fresh_dir.path() / "attempt");
        PendingVerificationStore fresh_store(fresh_dir.path() / "state");
        services.pending_store = &fresh_store;
        recover = nullptr;
        callbacks = {};
        // The stop source, callbacks and script are reset so a stop or hook from one case does not
        // reach the next.
        cancel_source = std::stop_source();
        backend.script = WriteScript();
        c.arrange(*this);
        auto result = run();
        EXPECT_EQ(result.error_code, c.code);
        EXPECT_EQ(result.error_message, c.message);
        EXPECT_EQ(result.verification.has_value(), c.verified);
        auto left = fresh_store.load();
        EXPECT_EQ(left ? left->status : "", c.kept);
        if (left) {
            ASSERT_TRUE(result.pending_verification);
            EXPECT_EQ(result.pending_verification->status, left->status);
        } else if (c.code != ErrorCode::READBACK_FAILED) {
            EXPECT_FALSE(result.pending_verification);
        }
        EXPECT_EQ(result.success(), c.code == ErrorCode::OK);

        // Only an ending without a record lets the next write start.
        backend.script = WriteScript();
        // A second run with verification off shows whether a leftover record blocks new writes.
        auto next = engine().run(project, request(VerificationMode::NONE), callbacks, cancel_source.get_token());
        EXPECT_EQ(next.error_code, left ? ErrorCode::VERIFY_INCOMPLETE : ErrorCode::OK) << next.error_message;
    }
}

TEST_F(RealEngineTest, RecoveryGetsTheRecordsTrayFlagAndPersistsItsAttempt) {
    std::vector<bool> seen;
    // Recovery is asked for a post-write, identity-checked readback without mounting. It then
    // reports a tray-cycle attempt and times out.
    recover = [&](const std::string& device, std::int64_t bytes, const RecoveryOptions& options) -> fs::path {
        EXPECT_EQ(device, "/dev/sr0");
        EXPECT_GT(bytes, 0);
        EXPECT_TRUE(options.post_write);
        EXPECT_FALSE(options.require_mount);
        EXPECT_TRUE(options.manifest);
        EXPECT_TRUE(options.identity_check);
        // A single false shows recovery ran once and the record began without the flag.
        seen.push_back(options.cycle_attempted);
        // The flag must be saved in the record, as both the result and store.load() show
        // afterward.
        options.on_cycle_attempt();
        options.stage_cb(stage_of("close_tray", 180));
        throw RecoveryTimeout();
    };
    std::vector<std::string> stages;
    callbacks.on_stage = [&](const Stage& shown) { stages.push_back(stage_key(shown)); };
    auto result = run();
    EXPECT_EQ(seen, std::vector<bool>{false});
    ASSERT_TRUE(result.pending_verification);
    EXPECT_TRUE(result.pending_verification->cycle_attempted);
    EXPECT_TRUE(store.load()->cycle_attempted);
    // The last stage shown is the one recovery reported, with its number.
    EXPECT_EQ(stages.back(), "close_tray:180");
    EXPECT_FALSE(result.exception_evidence) << "a recovery time-out is expected, not evidence";
    EXPECT_TRUE(in_order(logged(staging()), {"ERROR post-write readback failed"}));
}

}  // namespace
}  // namespace kelvora
