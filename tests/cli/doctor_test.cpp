// The environment check with a controlled search path, device folder and library loader, and the
// compatibility template.
#include "cli/doctor.h"

#include <set>
#include <sstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_run.h"
#include "core/app.h"
#include "support/fakes/fake_tools.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits on '\n' with getline, so a trailing newline adds no empty last element and an empty text
// gives no lines; the blank second line of the report still counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Everything present: the four tools, two drives listed out of order, the window's libraries, access.
struct Host {
    testing::TempDir temp;
    // Iterated in sorted order; only cdrskin gets a fake that answers -version, and every other
    // tool is a script that exits 0, which is enough for it to be found.
    std::set<std::string> tools{"cdrskin", "dvd+rw-mediainfo", "xorrisofs", "growisofs"};
    // The version banner the fake cdrskin prints; the report takes the [1.5.4] shown on the
    // cdrskin line from it.
    std::string cdrskin_version = testing::fixture("cdrskin_version.txt");
    // Listed out of order on purpose, so the test can show the report sorts them to sr0, sr1.
    std::vector<std::string> devices{"sr1", "sr0"};
    // Names the fake loader reports as not loading; empty means every library loads.
    std::set<std::string> missing_libraries;
    // Three outcomes for the access probe: true (writable), false (not writable), nullopt (could
    // not be examined).
    std::optional<bool> access = true;
    // Lies inside the temp folder but does not exist before doctor() runs, so the test can see the
    // check create it.
    fs::path home = temp / "kelvora";
    // Every device path the access probe was asked about, in the order asked.
    std::vector<fs::path> access_asked;

    // Rebuilds the fake tools and device folder from the current fields, then runs the doctor
    // command with a context that injects the device root, library loader and access probe.
    Run doctor() {
        testing::FakeTools fakes;
        for (const auto& tool : tools) {
            if (tool == "cdrskin")
                fakes.add("cdrskin", {{"-version", {cdrskin_version}}});
            else
                fakes.add_script(tool, "exit 0\n");
        }
        // Clearing first keeps a repeated call on the same Host from seeing devices left by an
        // earlier one.
        fs::remove_all(temp / "dev");
        temp.mkdir("dev");
        for (const auto& device : devices) temp.write("dev/" + device, "");
        // A non-sr device that the expected lines leave out: the drive check looks only at sr
        // entries.
        temp.write("dev/sda", "");
        // Kept alive until run returns, so the home path applies to the whole doctor run.
        HomeGuard guard(home);
        Context context;
        context.doctor.dev_root = temp / "dev";
        // Captures this, so changes to missing_libraries made before the call are seen.
        context.doctor.library_loads = [this](const std::string& name) { return !missing_libraries.count(name); };
        // Records each question before answering, letting the test check which device was probed
        // and how often.
        context.doctor.read_write_access = [this](const fs::path& device) {
            access_asked.push_back(device);
            return access;
        };
        // Stored so tests can build the expected tool paths after the run.
        tool_dir = fakes.dir();
        return run({"doctor"}, context);
    }
    // Empty until doctor() has been called.
    fs::path tool_dir;
};

