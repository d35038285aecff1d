// The pending verification as the faces see it: the refusal of new writes, the words that confirm a discard,
// and a retry that clears the record only when the disc proves it.
#include "workflows/pending.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/project.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

class PendingFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Logging to stderr is turned off for each test and turned back on in TearDown.
        set_stderr_logging(false);
        temp.write("src/a.txt", "alpha");
        Project project;
        project.add_paths({temp / "src"});
        // The manifest covers the single file src/a.txt, which contains "alpha".
        manifest = build_manifest(project.items);
        // The recovery seam hands back temp/disc as the disc's contents, so each test controls
        // what the read-back finds.
        services.recover = [this](const std::string&, std::int64_t, const RecoveryOptions&) { return temp / "disc"; };
    }
    void TearDown() override { set_stderr_logging(true); }

    // Creates a record for /dev/sr1 and marks it written, which is the state that blocks new
    // writes.
    PendingVerification written() {
        return store.mark_written(store.create(manifest, "/dev/sr1", "ARCHIVE", 4194304, BurnMode::SINGLE_SESSION,
                                               MediaInfo{"/dev/sr1", "DVD+R"}, 0, 1));
    }
    // Appending a single byte to the manifest file is enough to make the store report a checksum
    // mismatch.
    void damage(const PendingVerification& record) {
        std::ofstream(record.manifest_path, std::ios::binary | std::ios::app) << "x";
    }

    testing::TempDir temp;
    Manifest manifest;
    PendingVerificationStore store{temp / "state"};
    RetryServices services;
};

TEST_F(PendingFlowTest, NewWritesAreRefusedWhileARecordOrDamagedStateExists) {
    // An empty store refuses nothing.
    EXPECT_EQ(pending_write_refusal(store), std::nullopt);
    const auto record = written();
    EXPECT_EQ(pending_write_refusal(store),
              (PendingRefusal{PendingRefusal::Kind::PENDING, ErrorCode::VERIFY_INCOMPLETE,
                              "Verification is still pending. Resolve it before starting another write.", ""}));
    EXPECT_EQ(pending_status_text(record), "Write complete \u2014 verification pending.");
    // To confirm a discard, the user types the record's device path.
    EXPECT_EQ(discard_word(record), "/dev/sr1");

    damage(record);
    auto refusal = pending_write_refusal(store);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, PendingRefusal::Kind::DAMAGED);
    EXPECT_EQ(refusal->cause, "Recovery manifest checksum mismatch.");
    // The damaged record still names its drive; once it names none, the word to type is "discard".
    EXPECT_EQ(damaged_discard_word(store), "/dev/sr1");
    // Once the record is replaced by one naming /dev/sda, the expected word is no longer that
    // device but DAMAGED_DISCARD_WORD.
    temp.write("state/pending-verification/record.json", "{\"device\": \"/dev/sda\"}");
    EXPECT_EQ(damaged_discard_word(store), DAMAGED_DISCARD_WORD);
    discard_damaged(store);
    // Discarding the damaged state lifts the refusal.
    EXPECT_EQ(pending_write_refusal(store), std::nullopt);
}

TEST_F(PendingFlowTest, ARetryClearsTheRecordOnlyWhenTheDiscProvesIt) {
    const auto record = written();
    // "ALPHA" has the same size as "alpha", so only the content comparison can find the
    // difference.
    temp.write("disc/src/a.txt", "ALPHA");
    auto mismatch = retry_pending(store, record, {}, {}, services);
    EXPECT_EQ(mismatch.end, PendingRetryResult::End::UNRESOLVED);
    EXPECT_EQ(mismatch.code, ErrorCode::VERIFY_MISMATCH);
    ASSERT_TRUE(mismatch.report);
    EXPECT_FALSE(mismatch.report->passed);
    // A mismatch leaves the record in the store.
    EXPECT_TRUE(store.load());

    services.recover = [](const std::string&, std::int64_t, const RecoveryOptions&) -> fs::path {
        throw RecoveryTimeout();
    };
    // A read-back time-out produces no report, maps to READBACK_FAILED, and also keeps the record.
    auto timed_out = retry_pending(store, record, {}, {}, services);
    EXPECT_EQ(timed_out.end, PendingRetryResult::End::READBACK_TIMED_OUT);
    EXPECT_EQ(timed_out.code, ErrorCode::READBACK_FAILED);
    EXPECT_EQ(timed_out.report, std::nullopt);
    EXPECT_TRUE(store.load());

    services.recover = [this](const std::string&, std::int64_t, const RecoveryOptions&) { return temp / "disc"; };
    temp.write("disc/src/a.txt", "alpha");
    // With matching content the retry passes and the record is cleared from the store.
    auto passed = retry_pending(store, record, {}, {}, services);
    EXPECT_EQ(passed.end, PendingRetryResult::End::PASSED);
    EXPECT_EQ(passed.code, ErrorCode::OK);
    EXPECT_EQ(passed.note_failure, std::nullopt);
    EXPECT_EQ(store.load(), std::nullopt);
}

}  // namespace
}  // namespace kelvora
