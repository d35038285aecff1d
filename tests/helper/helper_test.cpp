// The pieces of the hand-off on their own: which inherited descriptors are trusted, the messages, the
// restarted program's environment, the parent check, and a started program that never answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "helper/adopting_child.h"
#include "helper/helper.h"
#include "support/temp_dir.h"
#include "updates/handoff.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
    }
    UniqueFd read_end;
    UniqueFd write_end;
};

// Each case checks one rule. A descriptor is accepted only when the text is a plain decimal
// number, the number is above 2, the descriptor is open, and it is a pipe end facing the requested
// direction. Signs, spaces, suffixes, overflow, the standard streams, a closed number and a
// regular file all give nullopt.
TEST(ProtocolDescriptorTest, OnlyOpenPipeEndsOfTheRightDirectionAboveTheStandardStreams) {
    Pipe pipe;
    testing::TempDir dir;
    // A writable descriptor that is not a pipe, so the direction check alone cannot pass it.
    UniqueFd file(::open(dir.write("plain", "x").c_str(), O_WRONLY | O_CLOEXEC));
    // The duplicate is closed straight away. Nothing opens a descriptor before the checks run, so
    // this number stays closed for every case.
    UniqueFd closed(::dup(pipe.write_end.get()));
    const std::string closed_number = std::to_string(closed.get());
    closed.reset();
    const std::string writer = std::to_string(pipe.write_end.get());
    const std::string reader = std::to_string(pipe.read_end.get());

    // An absent value stands for an unset variable. An absent expected value means the text must
    // be rejected.
    struct Case {
        std::optional<std::string> value;
        PipeEnd end;
        std::optional<int> expected;
    };
    const std::vector<Case> cases{
        {writer, PipeEnd::WRITE, pipe.write_end.get()},
        {reader, PipeEnd::READ, pipe.read_end.get()},
        {reader, PipeEnd::WRITE, std::nullopt},
        {writer, PipeEnd::READ, std::nullopt},
        {std::nullopt, PipeEnd::WRITE, std::nullopt},
        {"", PipeEnd::WRITE, std::nullopt},
        {"2", PipeEnd::WRITE, std::nullopt},
        {"1", PipeEnd::WRITE, std::nullopt},
        {"0", PipeEnd::READ, std::nullopt},
        {"-" + writer, PipeEnd::WRITE, std::nullopt},
        {"+" + writer, PipeEnd::WRITE, std::nullopt},
        {" " + writer, PipeEnd::WRITE, std::nullopt},
        {writer + "x", PipeEnd::WRITE, std::nullopt},
        {"99999999999999999999", PipeEnd::WRITE, std::nullopt},
        {closed_number, PipeEnd::WRITE, std::nullopt},
        {std::to_string(file.get()), PipeEnd::WRITE, std::nullopt},
    };
    for (const auto& c : cases) {
        // The string_view points into the case's own string, which outlives the call.
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        EXPECT_EQ(protocol_descriptor(value, c.end), c.expected) << (c.value ? *c.value : "(unset)");
    }
}

