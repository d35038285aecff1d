/*
 * Tests the process layer: run_capture, which runs an argument vector to completion and collects
 * its output, and StreamedProcess and the runner's streamed handles, which hand output line by
 * line to callbacks while the caller waits or cancels. Statuses are checked throughout: -1 for a
 * start failure, -2 for a timeout and minus the signal number for a signal. Timeouts and cancels
 * must reach the whole process group, and deadlines, grace periods and durations come from the
 * runner's clock, driven by a ManualClock in two tests. Real shells and sleeps are used, with time
 * bounds on the test side so a hang shows as a failure.
 */
#include "core/process.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using kelvora::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

using Steady = std::chrono::steady_clock;

// Seconds since start on the steady clock, used to bound how long a call took.
double since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(CaptureTest, MissingProgramOrDirectoryIsStatusMinusOne) {
    auto missing = run_capture({"kelvora-no-such-tool", "-x"});
    EXPECT_EQ(missing.returncode, -1);
    EXPECT_EQ(missing.stdout, "");
    // A missing program raises nothing: status -1, empty stdout and the reason in stderr, whether
    // looked up by name or given as a path.
    EXPECT_EQ(missing.stderr, "executable not found: kelvora-no-such-tool");

    auto by_path = run_capture({"/nonexistent/tool"});
    EXPECT_EQ(by_path.returncode, -1);
    EXPECT_EQ(by_path.stderr, "executable not found: /nonexistent/tool");

    CaptureOptions options;
    options.cwd = "/nonexistent-dir";
    // An unusable working folder is also a start failure with status -1.
    auto bad_cwd = run_capture({"/bin/true"}, options);
    EXPECT_EQ(bad_cwd.returncode, -1);
}

TEST(CaptureTest, SeparatesStreamsAndPassesArgumentsLiterally) {
    TempDir dir;
    // Shell syntax in an argument is text for the tool, never something a shell would run.
    std::string hostile = "$(touch pwned); *; `id` 'q\" \\";
    CaptureOptions options;
    options.cwd = dir.path();
    options.env = Environment{{"KELVORA_PROBE", "value 1"}};
    auto run =
        run_capture({"/bin/sh", "-c", "printf '%s|' \"$1\"; printf 'err:%s' \"$KELVORA_PROBE\" >&2; pwd >&2; exit 7",
                     "sh", hostile},
                    options);
    EXPECT_EQ(run.returncode, 7);
    EXPECT_EQ(run.stdout, hostile + "|");
    // Both the given environment and the working folder are applied: the probe value and the
    // folder path appear on stderr.
    EXPECT_EQ(run.stderr, "err:value 1" + dir.path().string() + "\n");
    // combined_output is stdout followed by stderr, not interleaved by time.
    EXPECT_EQ(run.combined_output(), run.stdout + run.stderr);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    EXPECT_GE(run.duration_s, 0.0);
}

