/*
 * Tests retry_pending_verification, which verifies a disc from the pending store again. The
 * fixture builds a manifest over src/a.txt and src/b.txt and puts identical copies under disc/ as
 * the read-back mount. It replaces services.recover with a stub that records the device, the byte
 * count and the options, then either runs a test's recover override or reports a preparing stage
 * and returns disc/. The tests check the recovery options for each kind of record, the stage
 * texts, and how a timeout, a deferral, a wrong target, wrong contents or a missing manifest end
 * up in the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/project.h"
#include "engine/pending_retry.h"
#include "optical/backend_test_support.h"
#include "support/stages.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::stage_of;
using testing::TempDir;

class RetryTest : public ::testing::Test {
public:
    void SetUp() override {
        temp.write("src/a.txt", "alpha");
        temp.write("src/b.txt", "bravo");
        Project project;
        project.add_paths({temp / "src"});
        manifest = build_manifest(project.items);
        // The disc as it reads back: the same files below its mount point.
        temp.write("disc/src/a.txt", "alpha");
        temp.write("disc/src/b.txt", "bravo");
        services.store = &store;
        // The stub records its arguments before any override runs, so a test that throws from
        // recover can still check them.
        services.recover = [this](const std::string& device, std::int64_t bytes, const RecoveryOptions& options) {
            seen = options;
            seen_device = device;
            seen_bytes = bytes;
            // A test's override replaces the default path: the preparing stage followed by the
            // disc folder.
            if (recover) return recover(options);
            options.stage_cb(stage_of("preparing", 120));
            return temp / "disc";
        };
        sink.on_stage = [this](const Stage& stage) { stages.push_back(stage_text(stage)); };
    }

    // A record of 1 << 20 = 1,048,576 bytes on /dev/sr0. The optional argument is 1 for
    // multisession records and empty otherwise.
    PendingVerification record(BurnMode mode = BurnMode::SINGLE_SESSION) {
        return store.create(manifest, "/dev/sr0", "LABEL", 1 << 20, mode, testing::blank_dvd(), 0,
                            mode == BurnMode::MULTISESSION ? std::optional<std::int64_t>(1) : std::nullopt,
                            temp / "attempt");
    }

    TempDir temp;
    Manifest manifest;
    PendingVerificationStore store{temp / "state"};
    RetryServices services;
    ProgressSink sink;
    std::stop_source cancel;
    std::function<fs::path(const RecoveryOptions&)> recover;
    std::optional<RecoveryOptions> seen;
    std::string seen_device;
    std::int64_t seen_bytes = 0;
    std::vector<std::string> stages;
};

TEST_F(RetryTest, AWrittenSingleSessionDiscIsRecoveredAndVerified) {
    // A record marked written gives the "Write complete" stage text. An unmarked one reads as
    // uncertain.
    auto written = store.mark_written(record());
    auto result = retry_pending_verification(RetryTarget::of(written), sink, cancel.get_token(), services);
    EXPECT_EQ(result.error_code, ErrorCode::OK) << result.error_message;
    ASSERT_TRUE(result.verification);
    EXPECT_TRUE(result.verification->passed) << result.verification->summary();
    EXPECT_EQ(result.verification->verified_files, 2);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen_device, "/dev/sr0");
    EXPECT_EQ(seen_bytes, 1 << 20);
    // A retry is not straight after a write, has no cycle recorded yet, and checks the disc's
    // identity. A single-session retry does not need a mount.
    EXPECT_FALSE(seen->post_write);
    EXPECT_FALSE(seen->require_mount);
    EXPECT_FALSE(seen->cycle_attempted);
    EXPECT_TRUE(seen->identity_check);
    EXPECT_EQ(stages, (std::vector<std::string>{"Write complete. Preparing verification… 120 seconds remaining.",
                                                "Verifying the written disc."}));
    EXPECT_TRUE(store.load()) << "clearing is the caller's decision";
}

TEST_F(RetryTest, AnUncertainWriteNeverOpensTheTrayAndSaysSo) {
    // The record is left unmarked, so the write counts as uncertain.
    auto uncertain = record();
    recover = [&](const RecoveryOptions& options) -> fs::path {
        options.stage_cb(stage_of("preparing", 120));
        options.stage_cb(stage_of("pending"));
        // Reporting a cycle attempt has to persist it; the store's copy is checked at the end.
        options.on_cycle_attempt();
        throw RecoveryTimeout();
    };
    auto result = retry_pending_verification(RetryTarget::of(uncertain), sink, cancel.get_token(), services);
    EXPECT_EQ(result.error_code, ErrorCode::READBACK_FAILED);
    // A timeout becomes a read-back failure with no verification report and no exception evidence.
    EXPECT_EQ(result.error_message, "Reading the disc back failed. Write complete \u2014 verification pending.");
    EXPECT_FALSE(result.verification);
    EXPECT_FALSE(result.exception_evidence);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->cycle_attempted);
    EXPECT_EQ(stages,
              (std::vector<std::string>{"Write outcome uncertain. Preparing verification… 120 seconds remaining.",
                                        "Write outcome uncertain \u2014 verification pending."}));
    EXPECT_TRUE(store.load()->cycle_attempted);
}

TEST_F(RetryTest, AMultisessionDiscIsReadThroughItsMountWithoutLookingForExtraFiles) {
    auto written = store.mark_written(record(BurnMode::MULTISESSION));
    // A file from an older session under the mount does not fail verification of a multisession
    // record.
    temp.write("disc/older-session.txt", "from before");
    auto result = retry_pending_verification(RetryTarget::of(written), sink, cancel.get_token(), services);
    EXPECT_TRUE(seen->require_mount);
    ASSERT_TRUE(result.verification);
    EXPECT_TRUE(result.verification->passed) << result.verification->summary();
    EXPECT_EQ(result.verification->target_kind, "directory");
}

TEST_F(RetryTest, DeferringDuringRecoveryGivesACancelledReport) {
    // Sample mode and the source totals must carry into the cancelled report even though nothing
    // was read.
    manifest.mode = VerificationMode::SAMPLE;
    manifest.source_files = 40;
    manifest.source_bytes = 123456;
    auto written = store.mark_written(record());
    recover = [this](const RecoveryOptions& options) -> fs::path {
        cancel.request_stop();
        EXPECT_TRUE(options.cancel_cb());  // the token reaches recovery
        throw RecoveryDeferred();
    };
    auto result = retry_pending_verification(RetryTarget::of(written), sink, cancel.get_token(), services);
    EXPECT_EQ(result.error_code, ErrorCode::CANCELLED);
    EXPECT_EQ(result.error_message, "Verification stopped; it stays pending.");
    ASSERT_TRUE(result.verification);
    const auto& report = *result.verification;
    EXPECT_TRUE(report.cancelled);
    EXPECT_FALSE(report.passed);
    EXPECT_EQ(report.mode, VerificationMode::SAMPLE);
    EXPECT_EQ(report.source_files, 40);
    EXPECT_EQ(report.source_bytes, 123456);
}

TEST_F(RetryTest, ATargetThatIsNotThePendingDiscIsRefused) {
    auto written = record();
    auto other = RetryTarget::of(written);
    // Same record, other drive: the target no longer matches the pending disc.
    other.device = "/dev/sr1";
    auto result = retry_pending_verification(other, sink, cancel.get_token(), services);
    EXPECT_EQ(result.error_code, ErrorCode::UNKNOWN);
    EXPECT_EQ(result.error_message, "The requested verification does not match the pending disc.");
    // The mismatch is refused before recovery is reached.
    EXPECT_FALSE(seen);
}

TEST_F(RetryTest, ADiscThatDoesNotMatchEndsOnTheVerificationCode) {
    auto written = store.mark_written(record());
    // Same size but different bytes, so only the content check catches it.
    temp.write("disc/src/b.txt", "BRAVO");
    auto result = retry_pending_verification(RetryTarget::of(written), sink, cancel.get_token(), services);
    EXPECT_EQ(result.error_code, ErrorCode::VERIFY_MISMATCH);
    ASSERT_TRUE(result.verification);
    EXPECT_FALSE(result.verification->passed);
}

TEST_F(RetryTest, AnUnreadableManifestEndsInTheResultNotAnException) {
    auto written = store.mark_written(record());
    auto target = RetryTarget::of(written);
    // A missing manifest gives an error result rather than an exception, and recovery is never
    // reached.
    target.manifest_path = temp / "missing.json";
    auto result = retry_pending_verification(target, sink, cancel.get_token(), services);
    EXPECT_EQ(result.error_code, ErrorCode::UNKNOWN);
    EXPECT_FALSE(result.error_message.empty());
    EXPECT_FALSE(result.exception_evidence);
    EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace kelvora
