/*
 * Tests of the burn engine's single run, which goes through preflight, the SHA-256 manifest, the
 * image build, a check of the image before the write, the write and a check of the written copy.
 * Each test arranges the fixture's hooked builder, scripted fake writer, clock and service fakes,
 * then calls run() or engine().run(). Every run() or engine() call builds a new BurnEngine,
 * because an engine refuses a second run. Results are read from the returned EngineResult, the
 * callbacks' records and the attempt log lines in the staging folder, which logged() and
 * in_order() turn into ordered "LEVEL message" checks.
 */
#include "engine/engine_support.h"
#include "support/engine/engine_fixture.h"
#include "support/source_changes.h"
#include "verify/embedded_proof.h"

#include <fstream>

#include "discimage/image_reader.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::EngineTest;
using testing::FakeBackend;
using ::testing::HasSubstr;
using testing::in_order;
using testing::log_text;
using testing::logged;
using testing::progress_at;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteScript;

// The happy path with the default full verification: the scripted writer reports two progress
// points, and four stages are shown. Neither the write gate nor a fresh inspection of the medium
// is used, and every artefact ends up in the attempt's staging folder.
TEST_F(EngineTest, DryRunChecksTheImageBeforeAndAfterTheSimulatedWrite) {
    backend.script.progress = {progress_at(0.5, 100), progress_at(1.0, 200)};
    std::vector<std::string> stages;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> verified;  // last progress of each check
    std::vector<BurnProgress> burned;
    std::int64_t hashed = 0;
    callbacks.on_stage = [&](const Stage& shown) { stages.push_back(stage_key(shown)); };
    // Progress is filed under the most recent stage, so the image check and the disc check land in
    // separate entries; this holds only if on_stage fires before each check reports progress.
    callbacks.on_verifying = [&](std::int64_t done, std::int64_t total) { verified[stages.back()] = {done, total}; };
    callbacks.on_hashing = [&](std::int64_t done, std::int64_t, const std::string&) { hashed = done; };
    callbacks.on_writing = [&](const BurnProgress& p) { burned.push_back(p); };

    auto result = run();

    EXPECT_TRUE(result.success()) << result.error_message;
    EXPECT_EQ(result.error_code, ErrorCode::OK);
    EXPECT_EQ(result.log_dir, staging());
    EXPECT_EQ(stages, (std::vector<std::string>{"mastering", "image", "writing", "disc"}));
    // Each check ends with done equal to total, and both equal the project's byte count.
    const std::pair<std::int64_t, std::int64_t> whole{project.total_bytes(), project.total_bytes()};
    EXPECT_EQ(verified,
              (std::map<std::string, std::pair<std::int64_t, std::int64_t>>{{"image", whole}, {"disc", whole}}));
    EXPECT_EQ(hashed, project.total_bytes());
    // Each of the two scripted progress reports reaches the caller.
    EXPECT_EQ(burned.size(), 2u);
    EXPECT_EQ(gate_calls, 0);
    EXPECT_EQ(inspections, 0);

    ASSERT_TRUE(result.outcome);
    EXPECT_TRUE(result.outcome->success);
    EXPECT_EQ(result.outcome->log_dir, staging());
    EXPECT_EQ(result.outcome->raw_log, staging() / RAW_LOG_FILE);
    EXPECT_EQ(testing::read_all(staging() / RAW_LOG_FILE), "fake writer line\n");
    ASSERT_TRUE(result.verification);
    EXPECT_TRUE(result.verification->passed);
    // The fixture's three source files: a.txt, sub/b.txt and sub/c.bin.
    EXPECT_EQ(result.verification->verified_files, 3);
    ASSERT_TRUE(result.manifest);
    EXPECT_EQ(load_manifest(staging() / MANIFEST_FILE), *result.manifest);
    EXPECT_EQ(engine_->manifest_path(), staging() / MANIFEST_FILE);
    ASSERT_TRUE(result.image);
    EXPECT_EQ(result.image->path, staging() / STAGING_IMAGE_FILE);
    EXPECT_TRUE(fs::exists(result.image->path)) << "removing the image is the caller's cleanup";

    auto job = backend.last_job();
    ASSERT_TRUE(job);
    // With verification on, the job is a closed single session starting at block 0, checked after
    // the write, at the requested speed 4.
    EXPECT_EQ(job->burn_mode, BurnMode::SINGLE_SESSION);
    EXPECT_EQ(job->write_lba, 0);
    EXPECT_FALSE(job->keep_open);
    EXPECT_TRUE(job->verify_after_write);
    EXPECT_EQ(job->speed, 4);

    // Manifest and image are made side by side; both come before the image check.
    EXPECT_TRUE(in_order(logged(staging()), {"INFO manifest created", "INFO pre-write image verification"}));
    EXPECT_TRUE(
        in_order(logged(staging()),
                 {"INFO image built", "INFO pre-write image verification", "INFO attempt started", "INFO environment",
                  "INFO drive", "INFO media", "INFO volume_label", "INFO filesystem", "INFO cdrskin_version",
                  "INFO selected_speed_x", "INFO command", "WARNING dry-run backend in use; nothing will be written",
                  "INFO progress", "INFO progress", "INFO burn finished", "INFO post-write verification",
                  "INFO attempt completed successfully"}));
    auto text = log_text(staging());
    // The byte count is 5 + 70000 + 3000 = 73005 from the fixture files, and only the first 16
    // characters of the fingerprint are logged.
    EXPECT_THAT(text, HasSubstr("manifest created | files=3 bytes=73005 fingerprint='" +
                                result.manifest->content_fingerprint().substr(0, 16) + "'"));
    EXPECT_THAT(text, HasSubstr(fmt::format("image built | path='burn.iso' bytes={} blocks={}", result.image->bytes,
                                            result.image->blocks_2048)));
    // These fields come from progress_at(0.5, 100), which fixes the fifo at 100, the buffer at 97
    // and the speed at 4.1.
    EXPECT_THAT(text, HasSubstr("progress | fraction=0.5 fifo=100 buf=97 speed=4.1"));
    EXPECT_THAT(text, HasSubstr("burn finished | success=True exit_code=0 error='ok' duration='1.2s'"));
    EXPECT_THAT(text, HasSubstr("post-write verification | target='dry-run image' summary='PASS: 3 file(s)"));
    EXPECT_THAT(text, HasSubstr("cdrskin_version | value='1.5.4'"));
    // The command file holds the exact writer command; tsize is the image's count of 2048-byte
    // blocks followed by "s".
    EXPECT_EQ(
        testing::read_all(staging() / COMMAND_FILE),
        fmt::format("cdrskin --no_rc -v dev=/dev/sr0 gracetime=2 fs=64m assert_write_lba=0 speed=4 tsize={}s {}\n",
                    result.image->blocks_2048, result.image->path.string()));
}

