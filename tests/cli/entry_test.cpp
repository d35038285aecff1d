// The program's own entry: output that cannot be written is reported and fails the command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>

#include "cli/output.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

TEST(DescriptorOutput, WritesEverythingOrSaysWhyNot) {
    testing::TempDir temp;
    const auto file = temp / "out.txt";
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        DescriptorOutput buffer(fd);
        std::ostream out(&buffer);
        out << std::string(100000, 'x') << "end\n";  // more than one buffer's worth
        EXPECT_EQ(buffer.close(), std::nullopt);
    }
    EXPECT_EQ(testing::read_all(file), std::string(100000, 'x') + "end\n");

    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    DescriptorOutput lost(full);
    std::ostream out(&lost);
    out << "lost\n";
    EXPECT_EQ(lost.close(), "No space left on device");

    // The program ignores SIGPIPE, so a reader that went away is a write error like any other.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    DescriptorOutput unread(fds[1]);
    std::ostream to_nobody(&unread);
    to_nobody << "nobody reads this\n" << std::flush;
    EXPECT_TRUE(to_nobody.fail());
    EXPECT_EQ(unread.close(), "Broken pipe");
    std::signal(SIGPIPE, previous);
}

struct Exit {
    int status;
    std::string err;
};

// Runs the installed command with its standard output sent to `output` (a shell redirection).
Exit run_program(const std::string& args, const std::string& output) {
    testing::TempDir temp;
    const std::string err = (temp / "err").string();
    const std::string command = "'" KELVORA_PROGRAM "' " + args + " " + output + " 2>'" + err + "'";
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::read_all(err)};
}

TEST(Entry, OutputThatCannotBeWrittenFailsTheCommand) {
    for (const char* args : {"builders", "--version", "--help", "project-info --json -h"}) {
        auto lost = run_program(args, ">/dev/full");
        EXPECT_EQ(lost.status, 1) << args;
        EXPECT_EQ(lost.err, "error: cannot write output: No space left on device\n") << args;
        auto kept = run_program(args, ">/dev/null");
        EXPECT_EQ(kept.status, 0) << args;
        EXPECT_EQ(kept.err, "") << args;
    }
    auto closed = run_program("builders", ">&-");
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "error: cannot write output: Bad file descriptor\n");
}

// Runs the installed command with its standard output on a pipe whose reader is already gone, as after
// `| head -1` has read its line.
Exit run_into_closed_pipe(const std::vector<std::string>& args) {
    testing::TempDir temp;
    const std::string err = (temp / "err").string();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    ::close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(KELVORA_PROGRAM)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, KELVORA_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) return {-1, "spawn failed"};
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::read_all(err)};
}

TEST(Entry, AReaderThatQuitsEndsTheCommandQuietlyWithTheSigpipeStatus) {
    testing::TempDir temp;
    for (int i = 0; i < 2000; ++i) temp.write("src/file-" + std::to_string(i) + ".txt", "x");
    // The test runner may ignore SIGPIPE itself; the command must not depend on what it inherits.
    for (auto handling : {SIG_DFL, SIG_IGN}) {
        auto previous = std::signal(SIGPIPE, handling);
        for (const auto& args : {std::vector<std::string>{"builders"},
                                 std::vector<std::string>{"project-info", (temp / "src").string()}}) {
            auto cut = run_into_closed_pipe(args);
            EXPECT_EQ(cut.status, 141) << args.front();
            EXPECT_EQ(cut.err, "") << args.front();
        }
        std::signal(SIGPIPE, previous);
    }
}

}  // namespace
}  // namespace kelvora