// True once `pid` has ended; without a reaping init an orphan stays behind as a zombie, which counts.
bool ends_soon(const std::string& pid) {
    // Polls 100 times every 20 ms, about two seconds; kill with signal 0 fails once the pid no
    // longer exists, and state Z in /proc stat marks a zombie.
    for (int i = 0; i < 100; ++i) {
        if (::kill(std::stoi(pid), 0) != 0 ||
            kelvora::testing::read_all("/proc/" + pid + "/stat").find(") Z") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(CaptureTest, TimeoutEndsTheWholeRunAndKeepsEarlierOutput) {
    struct Case {
        const char* name;
        std::string script;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"still writing", "echo partial; echo warn >&2; exec /bin/sleep 5", "partial\n", "warn\n"},
        // With both outputs closed only the wait for the exit is left; the deadline covers it as well.
        {"outputs closed", "echo hi; exec >&- 2>&-; /bin/sleep 5", "hi\n", ""},
    };
    for (const auto& c : cases) {
        CaptureOptions options;
        options.timeout_s = 0.3;
        auto start = Steady::now();
        auto run = run_capture(sh(c.script), options);
        // The 3 s bound is under the 5 s sleep, so passing shows the timeout ended the run.
        EXPECT_LT(since(start), 3.0) << c.name;
        EXPECT_EQ(run.returncode, -2) << c.name;
        EXPECT_EQ(run.stdout, c.out) << c.name;
        // The timeout notice is appended to stderr after a newline; output read before it is kept.
        EXPECT_EQ(run.stderr, c.err + "\ntimed out after 0.3s") << c.name;
    }
}

TEST(CaptureTest, TimeoutEndsWhatTheToolLeftRunning) {
    // The tool is gone at once, but its child holds the outputs until it is ended with it.
    CaptureOptions options;
    options.timeout_s = 0.3;
    // The shell backgrounds a 30 s sleep, prints its pid and exits at once, while the sleep still
    // holds stdout.
    auto run = run_capture(sh("/bin/sleep 30 & echo $!"), options);
    EXPECT_EQ(run.returncode, -2);
    ASSERT_THAT(run.stdout, EndsWith("\n"));
    // Strips the trailing newline to get the pid, then checks the leftover sleep was ended too.
    EXPECT_TRUE(ends_soon(run.stdout.substr(0, run.stdout.size() - 1)));
}

TEST(CaptureTest, DeadlineAndDurationAreReadFromTheRunnersClock) {
    ManualClock clock;
    SystemProcessRunner runner(clock);
    std::atomic<bool> returned{false};
    // Moves the manual clock 5 s every 10 ms of real time, so the 60 s deadline passes after about
    // a dozen steps, long before the 30 s sleep ends.
    std::thread advancer([&] {
        while (!returned) {
            clock.advance(5.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    CaptureOptions options;
    options.timeout_s = 60.0;
    auto start = Steady::now();
    auto run = runner.run_capture(sh("echo started; exec /bin/sleep 30"), options);
    returned = true;
    advancer.join();
    EXPECT_LT(since(start), 10.0);
    EXPECT_EQ(run.returncode, -2);
    EXPECT_EQ(run.stdout, "started\n");
    EXPECT_EQ(run.stderr, "\ntimed out after 60.0s");
    // The duration is read from the manual clock too, so it is at least 60 s though little real
    // time passed.
    EXPECT_GE(run.duration_s, 60.0);
}

TEST(CaptureTest, SignalEndIsNegativeSignalNumberAndBadBytesAreReplaced) {
    // The shell signals itself, so the status is minus SIGTERM.
    auto killed = run_capture(sh("kill -TERM $$"));
    EXPECT_EQ(killed.returncode, -SIGTERM);

    // Invalid UTF-8 in the output is replaced, one substitute sequence per bad byte, and the valid
    // text around it is kept.
    auto bytes = run_capture({"/usr/bin/printf", "a\\377b\\303"});
    EXPECT_EQ(bytes.returncode, 0);
    EXPECT_EQ(bytes.stdout,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(CaptureTest, EveryArgumentVectorIsLogged) {
    std::mutex mutex;
    std::vector<std::string> messages;
    int sink = add_log_sink([&](auto, LogLevel, const std::string& logger, const std::string& message) {
        std::lock_guard lock(mutex);
        messages.push_back(logger + ": " + message);
    });
    run_capture({"/bin/echo", "two words", "it's"});
    remove_log_sink(sink);
    // One run logs exactly one message under the kelvora logger, with the vector quoted: single
    // quotes, or double quotes for an argument that holds a single quote.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], HasSubstr("kelvora: "));
    EXPECT_THAT(messages[0], HasSubstr("['/bin/echo', 'two words', \"it's\"]"));
}

TEST(ProcessTextTest, TimeoutTextUsesShortestDecimalWithAFraction) {
    // The shortest decimal that reads back as the value, with at least one fractional digit: 45
    // gives 45.0, 0.1 stays 0.1.
    EXPECT_EQ(timeout_text(60.0), "timed out after 60.0s");
    EXPECT_EQ(timeout_text(0.25), "timed out after 0.25s");
    EXPECT_EQ(timeout_text(45), "timed out after 45.0s");
    EXPECT_EQ(timeout_text(0.1), "timed out after 0.1s");
}

TEST(StreamTest, CarriageReturnProgressArrivesAsSeparateLinesWithStderrMerged) {
    std::vector<std::string> seen;
    std::promise<StreamResult> finished;
    int finished_calls = 0;
    // A carriage return ends a line as a newline does, so 10%, 20% and 30% arrive separately;
    // stderr joins the same stream, and the unterminated tail is still delivered at exit.
    StreamedProcess process(
        sh("printf '10%%\\r20%%\\r30%%\\n'; echo oops >&2; printf tail; exit 3"),
        [&](const std::string& line) { seen.push_back(line); },
        [&](const StreamResult& result) {
            ++finished_calls;
            finished.set_value(result);
        });
    process.start();
    auto result = process.wait();
    EXPECT_THAT(seen, ElementsAre("10%", "20%", "30%", "oops", "tail"));
    EXPECT_EQ(result.output_lines, seen);
    // combined_output joins the lines with newlines and adds none at the end.
    EXPECT_EQ(result.combined_output(), "10%\n20%\n30%\noops\ntail");
    EXPECT_EQ(result.returncode, 3);
    EXPECT_FALSE(result.cancelled);
    EXPECT_TRUE(result.observer_errors.empty());
    // The finished callback ran exactly once, with the status wait returned.
    EXPECT_EQ(finished_calls, 1);
    EXPECT_EQ(finished.get_future().get().returncode, 3);
}

TEST(StreamTest, FailingObserverNeverStopsThePump) {
    StreamedProcess process(
        sh("echo a; echo b; echo c"), [](const std::string& line) { throw std::runtime_error("bad " + line); },
        nullptr);
    process.start();
    auto result = process.wait();
    EXPECT_THAT(result.output_lines, ElementsAre("a", "b", "c"));
    EXPECT_THAT(result.observer_errors,
                ElementsAre("std::runtime_error: bad a", "std::runtime_error: bad b", "std::runtime_error: bad c"));
    EXPECT_EQ(result.returncode, 0);
}

TEST(StreamTest, StartFailureIsRaisedAndUnstartedWaitReturnsAtOnce) {
    StreamedProcess missing({"kelvora-no-such-tool"}, nullptr, nullptr);
    // A failed start throws, and wait on a process that never started returns at once with no
    // status.
    EXPECT_THROW(missing.start(), std::system_error);
    auto result = missing.wait();
    EXPECT_FALSE(result.returncode.has_value());

    TempDir dir;
    auto not_executable = dir.write("tool", "#!/bin/sh\n");
    // The script was written without execute permission, so starting it fails too.
    StreamedProcess denied({not_executable.string()}, nullptr, nullptr);
    EXPECT_THROW(denied.start(), std::system_error);
}

// Waits for the first output line so that the script's traps are in place before it is cancelled.
struct ReadyLatch {
    std::promise<void> ready;
    std::once_flag once;
    // Every callback handed out shares the latch's once_flag, so only the first line among them
    // fulfils the promise; the latch must outlive them all.
    LineCallback callback() {
        return [this](const std::string&) { std::call_once(once, [this] { ready.set_value(); }); };
    }
};

TEST(StreamTest, CancelEndsTheWholeProcessGroup) {
    ReadyLatch latch;
    std::string child_pid;
    StreamedProcess process(
        sh("/bin/sleep 30 & echo $!; wait"),
        [&](const std::string& line) {
            // The first line is the background sleep's pid, kept to check after the cancel.
            if (child_pid.empty()) child_pid = line;
            latch.callback()(line);
        },
        nullptr);
    process.start();
    ASSERT_EQ(latch.ready.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto start = Steady::now();
    // Cancel signals the process group, so the shell waiting on its child ends by SIGTERM well
    // within 2 s.
    process.cancel();
    auto result = process.wait(5.0);
    EXPECT_LT(since(start), 2.0);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.returncode, -SIGTERM);
    // The tool's own child got the signal too.
    EXPECT_TRUE(ends_soon(child_pid));
}

// Waits in real time, at most five seconds, for a run whose end a manual clock brings about.
StreamResult wait_for_end(StreamHandle& process) {
    // 500 polls of 10 ms bound the wait at about five seconds; wait(0.0) returns at once, with a
    // status once there is one.
    for (int i = 0; i < 500; ++i) {
        auto result = process.wait(0.0);
        if (result.returncode) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process.wait(0.0);
}

TEST(StreamTest, IgnoredTermIsFollowedByKillWhenTheGracePeriodHasPassedOnTheClock) {
    ManualClock clock;
    SystemProcessRunner runner(clock);
    ReadyLatch latch;
    // The shell ignores TERM, so only the KILL sent after the grace period can end it.
    auto process = runner.make_streamed(sh("trap '' TERM; echo ready; while :; do /bin/sleep 0.1; done"),
                                        latch.callback(), nullptr);
    process->start();
    ASSERT_EQ(latch.ready.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    process->cancel();
    // 2.9 s on the runner's clock is under the 3 s grace; the real 100 ms sleep gives the runner
    // time to act, so an early kill would show.
    clock.advance(2.9);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(process->wait(0.0).returncode) << "killed before the grace period of 3 s had passed";
    // Now 3.1 s have passed on the clock and the runner sends SIGKILL; the duration is read from
    // the same clock, hence exactly 3.1.
    clock.advance(0.2);
    auto result = wait_for_end(*process);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.returncode, -SIGKILL);
    EXPECT_NEAR(result.duration_s, 3.1, 1e-9);
}

TEST(StreamTest, CancelAfterExitChangesNothing) {
    StreamedProcess process(sh("exit 0"), nullptr, nullptr);
    process.cancel();  // before start: only the flag
    process.start();
    auto result = process.wait();
    EXPECT_EQ(result.returncode, 0);
    // A cancel before start only sets the flag: the process still runs, its own status 0 is
    // reported, and the result is marked cancelled.
    EXPECT_TRUE(result.cancelled);

    StreamedProcess ended(sh("exit 4"), nullptr, nullptr);
    ended.start();
    ended.wait();
    auto start = Steady::now();
    // Cancelling an ended process returns quickly and changes neither the status 4 nor the
    // cancelled flag.
    ended.cancel(0.0);
    auto again = ended.wait();
    EXPECT_LT(since(start), 0.5);
    EXPECT_EQ(again.returncode, 4);
    EXPECT_FALSE(again.cancelled);
}

TEST(StreamTest, LeftoverChildHoldingTheOutputDoesNotHoldTheResult) {
    // The tool exits at once while a background child keeps the shared output open for seconds.
    StreamedProcess process(sh("/bin/sleep 3 & echo done"), nullptr, nullptr);
    auto start = Steady::now();
    process.start();
    // The result is ready once the shell exits; the pipe still held by the 3 s sleep does not
    // delay it past 2 s.
    auto result = process.wait(5.0);
    EXPECT_LT(since(start), 2.0);
    EXPECT_EQ(result.returncode, 0);
    EXPECT_THAT(result.output_lines, ElementsAre("done"));
}

TEST(StreamTest, DestroyingARunningProcessEndsIt) {
    auto start = Steady::now();
    {
        StreamedProcess process({"/bin/sleep", "30"}, nullptr, nullptr);
        process.start();
    }
    EXPECT_LT(since(start), 3.0);
}

TEST(StreamTest, WaitWithTimeoutReturnsWhileRunning) {
    StreamedProcess process({"/bin/sleep", "30"}, nullptr, nullptr);
    process.start();
    auto partial = process.wait(0.1);
    EXPECT_FALSE(partial.returncode.has_value());
    // The argument is the grace before escalation; sleep dies on TERM, so the status is minus
    // SIGTERM.
    process.cancel(0.5);
    EXPECT_EQ(process.wait(5.0).returncode, -SIGTERM);
}

TEST(RunnerTest, FindsProgramsOnTheGivenSearchPath) {
    TempDir dir;
    auto tool = dir.write("bin/mytool", "#!/bin/sh\n");
    dir.write("bin/plain", "");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    // Search path entries are tried in order and a missing folder is skipped; the match comes back
    // as a full path.
    auto found = find_on_path("mytool", "/nonexistent:" + (dir / "bin").string());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, tool);
    // A file without execute permission is not found.
    EXPECT_FALSE(find_on_path("plain", (dir / "bin").string()));
    EXPECT_FALSE(find_on_path("mytool", "/nonexistent"));
}

}  // namespace
}  // namespace kelvora