TEST(Doctor, EverythingPresent) {
    Host host;
    auto result = host.doctor();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::string dev = (host.temp / "dev").string();
    auto lines = lines_of(result.out);
    // Twelve lines: the title, one blank line, then ten checks, one per line.
    ASSERT_EQ(lines.size(), 12u) << result.out;
    EXPECT_EQ(lines[0], fmt::format("Kelvora {} ({}) doctor", APP_VERSION, channel()));
    EXPECT_EQ(lines[1], "");
    // The glibc version depends on the machine, so only the line's start is checked.
    EXPECT_THAT(lines[2], StartsWith("  [OK               ] glibc (runtime) ["));
    EXPECT_EQ(lines[3], "  [OK               ] cdrskin [1.5.4]: " + (host.tool_dir / "cdrskin").string());
    EXPECT_EQ(lines[4], "  [OK               ] dvd+rw-mediainfo: " + (host.tool_dir / "dvd+rw-mediainfo").string());
    EXPECT_EQ(lines[5],
              "  [OK               ] xorrisofs (Multisession mastering): " + (host.tool_dir / "xorrisofs").string());
    // Found growisofs is still OK; the check only reports it, because writing never uses it.
    EXPECT_EQ(lines[6],
              "  [OK               ] growisofs(present-but-unused): found; Kelvora never invokes growisofs for "
              "writing by design");
    EXPECT_EQ(lines[7],
              "  [OK               ] discimage (built-in image library) [1.0]: built in; writes and reads UDF 2.60 "
              "bridge images (ISO 9660 + Rock Ridge + UDF)");
    EXPECT_EQ(lines[8],
              "  [OK               ] Qt 6 (desktop window): found libQt6Core.so.6, libQt6Gui.so.6, "
              "libQt6Widgets.so.6 for the desktop window");
    // Sorted, and access judged on the first.
    EXPECT_EQ(lines[9], fmt::format("  [OK               ] optical drive: {0}/sr0, {0}/sr1; accessible for "
                                    "reading/writing",
                                    dev));
    // ElementsAre also proves the probe ran exactly once, even with two drives.
    EXPECT_THAT(host.access_asked, ElementsAre(fs::path(dev) / "sr0"));
    EXPECT_EQ(lines[10], "  [OK               ] write-backend-invariant: cdrskin is the only write backend");
    // KELVORA_HOME holds both, and the check made it.
    EXPECT_EQ(lines[11], fmt::format("  [OK               ] app directories: cache={0} state={0}", host.home.string()));
    // The app-directories check creates the home folder, not just reports on it.
    EXPECT_TRUE(fs::is_directory(host.home));
}

// Each case changes one thing in an otherwise complete host and expects one report line and the
// exit status.
TEST(Doctor, MissingPiecesAndTheExitStatus) {
    struct Case {
        const char* what;
        // Applied to a fresh Host before doctor() runs.
        std::function<void(Host&)> change;
        std::string line;  // with {dev} for the device folder
        // Only a failed required check gives 1; here that is cdrskin alone, while every optional
        // gap still exits 0.
        int status;
    };
    // A cdrskin whose banner has no version is still OK, just without the bracketed version; a
    // missing drive or unexaminable access stays OK or optional.
    const std::vector<Case> cases{
        {"no cdrskin", [](Host& h) { h.tools.erase("cdrskin"); },
         "  [MISSING          ] cdrskin: NOT FOUND - install with: sudo apt install cdrskin", 1},
        {"a cdrskin without a version banner", [](Host& h) { h.cdrskin_version = "something else\n"; },
         "  [OK               ] cdrskin: {tools}/cdrskin", 0},
        {"no dvd+rw-mediainfo", [](Host& h) { h.tools.erase("dvd+rw-mediainfo"); },
         "  [optional-missing ] dvd+rw-mediainfo: missing (read-only media inspection will be degraded)", 0},
        {"no xorrisofs", [](Host& h) { h.tools.erase("xorrisofs"); },
         "  [optional-missing ] xorrisofs (Multisession mastering): missing; install package 'xorriso' to use "
         "Multisession test mode",
         0},
        {"no growisofs", [](Host& h) { h.tools.erase("growisofs"); },
         "  [OK               ] growisofs(present-but-unused): not installed (not needed for writing)", 0},
        {"no Qt widgets", [](Host& h) { h.missing_libraries = {"libQt6Widgets.so.6"}; },
         "  [optional-missing ] Qt 6 (desktop window): missing libQt6Widgets.so.6; install the Qt 6 widget "
         "libraries (for example: sudo apt install libqt6widgets6) to use the desktop window; the kelvora command "
         "line works without them",
         0},
        {"no drive", [](Host& h) { h.devices.clear(); }, "  [optional-missing ] optical drive: no /dev/sr* found", 0},
        {"a drive this user cannot write", [](Host& h) { h.access = false; },
         "  [OK               ] optical drive: {dev}/sr0, {dev}/sr1; NOT writable for this user (add yourself to "
         "the 'cdrom' group)",
         0},
        {"a drive that cannot be examined", [](Host& h) { h.access = std::nullopt; },
         "  [OK               ] optical drive: {dev}/sr0, {dev}/sr1", 0},
    };
    // A new Host per case, so one case's change cannot leak into the next.
    for (const auto& c : cases) {
        Host host;
        c.change(host);
        auto result = host.doctor();
        EXPECT_EQ(result.status, c.status) << c.what;
        // fmt::runtime is needed because the pattern is not a compile-time constant; {dev} and
        // {tools} become the real folders, and lines without them pass unchanged.
        std::string line = fmt::format(fmt::runtime(c.line), fmt::arg("dev", (host.temp / "dev").string()),
                                       fmt::arg("tools", host.tool_dir.string()));
        EXPECT_THAT(lines_of(result.out), Contains(line)) << c.what << "\n" << result.out;
        // The count stays twelve, so a missing piece replaces its line rather than dropping or
        // adding one.
        EXPECT_EQ(lines_of(result.out).size(), 12u) << c.what;
    }

    // Directories that cannot be created fail a required check.
    Host blocked;
    // A regular file named file makes any folder beneath it impossible to create, and the system
    // error reads "Not a directory".
    blocked.temp.write("file", "");
    blocked.home = blocked.temp / "file" / "kelvora";
    auto result = blocked.doctor();
    EXPECT_EQ(result.status, 1);
    // The app-directories check is the last line, and a failure there is required, giving status
    // 1.
    EXPECT_THAT(lines_of(result.out).back(), StartsWith("  [MISSING          ] app directories: "));
    EXPECT_THAT(lines_of(result.out).back(), HasSubstr("Not a directory"));
}