// A second run on the same engine is refused with UNKNOWN and a fixed message, and the writer is
// not started again.
TEST_F(EngineTest, AnEngineRunsOnce) {
    auto& once = engine();
    EXPECT_TRUE(once.run(project, request(), callbacks).success());
    // The start count after the first run, so the test can show that the refused run adds none.
    const int starts = backend.starts();
    auto again = once.run(project, request(), callbacks);
    EXPECT_EQ(again.error_code, ErrorCode::UNKNOWN);
    EXPECT_EQ(again.error_message, "This engine has already run; a new run needs a new engine.");
    EXPECT_EQ(backend.starts(), starts);
}

// One hundred reports: fractions 0.01 to 0.99, then 1.0. The callback must see every one of them,
// but the log keeps only the first report and the end.
TEST_F(EngineTest, AFloodOfWriteProgressIsLoggedSparselyButReachesTheCallerWhole) {
    for (int i = 1; i < 100; ++i) backend.script.progress.push_back(progress_at(i / 100.0, i));
    backend.script.progress.push_back(progress_at(1.0, 100));
    std::size_t reported = 0;
    callbacks.on_writing = [&](const BurnProgress&) { ++reported; };
    auto result = run();
    EXPECT_TRUE(result.success()) << result.error_message;
    EXPECT_EQ(reported, 100u);
    auto lines = logged(staging());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO progress"), 2) << "the first report and the end";
    EXPECT_THAT(log_text(staging()), HasSubstr("progress | fraction=1.0 "));
}

// Trace of the gate: at 0.0 the first writing report is logged. At 0.05 and 0.99 less than a
// second has passed, so nothing is logged. At 1.0 a second has passed since 0.0, so it is logged.
// At 1.5 the stage changes to fixating, so it is logged. At 1.6 the fraction reaches the end, so
// it is logged. At 1.7 the end is repeated within a second, so it is dropped. At 2.7 a second has
// passed since 1.6, so it is logged.
TEST(ProgressLogGate, FirstReportEachStageTheEndAndOtherwiseOneASecond) {
    struct Step {
        double at_s;
        const char* state;
        double fraction;
        bool logged;
    };
    const Step steps[] = {
        {0.0, "writing", 0.01, true},  {0.05, "writing", 0.02, false}, {0.99, "writing", 0.3, false},
        {1.0, "writing", 0.4, true},   {1.5, "fixating", 0.9, true},   {1.6, "fixating", 1.0, true},
        {1.7, "fixating", 1.0, false}, {2.7, "fixating", 1.0, true},
    };
    ProgressLogGate gate;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at_s);
        BurnProgress progress;
        progress.state = step.state;
        progress.fraction = step.fraction;
        EXPECT_EQ(gate.admit(step.at_s, progress), step.logged);
    }
}

