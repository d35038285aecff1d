/*
 * Tests the packaged runtime in three ways: it finds where its own ELF image ends, it extracts its
 * appended squashfs without FUSE, and it mounts that squashfs and runs AppRun with the caller's
 * arguments and environment. make_package builds an image by concatenating the runtime binary with
 * a squashfs of a small AppDir whose AppRun is the APP_RUN script. start() spawns that image and
 * waits for AppRun's report file. It inspects the mount while AppRun blocks on the release file,
 * then creates that file and reaps the process. Both file paths reach AppRun through environment
 * variables that this process sets and the child inherits. Tests that need mksquashfs, /dev/fuse
 * or fusermount3 skip when those are absent.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "elf_end.h"
#include "support/temp_dir.h"
#include "updates/staging.h"

// posix_spawn is handed this process's environment, so variables set here with setenv, such as
// KELVORA_TEST_* and LD_LIBRARY_PATH, reach the started image.
extern char** environ;

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;

// Reports what it was started with, then holds the mount until the test lets it go.
constexpr const char* APP_RUN = R"(#!/bin/sh
{ printf '%s\n' "$APPIMAGE" "$APPDIR" "$ARGV0" "${LD_LIBRARY_PATH-(unset)}" "${LD_LIBRARY_PATH_ORIG-(unset)}" "$#"
  printf '%s\n' "$@"; } > "$KELVORA_TEST_REPORT.part"
mv "$KELVORA_TEST_REPORT.part" "$KELVORA_TEST_REPORT"
while [ ! -e "$KELVORA_TEST_RELEASE" ]; do sleep 0.05; done
exit 7
)";

// The result is 0 only when the shell ran and `command -v` found the tool.
bool have_mksquashfs() { return std::system("command -v mksquashfs >/dev/null 2>&1") == 0; }

int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // A shell ended by a signal, or a failed system() call, becomes -1, so it fails every
    // comparison with an expected exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the same text on every call, so the extracted copy can be compared with a fresh call.
std::string large_content() {
    std::string text;
    // Each 13th number ends a line and the others end with a space: i=0 gives "0\n" and i=1 gives
    // "7919 ". The loop stops at the first number that takes the text to 300 000 bytes or more.
    for (int i = 0; text.size() < 300'000; ++i) text += std::to_string(i * 7919) + (i % 13 ? " " : "\n");
    return text;
}

// runtime + squashfs of a small AppDir, world-readable so that another user can start it too.
fs::path make_package(const TempDir& dir) {
    dir.write("AppDir/AppRun", APP_RUN);
    // The mode must include execute bits for the runtime to start AppRun, and extraction is later
    // checked to keep 0755.
    fs::permissions(dir / "AppDir/AppRun", fs::perms(0755));
    dir.write("AppDir/usr/share/data.txt", large_content());
    // The symlink is relative, and the extract test checks that it comes back as a link with this
    // same target.
    fs::create_symlink("usr/share/data.txt", dir / "AppDir/data-link");
    const fs::path squashfs = dir / "payload.squashfs";
    // -noappend replaces any earlier payload, and -all-root makes root the owner of every file in
    // the image. A failure is only an EXPECT, so the test continues and fails later on the missing
    // payload.
    EXPECT_EQ(run_shell("mksquashfs '" + (dir / "AppDir").string() + "' '" + squashfs.string() +
                        "' -noappend -quiet -all-root -comp zstd >/dev/null"),
              0);
    const fs::path image = dir / "Test App.AppImage";
    std::ofstream out(image, std::ios::binary);
    // The package is just the runtime's bytes followed by the squashfs's bytes. The runtime finds
    // the payload where its own ELF image ends, which the first test checks.
    out << read_all(KELVORA_RUNTIME) << read_all(squashfs);
    out.close();
    fs::permissions(image, fs::perms(0755));
    // The temporary folder is opened to 0755 so that another user can reach the image inside it.
    fs::permissions(dir.path(), fs::perms(0755));
    return image;
}

// What one run of the package showed. Every field keeps its default when the spawn fails or no
// report arrives.
struct Started {
    std::vector<std::string> report;  // the lines AppRun wrote
    bool binding = false;             // the update staging's check, on the live mount table
    bool mounted_while_running = false;
    int status = -1;
    // Whether, after exit, the mount point is gone both from the file system and from the mount
    // table.
    bool mount_gone = false;
};

std::string mount_table() { return read_all("/proc/self/mountinfo"); }

// Starts the package with `args` and inspects it while AppRun runs and after it ended.
Started start(const fs::path& image, const fs::path& exchange, const std::vector<std::string>& args) {
    Started started;
    // AppRun writes `report`, and the test creates `release` to let AppRun finish.
    const fs::path report = exchange / "report", release = exchange / "release";
    ::setenv("KELVORA_TEST_REPORT", report.c_str(), 1);
    ::setenv("KELVORA_TEST_RELEASE", release.c_str(), 1);
    // argv[0] is a fixed word that differs from the image path, so report[2] ($ARGV0) shows the
    // runtime passed on the caller's argv[0].
    std::vector<std::string> words{"kelvora-test-argv0"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // word.data() yields the non-const char* that argv needs, and `words` outlives the posix_spawn
    // call that uses these pointers.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // On a failed spawn the default Started comes back, with an empty report and status -1.
    if (::posix_spawn(&pid, image.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return started;
    // Waits up to 400 × 50 ms = 20 s. AppRun writes a .part file and renames it, so the report
    // appears already complete.
    for (int i = 0; i < 400 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::istringstream lines(fs::exists(report) ? read_all(report) : "");
    for (std::string line; std::getline(lines, line);) started.report.push_back(line);
    // report[0] is $APPIMAGE and report[1] is $APPDIR, the mount point. Both are needed to
    // describe the running program.
    if (started.report.size() >= 2) {
        RunningProgram running;
        running.appimage = started.report[0];
        running.appdir = started.report[1];
        running.executable = fs::path(started.report[1]) / "AppRun";
        // The mount table is read when the binding check runs, while AppRun still holds the mount.
        running.mountinfo = [] { return std::optional<std::string>(mount_table()); };
        running.uid = ::geteuid();
        started.binding = appimage_binding_holds(running);
        // AppRun is still waiting for the release file, so the mounted AppRun must be visible now.
        started.mounted_while_running = fs::exists(running.executable);
    }
    // Creating the release file ends AppRun's wait loop, and AppRun then exits with 7.
    std::ofstream(release).put('\n');
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The tests expect 7 here, which is AppRun's own exit status passed on through the runtime.
    started.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // This needs a report with a mount point. That path must then be missing on disk and absent
    // from every line of the mount table.
    started.mount_gone = started.report.size() >= 2 && !fs::exists(started.report[1]) &&
                         mount_table().find(started.report[1]) == std::string::npos;
    return started;
}

bool fuse_usable() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

// elf_image_end returns the runtime's size even when a payload follows it, and -1 for a shell
// script or a header cut to 40 bytes. Forty bytes is shorter than an ELF header of either class
// (52 or 64 bytes).
TEST(PackageRuntime, FindsTheEndOfItsOwnImageAndCarriesTheType2Mark) {
    const std::string runtime = read_all(KELVORA_RUNTIME);
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        off_t expected;
    };
    const std::vector<Case> cases = {
        {"the runtime alone", runtime, static_cast<off_t>(runtime.size())},
        {"with a payload behind it", runtime + std::string(5000, 'x'), static_cast<off_t>(runtime.size())},
        {"not ELF", "#!/bin/sh\necho hello\n", -1},
        {"a truncated header", runtime.substr(0, 40), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the same file name with new content.
        const fs::path file = dir.write("file", c.content);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(elf_image_end(fd), c.expected);
        ::close(fd);
    }
    const int fd = ::open(KELVORA_RUNTIME, O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(has_type2_mark(fd));
    ::close(fd);
}

TEST(PackageRuntime, ExtractsItsFileSystemWithoutFuse) {
    if (!have_mksquashfs()) GTEST_SKIP() << "mksquashfs (squashfs-tools) is not installed";
    TempDir dir;
    const fs::path image = make_package(dir);
    const fs::path work = dir.mkdir("work");
    // --appimage-extract runs inside `work`, so the tree lands in work/squashfs-root.
    ASSERT_EQ(run_shell("cd '" + work.string() + "' && '" + image.string() + "' --appimage-extract"), 0);
    const fs::path root = work / "squashfs-root";
    EXPECT_EQ(read_all(root / "AppRun"), APP_RUN);
    // The mode is masked to its permission bits before it is compared.
    EXPECT_EQ(fs::status(root / "AppRun").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(read_all(root / "usr/share/data.txt"), large_content());
    EXPECT_TRUE(fs::is_symlink(root / "data-link"));
    EXPECT_EQ(fs::read_symlink(root / "data-link"), "usr/share/data.txt");
}

TEST(PackageRuntime, MountsRunsAppRunWithItsArgumentsAndUnmountsAfterwards) {
    if (!have_mksquashfs()) GTEST_SKIP() << "mksquashfs (squashfs-tools) is not installed";
    if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse is not usable here";
    TempDir dir;
    const fs::path image = make_package(dir);
    struct Case {
        const char* caller_path;  // LD_LIBRARY_PATH of the caller; nullptr: not set
        const char* original;     // what the program should find in LD_LIBRARY_PATH_ORIG
    };
    // Runs once with LD_LIBRARY_PATH unset and once with it set, to see how the runtime builds
    // LD_LIBRARY_PATH and records the caller's value.
    for (const Case& c : {Case{nullptr, "(unset)"}, Case{"/opt/caller/lib", "/opt/caller/lib"}}) {
        SCOPED_TRACE(c.caller_path ? c.caller_path : "(unset)");
        // The variable is set in this process before the spawn, so the child inherits it through
        // environ. It is unset again right after, so later cases start clean.
        c.caller_path ? ::setenv("LD_LIBRARY_PATH", c.caller_path, 1) : ::unsetenv("LD_LIBRARY_PATH");
        // Each case gets its own exchange folder, so a report left by the first run cannot satisfy
        // the second run's wait.
        const fs::path exchange = dir.mkdir(std::string("exchange") + (c.caller_path ? "1" : "0"));
        // The arguments include one with a space and an empty one, to check that the runtime
        // passes each word through unchanged.
        const Started started = start(image, exchange, {"--doctor", "two words", ""});
        ::unsetenv("LD_LIBRARY_PATH");
        // Nine lines: six fixed lines from AppRun, then the three arguments.
        ASSERT_EQ(started.report.size(), 9u);
        EXPECT_EQ(started.report[0], image.string());
        EXPECT_TRUE(started.mounted_while_running);
        EXPECT_EQ(started.report[2], "kelvora-test-argv0");
        const std::string bundled = started.report[1] + "/usr/lib";
        // The bundled library folder comes first. For example, "/opt/caller/lib" becomes
        // "<mountpoint>/usr/lib:/opt/caller/lib", and with no caller value the line is just
        // "<mountpoint>/usr/lib".
        EXPECT_EQ(started.report[3], c.caller_path ? bundled + ":" + c.caller_path : bundled);
        EXPECT_EQ(started.report[4], c.original);
        EXPECT_EQ(std::vector<std::string>(started.report.begin() + 5, started.report.end()),
                  (std::vector<std::string>{"3", "--doctor", "two words", ""}));
        // What the self-update requires of the mount: read-only FUSE, named after the file, this user's.
        EXPECT_TRUE(started.binding);
        EXPECT_EQ(started.status, 7);
        EXPECT_TRUE(started.mount_gone);
    }
}

TEST(PackageRuntime, AnOrdinaryUserMountsItThroughFusermount) {
    if (!have_mksquashfs()) GTEST_SKIP() << "mksquashfs (squashfs-tools) is not installed";
    if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse is not usable here";
    if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "fusermount3 (fuse3) missing";
    TempDir dir;
    const fs::path image = make_package(dir);
    const fs::path exchange = dir.mkdir("exchange");
    // 0777 lets the other user write the report and, with it, the release file this run creates.
    fs::permissions(exchange, fs::perms(0777));
    const std::string result = testing::run_unprivileged([&] {
        const Started started = start(image, exchange, {"x"});
        return "report=" + std::to_string(started.report.size()) + " binding=" + std::to_string(started.binding) +
               " status=" + std::to_string(started.status) + " gone=" + std::to_string(started.mount_gone);
    });
    // report=7 is the six fixed lines plus the single argument "x". The booleans print as 1.
    EXPECT_EQ(result, "report=7 binding=1 status=7 gone=1");
}

}  // namespace
}  // namespace kelvora