// For each reply, the acknowledgement JSON is always sent first. Only exactly one "COMMIT\n"
// followed by a close counts as committed. A missing newline, a second commit, a lowercase word or
// a silent close all give NOT_COMMITTED, and both variables are removed either way.
TEST(HandoffTest, NewProgramAcknowledgesThenWaitsForTheExactCommit) {
    struct Case {
        std::optional<std::string> sent;  // absent: the helper closes without a word
        HandoffOutcome expected;
    };
    const std::vector<Case> cases{
        {"COMMIT\n", HandoffOutcome::COMMITTED},
        {"COMMIT", HandoffOutcome::NOT_COMMITTED},
        {"COMMIT\nCOMMIT\n", HandoffOutcome::NOT_COMMITTED},
        {"commit\n", HandoffOutcome::NOT_COMMITTED},
        {std::nullopt, HandoffOutcome::NOT_COMMITTED},
    };
    for (const auto& c : cases) {
        Pipe acknowledgement;
        Pipe commit;
        ::setenv(UPDATE_READY_FD_VARIABLE, std::to_string(acknowledgement.write_end.get()).c_str(), 1);
        ::setenv(UPDATE_COMMIT_FD_VARIABLE, std::to_string(commit.read_end.get()).c_str(), 1);
        // The handoff takes ownership of both ends it was given.
        acknowledgement.write_end.release();
        // Without the release, the Pipe destructors would close these numbers a second time after
        // the handoff has already closed them.
        commit.read_end.release();
        std::string received;
        // This thread plays the helper. It blocks until the acknowledgement arrives, then sends
        // the scripted reply. Resetting the write end gives the handoff end-of-file, which is what
        // ends a reply such as "COMMIT" without its newline.
        std::thread helper([&] {
            auto message = read_once(acknowledgement.read_end.get(), ACKNOWLEDGEMENT_READ_LIMIT, 10.0);
            received = message.value_or("(none)");
            if (c.sent) write_message(commit.write_end.get(), *c.sent);
            commit.write_end.reset();
        });
        HandoffOutcome outcome = complete_update_handoff("0.9.0b1", "beta", 10.0);
        // The join comes before the checks, so `received` is fully written and neither thread
        // still uses the pipes.
        helper.join();
        EXPECT_EQ(outcome, c.expected) << c.sent.value_or("(closed)");
        EXPECT_EQ(received, "{\"version\": \"0.9.0b1\", \"channel\": \"beta\"}");
        EXPECT_EQ(std::getenv(UPDATE_READY_FD_VARIABLE), nullptr);
        EXPECT_EQ(std::getenv(UPDATE_COMMIT_FD_VARIABLE), nullptr);
    }
    // Both variables were unset by the last iteration, so a call with the defaults finds no
    // handoff at all.
    EXPECT_EQ(complete_update_handoff(), HandoffOutcome::NONE);
}

// The ready variable is valid, but the commit variable names standard error, which is never
// accepted. The pair is treated as no handoff. The ready variable is still cleared, and neither
// descriptor is closed.
TEST(HandoffTest, HalfAHandOffIsNoHandOff) {
    Pipe acknowledgement;
    ::setenv(UPDATE_READY_FD_VARIABLE, std::to_string(acknowledgement.write_end.get()).c_str(), 1);
    ::setenv(UPDATE_COMMIT_FD_VARIABLE, "2", 1);
    EXPECT_EQ(complete_update_handoff(), HandoffOutcome::NONE);
    EXPECT_EQ(std::getenv(UPDATE_READY_FD_VARIABLE), nullptr);
    // Standard error and the acknowledgement end are left alone.
    EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
    // F_GETFD returns -1 on a closed descriptor, so this proves the acknowledgement end was not
    // closed.
    EXPECT_NE(::fcntl(acknowledgement.write_end.get(), F_GETFD), -1);
}

// restart_environment must drop the old mount's variables, the loader, plugin and Python paths,
// and the three handoff descriptor variables. Every other entry must pass through unchanged, even
// a value that itself contains '='.
TEST(RestartTest, EnvironmentLosesTheOldMountAndTheHandOff) {
    const std::vector<std::string> dropped{"OWD",
                                           "ARGV0",
                                           "APPDIR",
                                           "APPIMAGE",
                                           "LD_PRELOAD",
                                           "LD_LIBRARY_PATH",
                                           "QT_PLUGIN_PATH",
                                           "QT_QPA_PLATFORM_PLUGIN_PATH",
                                           "PYTHONHOME",
                                           "PYTHONPATH",
                                           HELPER_READY_FD_VARIABLE,
                                           UPDATE_READY_FD_VARIABLE,
                                           UPDATE_COMMIT_FD_VARIABLE};
    std::string result = testing::run_adopting([&] {
        for (const auto& name : dropped) ::setenv(name.c_str(), "x", 1);
        ::setenv("KELVORA_KEEP_ME", "kept=yes", 1);
        std::string out;
        for (const auto& entry : restart_environment()) {
            // The name is the text before the first '=', so "KELVORA_KEEP_ME=kept=yes" gives
            // "KELVORA_KEEP_ME".
            std::string name = entry.substr(0, entry.find('='));
            // Any dropped name that survives is reported. The expected "kept\n" therefore means
            // none survived and the kept entry appeared exactly once, unchanged.
            if (std::find(dropped.begin(), dropped.end(), name) != dropped.end()) out += "left " + name + "\n";
            if (entry == "KELVORA_KEEP_ME=kept=yes") out += "kept\n";
        }
        return out;
    });
    EXPECT_EQ(result, "kept\n");
}