// With VerificationMode::NONE no manifest is written and neither check runs. The job is not
// checked after the write, and the log carries a warning instead.
TEST_F(EngineTest, WithoutVerificationThereIsNoManifestAndNoCheck) {
    std::vector<std::string> stages;
    callbacks.on_stage = [&](const Stage& shown) { stages.push_back(stage_key(shown)); };
    auto result = run(VerificationMode::NONE);
    EXPECT_TRUE(result.success()) << result.error_message;
    EXPECT_FALSE(result.manifest);
    EXPECT_FALSE(result.verification);
    EXPECT_FALSE(fs::exists(staging() / MANIFEST_FILE));
    EXPECT_EQ(stages, (std::vector<std::string>{"mastering", "writing"}));  // no check without a manifest
    EXPECT_FALSE(backend.last_job()->verify_after_write);
    EXPECT_TRUE(in_order(logged(staging()),
                         {"INFO image built", "WARNING verification skipped; no SHA-256 manifest was created",
                          "INFO burn finished", "INFO attempt completed successfully"}));
}

// An empty choice resolves to FULL, and the text "sample" resolves to SAMPLE. An unknown text is
// refused before anything starts: no build, no writer start and no log line.
TEST_F(EngineTest, ModeTextsAndTheirRefusal) {
    EXPECT_EQ(resolve_verification_mode({}), VerificationMode::FULL);
    EXPECT_EQ(resolve_verification_mode(std::string("sample")), VerificationMode::SAMPLE);
    EXPECT_EQ(resolve_verification_mode(VerificationMode::NONE), VerificationMode::NONE);
    auto quick = run(std::string("quick"));
    EXPECT_EQ(quick.error_code, ErrorCode::UNKNOWN);
    EXPECT_EQ(quick.error_message, "'quick' is not a valid VerificationMode");
    EXPECT_EQ(backend.starts(), 0);
    EXPECT_EQ(builder.builds, 0);
    EXPECT_TRUE(logged(staging()).empty());
}

// The 40 added files plus the fixture's 3 make 43 sources, but a sample manifest hashes only 32 of
// them. The checking clock is driven by RunningClock to exhaust the 600-second budget.
TEST_F(EngineTest, SampleRunHashesAtMost32FilesAndVerifiesWithin600Seconds) {
    for (int i = 0; i < 40; ++i) dir.write(fmt::format("many/f{:02d}.txt", i), fmt::format("file {}", i));
    project.add_paths({dir / "many"});
    services.clock = &running;
    struct Case {
        double step;
        std::int64_t verified;
        ErrorCode code;
    };
    // Every clock reading during the post-write check takes `step` seconds: 250 leaves some files inside the
    // budget, 700 none.
    for (auto c : {Case{250, 1, ErrorCode::OK}, Case{700, 0, ErrorCode::VERIFY_INCOMPLETE}}) {
        SCOPED_TRACE(c.step);
        // Each case gets a fresh, unarmed clock. services.clock points at the member itself, so
        // the assignment keeps the engine on the same object.
        running = testing::RunningClock();
        callbacks.on_stage = [&](const Stage& shown) {
            // Arming only at the disc check lets hashing, building and the image check run on a
            // still clock.
            if (shown.kind == StageKind::DISC_CHECK) running.arm(c.step);
        };
        auto result = run(std::string("sample"));
        ASSERT_TRUE(result.manifest);
        EXPECT_EQ(result.manifest->mode, VerificationMode::SAMPLE);
        EXPECT_EQ(result.manifest->file_count(), 32u);
        EXPECT_EQ(result.manifest->source_files, 43);
        ASSERT_TRUE(result.verification);
        EXPECT_TRUE(result.verification->budget_exhausted);
        // With a step of 250, some files are verified before the budget runs out and the run still
        // succeeds. With a step of 700, none are verified and the run ends with VERIFY_INCOMPLETE.
        if (c.verified > 0) {
            EXPECT_GT(result.verification->verified_files, 0);
            EXPECT_LT(result.verification->verified_files, 32);
        } else {
            EXPECT_EQ(result.verification->verified_files, 0);
        }
        EXPECT_EQ(result.error_code, c.code);
        EXPECT_EQ(result.success(), c.code == ErrorCode::OK);
        EXPECT_EQ(result.error_message, c.code == ErrorCode::OK ? "" : user_message(c.code));
    }
}