// The template must match exactly, including the two trailing blank lines.
TEST(CompatTemplate, PrintsTheTemplateByteForByte) {
    auto result = run({"compat-template"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "## Drive / media compatibility report\n"
              "\n"
              "- Drive model:            (e.g. HL-DT-ST BD-RE BU40N)\n"
              "- Firmware:               (e.g. 1.05)\n"
              "- Connection:             (USB / SATA / ...)\n"
              "- Media type:             (BD-R / BD-R DL / BDXL / M-DISC BD / ...)\n"
              "- Media ID:               (e.g. VERBAT/IMf)\n"
              "- Kelvora version:\n"
              "- cdrskin version:\n"
              "- OS / distribution:\n"
              "- Requested speed:        (e.g. 2x)\n"
              "- Actual speed:           (e.g. 1.9x-2.1x)\n"
              "- Write result:           (success / SK=3h WRITE ERROR / ...)\n"
              "- Verification result:    (PASS n files / FAIL details)\n"
              "- Notes:\n"
              "\n"
              "Paste the Kelvora diagnostic report (paths sanitized) below this line:\n"
              "\n");
}

// Runs the real program against fake tool folders, so the exit status is the one the process
// returns, not just the in-process run result.
TEST(DoctorProgram, ExitStatusFollowsTheRequiredChecks) {
    testing::TempDir home;
    testing::FakeTools tools;
    // This folder holds only dvd+rw-mediainfo, so cdrskin is missing and the required check fails.
    tools.add_script("dvd+rw-mediainfo", "exit 0\n");
    auto without_cdrskin = run_program("doctor", tools.dir(), home / "k");
    EXPECT_EQ(without_cdrskin.status, 1);
    EXPECT_THAT(without_cdrskin.out,
                HasSubstr("\n  [MISSING          ] cdrskin: NOT FOUND - install with: sudo apt install cdrskin\n"));

    // A second folder with only cdrskin: dvd+rw-mediainfo is now missing, which is optional and
    // leaves status 0.
    testing::FakeTools others;
    others.add("cdrskin", {{"-version", {testing::fixture("cdrskin_version.txt")}}});
    auto without_mediainfo = run_program("doctor", others.dir(), home / "k");
    EXPECT_EQ(without_mediainfo.status, 0) << without_mediainfo.out;
    EXPECT_THAT(without_mediainfo.out,
                HasSubstr("\n  [OK               ] cdrskin [1.5.4]: " + (others.dir() / "cdrskin").string() + "\n"));
    EXPECT_THAT(without_mediainfo.out, HasSubstr("\n  [optional-missing ] dvd+rw-mediainfo: missing (read-only media "
                                                 "inspection will be degraded)\n"));

    // The program's printed template must equal what compat_template() returns.
    auto printed = run_program("compat-template", tools.dir(), home / "k");
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.out, compat_template());
}

}  // namespace
}  // namespace kelvora
