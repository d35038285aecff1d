/*
 * Tests the program's entry point: entry_mode picks a mode from the arguments, and run_entry
 * repairs the library path, then runs a self-check, the doctor or nothing, taking its resource
 * tree, doctor and toolkit probe from an EntrySeams. The run helper calls run_entry with a stub
 * doctor that counts its calls and returns 3, and a toolkit probe with a fixed answer, capturing
 * both output streams. A self-check prints one version line only when every required resource is
 * present as a file, and an empty status means the desktop application may start.
 */
#include "gui/startup.h"

#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/resources.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The only output a passing self-check may give: a one-line JSON object with the version and
// channel.
std::string version_line() {
    return "{\"version\": \"" + std::string(APP_VERSION) + "\", \"channel\": \"" + channel() + "\"}\n";
}

// The two files the self-checks require, copied from the build's own tree.
void lay_out_tree(const TempDir& dir) {
    for (const std::string& name : REQUIRED_RESOURCES) {
        fs::create_directories((dir / name).parent_path());
        fs::copy_file(resource_tree() / name, dir / name);
    }
}

// status is empty when run_entry hands over to the desktop application.
struct EntryRun {
    std::optional<int> status;
    std::string out, err;
    int doctor_calls = 0;
};

// args is taken by value so the char pointers placed in argv stay valid for the whole call.
EntryRun run(std::vector<std::string> args, const fs::path& tree, bool toolkit = true) {
    EntryRun result;
    std::vector<char*> argv{const_cast<char*>("kelvora-gui")};
    for (std::string& arg : args) argv.push_back(arg.data());
    std::ostringstream out, err;
    EntrySeams seams{tree,
                     [&] {
                         ++result.doctor_calls;
                         return 3;
                     },
                     [toolkit] { return toolkit; }};
    result.status = run_entry(static_cast<int>(argv.size()), argv.data(), out, err, seams);
    result.out = out.str();
    result.err = err.str();
    return result;
}

// --build-info outranks --package-smoke, which outranks --doctor, wherever they stand; only exact
// spellings count, so a bare word, a =value suffix, other letter case or a single dash leaves the
// desktop mode.
TEST(EntryDispatch, TheFirstFlagInPrecedenceDecidesWhereverItStands) {
    const std::vector<std::pair<std::vector<std::string>, EntryMode>> cases = {
        {{}, EntryMode::DESKTOP},
        {{"--build-info"}, EntryMode::BUILD_INFO},
        {{"--doctor", "--build-info"}, EntryMode::BUILD_INFO},
        {{"--package-smoke", "x", "--build-info"}, EntryMode::BUILD_INFO},
        {{"--doctor", "--package-smoke"}, EntryMode::PACKAGE_SMOKE},
        {{"project", "--doctor"}, EntryMode::DOCTOR},
        {{"doctor", "--doctor=1", "--Build-Info", "-build-info"}, EntryMode::DESKTOP},
    };
    for (const auto& [args, mode] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(entry_mode(args), mode);
    }
}

// Whatever the mode, a set LD_LIBRARY_PATH_ORIG, even an empty one, replaces LD_LIBRARY_PATH, and
// an unset one removes LD_LIBRARY_PATH; ORIG is unset at the end so later tests start without it.
TEST(EntryDispatch, LibraryPathIsRepairedInEveryMode) {
    struct Case {
        const char* original;  // LD_LIBRARY_PATH_ORIG; nullptr: not set
        const char* path;      // LD_LIBRARY_PATH before
        const char* expected;  // after; nullptr: removed
    };
    const Case cases[] = {
        {"/usr/local/lib", "/tmp/.mount/usr/lib:/usr/local/lib", "/usr/local/lib"},
        {"", "/tmp/.mount/usr/lib", ""},
        {nullptr, "/tmp/.mount/usr/lib", nullptr},
        {nullptr, nullptr, nullptr},
    };
    TempDir dir;
    lay_out_tree(dir);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--build-info"}, {"--doctor"}, {}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(args) + " ORIG=" + (c.original ? c.original : "(unset)"));
            c.original ? ::setenv("LD_LIBRARY_PATH_ORIG", c.original, 1) : ::unsetenv("LD_LIBRARY_PATH_ORIG");
            c.path ? ::setenv("LD_LIBRARY_PATH", c.path, 1) : ::unsetenv("LD_LIBRARY_PATH");
            run(args, dir.path());
            const char* after = std::getenv("LD_LIBRARY_PATH");
            EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt,
                      c.expected ? std::optional<std::string>(c.expected) : std::nullopt);
        }
    }
    ::unsetenv("LD_LIBRARY_PATH_ORIG");
}