// The disc carries the manifest of every source even when only a sample is verified; the checks before and
// after the write hold the proof folder to the fingerprint and never count it as extra.
TEST_F(EngineTest, AnEmbeddedManifestCoversEverySourceAndIsChecked) {
    // The 40 added files plus the fixture's 3 make 43 sources.
    for (int i = 0; i < 40; ++i) dir.write(fmt::format("many/f{:02d}.txt", i), fmt::format("file {}", i));
    project.add_paths({dir / "many"});
    for (const char* mode : {"full", "sample"}) {
        SCOPED_TRACE(mode);
        auto wanted = request(std::string(mode));
        wanted.embed_manifest = true;
        auto result = engine().run(project, wanted, callbacks, cancel_source.get_token());
        ASSERT_TRUE(result.success()) << result.error_message;
        ASSERT_TRUE(result.manifest && result.verification && result.manifest_fingerprint);
        // The verified manifest holds 43 entries in full mode and 32 in sample mode, and every
        // entry is verified.
        EXPECT_EQ(result.manifest->file_count(), std::string(mode) == "full" ? 43u : 32u);
        EXPECT_EQ(result.verification->verified_files, static_cast<std::int64_t>(result.manifest->file_count()));

        auto embedded = read_embedded_manifest(result.image->path);
        ASSERT_TRUE(embedded);
        EXPECT_EQ(embedded->fingerprint, *result.manifest_fingerprint);
        // The embedded manifest always covers all 43 sources in FULL mode, whatever mode the run
        // verifies with.
        EXPECT_EQ(embedded->manifest.file_count(), 43u);
        EXPECT_EQ(embedded->manifest.mode, VerificationMode::FULL);
    }

    // A proof folder that does not hold the manifest the run embedded fails the check before the write.
    builder.after_build = [this] {
        auto image = staging() / STAGING_IMAGE_FILE;
        // The manifest's byte position is found through its UDF extents at the image root.
        auto extents = discimage::ImageReader::open(image).file_extents(discimage::NameSpace::UDF,
                                                                        std::string("/") + PROOF_MANIFEST);
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(extents.front().offset));
        file.write("X", 1);
    };
    auto wanted = request();
    wanted.embed_manifest = true;
    auto result = engine().run(project, wanted, callbacks, cancel_source.get_token());
    EXPECT_EQ(result.error_code, ErrorCode::VERIFY_MISMATCH);
    ASSERT_TRUE(result.verification);
    std::vector<std::string> issues;
    for (const auto& issue : result.verification->issues) issues.push_back(issue.path + ": " + issue.detail);
    EXPECT_THAT(issues, ::testing::ElementsAre(
                            "KELVORA-PROOF/source-manifest.jsonl: not the manifest that was written",
                            "KELVORA-PROOF/source-manifest.jsonl: not a usable manifest: Not a Kelvora manifest file"));
    // Both starts come from the two runs of the loop, so the tampered run never reached the
    // writer.
    EXPECT_EQ(backend.starts(), 2);
}

