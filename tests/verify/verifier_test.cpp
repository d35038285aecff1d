/*
 * Tests checking a target folder against a manifest built from a source folder. The fixture writes
 * three files under src/Docs, builds the manifest from a Project holding that folder, then copies
 * src to copy so each test starts from a copy that matches exactly. Each test then changes the
 * copy or the options, passes it to verify_directory or verify_target, and checks the report's
 * issues, counters and summary text. A final test covers _target_size_bytes on regular files and
 * on block device nodes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/project.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"
#include "verify/verifier.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns each issue into "kind path", with " detail" appended only when the detail is non-empty,
// keeping the report's order so tests can compare exact lines.
std::vector<std::string> issue_lines(const VerifyReport& report) {
    std::vector<std::string> out;
    for (const auto& issue : report.issues)
        out.push_back(issue.kind + " " + issue.path + (issue.detail.empty() ? "" : " " + issue.detail));
    return out;
}

/// A source folder, its manifest, and a copy of it as a target folder.
class VerifierTest : public ::testing::Test {
protected:
    // Sizes are 5, 6 and 2500000 bytes, so the manifest totals 2500011 bytes; the manifest is
    // built before the copy is made, so both trees match it.
    void SetUp() override {
        temp.write("src/Docs/a.txt", "alpha");
        temp.write("src/Docs/b.txt", "bravo!");
        temp.write("src/Docs/sub/c.bin", std::string(2500000, 'c'));
        Project project;
        project.add_paths({temp / "src/Docs"});
        manifest = build_manifest(project.items);
        fs::copy(temp / "src", temp / "copy", fs::copy_options::recursive);
    }

    testing::TempDir temp;
    Manifest manifest;
};

TEST_F(VerifierTest, IdenticalCopyPasses) {
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    VerifyOptions options;
    options.progress = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
    auto report = verify_target(temp / "copy", manifest, options);
    EXPECT_TRUE(report.passed) << report.summary();
    EXPECT_EQ(report.target_kind, "directory");
    EXPECT_EQ(report.verified_files, 3);
    // 5 + 6 + 2500000 = 2500011; verified and checked bytes agree only because every file passed.
    EXPECT_EQ(report.verified_bytes, 2500011);
    EXPECT_EQ(report.checked_bytes, 2500011);
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{2500011}, std::int64_t{2500011}));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // The size is shown both ways: 2500011 bytes is 2.5 MB in decimal units and about 2.38 MiB in
    // binary units, printed as 2.4.
    EXPECT_EQ(report.summary(), "PASS: 3 file(s), 2.5 MB (2.4 MiB) verified");
}

TEST_F(VerifierTest, MissingExtraAndMismatchAreNamed) {
    fs::remove(temp / "copy/Docs/a.txt");
    temp.write("copy/Docs/sub/new.txt", "surprise");
    // Same length but different bytes, so only the hash can catch it; the detail still reports the
    // target size of 6.
    temp.write("copy/Docs/b.txt", "BRAVO!");  // same size, other bytes
    auto report = verify_directory(temp / "copy", manifest);
    EXPECT_FALSE(report.passed);
    EXPECT_THAT(issue_lines(report),
                ElementsAre("missing Docs/a.txt", "mismatch Docs/b.txt sha256 differs (size on target 6, expected 6)",
                            "extra Docs/sub/new.txt"));
    // All three manifest entries count as checked, missing and mismatched ones included, but only
    // c.bin counts as verified.
    EXPECT_EQ(report.checked_files, 3);
    EXPECT_EQ(report.verified_files, 1);
    EXPECT_EQ(report.summary(), "FAIL: 1 file(s), 2.5 MB (2.4 MiB) verified; extra=1, mismatch=1, missing=1");

    // A sample manifest does not look for extra files, unless asked to.
    Manifest sample = manifest;
    sample.mode = VerificationMode::SAMPLE;
    // Sample mode reports only the missing and mismatch issues, and skips the extra file until
    // check_extra is set.
    EXPECT_THAT(issue_lines(verify_directory(temp / "copy", sample)), ::testing::SizeIs(2));
    VerifyOptions with_extra;
    with_extra.check_extra = true;
    EXPECT_THAT(issue_lines(verify_directory(temp / "copy", sample, with_extra)), ::testing::SizeIs(3));
}

TEST_F(VerifierTest, LinksToFoldersAreNeitherFilesNorEntered) {
    temp.write("outside/unlisted.txt", "not on the disc");
    // One link points outside the tree at an unlisted file and the other points back up to its own
    // parent; following either would report unlisted files or loop forever.
    fs::create_directory_symlink(temp / "outside", temp / "copy/Docs/folder-link");
    fs::create_directory_symlink("..", temp / "copy/Docs/sub/up");
    auto report = verify_directory(temp / "copy", manifest);
    EXPECT_TRUE(report.passed) << report.summary();
    EXPECT_TRUE(report.issues.empty());

    // Links to anything else are entries like files: unexpected ones are extra.
    fs::create_symlink(temp / "outside/unlisted.txt", temp / "copy/Docs/file-link");
    // A dangling link is still reported as an extra entry even though nothing exists at its
    // target.
    fs::create_symlink(temp / "nowhere", temp / "copy/Docs/dangling");
    std::vector<std::string> lines = issue_lines(verify_directory(temp / "copy", manifest));
    // The lines are sorted because the test does not rely on the order in which the folder is
    // walked.
    std::sort(lines.begin(), lines.end());
    EXPECT_THAT(lines, ElementsAre("extra Docs/dangling", "extra Docs/file-link"));
}

TEST_F(VerifierTest, EmptyCasesAndTargetErrors) {
    Manifest empty;
    temp.mkdir("empty");
    auto report = verify_target(temp / "empty", empty);
    EXPECT_TRUE(report.passed);
    EXPECT_EQ(report.verified_files, 0);
    // A non-empty manifest against an empty folder checks nothing and must not pass.
    auto nothing = verify_target(temp / "empty", manifest);
    EXPECT_FALSE(nothing.passed);
    EXPECT_EQ(nothing.issues.size(), 3u);

    try {
        verify_target(temp / "nope", manifest);
        FAIL();
    } catch (const VerificationTargetError& error) {
        EXPECT_EQ(std::string(error.what()), "Verification target not found: " + (temp / "nope").string());
    }
    // A FIFO is neither a folder nor a supported target, so verification throws instead of reading
    // from it.
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0644), 0);
    EXPECT_THROW(verify_target(temp / "fifo", manifest), VerificationTargetError);
}

TEST_F(VerifierTest, CancelInsideAFileCountsThePartRead) {
    int polls = 0;
    VerifyOptions options;
    // Entries a.txt and b.txt take one poll before the entry and two in hashing; stop inside c.bin's 2nd chunk.
    options.cancel = [&] { return ++polls == 9; };
    auto report = verify_directory(temp / "copy", manifest, options);
    EXPECT_TRUE(report.cancelled);
    EXPECT_FALSE(report.passed);
    EXPECT_EQ(report.checked_files, 2);
    EXPECT_EQ(report.verified_files, 2);
    // 11 bytes from the two small files plus one full 1 MiB (1048576-byte) chunk of c.bin read
    // before the stop.
    EXPECT_EQ(report.checked_bytes, 11 + 1048576);
    EXPECT_TRUE(report.issues.empty());  // no extra-file check after a stop
    EXPECT_THAT(report.summary(), HasSubstr("PARTIAL: 2 file(s)"));
}

TEST_F(VerifierTest, BudgetPassesOnlyWhenSomethingWasVerified) {
    ManualClock clock;
    VerifyOptions options;
    options.clock = &clock;
    options.budget_s = 10;
    int reports_at_11 = 0;
    options.progress = [&](std::int64_t done, std::int64_t) {
        // 11 bytes is reported while b.txt is hashed and again once it is counted: run out after the second.
        if (done == 11 && ++reports_at_11 == 2) clock.advance(20);
    };
    Manifest sample = manifest;
    sample.mode = VerificationMode::SAMPLE;
    auto report = verify_directory(temp / "copy", sample, options);
    EXPECT_TRUE(report.budget_exhausted);
    // A sample whose time budget ran out still passes, because two files were verified first.
    EXPECT_TRUE(report.passed);
    EXPECT_EQ(report.verified_files, 2);
    EXPECT_EQ(report.summary(), "SAMPLE PASS: 2 file(s), 11 B verified within the sample time budget");

    options.progress = {};
    // With a zero budget the time runs out before any file, so nothing is verified and the report
    // fails with no issues.
    options.budget_s = 0;
    auto none = verify_directory(temp / "copy", sample, options);
    EXPECT_TRUE(none.budget_exhausted);
    EXPECT_FALSE(none.passed);
    EXPECT_TRUE(none.issues.empty());
}

TEST_F(VerifierTest, UnreadableFilesAndFoldersAreReadErrors) {
    fs::permissions(temp / "copy/Docs/a.txt", fs::perms::none);
    temp.write("copy/Docs/locked/x", "x");
    fs::permissions(temp / "copy/Docs/locked", fs::perms::none);
    // The check runs without privileges because root ignores permission bits and would read both
    // paths.
    auto lines = testing::run_unprivileged([&] {
        std::string out;
        for (const auto& line : issue_lines(verify_directory(temp / "copy", manifest))) out += line + "\n";
        return out;
    });
    EXPECT_EQ(lines, "read_error Docs/a.txt Cannot open " + (temp / "copy/Docs/a.txt").string() +
                         ": Permission denied\nread_error Docs/locked cannot list folder: Permission denied\n");
}

TEST(TargetSize, RegularFilesAndBlockDevices) {
    testing::TempDir temp;
    EXPECT_EQ(_target_size_bytes(temp.write("f", std::string(5000, 'x'))), 5000);
    EXPECT_EQ(_target_size_bytes(temp / "missing"), 0);
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    ASSERT_EQ(::mknod((temp / "blk").c_str(), S_IFBLK | 0600, makedev(7, 211)), 0);
    auto sysfs = temp / "sys";
    // The sysfs root is passed in and the size is read from dev/block/7:211/size under it; without
    // that file the result is 0.
    EXPECT_EQ(_target_size_bytes(temp / "blk", sysfs), 0);  // no count yet: the kernel has not caught up
    temp.write("sys/dev/block/7:211/size", "4096\n");
    // The kernel counts size in 512-byte sectors: 4096 * 512 = 2097152 bytes.
    EXPECT_EQ(_target_size_bytes(temp / "blk", sysfs), 4096 * 512);
    temp.write("sys/dev/block/7:211/size", "99999999999999999999\n");
    // Twenty digits overflow a 64-bit count, so the value is rejected and the result is 0.
    EXPECT_EQ(_target_size_bytes(temp / "blk", sysfs), 0);
}

}  // namespace
}  // namespace kelvora
