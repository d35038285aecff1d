/*
 * Tests the burn command end to end through run() and main(), checking exact exit status, stdout
 * and stderr, and the files each attempt leaves under the state folder's logs directory. Every
 * test gets a fresh fixture: a temporary source tree, a home folder under the temporary directory,
 * and fake engine services. Real burns are checked only up to the point where they are refused.
 * Dry runs go through scan, manifest, image, simulated write and verification. Failures are
 * injected by replacing engine or context seams (tool_version, free_space, between_source_reads,
 * end_process), which the command calls mid-run, after the attempt folder exists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "cli/cli_run.h"
#include "core/app.h"
#include "core/log.h"
#include "core/project.h"
#include "core/sha256.h"
#include "diagnostics/attempt_log.h"
#include "filesystem/xorriso_iso_builder.h"
#include "support/engine/engine_services.h"
#include "support/source_changes.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"
#include "verify/pending_store.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Shared fixture: SetUp's two source files give the "2 file(s), 200.0 kB" totals several tests
// expect, since 5 + 200000 bytes print as 200.0 kB.
class BurnCommandTest : public ::testing::Test {
public:
    void SetUp() override {
        // With logging off, result.err holds only the command's own messages, so tests can compare
        // it exactly.
        set_stderr_logging(false);
        temp.write("src/a.txt", "alpha");
        temp.write("src/sub/b.bin", std::string(200000, 'b'));
        // Installs the fakes into context.engine, handing them the fixture's pending-verification
        // store.
        engine_fakes.use_fakes(context.engine, records);
        // Both streams report non-terminal, so progress drawing on stderr stays off unless a test
        // turns it on.
        context.stderr_is_terminal = [] { return false; };
        context.stdout_is_terminal = [] { return false; };
    }
    // Undoes SetUp, including for the tests that toggle logging themselves.
    void TearDown() override { set_stderr_logging(true); }

    std::string source() const { return (temp / "src").string(); }

    /// The one attempt directory a run left.
    fs::path attempt_dir() const {
        // Expects exactly one attempt folder; tests that run the command more than once remove the
        // logs folder between runs.
        std::vector<fs::path> dirs;
        for (const auto& entry : fs::directory_iterator(state_dir() / "logs")) dirs.push_back(entry.path());
        EXPECT_EQ(dirs.size(), 1u);
        // Returns an empty path when there is none, so the failed EXPECT is reported instead of an
        // index error.
        return dirs.empty() ? fs::path() : dirs.front();
    }

    // Members are initialised in declaration order, so temp must come before home and records,
    // which are built from its path.
    testing::TempDir temp;
    // The refusal test checks that this temp/home folder was never created.
    HomeGuard home{temp / "home"};
    testing::FakeEngineServices engine_fakes;
    PendingVerificationStore records{temp / "records"};
    // Each test adjusts this context's seams before calling run.
    Context context;
};

// Without --yes-really-burn the command refuses with status 4, whether or not --device was given;
// the device is shown as "None" when it is absent. The source does not exist, so the absence of an
// unreadable_source error proves the refusal comes before the scan.
TEST_F(BurnCommandTest, ARealBurnNeedsTheAcknowledgementBeforeAnythingIsScanned) {
    const auto missing = (temp / "does-not-exist").string();
    struct Case {
        std::vector<std::string> args;
        std::string device_shown;
    };
    for (const auto& c : {Case{{"burn", missing}, "None"},
                          Case{{"burn", "--device", "/dev/sr1", "--speed", "4", missing}, "/dev/sr1"}}) {
        auto result = run(c.args, context);
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "REFUSING: a real burn requires --yes-really-burn in addition to\n"
                  "  --device and --speed, and this prompt must be answered:\n"
                  "  Type the device name (" +
                      c.device_shown + ") to confirm an irreversible write-once burn:\n");
    }
    // A refused burn leaves no home or state folder behind.
    EXPECT_FALSE(fs::exists(temp / "home")) << "nothing was created";
}

// Each case adds options after "burn --yes-really-burn" and ends with a missing source. Missing or
// invalid prerequisites give status 2 before any prompt. An answer other than the exact device
// gives status 4; that includes a trailing space, a prefix, or end of input, which prints a
// newline after the prompt. Only the exact answer gets through, and then the scan fails with
// status 2.
TEST_F(BurnCommandTest, RealBurnPrerequisitesAndTheTypedConfirmation) {
    const auto missing = (temp / "does-not-exist").string();
    std::vector<std::string> answers;
    std::optional<std::string> answer;
    // Reads whatever answer holds when the prompt is asked; the loop sets it per case.
    context.read_line = [&answer] { return answer; };
    context.find_cdrskin = [] { return std::optional<fs::path>("/usr/bin/cdrskin"); };
    const std::string prompt = "Type exactly '/dev/sr0' to burn (irreversible): ";
    struct Case {
        std::vector<std::string> options;
        std::optional<std::string> typed;
        bool cdrskin;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--speed", "4"}, std::nullopt, true, 2, "", "error: --device is required\n"},
        {{"--device", "/dev/sr0"}, std::nullopt, true, 2, "", "error: --speed is required and must be positive\n"},
        {{"--device", "/dev/sr0", "--speed", "-4"},
         std::nullopt,
         true,
         2,
         "",
         "error: --speed is required and must be positive\n"},
        {{"--device", "/dev/sr0", "--speed", "4"}, std::nullopt, false, 2, "", "error: cdrskin not installed\n"},
        {{"--device", "/dev/sr0", "--speed", "4", "--filesystem", "nope"},
         std::nullopt,
         true,
         2,
         "",
         "error: Unknown filesystem builder: 'nope'\n"},
        {{"--device", "/dev/sr0", "--speed", "4"}, "/dev/sr0 ", true, 4, prompt + "Not confirmed. Aborted.\n", ""},
        {{"--device", "/dev/sr0", "--speed", "4"}, "/dev/sr", true, 4, prompt + "Not confirmed. Aborted.\n", ""},
        {{"--device", "/dev/sr0", "--speed", "4"}, std::nullopt, true, 4, prompt + "\nNot confirmed. Aborted.\n", ""},
        // Confirmed: the scan is the first thing to fail here.
        {{"--device", "/dev/sr0", "--speed", "4"},
         "/dev/sr0",
         true,
         2,
         prompt,
         "error (unreadable_source): Not a readable file or directory: " + missing + "\n"},
    };
    // Cases run in order against the same context; each one reassigns the seams it depends on.
    for (const auto& c : cases) {
        std::vector<std::string> args{"burn", "--yes-really-burn"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(missing);
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        answer = c.typed;
        // Captures c by reference; the cases array outlives every run call in this test.
        context.find_cdrskin = [&c] { return c.cdrskin ? std::optional<fs::path>("/usr/bin/cdrskin") : std::nullopt; };
        auto result = run(args, context);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// A record already in the store blocks a real burn with status 1. This happens before the typed
// confirmation (asked stays 0) and before any attempt folder is made.
TEST_F(BurnCommandTest, APendingVerificationRefusesARealBurnBeforeTheConfirmation) {
    PendingVerificationStore store(temp / "state");
    Project project;
    project.add_paths({temp / "src"});
    // The record is built from a manifest of the fixture's sources, for /dev/sr0, as a
    // single-session write with a DVD+R medium.
    auto record = store.create(build_manifest(project.items), "/dev/sr0", "OLD", 4194304, BurnMode::SINGLE_SESSION,
                               MediaInfo{"/dev/sr0", "DVD+R"});
    // Points the engine at this store instead of the fixture's records store, so the record is
    // seen.
    context.engine.pending_store = &store;
    context.find_cdrskin = [] { return std::optional<fs::path>("/usr/bin/cdrskin"); };
    int asked = 0;
    // Counts how often the prompt would be read; the refusal must come first, so this stays at
    // zero.
    context.read_line = [&asked] {
        ++asked;
        return std::optional<std::string>("/dev/sr0");
    };
    const std::string discard_line = "To give up on proving that disc: kelvora pending --discard\n";
    // Flips the lowest bit of the middle byte of the recovery manifest and rewrites the file. For
    // a 100-byte manifest, byte 50 changes, so its checksum no longer matches.
    auto damage = [&record] {
        auto text = testing::read_all(record.manifest_path);
        text[text.size() / 2] ^= 1;
        std::ofstream out(record.manifest_path, std::ios::binary | std::ios::trunc);
        out << text;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string err;
    };
    const Case cases[] = {
        {"pending", [] {},
         "error (verify_incomplete): Verification is still pending. Resolve it before starting another write.\n"
         "To verify that disc now: kelvora pending --verify\n" +
             discard_line},
        // A damaged record blocks as well, and says what is wrong with it.
        {"damaged", damage,
         "error: Pending verification recovery data is unreadable or invalid; no new write is allowed.\n"
         "Cause: Recovery manifest checksum mismatch.\n" +
             discard_line},
    };
    // The damaged case runs second and relies on the record that the pending case's refusal left
    // in place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto result = run({"burn", "--yes-really-burn", "--device", "/dev/sr0", "--speed", "4", source()}, context);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(fs::exists(state_dir() / "logs")) << "no attempt was started";
}

// Each rate is rejected by argument parsing with usage text and status 2, before the missing
// source is looked at. "1e999" overflows a double to infinity, so it is rejected like "inf".
TEST_F(BurnCommandTest, SimulatedRateMustBeAFiniteNumberAboveZero) {
    const auto missing = (temp / "does-not-exist").string();
    for (const char* rate : {"0", "-5", "nan", "inf", "1e999"}) {
        SCOPED_TRACE(rate);
        auto result = run({"burn", "--dry-run", "--sim-speed", rate, missing}, context);
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, StartsWith("usage: kelvora burn"));
        EXPECT_THAT(result.err, HasSubstr("error: argument --sim-speed: "));
        EXPECT_THAT(result.err, Not(HasSubstr("unreadable_source")));
    }
}

// A dry run succeeds with a cli-burn-dry- attempt folder, progress redrawn with carriage returns,
// and the attempt files and log entries of the simulated backend.
TEST_F(BurnCommandTest, DryRunEndToEnd) {
    auto result = run({"burn", "--dry-run", "--label", "DRY", source()}, context);
    ASSERT_EQ(result.status, 0) << result.err;
    auto dir = attempt_dir();
    EXPECT_THAT(dir.filename().string(), StartsWith("cli-burn-dry-"));

    // Progress lines rewritten in place, then the result lines.
    auto tail = "\nLog: " + dir.string() + "\nWrite: OK\nPASS: 2 file(s), 200.0 kB verified\nSUCCESS\n";
    ASSERT_THAT(result.out, ::testing::EndsWith(tail));
    // Whatever precedes the fixed tail is progress, each redraw starting with a carriage return.
    auto progress = result.out.substr(0, result.out.size() - tail.size());
    EXPECT_THAT(progress, StartsWith("\r"));
    EXPECT_THAT(progress, ::testing::EndsWith("\r100.0% fifo 100% buf 100% 36.3x"));
    EXPECT_EQ(result.err, "");

    EXPECT_EQ(testing::names_in(dir), (std::vector<std::string>{"attempt.json", "cdrskin-raw.log", "command.txt",
                                                                "kelvora.log", "source-manifest.jsonl"}));
    auto log = testing::read_all(dir / ATTEMPT_LOG_FILE);
    EXPECT_THAT(log, HasSubstr("backend='dryrun'"));
    // With no medium, the dry-run backend simulates a BD-R of 25,000,000,000 bytes.
    EXPECT_THAT(log, HasSubstr("profile='BD-R sequential recording (dry-run simulated)', media_type='', "
                               "media_id='SIMULATED', capacity_bytes=25000000000"));
    // With no --speed given, 2x is chosen, and the recorded command carries speed=2.
    EXPECT_THAT(log, HasSubstr("selected_speed_x | value=2"));
    EXPECT_THAT(
        testing::read_all(dir / COMMAND_FILE),
        StartsWith("(dry-run) cdrskin --no_rc -v dev=/dev/sr0 gracetime=2 fs=64m assert_write_lba=0 -tao speed=2 "));
    EXPECT_EQ(testing::read_all(dir / RAW_LOG_FILE), "Kelvora dry-run backend: no physical media will be written.\n");
}

// A source named like the reserved KELVORA-PROOF folder conflicts with the embedded manifest:
// status 2, and no attempt folder. Without it, the fingerprint printed and logged is the SHA-256
// of the attempt's manifest copy.
TEST_F(BurnCommandTest, AnEmbeddedManifestIsFingerprintedOnScreenAndInTheAttemptLog) {
    temp.write("KELVORA-PROOF/mine.txt", "a source in the reserved place");
    auto refused = run({"burn", "--dry-run", "--embed-manifest", source(), (temp / "KELVORA-PROOF").string()}, context);
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, StartsWith("error (project_conflict): The source "));
    EXPECT_FALSE(fs::exists(state_dir() / "logs"));

    auto result = run({"burn", "--dry-run", "--embed-manifest", source()}, context);
    ASSERT_EQ(result.status, 0) << result.err;
    auto dir = attempt_dir();
    // The manifest kept in the attempt folder is, byte for byte, the one the disc carries.
    const std::string fingerprint = "sha256:" + sha256_hex(testing::read_all(dir / "source-manifest.jsonl"));
    EXPECT_THAT(result.out,
                ::testing::EndsWith("\nWrite: OK\nPASS: 2 file(s), 200.0 kB verified\nManifest fingerprint: " +
                                    fingerprint + "\nSUCCESS\n"));
    EXPECT_THAT(testing::read_all(dir / ATTEMPT_LOG_FILE),
                HasSubstr("manifest fingerprint | fingerprint='" + fingerprint +
                          "' embedded='KELVORA-PROOF/source-manifest.jsonl'"));
}

// A symbolic link to a file, a symbolic link to a folder, a named pipe and an empty folder are all
// skipped. The four are named on stderr and logged as warnings, and only a.txt and sub/b.bin reach
// the manifest (files=2).
TEST_F(BurnCommandTest, WhatTheScanLeftOutIsSaidOnStandardErrorAndListedInTheAttemptLog) {
    temp.write("photos-elsewhere/p.jpg", "jpeg");
    fs::create_symlink(temp / "photos-elsewhere", temp / "src/Photos");
    fs::create_symlink(temp / "src/a.txt", temp / "src/note.lnk");
    // mkfifo returns 0 on success; the test needs a real named pipe in the tree.
    ASSERT_EQ(::mkfifo((temp / "src/pipe").c_str(), 0600), 0);
    temp.mkdir("src/empty");
    auto result = run({"burn", "--dry-run", source()}, context);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string src = source() + "/";
    EXPECT_EQ(result.err, "skipped 4 entries: " + src + "note.lnk (symbolic link to a file), " + src +
                              "pipe (named pipe), " + src + "Photos (symbolic link to a folder), " + src +
                              "empty (empty folder)\n");
    EXPECT_THAT(result.out, ::testing::EndsWith("\nSUCCESS\n"));
    auto log = testing::read_all(attempt_dir() / ATTEMPT_LOG_FILE);
    EXPECT_THAT(log,
                HasSubstr("WARNING source skipped | source='" + src + "Photos' reason='symbolic link to a folder'"));
    EXPECT_THAT(log, HasSubstr("WARNING source skipped | source='" + src + "empty' reason='empty folder'"));
    EXPECT_THAT(log, HasSubstr("manifest created | files=2 "));
}

// Needs xorrisofs on the system. An open first session carries -multi in the write command, and
// --close leaves it out. The second half checks option combinations that are refused: argument
// conflicts give status 2, and weaker verification gives status 1.
TEST_F(BurnCommandTest, AMultisessionDryRunWritesAFirstSessionLeftOpenOrClosed) {
    if (!find_xorrisofs()) GTEST_SKIP() << "xorrisofs not installed";
    for (bool close : {false, true}) {
        std::vector<std::string> args{"burn", "--dry-run", "--multisession", "--label", "MS"};
        if (close) args.push_back("--close");
        args.push_back(source());
        auto result = run(args, context);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.out, ::testing::EndsWith("\nWrite: OK\nPASS: 2 file(s), 200.0 kB verified\nSUCCESS\n"));
        const fs::path dir = attempt_dir();
        EXPECT_THAT(testing::read_all(dir / ATTEMPT_LOG_FILE), HasSubstr("filesystem | value='iso9660-xorriso'"));
        const std::string command = testing::read_all(dir / COMMAND_FILE);
        EXPECT_THAT(command, HasSubstr(" assert_write_lba=0 -tao "));
        // The comparison is true only when -multi is absent, which must be exactly the --close
        // case.
        EXPECT_EQ(command.find(" -multi ") == std::string::npos, close) << command;
        // Removes this attempt so attempt_dir() finds only the next run's folder.
        fs::remove_all(dir);
    }

    struct Refusal {
        std::vector<std::string> options;
        int status;
        std::string err;
    };
    for (const auto& c : std::vector<Refusal>{
             {{"--close"}, 2, "error: --close needs --multisession\n"},
             {{"--multisession", "--filesystem", "udf-bridge"},
              2,
              "error: --multisession writes iso9660-xorriso sessions; --filesystem udf-bridge does not apply\n"},
             {{"--multisession", "--embed-manifest"},
              2,
              "error: --embed-manifest does not apply to --multisession yet\n"},
             {{"--multisession", "--no-verify"},
              1,
              "error (unknown): Multisession requires full SHA-256 verification.\n"},
             {{"--multisession", "--verification", "sample"},
              1,
              "error (unknown): Multisession requires full SHA-256 verification.\n"},
         }) {
        std::vector<std::string> args{"burn", "--dry-run"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(source());
        auto result = run(args, context);
        // The last option is enough to tell the cases apart in a failure message.
        EXPECT_EQ(result.status, c.status) << c.options.back();
        EXPECT_EQ(result.err, c.err) << c.options.back();
    }
}

// --no-verify overrides --verification sample: no PASS line, no source-manifest.jsonl, and the log
// says why.
TEST_F(BurnCommandTest, NoVerifyWinsOverSampleAndStillSucceeds) {
    auto result = run({"burn", "--dry-run", "--no-verify", "--verification", "sample", source()}, context);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, ::testing::EndsWith("\nWrite: OK\nSUCCESS\n"));
    auto dir = attempt_dir();
    EXPECT_EQ(testing::names_in(dir),
              (std::vector<std::string>{"attempt.json", "cdrskin-raw.log", "command.txt", "kelvora.log"}));
    EXPECT_THAT(testing::read_all(dir / ATTEMPT_LOG_FILE),
                HasSubstr("verification skipped; no SHA-256 manifest was created"));
}

// The tool_version seam runs after the image check and before the simulated write. It is used here
// to change "alpha" to "ALPHA" in the staged image in place, so the write succeeds and
// verification then reports one mismatch. --sim-speed 1e12 keeps the simulated write short. On
// failure, burn.iso stays in the attempt folder.
TEST_F(BurnCommandTest, AFailedDryRunKeepsTheImage) {
    // The staged image is damaged after its check: the simulated write goes ahead, the copy does not verify.
    context.engine.tool_version = [] {
        // The first entry under logs is this run's folder, the only one in a fresh home.
        auto image = (*fs::directory_iterator(state_dir() / "logs")).path() / STAGING_IMAGE_FILE;
        auto bytes = testing::read_all(image);
        std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
        // Seeks to the first occurrence of a.txt's content in the image bytes.
        out.seekp(static_cast<std::streamoff>(bytes.find("alpha")));
        out.write("ALPHA", 5);
        // Returns a version so the run goes on as if the tool were present.
        return std::optional<std::string>("1.5.4");
    };
    auto result = run({"burn", "--dry-run", "--sim-speed", "1e12", source()}, context);
    EXPECT_EQ(result.status, 1);
    auto dir = attempt_dir();
    EXPECT_THAT(result.out, HasSubstr("\nLog: " + dir.string() + "\nWrite: OK\nFAIL: "));
    EXPECT_THAT(result.out, ::testing::EndsWith("; mismatch=1\n  mismatch: src/a.txt content differs from manifest\n"
                                                "FAILURE (logs kept for inspection)\n"));
    EXPECT_EQ(result.err, fmt::format("error (verify_mismatch): {}\n", user_message(ErrorCode::VERIFY_MISMATCH)));
    EXPECT_EQ(testing::names_in(dir),
              (std::vector<std::string>{"attempt.json", "burn.iso", "cdrskin-raw.log", "command.txt", "kelvora.log",
                                        "source-manifest.jsonl"}));
}

// Twelve damaged files give mismatch=12. Stdout lists the first ten and "and 2 more", while the
// attempt log names all twelve.
TEST_F(BurnCommandTest, TheIssuesOfAFailedCheckAreListedAndAllLogged) {
    // Zero-padded names f00 to f11 keep the listing order predictable for the expected text.
    for (int i = 0; i < 12; ++i) temp.write(fmt::format("src/many/f{:02}.txt", i), fmt::format("content {:02}", i));
    // The staged image is damaged after its check, in every one of those files.
    context.engine.tool_version = [] {
        auto image = (*fs::directory_iterator(state_dir() / "logs")).path() / STAGING_IMAGE_FILE;
        auto bytes = testing::read_all(image);
        std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
        // Searching on from at + 1 finds every copy of "content ", one per source file.
        for (auto at = bytes.find("content "); at != std::string::npos; at = bytes.find("content ", at + 1)) {
            out.seekp(static_cast<std::streamoff>(at));
            // The replacement has the same 8 bytes as the original, so offsets and the image size
            // stay the same.
            out.write("CONTENT ", 8);
        }
        return std::optional<std::string>("1.5.4");
    };
    auto result = run({"burn", "--dry-run", "--sim-speed", "1e12", source()}, context);
    EXPECT_EQ(result.status, 1);
    std::string listed;
    for (int i = 0; i < 10; ++i)
        listed += fmt::format("  mismatch: src/many/f{:02}.txt content differs from manifest\n", i);
    EXPECT_THAT(result.out, ::testing::EndsWith("; mismatch=12\n" + listed +
                                                "  and 2 more; the attempt log lists them all\n"
                                                "FAILURE (logs kept for inspection)\n"));
    auto log = testing::read_all(attempt_dir() / ATTEMPT_LOG_FILE);
    for (int i = 0; i < 12; ++i)
        EXPECT_THAT(log, HasSubstr(fmt::format("verification issue | kind='mismatch' path='src/many/f{:02}.txt'", i)));
}

// A 3 MiB source changed in place between two reads of it (through the between_source_reads seam)
// ends the run with source_changed and status 1. Stdout then has only the log folder and the
// failure line, because the run stops before writing.
TEST_F(BurnCommandTest, ASourceRewrittenWhileItIsReadNamesItAndEndsBeforeWriting) {
    fs::path big = temp.write("src/big.bin", std::string(3 * testing::MIB, 'g'));
    testing::date_back(big);
    testing::ChangeUnderTwoReaders change(big, testing::changes_in_place().front().apply);
    context.engine.between_source_reads = change.seam();
    auto result = run({"burn", "--dry-run", source()}, context);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "error (source_changed): src/big.bin changed while it was being read. Nothing was written "
              "to disc.\n");
    EXPECT_EQ(result.out, "\nLog: " + attempt_dir().string() + "\nFAILURE (logs kept for inspection)\n");
}

// A 255-byte name becomes a 256-byte UDF file identifier, one over the limit. Image building fails
// with image_build_failed before any manifest file is written, and it is logged as an engine
// error, not as an unexpected failure.
TEST_F(BurnCommandTest, ANameUdfCannotStoreIsExplainedBeforeAnythingIsHashed) {
    const std::string name(255, 'n');
    temp.write("src/" + name, "x");
    auto result = run({"burn", "--dry-run", source()}, context);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, fmt::format("error (image_build_failed): Failed to create the UDF image. Failed to add file "
                                      "to image: src/{}: name too long for UDF (256 bytes as a file identifier, at "
                                      "most 255): {}\n",
                                      name, name));
    auto dir = attempt_dir();
    // The manifest is only written after hashing, which this failure comes before.
    EXPECT_FALSE(fs::exists(dir / MANIFEST_FILE));
    auto log = testing::read_all(dir / ATTEMPT_LOG_FILE);
    EXPECT_THAT(log, HasSubstr("engine error | code='image_build_failed' message='Failed to create the UDF image. "
                               "Failed to add file to image: src/"));
    EXPECT_THAT(log, Not(HasSubstr("unexpected engine failure")));
}

// Two SIGINTs raised inside the free_space seam, while the run is getting ready, make the command
// call end_process at once. Here end_process only records the status and snapshots the streams, so
// the run goes on and stops as the first interrupt asked: status 1, and no staging image.
TEST_F(BurnCommandTest, ASecondInterruptBeforeWritingEndsTheCommandAtOnce) {
    std::ostringstream out, err;
    Streams streams{out, err};
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<int> ended_with;
    std::string out_then, err_then;
    // Snapshots both streams at the moment the command asks to end, so the test sees what a real
    // exit would have left.
    context.end_process = [&](int status) {
        std::lock_guard lock(mutex);
        ended_with = status;
        out_then = out.str();
        err_then = err.str();
        ended.notify_all();
    };
    context.engine.free_space = [&](const fs::path&) {
        // Twice Ctrl-C while the run is getting ready: the command ends here, before any source is read.
        std::raise(SIGINT);
        std::raise(SIGINT);
        std::unique_lock lock(mutex);
        // The predicate guards against spurious wakeups; the 30 s limit stops the test from
        // hanging if end_process is never called.
        ended.wait_for(lock, std::chrono::seconds(30), [&] { return ended_with.has_value(); });
        // 2^40 bytes (1,099,511,627,776) is ample free space, so only the interrupt stops the run.
        return std::int64_t{1} << 40;
    };
    // main is given explicit streams, so end_process snapshots the same buffers the command writes
    // to.
    int status = main({"burn", "--dry-run", source()}, streams, context);

    ASSERT_EQ(ended_with, 1);
    auto dir = attempt_dir();
    EXPECT_EQ(out_then, "\nLog: " + dir.string() +
                            "\nCancelled before writing; nothing was written.\nFAILURE (logs kept for inspection)\n");
    EXPECT_EQ(err_then,
              "Interrupted: cancelling; waiting for the burn to stop safely.\nerror (cancelled): Cancelled before "
              "writing.\n");
    // Here, where the process did not end, the run stops as the first interrupt asked, and writes nothing.
    EXPECT_EQ(status, 1);
    // Output after the snapshot was only appended; nothing printed earlier was rewritten.
    EXPECT_THAT(out.str(), ::testing::EndsWith(out_then));
    EXPECT_FALSE(fs::exists(dir / STAGING_IMAGE_FILE));
    auto log = testing::read_all(dir / ATTEMPT_LOG_FILE);
    EXPECT_THAT(log, HasSubstr("interrupted again before writing; the command ends without waiting"));
    EXPECT_THAT(log, Not(HasSubstr("burn finished")));
}

// 4294967298 is 2^32 + 2. It must be rejected with SPEED_UNSUPPORTED and status 1, not truncated
// to the simulated medium's 2x.
TEST_F(BurnCommandTest, ASpeedBeyondAnyDriveIsNeverTakenForAnother) {
    // 2^32 + 2 would read as 2x, the simulated medium's one speed, if it wrapped.
    auto result = run({"burn", "--dry-run", "--speed", "4294967298", source()}, context);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, fmt::format("error (unknown): {}\n", user_message(ErrorCode::SPEED_UNSUPPORTED)));
}

TEST_F(BurnCommandTest, ALargeProjectGetsAMediumAsLargeAsItsImage) {
    // 30 GB of sparse sources: the simulated medium grows to fit; the run then stops at the temporary space.
    temp.write("huge/big.bin", "");
    // resize_file extends the empty file to 30,000,000,000 bytes, beyond the default
    // 25,000,000,000-byte simulated BD-R. The run stops at the 1000-byte free-space check, not at
    // a capacity error.
    fs::resize_file(temp / "huge/big.bin", 30'000'000'000);
    context.engine.free_space = [](const fs::path&) { return std::int64_t{1000}; };
    auto result = run({"burn", "--dry-run", (temp / "huge").string()}, context);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("error (insufficient_temp_space): "));
}

// An earlier attempt keeps a 2,400,000,000-byte staging image. The space error names the current
// attempt folder and that image, sized 2.40 GB, or 2.4e9 / 2^30 = 2.235, shown as 2.24 GiB.
TEST_F(BurnCommandTest, ShortTemporarySpaceNamesTheFolderAndTheImagesEarlierAttemptsKeep) {
    const fs::path earlier = state_dir() / "logs" / "cli-burn-20261214T090000Z-4242";
    fs::create_directories(earlier);
    // Creates the empty file that resize_file then extends.
    std::ofstream(earlier / STAGING_IMAGE_FILE).close();
    fs::resize_file(earlier / STAGING_IMAGE_FILE, 2'400'000'000);
    context.engine.free_space = [](const fs::path&) { return std::int64_t{1000}; };
    auto result = run({"burn", "--dry-run", source()}, context);
    EXPECT_EQ(result.status, 1);
    fs::path current;
    // The current attempt is the one folder under logs that is not the earlier one.
    for (const auto& entry : fs::directory_iterator(state_dir() / "logs"))
        if (entry.path() != earlier) current = entry.path();
    EXPECT_THAT(result.err, HasSubstr(" bytes, only 1000 bytes free in " + current.string() +
                                      ". It is in Kelvora's state folder, which KELVORA_HOME moves. Earlier attempts "
                                      "keep 1 staging image, 2.40 GB (2.24 GiB) in all: " +
                                      (earlier / STAGING_IMAGE_FILE).string() +
                                      ": 2.40 GB (2.24 GiB). `kelvora prune` lists them; `kelvora prune --yes` "
                                      "removes those of attempts that are over.\n"));
}

// With both streams on a terminal and logging on, every timestamped log line must begin a line. A
// finished check must be printed once, and write progress reaches the attempt log only 2 to 4
// times in about a second, where reports come every 50 ms (about 20).
TEST_F(BurnCommandTest, OnATerminalLogLinesStartOnALineOfTheirOwnAndWriteProgressIsLoggedSparsely) {
    set_stderr_logging(true);
    context.stderr_is_terminal = [] { return true; };
    context.stdout_is_terminal = [] { return true; };
    // About a second of simulated writing (an image of some 1.3 MB) at one progress report every 50 ms.
    auto result = run({"burn", "--dry-run", "--sim-speed", "1300000", source()}, context);
    // Logging is switched off right after the run, before the assertions.
    set_stderr_logging(false);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr(" manifest created | "));
    // Every log line starts a line: after a line feed, or after the carriage return that erased the line
    // drawn in place.
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) )");
    std::size_t lines = 0;
    for (auto it = std::sregex_iterator(result.err.begin(), result.err.end(), stamp); it != std::sregex_iterator();
         ++it, ++lines) {
        const auto at = static_cast<std::size_t>(it->position());
        // The at == 0 test comes first, so err[at - 1] is never read before the string's start.
        EXPECT_TRUE(at == 0 || result.err[at - 1] == '\n' || result.err[at - 1] == '\r')
            << result.err.substr(at > 40 ? at - 40 : 0, 80);
    }
    // A run with logging on produces more than ten log lines, so the check is not trivially
    // passed.
    EXPECT_GT(lines, 10u);
    // A finished check is a line of its own, not drawn again under the log lines that follow it.
    std::size_t checks = 0;
    const std::string finished_check = "Checking image against the manifest 100.0%";
    for (auto at = result.err.find(finished_check); at != std::string::npos;
         at = result.err.find(finished_check, at + 1))
        ++checks;
    EXPECT_EQ(checks, 1u) << result.err;
    auto log = testing::read_all(attempt_dir() / ATTEMPT_LOG_FILE);
    std::size_t progress = 0;
    for (auto at = log.find(" progress | "); at != std::string::npos; at = log.find(" progress | ", at + 1)) ++progress;
    // A few progress entries over about a second of writing, far fewer than the reports drawn on
    // screen.
    EXPECT_GE(progress, 2u);
    EXPECT_LE(progress, 4u) << log;
}

// Hashing, image building, checking and verifying draw progress on stderr only when it is a
// terminal; otherwise stderr stays empty on success.
TEST_F(BurnCommandTest, ProgressOfTheLongStepsOnlyOnATerminal) {
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal);
        // Only stderr is toggled; stdout keeps SetUp's non-terminal setting.
        context.stderr_is_terminal = [terminal] { return terminal; };
        auto result = run({"burn", "--dry-run", source()}, context);
        EXPECT_EQ(result.status, 0);
        if (terminal) {
            EXPECT_THAT(result.err, HasSubstr("Hashing sources 100.0% of 200.0 kB"));
            EXPECT_THAT(result.err, HasSubstr("building image"));
            EXPECT_THAT(result.err, HasSubstr("\rChecking image against the manifest 100.0%"));
            EXPECT_THAT(result.err, HasSubstr("\rVerifying the image after the simulated write 100.0%"));
            EXPECT_THAT(result.err, ::testing::EndsWith("\n"));
        } else {
            EXPECT_EQ(result.err, "");
        }
        // Clears the attempt folders so each pass starts from an empty logs folder.
        fs::remove_all(state_dir() / "logs");
    }
}

}  // namespace
}  // namespace kelvora