TEST_F(EngineTest, PreflightProblemsInOrderStopBeforeAnything) {
    MediaInfo small = testing::blank_dvd();
    small.capacity_bytes = 1000;
    small.blank = false;
    small.supported_write_speeds.clear();
    // A blank medium and the short label "OK" leave the unoffered speed 5 as the only problem.
    auto unoffered = engine().preflight(project, testing::blank_dvd(), "OK", 5);
    EXPECT_EQ(unoffered, (std::vector<std::string>{std::string(user_message(ErrorCode::SPEED_UNSUPPORTED))}));

    // a.txt is shrunk after the project recorded it, so it counts as a changed source.
    fs::resize_file(dir / "src/a.txt", 2);
    // Five problems come back in a fixed order: the 40-character label, capacity, a medium that is
    // not blank, no offered speeds, and the changed source.
    auto problems = engine().preflight(project, small, std::string(40, 'L'), 4);
    ASSERT_EQ(problems.size(), 5u);
    EXPECT_THAT(problems[0], StartsWith("Label is 40 characters."));
    EXPECT_EQ(problems[1],
              fmt::format("{} Estimate {} bytes > capacity 1000.", user_message(ErrorCode::INSUFFICIENT_CAPACITY),
                          estimate_project_image_bytes(project.items)));
    EXPECT_EQ(problems[2], user_message(ErrorCode::MEDIA_NOT_BLANK));
    EXPECT_EQ(problems[3],
              std::string(user_message(ErrorCode::SPEED_UNSUPPORTED)) + " Kelvora will not guess a write speed.");
    EXPECT_THAT(problems[4], StartsWith(std::string(user_message(ErrorCode::SOURCE_CHANGED)) + " Files: src/a.txt ("));

    Project empty;
    EXPECT_EQ(engine().preflight(empty, testing::blank_dvd(), "", 6),
              (std::vector<std::string>{std::string(user_message(ErrorCode::PROJECT_EMPTY))}));
    // A run stops on them with one ERROR line each and builds nothing.
    auto r = request();
    r.medium = small;
    auto result = engine().run(project, r, callbacks, cancel_source.get_token());
    EXPECT_EQ(result.error_code, ErrorCode::UNKNOWN);
    EXPECT_EQ(std::count(result.error_message.begin(), result.error_message.end(), '\n'), 3);
    EXPECT_EQ(logged(staging()), std::vector<std::string>(4, "ERROR preflight"));
    EXPECT_EQ(builder.builds, 0);
    EXPECT_FALSE(fs::exists(staging() / MANIFEST_FILE));
}

// Each case fails before any write. A "{staging}" marker in the expected message is replaced by
// the case's staging path, because that folder differs for every case.
TEST_F(EngineTest, RefusalsBeforeTheWrite) {
    struct Case {
        const char* name;
        std::function<void(EngineTest&)> arrange;
        VerificationChoice mode;
        ErrorCode code;
        std::string message;
        std::string logged;
    };
    const Case cases[] = {
        {"temporary space",
         [](EngineTest& t) { t.free_bytes = 1000; },
         {},
         ErrorCode::INSUFFICIENT_TEMP_SPACE,
         fmt::format("{} Need about {} bytes, only 1000 bytes free in {{staging}}.",
                     user_message(ErrorCode::INSUFFICIENT_TEMP_SPACE), estimate_project_image_bytes(project.items)),
         "ERROR insufficient temporary space"},
        {"image validation",
         [](EngineTest& t) {
             // The builder's validation problems are joined with "; " after a fixed prefix.
             t.builder.extra_problems = {"first problem", "second problem"};
         },
         {},
         ErrorCode::IMAGE_BUILD_FAILED,
         "Built image failed validation: first problem; second problem",
         "ERROR engine error"},
        {"image differs from the manifest",
         [](EngineTest& t) {
             // The "alpha" of a.txt is replaced in the image with bytes of the same length. The
             // image keeps its layout, but its content no longer matches the manifest.
             t.builder.after_build = [&t] {
                 auto image = t.staging() / STAGING_IMAGE_FILE;
                 auto bytes = testing::read_all(image);
                 std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
                 out.seekp(static_cast<std::streamoff>(bytes.find("alpha")));
                 out.write("ALPHA", 5);
             };
         },
         {},
         ErrorCode::VERIFY_MISMATCH,
         "The generated image does not match the verification manifest. Nothing was written to disc.",
         "INFO pre-write image verification"},
        {"writer refuses the job",
         [](EngineTest& t) {
             // The writer throws when it starts; the BurnError's code and text pass through
             // unchanged.
             t.backend.script.on_start = [] { throw BurnError(ErrorCode::CDRSKIN_MISSING, "no writer here"); };
         },
         {},
         ErrorCode::CDRSKIN_MISSING,
         "no writer here",
         "ERROR engine error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        // A new attempt log in a fresh folder lets each case's log be read on its own.
        attempt.emplace("burn", fresh.path() / "attempt");
        c.arrange(*this);
        auto result = run(c.mode);
        EXPECT_EQ(result.error_code, c.code);
        std::string message = c.message;
        if (auto at = message.find("{staging}"); at != std::string::npos)
            message.replace(at, std::string_view("{staging}").size(), staging().string());
        EXPECT_EQ(result.error_message, message);
        EXPECT_FALSE(result.outcome);
        EXPECT_FALSE(result.success());
        EXPECT_FALSE(result.exception_evidence);
        auto lines = logged(staging());
        EXPECT_TRUE(in_order(lines, {c.logged}));
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), "INFO burn finished") == lines.end());
        if (c.code == ErrorCode::VERIFY_MISMATCH) {
            ASSERT_TRUE(result.verification);
            EXPECT_FALSE(result.verification->passed);
            EXPECT_THAT(log_text(staging()),
                        HasSubstr("verification issue | kind='mismatch' path='src/a.txt' detail='content differs"));
        }
        // Restores the builder, the writer script, the free space and the project for the next
        // case.
        builder.reset();
        backend.script = WriteScript();
        free_bytes = 1LL << 40;
        project = Project();
        project.add_paths({dir / "src"});
    }
    // Only the refusing-writer case gets as far as starting the backend.
    EXPECT_EQ(backend.starts(), 1) << "only the refusing writer was started";
}

