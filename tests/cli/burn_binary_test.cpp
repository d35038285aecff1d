// The built `kelvora` program itself: a simulated burn from start to end, and an interrupt in the middle of
// the simulated write that cancels the run instead of ending the process under it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/attempt_log.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path program() {
    const char* build = std::getenv("KELVORA_BUILD_DIR");
    return fs::path(build ? build : ".") / "src/cli/kelvora";
}

/// The program running with KELVORA_HOME set, its standard output and error read through pipes.
class Child {
public:
    /// `input`, when given, is what the program reads on standard input (then its end); else /dev/null.
    /// `path`, when given, replaces the search path.
    Child(const std::vector<std::string>& args, const fs::path& home, const std::optional<std::string>& input = {},
          const std::optional<std::string>& path = {}) {
        int out_pipe[2], err_pipe[2], in_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        if (input)
            posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> env{"KELVORA_HOME=" + home.string()};
        if (path) env.push_back("PATH=" + *path);
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!entry.starts_with("KELVORA_HOME=") && !(path && entry.starts_with("PATH="))) env.push_back(entry);
        }
        std::vector<std::string> argv{program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> p;
            for (auto& t : texts) p.push_back(t.data());
            p.push_back(nullptr);
            return p;
        };
        auto argp = pointers(argv);
        auto envp = pointers(env);
        if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        ::close(in_pipe[0]);
        if (input) {
            // Small enough for the pipe's buffer.
            [[maybe_unused]] ssize_t written = ::write(in_pipe[1], input->data(), input->size());
        }
        ::close(in_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_fd_);
        ::close(err_fd_);
    }

    /// Reads output until `condition` holds for standard output or the limit passes.
    bool read_until(const std::function<bool(const std::string&)>& condition,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition(out)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!pump(100)) return condition(out);
        }
        return true;
    }

    /// Reads everything to the end and returns the exit status (-signal when killed).
    int finish() {
        while (pump(-1)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    void signal(int number) { ::kill(pid_, number); }

    std::string out, err;

private:
    // One round of reading; false once both pipes are closed.
    bool pump(int timeout_ms) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int open = (out_open_ ? 1 : 0) + (err_open_ ? 1 : 0);
        if (open == 0) return false;
        if (!out_open_) fds[0].fd = -1;
        if (!err_open_) fds[1].fd = -1;
        if (::poll(fds, 2, timeout_ms) <= 0) return true;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
            else
                (i == 0 ? out_open_ : err_open_) = false;
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    bool out_open_ = true, err_open_ = true;
};

fs::path only_attempt(const fs::path& home) {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(home / "logs")) dirs.push_back(entry.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? fs::path() : dirs.front();
}

TEST(BurnProgram, DryRunOfASmallTree) {
    testing::TempDir temp;
    temp.write("tree/a.txt", "alpha");
    temp.write("tree/docs/b.txt", std::string(5000, 'b'));
    auto home = temp / "kelvora";
    Child child({"burn", "--dry-run", "--label", "SMALL", (temp / "tree").string()}, home);
    ASSERT_EQ(child.finish(), 0) << child.err;
    auto dir = only_attempt(home);
    EXPECT_THAT(child.out, EndsWith("\r100.0% fifo 100% buf 100% 36.3x\nLog: " + dir.string() +
                                    "\nWrite: OK\nPASS: 2 file(s), 5.0 kB verified\nSUCCESS\n"));
    // Standard error carries the program log, one line per message, and nothing rewritten in place.
    EXPECT_THAT(child.err, HasSubstr(" INFO    kelvora.attempt." + dir.filename().string() +
                                     ": attempt completed successfully\n"));
    EXPECT_THAT(child.err, ::testing::Not(HasSubstr("\r")));
    EXPECT_EQ(testing::names_in(dir),
              (std::vector<std::string>{"cdrskin-raw.log", "command.txt", "kelvora.log", "source-manifest.jsonl"}));
}

TEST(BurnProgram, TheTypedConfirmationIsReadFromStandardInput) {
    testing::TempDir temp;
    temp.write("tree/a.txt", "alpha");
    // A writer that cannot write anything, first and alone on the search path; and a device that no machine
    // has, so that nothing past the confirmation can reach a real drive.
    auto tools = temp.write("tools/cdrskin", "#!/bin/sh\nexit 1\n");
    fs::permissions(tools, fs::perms(0755));
    const std::vector<std::string> args{"burn", "--yes-really-burn",     "--device", "/dev/sr999", "--speed",
                                        "4",    (temp / "tree").string()};
    const std::string prompt = "Type exactly '/dev/sr999' to burn (irreversible): ";

    Child refused(args, temp / "kelvora", std::string("/dev/sr999 \n"), (temp / "tools").string());
    EXPECT_EQ(refused.finish(), 4);
    EXPECT_EQ(refused.out, prompt + "Not confirmed. Aborted.\n");

    Child confirmed(args, temp / "kelvora", std::string("/dev/sr999\n"), (temp / "tools").string());
    EXPECT_EQ(confirmed.finish(), 2);
    EXPECT_EQ(confirmed.out, prompt);
    EXPECT_THAT(confirmed.err, HasSubstr("error (drive_gone): Device /dev/sr999 does not exist.\n"));
    EXPECT_FALSE(fs::exists(temp / "kelvora/logs"));
}

TEST(BurnProgram, AnInterruptCancelsTheWriteAndWaitsForTheEngine) {
    testing::TempDir temp;
    temp.write("tree/data.bin", std::string(4'000'000, 'd'));
    auto home = temp / "kelvora";
    // About 20 s of simulated writing: long enough to be interrupted in the middle.
    Child child({"burn", "--dry-run", "--sim-speed", "250000", (temp / "tree").string()}, home);
    ASSERT_TRUE(child.read_until([](const std::string& out) { return out.find('%') != std::string::npos; }))
        << child.err;
    child.signal(SIGINT);
    child.signal(SIGTERM);  // a second one changes nothing
    int status = child.finish();

    EXPECT_EQ(status, 1) << child.err;
    auto dir = only_attempt(home);
    EXPECT_THAT(child.out, HasSubstr("\nLog: " + dir.string() + "\nWrite: CANCELLED\n"));
    EXPECT_THAT(child.out, EndsWith("FAILURE (logs kept for inspection)\n"));
    std::string notice = "Interrupted: cancelling; waiting for the burn to stop safely.\n";
    auto at = child.err.find(notice);
    ASSERT_NE(at, std::string::npos) << child.err;
    EXPECT_EQ(child.err.find(notice, at + 1), std::string::npos);
    EXPECT_THAT(child.err, HasSubstr("error (cancelled): dry-run cancelled\n"));
    EXPECT_TRUE(fs::exists(dir / STAGING_IMAGE_FILE)) << "a failed attempt keeps its image";
    EXPECT_THAT(testing::read_all(dir / ATTEMPT_LOG_FILE),
                HasSubstr("burn finished | success=False exit_code=None error='cancelled'"));
}

}  // namespace
}  // namespace kelvora
