#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/project.h"
#include "engine/pending_retry.h"
#include "support/errors.h"
#include "support/fakes/backend_test_support.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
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
        services.recover = [this](const std::string& device, std::int64_t bytes, const RecoveryOptions& options) {
            seen = options;
            seen_device = device;
            seen_bytes = bytes;
            if (recover) return recover(options);
            options.stage_cb("preparing:120");
            return temp / "disc";
        };
        callbacks.on_stage = [this](const std::string& text) { stages.push_back(text); };
    }

    PendingVerification record(BurnMode mode = BurnMode::SINGLE_SESSION) {
        return store.create(manifest, "/dev/sr0", "LABEL", 1 << 20, mode, testing::blank_dvd(), 0,
                            mode == BurnMode::MULTISESSION ? std::optional<std::int64_t>(1) : std::nullopt,
                            temp / "attempt");
    }

    TempDir temp;
    Manifest manifest;
    PendingVerificationStore store{temp / "state"};
    RetryServices services;
    RetryCallbacks callbacks;
    std::function<fs::path(const RecoveryOptions&)> recover;
    std::optional<RecoveryOptions> seen;
    std::string seen_device;
    std::int64_t seen_bytes = 0;
    std::vector<std::string> stages;
};

TEST_F(RetryTest, AWrittenSingleSessionDiscIsRecoveredAndVerified) {
    auto written = store.mark_written(record());
    auto report = retry_pending_verification(RetryTarget::of(written), callbacks, services);
    EXPECT_TRUE(report.passed) << report.summary();
    EXPECT_EQ(report.verified_files, 2);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen_device, "/dev/sr0");
    EXPECT_EQ(seen_bytes, 1 << 20);
    EXPECT_FALSE(seen->post_write);
    EXPECT_FALSE(seen->require_mount);
    EXPECT_FALSE(seen->cycle_attempted);
    EXPECT_TRUE(seen->identity_check);
    EXPECT_EQ(stages, std::vector<std::string>{"Write complete. Preparing verification… 120 seconds remaining."});
    EXPECT_TRUE(store.load()) << "clearing is the caller's decision";
}

TEST_F(RetryTest, AnUncertainWriteNeverOpensTheTrayAndSaysSo) {
    auto uncertain = record();
    recover = [&](const RecoveryOptions& options) -> fs::path {
        options.stage_cb("preparing:120");
        options.stage_cb("pending");
        options.on_cycle_attempt();
        throw RecoveryTimeout();
    };
    EXPECT_THROW(retry_pending_verification(RetryTarget::of(uncertain), callbacks, services), RecoveryTimeout);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->cycle_attempted);
    EXPECT_EQ(stages,
              (std::vector<std::string>{"Write outcome uncertain. Preparing verification… 120 seconds remaining.",
                                        "Write outcome uncertain \u2014 verification pending."}));
    EXPECT_TRUE(store.load()->cycle_attempted);
}

TEST_F(RetryTest, AMultisessionDiscIsReadThroughItsMountWithoutLookingForExtraFiles) {
    auto written = store.mark_written(record(BurnMode::MULTISESSION));
    temp.write("disc/older-session.txt", "from before");
    auto report = retry_pending_verification(RetryTarget::of(written), callbacks, services);
    EXPECT_TRUE(seen->require_mount);
    EXPECT_TRUE(report.passed) << report.summary();
    EXPECT_EQ(report.target_kind, "directory");
}

TEST_F(RetryTest, DeferringDuringRecoveryGivesACancelledReport) {
    manifest.mode = VerificationMode::SAMPLE;
    manifest.source_files = 40;
    manifest.source_bytes = 123456;
    auto written = store.mark_written(record());
    recover = [](const RecoveryOptions&) -> fs::path { throw RecoveryDeferred(); };
    auto report = retry_pending_verification(RetryTarget::of(written), callbacks, services);
    EXPECT_TRUE(report.cancelled);
    EXPECT_FALSE(report.passed);
    EXPECT_EQ(report.mode, VerificationMode::SAMPLE);
    EXPECT_EQ(report.source_files, 40);
    EXPECT_EQ(report.source_bytes, 123456);
}

TEST_F(RetryTest, ATargetThatIsNotThePendingDiscIsRefused) {
    auto written = record();
    auto other = RetryTarget::of(written);
    other.device = "/dev/sr1";
    EXPECT_EQ(
        testing::error_text<std::invalid_argument>([&] { retry_pending_verification(other, callbacks, services); }),
        "The requested verification does not match the pending disc.");
    EXPECT_FALSE(seen);
}

TEST(RetryStageText, OnlyAnUnconfirmedWriteIsWordedAsUncertain) {
    PendingVerification record;
    record.status = PENDING_WRITTEN;
    EXPECT_EQ(retry_stage_text("deferred", record), "Write complete \u2014 verification deferred.");
    EXPECT_EQ(retry_stage_text("deferred", std::nullopt), "Write complete \u2014 verification deferred.");
    record.status = PENDING_WRITE_UNCERTAIN;
    EXPECT_EQ(retry_stage_text("deferred", record), "Write outcome uncertain \u2014 verification deferred.");
    EXPECT_EQ(retry_stage_text("ready", record), "Verifying disc…");
}

}  // namespace
}  // namespace kelvora