// --doctor comes first in the arguments, yet each self-check wins and the stub doctor is never
// called.
TEST(EntryDispatch, SelfChecksPrintTheVersionLineAndNeverRunTheDoctor) {
    TempDir dir;
    lay_out_tree(dir);
    for (const char* flag : {"--build-info", "--package-smoke"}) {
        SCOPED_TRACE(flag);
        const EntryRun result = run({"--doctor", flag}, dir.path());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, version_line());
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.doctor_calls, 0);
    }
    if (APP_VERSION == "0.9.0b1") {
        EXPECT_EQ(version_line(), "{\"version\": \"0.9.0b1\", \"channel\": \"beta\"}\n");
    }
}

// Each required file is removed in turn, under each self-check, in a fresh tree; the run must
// fail, keep standard output empty and name the file on standard error.
TEST(EntryDispatch, AMissingDataFileFailsBothSelfChecksWithNothingOnStandardOutput) {
    for (const std::string& removed : REQUIRED_RESOURCES) {
        for (const char* flag : {"--build-info", "--package-smoke"}) {
            SCOPED_TRACE(removed + " " + flag);
            TempDir dir;
            lay_out_tree(dir);
            fs::remove(dir / removed);
            const EntryRun result = run({flag}, dir.path());
            EXPECT_NE(result.status, 0);
            EXPECT_EQ(result.out, "");
            EXPECT_NE(result.err.find(removed), std::string::npos) << result.err;
        }
    }
    // A folder in the file's place is no data file either.
    TempDir dir;
    lay_out_tree(dir);
    fs::remove(dir / "resources/kelvora-icon.svg");
    fs::create_directory(dir / "resources/kelvora-icon.svg");
    EXPECT_NE(run({"--build-info"}, dir.path()).status, 0);
}

// No resource tree is laid out, yet the doctor runs once, its 3 becomes the status, and nothing is
// printed.
TEST(EntryDispatch, DoctorRunsAloneAndPassesItsStatusOn) {
    TempDir dir;
    const EntryRun result = run({"--doctor", "--verbose", "burn"}, dir.path());
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.doctor_calls, 1);
    EXPECT_EQ(result.out, "");
}

// A probe that finds no toolkit gives status 2 and a three-line notice naming `kelvora` on
// standard error; a probe that finds it gives no status.
TEST(EntryDispatch, WithoutTheToolkitTheDesktopModeEndsWithTwoAndANotice) {
    TempDir dir;
    const EntryRun missing = run({"file.txt"}, dir.path(), false);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 3) << missing.err;
    EXPECT_NE(missing.err.find("`kelvora`"), std::string::npos);
    EXPECT_EQ(run({"file.txt"}, dir.path(), true).status, std::nullopt);

    // The real check: this program links the widget library, so the desktop application may start.
    std::vector<char*> argv{const_cast<char*>("kelvora-gui")};
    std::ostringstream out, err;
    // EntrySeams with only a tree keeps the default doctor and toolkit probe.
    EXPECT_EQ(run_entry(1, argv.data(), out, err, EntrySeams{dir.path()}), std::nullopt) << err.str();
}

// Runs the built program through the shell with standard error discarded; it must exit 0 and print
// exactly the version line, even with --doctor first.
TEST(EntryDispatch, TheBuiltProgramAnswersBuildInfoBeforeTheDoctor) {
    const std::string command = std::string(KELVORA_GUI_PROGRAM) + " --doctor --build-info 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Output is read in 256-byte chunks until fread returns 0, at end of output or on error.
    std::string out;
    char buffer[256];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, version_line());
}

}  // namespace
}  // namespace kelvora