TEST(RestartTest, StartedByNamesOnlyTheRealParent) {
    std::string result = testing::run_adopting([] {
        // Forking gives a process whose parent is known: the adopting child.
        pid_t child = ::fork();
        if (child == 0) {
            const pid_t parent = ::getppid();
            // Each check sets one bit: 1 for the real parent, 2 for init, 4 for itself and 8 for
            // an unrelated number. The expected exit code 1 means only the real parent is
            // accepted. The largest possible code, 15, fits in an exit status.
            int code = (started_by(parent) ? 1 : 0) | (started_by(1) ? 2 : 0) | (started_by(::getpid()) ? 4 : 0) |
                       (started_by(parent + 100000) ? 8 : 0);
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return std::to_string(WEXITSTATUS(status));
    });
    EXPECT_EQ(result, "1");
}

// Against a scripted proc tree, a pid is accepted in two ways. Either it is the parent itself, or
// the parent runs the same executable as "self" and the parent's own parent in stat is that pid.
// 42 via 100 passes this way. 43 via 100 fails. 42 via 200 fails because the shell is a different
// binary. 300 has no entry, and 1 is never accepted.
TEST(RestartTest, LauncherRunningTheSameProgramPassesItsParentOn) {
    testing::TempDir dir;
    const fs::path proc = dir.mkdir("proc");
    dir.write("helper-binary", "helper");
    dir.write("shell-binary", "shell");
    // Each fake process gets an exe symlink to one of the two files. A stat file is written only
    // when text is given, so "self" has none.
    auto process = [&](const std::string& pid, const std::string& binary, const std::string& stat) {
        fs::create_directories(proc / pid);
        fs::create_symlink(dir / binary, proc / pid / "exe");
        if (!stat.empty()) dir.write("proc/" + pid + "/stat", stat);
    };
    process("self", "helper-binary", "");
    // A command name may contain ") " itself; the fields after it still count.
    process("100", "helper-binary", "100 (helper) S 7 x) S 42 100 100 0 -1\n");
    process("200", "shell-binary", "200 (sh) S 42 200 200 0 -1\n");
    struct Case {
        pid_t expected;
        pid_t parent;
        bool started;
    };
    const std::vector<Case> cases{
        {42, 42, true}, {42, 100, true}, {43, 100, false}, {42, 200, false}, {42, 300, false}, {1, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(started_by(c.expected, c.parent, proc), c.started) << c.expected << " via " << c.parent;
}

// A program that never acknowledges must end in a Rejection with the startup message. It must be
// reaped by restart itself, and the whole run must finish in under 4 s even though one limit is
// 5.0.
TEST(RestartTest, ProgramThatNeverAnswersIsTerminatedThenKilled) {
    testing::TempDir dir;
    const fs::path program = dir / "stubborn";
    fs::copy_file(KELVORA_FAKE_APP_NEW, program);
    // Copied files lose nothing but need the execute bits before restart can start them.
    fs::permissions(program, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    std::string result = testing::run_adopting(
        [&] {
            ::setenv("KELVORA_TEST_NEW_APP", "stubborn", 1);
            const auto start = std::chrono::steady_clock::now();
            std::string out;
            try {
                restart(program, "0.9.0b2", "beta", RestartLimits{0.3, 0.3, 5.0});
                out = "restarted";
            } catch (const Rejection& error) {
                out = error.what();
            }
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Reaped by restart itself: nothing is left to wait for.
            const bool none_left = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
            // Message, reaping and timing are joined into one string, so a single comparison shows
            // all three.
            return out + (none_left ? " none-left" : " child-left") + (took < 4.0 ? " in-time" : " too-slow");
        },
        0.0);
    EXPECT_EQ(result, "Updated application did not acknowledge startup none-left in-time");
}

}  // namespace
}  // namespace kelvora
