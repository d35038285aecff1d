/*
 * Tests the `verify` command, run without a context. It compares a manifest, or a source folder
 * hashed on the spot, against a folder or an ISO image. The result is PASS with status 0, FAIL
 * with issue lines and status 3, or a single error line with status 2. SetUp writes a manifest of
 * src/Photos and copies src to disc, so disc holds Photos/ at its root, the way a burn lays a
 * folder out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cli/cli.h"
#include "cli/cli_run.h"
#include "core/project.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class VerifyCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp.write("src/Photos/a.jpg", "aaaa");
        temp.write("src/Photos/b c.jpg", "bbbb");
        Project project;
        project.add_paths({temp / "src/Photos"});
        manifest_path = temp / "m/source-manifest.jsonl";
        write_manifest(build_manifest(project.items), manifest_path);
        // The copy gives disc exactly the layout the manifest describes, so it passes until a test
        // changes it.
        fs::copy(temp / "src", temp / "disc", fs::copy_options::recursive);
    }
    testing::TempDir temp;
    fs::path manifest_path;
};

TEST_F(VerifyCommandTest, PassFailAndIssueLines) {
    auto pass = run({"verify", manifest_path.string(), (temp / "disc").string()});
    EXPECT_EQ(pass.status, 0) << pass.err;
    // Two 4-byte files make 8 B.
    EXPECT_EQ(pass.out, "PASS: 2 file(s), 8 B verified\n");

    temp.write("disc/Photos/extra.txt", "e");
    fs::remove(temp / "disc/Photos/a.jpg");
    auto fail = run({"verify", manifest_path.string(), (temp / "disc").string()});
    EXPECT_EQ(fail.status, 3);
    // With a.jpg removed and extra.txt added, only "b c.jpg" verifies (4 B). The counts are
    // followed by one line per issue, missing before extra.
    EXPECT_EQ(
        fail.out,
        "FAIL: 1 file(s), 4 B verified; extra=1, missing=1\n  missing: Photos/a.jpg\n  extra: Photos/extra.txt\n");

    // A folder as source is laid out under its own name, as a burn would.
    fs::remove(temp / "disc/Photos/extra.txt");
    temp.write("disc/Photos/a.jpg", "aaaa");
    EXPECT_EQ(run({"verify", (temp / "src/Photos").string(), (temp / "disc").string()}).status, 0);
    // The folder checked against itself fails, because the target lacks the Photos/ level the
    // source is laid out under.
    EXPECT_EQ(run({"verify", (temp / "src/Photos").string(), (temp / "src/Photos").string()}).status, 3);
}

TEST_F(VerifyCommandTest, ImageTargets) {
    // Skips where xorrisofs is not on PATH; the image is built from disc with Rock Ridge (-R).
    if (std::system("command -v xorrisofs >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorrisofs is not installed";
    auto image = temp / "disc.iso";
    ASSERT_EQ(
        std::system(
            ("xorrisofs -quiet -R -o " + image.string() + " " + (temp / "disc").string() + " >/dev/null 2>&1").c_str()),
        0);
    auto result = run({"verify", manifest_path.string(), image.string()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, StartsWith("PASS: 2 file(s)"));

    // 100000 bytes of 'j' are not an image. The read error goes to stderr with status 2, and
    // stdout stays empty.
    auto junk = temp.write("junk.iso", std::string(100000, 'j'));
    auto unreadable = run({"verify", manifest_path.string(), junk.string()});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_THAT(unreadable.err, StartsWith("error: cannot read image " + junk.string() + ": "));
    EXPECT_TRUE(unreadable.out.empty());
}

TEST_F(VerifyCommandTest, UnusableInputsAreOneErrorLine) {
    // 64 characters, the length of a SHA-256 hex digest, so only the path field is at fault in the
    // crafted manifests.
    const std::string sha(64, 'a');
    struct Case {
        std::string manifest_text;  // empty: use the good manifest
        std::string source;
        std::string target;
        std::string error;
    };
    // Writes a bad manifest and returns its path as a string for the case table.
    auto bad = [&](const std::string& name, const std::string& text) { return temp.write(name, text).string(); };
    // In order: a missing target, a missing manifest, a file without the manifest header, a path
    // escaping with "..", an absolute path, and a source folder that does not exist.
    const Case cases[] = {
        {"", manifest_path.string(), (temp / "nowhere").string(),
         "error: Verification target not found: " + (temp / "nowhere").string()},
        {"", (temp / "missing.jsonl").string(), (temp / "disc").string(),
         "error: cannot use manifest " + (temp / "missing.jsonl").string()},
        {"", bad("garbage.jsonl", "hello\n"), (temp / "disc").string(), "Not a Kelvora manifest file"},
        {"",
         bad("escape.jsonl",
             "kelvora-manifest/1\n{\"path\": \"../../etc/passwd\", \"sha256\": \"" + sha + "\", \"size\": 1}\n"),
         (temp / "disc").string(), "Invalid path in manifest"},
        {"",
         bad("abs.jsonl",
             "kelvora-manifest/1\n{\"path\": \"/etc/passwd\", \"sha256\": \"" + sha + "\", \"size\": 1}\n"),
         (temp / "disc").string(), "Invalid path in manifest"},
        {"", (temp / "no-such-folder").string(), (temp / "disc").string(),
         "error (unreadable_source): Not a readable file or directory: " + (temp / "no-such-folder").string()},
    };
    for (const auto& c : cases) {
        auto result = run({"verify", c.source, c.target});
        EXPECT_EQ(result.status, 2) << c.source;
        EXPECT_TRUE(result.out.empty()) << c.source;
        EXPECT_THAT(result.err, HasSubstr(c.error)) << c.source;
        EXPECT_THAT(result.err, StartsWith("error")) << c.source;
        // Each failure is exactly one newline-terminated line on stderr.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

}  // namespace
}  // namespace kelvora