// A plain std exception becomes UNKNOWN with an "Unexpected error: " prefix. Its type name is
// recorded as evidence, and the writer is never started.
TEST_F(EngineTest, AnUnexpectedFailureBecomesAResultWithEvidence) {
    builder.before_build = [] { throw std::runtime_error("the image library gave up"); };
    auto result = run();
    EXPECT_EQ(result.error_code, ErrorCode::UNKNOWN);
    EXPECT_EQ(result.error_message, "Unexpected error: the image library gave up");
    ASSERT_TRUE(result.exception_evidence);
    EXPECT_EQ(result.exception_evidence->category, "std::runtime_error");
    EXPECT_TRUE(in_order(logged(staging()), {"ERROR unexpected engine failure"}));
    EXPECT_EQ(backend.starts(), 0);
}

TEST_F(EngineTest, ABuilderFailureCarriesItsCodeAndWholeText) {
    // A FilesystemBuildError keeps the code IMAGE_BUILD_FAILED, its two texts are joined by a
    // space, and no exception evidence is kept.
    builder.before_build = [] { throw FilesystemBuildError("Failed to create the UDF image.", "disk on fire"); };
    auto result = run();
    EXPECT_EQ(result.error_code, ErrorCode::IMAGE_BUILD_FAILED);
    EXPECT_EQ(result.error_message, "Failed to create the UDF image. disk on fire");
    EXPECT_FALSE(result.exception_evidence);
    EXPECT_THAT(log_text(staging()), HasSubstr("engine error | code='image_build_failed' message='Failed to create "
                                               "the UDF image. disk on fire'"));
}

TEST_F(EngineTest, ATreeTheImageCannotStoreIsRefusedBeforeHashing) {
    // A 255-byte name needs 256 bytes as a UDF file identifier, one more than the limit. The run
    // refuses it before any hashing or build, and no manifest is written.
    const std::string name(255, 'n');
    dir.write("src/" + name, "x");
    project = Project();
    project.add_paths({dir / "src"});
    bool hashed = false;
    callbacks.on_hashing = [&hashed](std::int64_t, std::int64_t, const std::string&) { hashed = true; };
    auto result = run();
    EXPECT_EQ(result.error_code, ErrorCode::IMAGE_BUILD_FAILED);
    EXPECT_EQ(result.error_message,
              fmt::format("Failed to create the UDF image. Failed to add file to image: src/{}: "
                          "name too long for UDF (256 bytes as a file identifier, at most 255): {}",
                          name, name));
    EXPECT_FALSE(hashed);
    EXPECT_EQ(builder.builds, 0);
    EXPECT_FALSE(fs::exists(staging() / MANIFEST_FILE));
    EXPECT_FALSE(result.exception_evidence);
    EXPECT_TRUE(in_order(logged(staging()), {"ERROR engine error"}));
}

TEST_F(EngineTest, ASourceRewrittenWhileManifestAndImageBothReadItIsNamed) {
    // The two readers are in the middle of one file when its first and last MiB are rewritten: each would
    // hold the same torn bytes, and the image would agree with the manifest.
    fs::path big = dir.write("src/big.bin", std::string(3 * testing::MIB, 'g'));
    testing::date_back(big);
    project = Project();
    project.add_paths({dir / "src"});
    testing::ChangeUnderTwoReaders change(big, testing::changes_in_place().front().apply);
    // The seam runs the change between source reads. The run must name the file and stop before
    // any image exists or the writer starts.
    services.between_source_reads = change.seam();
    auto result = run();
    EXPECT_TRUE(change.changed_under_both());
    EXPECT_EQ(result.error_code, ErrorCode::SOURCE_CHANGED);
    EXPECT_EQ(result.error_message, "src/big.bin changed while it was being read. Nothing was written to disc.");
    EXPECT_FALSE(result.image);
    EXPECT_FALSE(result.verification);
    EXPECT_EQ(backend.starts(), 0);
    EXPECT_TRUE(in_order(logged(staging()), {"ERROR engine error"}));
}

