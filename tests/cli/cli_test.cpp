/*
 * Drives the command-line front end in-process through run(). It covers version and help text,
 * usage errors with status 2 and two lines on err, how an unexpected exception becomes one error
 * line, help winning anywhere on the line, and project-info's text, JSON, skips, medium fit and
 * scan errors. Each test makes its own temporary tree. Where a drive matters, a Context's
 * inspect_medium lambda stands in for the drive query, so results never depend on the host's
 * hardware.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.h"
#include "cli/cli_run.h"
#include "core/json.h"
#include "core/project.h"
#include "filesystem/udf_builder.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Frame, VersionHelpAndUsageErrors) {
    auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kelvora 0.9.0b1\n");

    // With no arguments the program prints top-level help with status 0 rather than reporting a
    // usage error.
    auto bare = run({});
    EXPECT_EQ(bare.status, 0);
    EXPECT_THAT(bare.out, HasSubstr("Kelvora - verification-first optical archiving (cdrskin/libburn)."));
    // Every subcommand is listed, in table order.
    std::size_t last = 0;
    for (const char* name : {"drives", "media", "inspect", "multisession-probe", "project-info", "build", "verify",
                             "burn", "prune", "doctor", "builders", "compat-template"}) {
        auto at = bare.out.find(std::string("\n    ") + name + " ");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
        // Each subcommand's own -h output starts with its usage line and exits 0.
        auto help = run({name, "-h"});
        EXPECT_EQ(help.status, 0) << name;
        EXPECT_THAT(help.out, StartsWith(std::string("usage: kelvora ") + name)) << name;
    }
    // Burn's help must not offer --no-verify. Verification is chosen only through the three
    // --verification choices shown on the next line.
    EXPECT_THAT(run({"burn", "--help"}).out, Not(HasSubstr("--no-verify")));
    EXPECT_THAT(run({"burn", "--help"}).out, HasSubstr("{full,sample,none}"));
    EXPECT_THAT(run({"multisession-probe", "-h"}).out,
                HasSubstr("Read-only Multisession readiness and LBA detection."));

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Each case pairs an argv with the text expected after "error: ". The wording follows Python
    // argparse's messages.
    const Case usage_errors[] = {
        {{"media"}, "the following arguments are required: --device"},
        {{"burn", "--verification", "quick", "x"}, "argument --verification: invalid choice: 'quick'"},
        {{"burn", "--speed", "fast", "x"}, "argument --speed: invalid int value: 'fast'"},
        {{"burn", "--sim-speed", "1e", "x"}, "argument --sim-speed: invalid float value: '1e'"},
        {{"project-info"}, "the following arguments are required: paths"},
        {{"project-info", "--bogus", "x"}, "unrecognized arguments: --bogus"},
        {{"verify"}, "the following arguments are required: target"},
        {{"verify", "a", "b", "c"}, "unrecognized arguments: c"},
        {{"frobnicate"}, "argument command: invalid choice: 'frobnicate'"},
        {{"--nope"}, "unrecognized arguments: --nope"},
        {{"drives", "--json=1"}, "argument --json: ignored explicit argument '1'"},
    };
    for (const auto& c : usage_errors) {
        auto result = run(c.args);
        EXPECT_EQ(result.status, 2) << c.args[0];
        EXPECT_TRUE(result.out.empty()) << c.args[0];
        EXPECT_THAT(result.err, StartsWith("usage: kelvora")) << c.args[0];
        EXPECT_THAT(result.err, HasSubstr("error: " + c.error)) << c.args[0];
        // Two newlines on err are one usage line and one error line, so usage errors never print
        // the full help.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    }
}

TEST(Frame, AFailureNoHandlerExpectedIsOneErrorLine) {
    testing::TempDir temp;
    temp.write("P/a.txt", "a");
    Context failing;
    // This inspect_medium throws instead of returning. The media command has no handler for it, so
    // the frame turns the exception into "error: " plus its message, with status 2.
    failing.inspect_medium = [](const std::string&) -> MediaInspection {
        throw std::runtime_error("drive vanished mid-question");
    };
    auto result = run({"media", "--device", "/dev/sr0"}, failing);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: drive vanished mid-question\n");
    // For project-info the medium only refines the fit: the same failure shows the project without one.
    auto info = run({"project-info", "--device", "/dev/sr0", (temp / "P").string()}, failing);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, "Files: 1\nUsed: 1 B / no medium\n");
}

TEST(Frame, HelpAnywhereOnTheLineWins) {
    const std::string top = run({"--help"}).out;
    const std::string project_info = run({"project-info", "-h"}).out;
    ASSERT_THAT(top, StartsWith("usage: kelvora [-h]"));
    ASSERT_THAT(project_info, StartsWith("usage: kelvora project-info [-h]"));
    struct Case {
        std::vector<std::string> args;
        // help is a reference into top or project_info. Those locals outlive the cases table, so
        // every reference stays valid through the loop.
        const std::string& help;
    };
    // Unknown options, a missing option value, extra operands, an invalid command and --version
    // all give way to a help flag. The help shown is the subcommand's if one was named, otherwise
    // the top-level help.
    const Case cases[] = {
        {{"project-info", "--bogus", "-h"}, project_info},
        {{"project-info", "--label", "--help"}, project_info},  // a missing value is not reported either
        {{"project-info", "x", "y", "--json=1", "-h"}, project_info},
        {{"--bogus", "-h"}, top},
        {{"frobnicate", "--help"}, top},
        {{"--version", "-h"}, top},
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.status, 0) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(result.out, c.help) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(result.err, "") << c.args[0] << " " << c.args[1];
    }
    // After "--" a "-h" is an operand, not a request for help.
    auto operand = run({"project-info", "--", "-h"});
    // After "--", "-h" is a path operand. That path does not exist, so the result is the
    // unreadable_source scan error with status 2.
    EXPECT_EQ(operand.status, 2);
    EXPECT_EQ(operand.err, "error (unreadable_source): Not a readable file or directory: -h\n");
}

TEST(ProjectInfo, TextOutputWithSkips) {
    testing::TempDir temp;
    temp.write("P/a.txt", "hello");
    temp.write("P/sub/b.txt", "world!");
    // The relative symlink is skipped, not followed. It is not counted among the files, and its
    // full path appears on a "skipped:" line. The 11 B used is 5 bytes plus 6 bytes from the two
    // regular files.
    std::filesystem::create_symlink("a.txt", temp / "P/link");
    auto result = run({"project-info", (temp / "P").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "Files: 2\nUsed: 11 B / no medium\nskipped: " + (temp / "P/link").string() + " (symlink skipped)\n");
    EXPECT_TRUE(result.err.empty());
}

TEST(ProjectInfo, JsonOutput) {
    testing::TempDir temp;
    temp.write("Caf\xc3\xa9/\xc3\xa9t\xc3\xa9.txt", "abc");
    // The label's trailing space and its escaped bytes must come through into the JSON unchanged.
    auto result = run({"project-info", "--json", "--label", "Lab\xc3\xa9l ", (temp / "Caf\xc3\xa9").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // Keys come out in sorted order with two-space indentation. fit is null without --device. Item
    // paths start at the added folder's name, not at the full source path.
    EXPECT_EQ(result.out,
              "{\n  \"files\": 1,\n  \"fit\": null,\n  \"items\": [\n    {\n      \"path\": "
              "\"Caf\xc3\xa9/\xc3\xa9t\xc3\xa9.txt\",\n"
              "      \"size\": 3\n    }\n  ],\n  \"label\": \"Lab\xc3\xa9l \",\n  \"skipped\": [],\n  \"total_bytes\": "
              "3\n}\n");

    // Empty arrays and nested skip pairs keep the same layout.
    temp.write("target.txt", "t");
    // The folder holds only an absolute symlink, so items is an empty array and skipped holds one
    // [path, reason] pair, both in the same multi-line layout.
    std::filesystem::create_directories(temp / "OnlyLink");
    std::filesystem::create_symlink(temp / "target.txt", temp / "OnlyLink/ln");
    auto links = run({"project-info", "--json", (temp / "OnlyLink").string()});
    EXPECT_EQ(links.out,
              "{\n  \"files\": 0,\n  \"fit\": null,\n  \"items\": [],\n  \"label\": \"\",\n  \"skipped\": [\n"
              "    [\n      \"" +
                  (temp / "OnlyLink/ln").string() +
                  "\",\n      \"symlink skipped\"\n    ]\n  ],\n"
                  "  \"total_bytes\": 0\n}\n");

    // With a drive that reports a medium, the fit is an object; one that yields nothing prints null.
    Context with_medium;
    // The injected medium reports 700000000 bytes of capacity. That is far more than the 3-byte
    // project, so fits is true.
    with_medium.inspect_medium = [](const std::string& device) {
        MediaInfo media{device};
        media.capacity_bytes = 700000000;
        return MediaInspection{media, ErrorCode::OK, ""};
    };
    auto fitted = run({"project-info", "--json", "--device", "/dev/sr0", (temp / "Caf\xc3\xa9").string()}, with_medium);
    auto doc = parse_json_strict(fitted.out);
    ASSERT_TRUE(doc.ok()) << fitted.out;
    EXPECT_EQ(doc.value["fit"]["media_capacity_bytes"], 700000000);
    EXPECT_EQ(doc.value["fit"]["fits"], true);
    // The estimate is the builder's, and it holds the image that the builder actually makes.
    Project project;
    project.add_paths({temp / "Caf\xc3\xa9"});
    UdfImageBuilder builder;
    const ImageInfo image = builder.build(project, "", temp / "fit.iso");
    EXPECT_EQ(doc.value["fit"]["image_estimate_bytes"], builder.estimate_size(project));
    // The estimate is an upper bound: it must not fall below the bytes of the image that was
    // actually built.
    EXPECT_GE(doc.value["fit"]["image_estimate_bytes"].get<std::int64_t>(), image.bytes);
    Context empty_drive;
    // A NO_MEDIUM answer with no media makes the text fall back to "no medium" with status 0, the
    // same as when no --device is given.
    empty_drive.inspect_medium = [](const std::string&) {
        return MediaInspection{std::nullopt, ErrorCode::NO_MEDIUM, "No disc in the drive."};
    };
    auto text = run({"project-info", "--device", "/dev/sr0", (temp / "Caf\xc3\xa9").string()}, empty_drive);
    EXPECT_EQ(text.out, "Files: 1\nUsed: 3 B / no medium\n");
    EXPECT_EQ(text.status, 0);
}

TEST(ProjectInfo, ScanErrorsAreOneLineAndExitTwo) {
    testing::TempDir temp;
    auto missing = (temp / "nope").string();
    auto result = run({"project-info", missing});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(result.err, "error (unreadable_source): Not a readable file or directory: " + missing + "\n");

    temp.write("a/Docs/x.txt", "1");
    temp.write("b/Docs/x.txt", "2");
    // Both folders contribute Docs/x.txt at the same target path. The scan stops with
    // project_conflict, status 2, and a message naming the clashing path and both source names.
    auto conflict = run({"project-info", (temp / "a/Docs").string(), (temp / "b/Docs").string()});
    EXPECT_EQ(conflict.status, 2);
    EXPECT_EQ(conflict.err, "error (project_conflict): Duplicate target path on disc: Docs/x.txt (x.txt vs x.txt)\n");
}

}  // namespace
}  // namespace kelvora
