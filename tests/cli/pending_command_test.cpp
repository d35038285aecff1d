/*
 * Tests the `pending` command through `run`, using a fixture that stores a real
 * pending-verification record and swaps disc recovery, terminal detection and the confirmation
 * prompt for lambdas. Each test first writes a record with `written`. It then runs `pending` bare,
 * with --json, --verify or --discard, and checks the exit status, the exact text and whether the
 * store still holds a record. Unless a test sets `recover`, the recovery stub returns temp/disc,
 * so `disc_with` decides what a verify reads back. Attempt-log assertions read the log in whatever
 * folder the record names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "cli/cli_run.h"
#include "core/json.h"
#include "core/log.h"
#include "core/project.h"
#include "diagnostics/attempt_log.h"
#include "support/stages.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PendingCommandTest : public ::testing::Test {
public:
    // Stderr logging is off so log lines cannot mix into the captured command output; TearDown
    // turns it back on.
    void SetUp() override {
        set_stderr_logging(false);
        temp.write("src/a.txt", "alpha");
        temp.write("src/b.txt", "bravo");
        Project project;
        project.add_paths({temp / "src"});
        manifest = build_manifest(project.items);
        // The attempt folder must exist before a record names it; its attempt log is the file
        // `attempt_log` reads back.
        fs::create_directories(attempt_dir);
        context.engine.pending_store = &store;
        // Recovery stub: it ignores the device string and the integer argument and defers to a
        // test's `recover` when set. Otherwise it reports a "ready" stage and returns temp/disc as
        // the readable disc.
        context.engine.recover = [this](const std::string&, std::int64_t, const RecoveryOptions& options) {
            if (recover) return recover(options);
            options.stage_cb(testing::stage_of("ready"));
            return temp / "disc";
        };
        // Not a terminal, so nothing is drawn in place. Every confirmation prompt is answered with
        // `answer`, which stays nullopt until a test sets it.
        context.stderr_is_terminal = [] { return false; };
        context.read_line = [this] { return answer; };
    }
    void TearDown() override { set_stderr_logging(true); }

    PendingVerification written() { return written(attempt_dir); }
    // Creates a record for the fixture's manifest: /dev/sr0, label ARCHIVE, 4194304 bytes, single
    // session, write address 0, one expected session, with `log_dir` as its attempt folder. It
    // then marks the record written. The returned copy carries the token and manifest path that
    // the JSON output is compared with.
    PendingVerification written(const fs::path& log_dir) {
        return store.mark_written(store.create(manifest, "/dev/sr0", "ARCHIVE", 4194304, BurnMode::SINGLE_SESSION,
                                               MediaInfo{"/dev/sr0", "DVD+R"}, 0, 1, log_dir));
    }
    // Lays the disc out under src/, as the manifest expects, with b.txt matching. Only "alpha" as
    // a.txt makes the disc pass; any other content is a mismatch.
    void disc_with(const std::string& a_content) {
        temp.write("disc/src/a.txt", a_content);
        temp.write("disc/src/b.txt", "bravo");
    }
    std::string attempt_log() const { return testing::read_all(attempt_dir / ATTEMPT_LOG_FILE); }

    testing::TempDir temp;
    HomeGuard home{temp.path()};
    // Named like an attempt folder inside the store's own logs folder, so the command treats it as
    // one of its own.
    fs::path attempt_dir = temp / "kelvora/logs/cli-burn-20250114T093005Z-1";
    Manifest manifest;
    // The store's root is temp/kelvora, the parent of the logs folder that holds attempt_dir.
    PendingVerificationStore store{temp / "kelvora"};
    Context context;
    // Per-case replacement for the default recovery path; nullptr falls back to the stub's
    // ready-and-return-disc behaviour.
    std::function<fs::path(const RecoveryOptions&)> recover;
    std::optional<std::string> answer;
};

TEST_F(PendingCommandTest, ShowsTheRecordOrThatNothingIsPending) {
    auto none = run({"pending"}, context);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No verification is pending.\n");
    // With nothing pending, --json prints the JSON literal null instead of an object.
    EXPECT_EQ(run({"pending", "--json"}, context).out, "null\n");

    // A record is something a script must notice: status 1, and the text ends with the ways forward.
    auto record = written();
    auto shown = run({"pending"}, context);
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out,
              "Write complete \u2014 verification pending.\nStatus: written\nDevice: /dev/sr0\nLabel: ARCHIVE\n"
              "Image size: 4194304 bytes\nWrite address: 0\nAttempt log: " +
                  attempt_dir.string() +
                  "\nTo verify that disc now: kelvora pending --verify\n"
                  "To give up on proving that disc: kelvora pending --discard\n");
    EXPECT_EQ(shown.err, "");
    // JSON output also exits 1 while a record exists, and it must parse under the strict parser.
    auto json = run({"pending", "--json"}, context);
    EXPECT_EQ(json.status, 1);
    auto doc = parse_json_strict(json.out);
    ASSERT_TRUE(doc.ok()) << json.out;
    EXPECT_EQ(doc.value["status"], "written");
    EXPECT_EQ(doc.value["token"], record.token);
    EXPECT_EQ(doc.value["manifest_path"], record.manifest_path.string());
    EXPECT_EQ(doc.value["expected_sessions"], 1);
    EXPECT_EQ(doc.value["burn_mode"], "single_session");
    EXPECT_EQ(doc.value["cycle_attempted"], false);
    // Keys come out sorted with two-space indentation, so burn_mode is the first key.
    EXPECT_THAT(json.out, StartsWith("{\n  \"burn_mode\": "));

    // The three flags exclude each other; any two together is a usage error with status 2.
    auto both = run({"pending", "--verify", "--discard"}, context);
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err, "error: use at most one of --json, --verify and --discard\n");
}

TEST_F(PendingCommandTest, VerifyClearsTheRecordOnlyWhenTheDiscPasses) {
    // All cases share this one record, in order. Both failing cases must leave it stored so the
    // last case can still verify it and clear it.
    written();
    struct Case {
        const char* name;
        std::function<void(PendingCommandTest&)> arrange;
        int status;
        std::string err;
        bool cleared;
    };
    const Case cases[] = {
        {"disc does not match", [](PendingCommandTest& t) { t.disc_with("ALPHA"); }, 1,
         fmt::format("error (verify_mismatch): {}\n", user_message(ErrorCode::VERIFY_MISMATCH)), false},
        {"disc never readable",
         [](PendingCommandTest& t) {
             // The stub reports a close-tray stage with 0 seconds left, then a pending stage, and
             // then times out. Stderr must end with the tray prompt, the pending banner and the
             // readback_failed error, in that order.
             t.recover = [](const RecoveryOptions& options) -> fs::path {
                 options.stage_cb(testing::stage_of("close_tray", 0));
                 options.stage_cb(testing::stage_of("pending"));
                 throw RecoveryTimeout();
             };
         },
         1,
         "Close the drive tray to continue verification. User action: 0 seconds remaining.\n"
         "Write complete \u2014 verification pending.\n"
         "error (readback_failed): Reading the disc back failed. Write complete \u2014 verification pending.\n",
         false},
        {"disc passes", [](PendingCommandTest& t) { t.disc_with("alpha"); }, 0, "Verifying disc…\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset so the previous case's throwing stub does not carry over into a case that only
        // changes the disc.
        recover = nullptr;
        c.arrange(*this);
        auto result = run({"pending", "--verify"}, context);
        EXPECT_EQ(result.status, c.status);
        // EndsWith, because verify may print progress lines to stderr before the final message.
        EXPECT_THAT(result.err, ::testing::EndsWith(c.err));
        // `cleared` means the store no longer loads any record.
        EXPECT_EQ(!store.load(), c.cleared);
        EXPECT_EQ(result.out.ends_with("\nVerification passed; new writes may start again.\n"), c.cleared)
            << result.out;
    }
    // The failed and the passed retry both append to the attempt log that the record names.
    EXPECT_THAT(attempt_log(), HasSubstr("post-write verification retry | target='/dev/sr0' summary='FAIL: "));
    EXPECT_THAT(attempt_log(), HasSubstr("post-write verification retry | target='/dev/sr0' summary='PASS: 2 file(s)"));
    // After the pass the record is gone, so a further verify reports nothing pending.
    EXPECT_EQ(run({"pending", "--verify"}, context).out, "No verification is pending.\n");
}

TEST_F(PendingCommandTest, DiscardNeedsTheDeviceTyped) {
    written();
    // An answer that is not the record's device refuses the discard with status 4 and keeps the
    // record.
    answer = "/dev/sr1";
    auto refused = run({"pending", "--discard"}, context);
    EXPECT_EQ(refused.status, 4);
    EXPECT_THAT(refused.out, ::testing::EndsWith("Type exactly '/dev/sr0' to discard this verification (the disc's "
                                                 "content stays unproven): Not confirmed. Aborted.\n"));
    EXPECT_TRUE(store.load());

    answer = "/dev/sr0";
    auto done = run({"pending", "--discard"}, context);
    EXPECT_EQ(done.status, 0);
    EXPECT_THAT(done.out, ::testing::EndsWith(
                              "Pending verification discarded. The content of the disc written in /dev/sr0 was never "
                              "proven.\n"));
    EXPECT_FALSE(store.load());
    // A discard is logged as a warning in the record's attempt log, together with the device and
    // the record's status.
    EXPECT_THAT(attempt_log(),
                HasSubstr("WARNING pending verification discarded by the user | device='/dev/sr0' status='written'"));
    EXPECT_EQ(run({"pending", "--discard"}, context).out, "No verification is pending.\n");
}

// Every case names a log folder the command must not write to. These are a folder outside logs,
// one reached through "..", a symlinked folder, a symlinked log file and a log hard-linked to
// victim. The discard still succeeds, notes on stderr that the log was left alone, and changes
// neither file.
TEST_F(PendingCommandTest, OnlyAnAttemptFolderOfOursIsAppendedTo) {
    // What a record may name to make the command append elsewhere.
    const fs::path victim = temp.write("victim.txt", "precious\n");
    const fs::path elsewhere = temp.write("elsewhere/kelvora.log", "other\n").parent_path();
    const fs::path logs = temp / "kelvora/logs";
    fs::create_directory_symlink(elsewhere, logs / "cli-burn-linked");
    fs::create_directories(logs / "cli-burn-log-link");
    fs::create_symlink(victim, logs / "cli-burn-log-link" / ATTEMPT_LOG_FILE);
    fs::create_directories(logs / "cli-burn-hard-link");
    fs::create_hard_link(victim, logs / "cli-burn-hard-link" / ATTEMPT_LOG_FILE);
    const fs::path cases[] = {
        elsewhere,
        logs / ".." / ".." / "elsewhere",
        logs / "cli-burn-linked",
        logs / "cli-burn-log-link",
        logs / "cli-burn-hard-link",
    };
    answer = "/dev/sr0";
    for (const auto& log_dir : cases) {
        SCOPED_TRACE(log_dir.string());
        // A fresh record for each case; each successful discard removes it again, so there is
        // exactly one record per run.
        written(log_dir);
        auto discarded = run({"pending", "--discard"}, context);
        EXPECT_EQ(discarded.status, 0);
        EXPECT_THAT(discarded.err, HasSubstr("note: the attempt log was left alone: "));
        EXPECT_EQ(testing::read_all(victim), "precious\n");
        EXPECT_EQ(testing::read_all(elsewhere / ATTEMPT_LOG_FILE), "other\n");
    }
    // No record named the fixture's own attempt folder, so no log may appear there.
    EXPECT_FALSE(fs::exists(attempt_dir / ATTEMPT_LOG_FILE));
}

TEST_F(PendingCommandTest, DamagedStateIsShownAsSuchAndCanBeRemovedAfterConfirmation) {
    auto record = written();
    // One byte of the stored manifest changed.
    auto text = testing::read_all(record.manifest_path);
    // Flipping the low bit of the middle byte keeps the size but breaks the stored checksum.
    text[text.size() / 2] ^= 1;
    {
        std::ofstream out(record.manifest_path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    const std::string unreadable =
        "error: Pending verification recovery data is unreadable or invalid; no new write is allowed.\n"
        "Cause: Recovery manifest checksum mismatch.\n";
    // The bare, --json and --verify forms all report the same unreadable-state error with status 2
    // and empty stdout, and they point only to --discard.
    for (auto args : {std::vector<std::string>{"pending"}, {"pending", "--json"}, {"pending", "--verify"}}) {
        auto shown = run(args, context);
        EXPECT_EQ(shown.status, 2);
        EXPECT_EQ(shown.err, unreadable + "To give up on proving that disc: kelvora pending --discard\n");
        EXPECT_EQ(shown.out, "");
    }
    // "discard" is not the device path, so the confirmation fails with status 4 and the record
    // folder stays.
    answer = "discard";
    auto refused = run({"pending", "--discard"}, context);
    EXPECT_EQ(refused.status, 4);
    EXPECT_THAT(refused.out, StartsWith("Type exactly '/dev/sr0' to remove the unreadable verification state"));
    EXPECT_TRUE(fs::exists(store.record_dir()));

    answer = "/dev/sr0";
    auto removed = run({"pending", "--discard"}, context);
    EXPECT_EQ(removed.status, 0);
    // The removal still prints the unreadable-state error first, but without the discard hint.
    EXPECT_EQ(removed.err, unreadable);
    EXPECT_THAT(removed.out, ::testing::EndsWith("The unreadable verification state was removed. Whatever was written "
                                                 "was never proven.\n"));
    EXPECT_FALSE(fs::exists(store.record_dir()));
    EXPECT_EQ(run({"pending"}, context).out, "No verification is pending.\n");
}

}  // namespace
}  // namespace kelvora