TEST_F(EngineTest, AbandoningIsRefusedOnceTheWriteHasBegun) {
    auto& abandoned = engine();
    // Abandoning before the run turns the run into CANCELLED without starting the writer.
    EXPECT_TRUE(abandoned.abandon_before_writing());
    auto result = abandoned.run(project, request(), callbacks, cancel_source.get_token());
    EXPECT_EQ(result.error_code, ErrorCode::CANCELLED);
    EXPECT_EQ(backend.starts(), 0);

    bool refused = false;
    // Once write progress arrives, abandon_before_writing is expected to return false.
    callbacks.on_writing = [this, &refused](const BurnProgress&) { refused = !engine_->abandon_before_writing(); };
    backend.script.progress = {progress_at(0.5, 100)};
    EXPECT_TRUE(run().success());
    EXPECT_TRUE(refused);
}

// One case per phase. Cancelling before the write stops the run, and cancelling during the write
// cancels the running writer once. Cancelling during the disc check still succeeds, with a partial
// verification.
TEST_F(EngineTest, CancelAtEachPhase) {
    struct Case {
        const char* name;
        std::function<void(EngineTest&)> arrange;
        VerificationChoice mode;
        ErrorCode code;
        std::string message;
        bool wrote;
        bool success;
        // The count of cancels the writer receives while running, 0 unless set.
        int writer_cancels = 0;
    };
    auto cancel = [](EngineTest& t) { t.cancel_source.request_stop(); };
    const Case cases[] = {
        {"while hashing",
         [cancel](EngineTest& t) {
             t.callbacks.on_hashing = [&t, cancel](std::int64_t, std::int64_t, const std::string&) { cancel(t); };
         },
         {},
         ErrorCode::CANCELLED,
         "Cancelled before writing.",
         false,
         false},
        {"while building",
         [cancel](EngineTest& t) { t.builder.before_build = [&t, cancel] { cancel(t); }; },
         {},
         ErrorCode::CANCELLED,
         "Cancelled before writing.",
         false,
         false},
        {"while checking the image",
         [cancel](EngineTest& t) {
             t.callbacks.on_stage = [&t, cancel](const Stage& shown) {
                 if (shown.kind == StageKind::IMAGE_CHECK) cancel(t);
             };
         },
         {},
         ErrorCode::CANCELLED,
         "Verification was cancelled before writing.",
         false,
         false},
        {"while building, without verification",
         [cancel](EngineTest& t) { t.builder.before_build = [&t, cancel] { cancel(t); }; }, VerificationMode::NONE,
         ErrorCode::CANCELLED, "Cancelled before writing.", false, false},
        {"while writing",
         [cancel](EngineTest& t) {
             t.backend.script.progress = {progress_at(0.1, 10)};
             t.backend.script.until_cancelled = true;
             t.callbacks.on_writing = [&t, cancel](const BurnProgress&) { cancel(t); };
         },
         {},
         ErrorCode::CANCELLED,
         "cancelled by user",
         true,
         false,
         1},
        {"after the last check, before the writer started",
         [cancel](EngineTest& t) {
             t.backend.script.until_cancelled = true;
             t.backend.script.on_start = [&t, cancel] { cancel(t); };
         },
         // Lost by the writer that was not running yet, and repeated once it was.
         {},
         ErrorCode::CANCELLED,
         "cancelled by user",
         true,
         false,
         1},
        {"while verifying the written copy",
         [cancel](EngineTest& t) {
             t.callbacks.on_stage = [&t, cancel](const Stage& shown) {
                 if (shown.kind == StageKind::DISC_CHECK) cancel(t);
             };
         },
         {},
         ErrorCode::OK,
         "",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        attempt.emplace("burn", fresh.path() / "attempt");
        // Every case starts from a new callback set, stop source, builder and script, because a
        // stop request cannot be withdrawn.
        callbacks = {};
        cancel_source = std::stop_source();
        builder.reset();
        backend.script = WriteScript();
        c.arrange(*this);
        // The backend's counters add up over all cases, so each case compares differences.
        const int starts = backend.starts();
        const int cancels = backend.cancels_while_running();
        auto result = engine().run(project, request(c.mode), callbacks, cancel_source.get_token());
        EXPECT_EQ(result.error_code, c.code);
        EXPECT_EQ(result.error_message, c.message);
        EXPECT_EQ(backend.starts() - starts, c.wrote ? 1 : 0);
        EXPECT_EQ(backend.cancels_while_running() - cancels, c.writer_cancels);
        EXPECT_EQ(result.success(), c.success);
        // Nothing can use an image that was never written; the caller removes it once the run has ended.
        const bool image_left = fs::exists(staging() / STAGING_IMAGE_FILE);
        // discard_unwritten_image returns true only when it removed an image, which happens only
        // if one exists and nothing was written.
        EXPECT_EQ(discard_unwritten_image(result, staging(), &*attempt), image_left && !c.wrote);
        EXPECT_EQ(fs::exists(staging() / STAGING_IMAGE_FILE), c.wrote);
        if (!c.wrote && c.code == ErrorCode::CANCELLED) {
            EXPECT_TRUE(in_order(logged(staging()), {"WARNING cancelled before writing; no staging image kept"}));
        }
        if (c.success) {
            ASSERT_TRUE(result.verification);
            EXPECT_TRUE(result.verification->cancelled);
            EXPECT_TRUE(in_order(logged(staging()), {"WARNING post-write verification cancelled",
                                                     "WARNING attempt write succeeded with partial verification"}));
        } else if (c.wrote) {
            ASSERT_TRUE(result.outcome);
            EXPECT_TRUE(result.outcome->cancelled);
            EXPECT_FALSE(result.verification);
        } else if (result.verification) {
            EXPECT_TRUE(result.verification->cancelled);
        }
    }
}

// Each case reports success while something contradicts it: exit status 1, a cancelled flag, or a
// process that ended with status 1 or was cancelled. Each case must end as UNKNOWN with no
// verification.
TEST_F(EngineTest, WriterCompletionMustBeConfirmed) {
    struct Case {
        const char* name;
        std::optional<int> outcome_exit;
        bool outcome_cancelled;
        std::optional<StreamResult> process;
    };
    StreamResult exit_one;
    exit_one.returncode = 1;
    StreamResult killed;
    // Status 0 alone is not enough: a cancelled process must not count as a confirmed completion.
    killed.returncode = 0;
    killed.cancelled = true;
    StreamResult clean;
    clean.returncode = 0;
    const Case cases[] = {
        {"success with exit status 1", 1, false, std::nullopt},
        {"success marked cancelled", 0, true, std::nullopt},
        {"process ended with status 1", 0, false, exit_one},
        {"process was cancelled", 0, false, killed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.script = WriteScript();
        backend.script.outcome.exit_code = c.outcome_exit;
        backend.script.outcome.cancelled = c.outcome_cancelled;
        backend.script.process = c.process;
        auto result = run();
        EXPECT_EQ(result.error_code, ErrorCode::UNKNOWN);
        EXPECT_EQ(result.error_message, "Writer completion could not be confirmed.");
        ASSERT_TRUE(result.outcome);
        EXPECT_FALSE(result.outcome->success);
        EXPECT_FALSE(result.verification);
    }
    // A clean process with status 0 and an untouched outcome succeeds.
    backend.script = WriteScript();
    backend.script.process = clean;
    EXPECT_TRUE(run().success());
}

TEST_F(EngineTest, WriteFailureCarriesTheWritersCodeAndDetail) {
    // The writer's own code and detail become the result's code and message.
    backend.script.outcome = WriteScript::failure(ErrorCode::WRITE_ERROR, "WRITE ERROR at block 1234");
    auto result = run();
    EXPECT_EQ(result.error_code, ErrorCode::WRITE_ERROR);
    EXPECT_EQ(result.error_message, "WRITE ERROR at block 1234");
    EXPECT_THAT(log_text(staging()), HasSubstr("burn finished | success=False exit_code=1 error='write_error'"));
}

TEST_F(EngineTest, RunsWithoutAnAttemptLog) {
    // Without an attempt log there is no log folder, raw log or log line, but the manifest is
    // still written to staging.
    auto result = engine(false).run(project, request(), callbacks, cancel_source.get_token());
    EXPECT_TRUE(result.success()) << result.error_message;
    EXPECT_FALSE(result.log_dir);
    ASSERT_TRUE(result.outcome);
    EXPECT_FALSE(result.outcome->log_dir);
    EXPECT_FALSE(result.outcome->raw_log);
    EXPECT_TRUE(fs::exists(staging() / MANIFEST_FILE));
    EXPECT_TRUE(logged(staging()).empty());
}

// Plain arguments stay bare, and spaces or tabs get single quotes. An argument holding a single
// quote gets double quotes, and a tab is written as a backslash and "t".
TEST(CommandText, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(command_text({"cdrskin", "dev=/dev/sr0", "/tmp/my image.iso", "it's", "tab\there"}),
              "cdrskin dev=/dev/sr0 '/tmp/my image.iso' \"it's\" 'tab\\there'");
}

}  // namespace
}  // namespace kelvora
