// The built `kelvora` program itself: a simulated burn from start to end, and an interrupt in the middle of
// the simulated write that cancels the run instead of ending the process under it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "diagnostics/attempt_log.h"
#include "optical/simulated_drive.h"
#include "support/temp_dir.h"
#include "verify/pending_store.h"

// Declared here so the Child constructor can copy the test process's own environment into the
// program it starts.
extern char** environ;

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The built binary lives under KELVORA_BUILD_DIR, or under the current directory when that is
// unset; for example, unset gives "./src/cli/kelvora".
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
        // All three pipes are close-on-exec so the test's ends do not leak into the program. The
        // dup2 actions below give descriptors 0, 1 and 2 without that flag, so only those reach
        // the program.
        int out_pipe[2], err_pipe[2], in_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The program's standard output and error go to the write ends; the test keeps the read
        // ends.
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        // Without input, standard input is /dev/null, so a program that reads a confirmation sees
        // end of input at once instead of waiting on the test's terminal.
        if (input)
            posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // KELVORA_HOME comes first, then every inherited entry except an older KELVORA_HOME and,
        // when `path` is given, an older PATH. Each of these variables then appears exactly once,
        // with the test's value.
        std::vector<std::string> env{"KELVORA_HOME=" + home.string()};
        if (path) env.push_back("PATH=" + *path);
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!entry.starts_with("KELVORA_HOME=") && !(path && entry.starts_with("PATH="))) env.push_back(entry);
        }
        // posix_spawn, unlike posix_spawnp, takes argp[0] as the file to run, so the program is
        // found by its full path and not through the replaced PATH.
        std::vector<std::string> argv{program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The pointers point into the strings' own buffers and end with the null entry that exec
        // needs. `argv` and `env` must stay alive and unchanged until posix_spawn returns.
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> p;
            for (auto& t : texts) p.push_back(t.data());
            p.push_back(nullptr);
            return p;
        };
        auto argp = pointers(argv);
        auto envp = pointers(env);
        // posix_spawn reports failure through its return value, not errno; any nonzero result
        // throws.
        if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0)
            throw std::runtime_error("spawn");
        // The parent closes the program's ends. With its copies of the write ends closed, reading
        // out_fd_ and err_fd_ returns 0 once the program exits, and pump uses that to see the end.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        ::close(in_pipe[0]);
        // Writing the whole input and then closing the write end lets the program read the text
        // followed by end of input.
        if (input) {
            // Small enough for the pipe's buffer.
            [[maybe_unused]] ssize_t written = ::write(in_pipe[1], input->data(), input->size());
        }
        ::close(in_pipe[1]);
        // Only the read ends of standard output and error are kept; finish and read_until read
        // through them.
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
    }
    // A Child whose finish was never called still has pid_ > 0 and is killed and reaped here.
    // finish sets pid_ to -1, so a finished program is never signalled again.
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
        // The deadline is checked once per round. Each round waits at most 100 ms, so the limit is
        // overshot by about that much at most.
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition sees only standard output; standard error still accumulates in `err`
        // meanwhile.
        while (!condition(out)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // With both pipes closed no more output can come, so the result is the condition on
            // what was read so far.
            if (!pump(100)) return condition(out);
        }
        return true;
    }

    /// Reads everything to the end and returns the exit status (-signal when killed).
    int finish() {
        // Both pipes are drained before waitpid, so a program with more output than the pipe
        // buffer holds is not left blocked writing while the test waits for it.
        while (pump(-1)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A normal exit gives its code. Death by a signal gives the negated signal number; for
        // example, SIGKILL gives -9.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    // Sends `number` to the running program, as the interrupt test does with SIGINT and SIGTERM.
    void signal(int number) { ::kill(pid_, number); }

    // Everything read so far from the program's standard output and error.
    std::string out, err;

private:
    // One round of reading; false once both pipes are closed.
    bool pump(int timeout_ms) {
        // A pipe already found closed is given descriptor -1, which poll ignores, so a closed pipe
        // does not report POLLHUP again on every round.
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int open = (out_open_ ? 1 : 0) + (err_open_ ? 1 : 0);
        if (open == 0) return false;
        if (!out_open_) fds[0].fd = -1;
        if (!err_open_) fds[1].fd = -1;
        // A time-out, or a poll failure, reads nothing but still counts as a round; the caller
        // decides whether to go on.
        if (::poll(fds, 2, timeout_ms) <= 0) return true;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is accepted as well as POLLIN: after the program closes its end, the read
            // then returns 0 and the pipe is marked closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            // At most 4096 bytes are read per pipe per round; longer output takes more rounds.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // A read of 0, or an error, marks that pipe closed for good.
            if (n > 0)
                (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
            else
                (i == 0 ? out_open_ : err_open_) = false;
        }
        return true;
    }

    // pid_ -1 means there is no program left to kill or reap. The open flags turn false once a
    // pipe reaches its end.
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    bool out_open_ = true, err_open_ = true;
};

// Each attempt gets its own directory under home/logs, and these tests expect exactly one.
// directory_iterator throws when logs does not exist; an empty logs directory gives an empty path
// after the failed expectation.
fs::path only_attempt(const fs::path& home) {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(home / "logs")) dirs.push_back(entry.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? fs::path() : dirs.front();
}

// Two files of 5 and 5000 bytes make 5005 bytes, which the summary prints as "5.0 kB".
TEST(BurnProgram, DryRunOfASmallTree) {
    testing::TempDir temp;
    temp.write("tree/a.txt", "alpha");
    temp.write("tree/docs/b.txt", std::string(5000, 'b'));
    auto home = temp / "kelvora";
    Child child({"burn", "--dry-run", "--label", "SMALL", (temp / "tree").string()}, home);
    ASSERT_EQ(child.finish(), 0) << child.err;
    auto dir = only_attempt(home);
    // The progress line on standard output is rewritten in place with '\r' and ends at 100.0%
    // before the log path and summary.
    EXPECT_THAT(child.out, EndsWith("\r100.0% fifo 100% buf 100% 36.3x\nLog: " + dir.string() +
                                    "\nWrite: OK\nPASS: 2 file(s), 5.0 kB verified\nSUCCESS\n"));
    // Standard error carries the program log, one line per message, and nothing rewritten in place.
    EXPECT_THAT(child.err, HasSubstr(" INFO    kelvora.attempt." + dir.filename().string() +
                                     ": attempt completed successfully\n"));
    EXPECT_THAT(child.err, ::testing::Not(HasSubstr("\r")));
    // After a success the attempt directory holds these five files and no staging image, unlike
    // the interrupted attempt below, which keeps its image.
    EXPECT_EQ(testing::names_in(dir), (std::vector<std::string>{"attempt.json", "cdrskin-raw.log", "command.txt",
                                                                "kelvora.log", "source-manifest.jsonl"}));
}

// The same arguments are run twice, differing only in what is typed at the prompt.
TEST(BurnProgram, TheTypedConfirmationIsReadFromStandardInput) {
    testing::TempDir temp;
    temp.write("tree/a.txt", "alpha");
    // A writer that cannot write anything, first and alone on the search path; and a device that no machine
    // has, so that nothing past the confirmation can reach a real drive.
    auto tools = temp.write("tools/cdrskin", "#!/bin/sh\nexit 1\n");
    // Mode 0755 makes the script runnable, so PATH lookup finds it as cdrskin.
    fs::permissions(tools, fs::perms(0755));
    const std::vector<std::string> args{"burn", "--yes-really-burn",     "--device", "/dev/sr999", "--speed",
                                        "4",    (temp / "tree").string()};
    const std::string prompt = "Type exactly '/dev/sr999' to burn (irreversible): ";

    // The typed device with a trailing space is refused with exit status 4. The text is compared
    // exactly, without trimming.
    Child refused(args, temp / "kelvora", std::string("/dev/sr999 \n"), (temp / "tools").string());
    EXPECT_EQ(refused.finish(), 4);
    EXPECT_EQ(refused.out, prompt + "Not confirmed. Aborted.\n");

    // The exact device name gets past the prompt and then fails on the missing device with status
    // 2, before any attempt directory is made.
    Child confirmed(args, temp / "kelvora", std::string("/dev/sr999\n"), (temp / "tools").string());
    EXPECT_EQ(confirmed.finish(), 2);
    EXPECT_EQ(confirmed.out, prompt);
    EXPECT_THAT(confirmed.err, HasSubstr("error (drive_gone): Device /dev/sr999 does not exist.\n"));
    EXPECT_FALSE(fs::exists(temp / "kelvora/logs"));
}

// SIGINT should cancel the simulated write, let the engine stop, and end with status 1, not kill
// the process.
TEST(BurnProgram, AnInterruptCancelsTheWriteAndWaitsForTheEngine) {
    testing::TempDir temp;
    temp.write("tree/data.bin", std::string(4'000'000, 'd'));
    auto home = temp / "kelvora";
    // About 20 s of simulated writing: long enough to be interrupted in the middle.
    Child child({"burn", "--dry-run", "--sim-speed", "250000", (temp / "tree").string()}, home);
    // Waiting for the first '%' on standard output means the progress display has started, so the
    // interrupt lands during the write and not during setup.
    ASSERT_TRUE(child.read_until([](const std::string& out) { return out.find('%') != std::string::npos; }))
        << child.err;
    child.signal(SIGINT);
    // The second signal must not print the notice again; the second find below checks that it
    // appears only once.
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

/// Simulated drives for the program, which inherits KELVORA_SIMULATED_DRIVES; an empty search path, so that
/// no writer tool of the machine takes part.
class SimulatedBurn : public ::testing::Test {
protected:
    // The variable points at temp/drives. Child copies the environment, so every program run by
    // the fixture sees it; TearDown removes it so later tests do not.
    void SetUp() override { ::setenv(SIMULATED_DRIVES_VARIABLE, (temp / "drives").c_str(), 1); }
    void TearDown() override { ::unsetenv(SIMULATED_DRIVES_VARIABLE); }

    /// A blank BD-R that writes fast and gives the readback a second, then `change`.
    SimulatedDrive drive(const std::string& name, const std::function<void(SimulatedDisc&)>& change = {}) const {
        // The directory must exist before SimulatedDrive is constructed on it.
        temp.mkdir("drives/" + name);
        SimulatedDrive sim(temp / "drives" / name);
        auto disc = sim.load();
        // The defaults come first and `change` runs after them, so a test can override them; for
        // example, speed_scale 0.1 for the sample archive.
        disc.speed_scale = 100;
        disc.readback_timeout_s = 1.0;
        if (change) change(disc);
        // The saved state is what the spawned program reads, so every change must be saved before
        // the program runs.
        sim.save(disc);
        return sim;
    }

    Child run(const std::vector<std::string>& args, const fs::path& home,
              const std::optional<std::string>& input = {}) const {
        // PATH is just the fixture's tools directory. It is empty here, so the program can start
        // no writer tool of the machine; the multisession fixture adds one link to xorrisofs.
        return Child(args, home, input, tools.string());
    }

    /// A real burn of `tree` on `device`, confirmed on standard input.
    Child burn(const std::string& device, const fs::path& tree, const fs::path& home) const {
        // The confirmation typed on standard input is the device name and a newline, the exact
        // form that the confirmation test shows is accepted.
        return run({"burn", "--yes-really-burn", "--device", device, "--speed", "2", "--label", "SIM", tree.string()},
                   home, device + "\n");
    }

    /// `kelvora pending --json`: the record, or null when nothing is pending.
    Json pending(const fs::path& home) const {
        Child child = run({"pending", "--json"}, home);
        const int status = child.finish();
        // The output must be strict JSON. Exit status 0 goes with null (nothing pending) and 1
        // with a record, so the command's status and content are checked together.
        auto parsed = parse_json_strict(child.out);
        EXPECT_TRUE(parsed.ok()) << child.out << child.err;
        EXPECT_EQ(status, parsed.value.is_null() ? 0 : 1) << child.err;
        return parsed.value;
    }

    /// Where the marker file's content starts on the disc of `drive`.
    std::int64_t marker_offset(const SimulatedDrive& sim) const {
        // This is the byte offset of the first copy of MARKER in the disc file. Flipping a byte
        // there changes file content, not file system structures.
        const auto at = testing::read_all(sim.disc_file()).find(MARKER);
        EXPECT_NE(at, std::string::npos);
        return static_cast<std::int64_t>(at);
    }

    fs::path marked_tree() const {
        temp.write("tree/a.txt", "alpha");
        std::string marked;
        // Repeating the 34-character marker 100 times gives a 3400-byte file, so the marker is
        // plainly file data.
        for (int i = 0; i < 100; ++i) marked += MARKER;
        temp.write("tree/marker.txt", marked);
        return temp / "tree";
    }

    static constexpr const char* MARKER = "kelvora simulated readback marker ";
    // temp is declared before tools, so it exists when tools is initialised from temp.mkdir;
    // swapping the two declarations would break that.
    testing::TempDir temp;
    fs::path tools = temp.mkdir("tools");
};

TEST_F(SimulatedBurn, DrivesAndMediaShowTheDriveOnlyWhileTheVariableIsSet) {
    drive("d");
    const auto media_id = SimulatedDrive(temp / "drives/d").load().media_id;
    Child drives = run({"drives"}, temp / "kelvora");
    EXPECT_EQ(drives.finish(), 0);
    EXPECT_EQ(drives.out, "sim:d  Kelvora Simulated drive 1.0  bus=simulated  removable=True\n");
    Child media = run({"media", "--device", "sim:d"}, temp / "kelvora");
    EXPECT_EQ(media.finish(), 0) << media.err;
    EXPECT_EQ(media.out, "Device: sim:d\nMedium: BD-R sequential recording | " + media_id +
                             " | 25.03 GB (23.31 GiB) | Blank | 0 session(s)\nWrite speeds: 2, 4, 6x\n"
                             "Next session: 1 at LBA 0, 25025314816 bytes writable (25.03 GB (23.31 GiB))\n");

    ::unsetenv(SIMULATED_DRIVES_VARIABLE);
    Child refused = run({"media", "--device", "sim:d"}, temp / "kelvora");
    EXPECT_EQ(refused.finish(), 2);
    EXPECT_THAT(refused.err, HasSubstr("not an optical drive: 'sim:d'"));
    Child none = run({"drives"}, temp / "kelvora");
    EXPECT_EQ(none.finish(), 0);
    EXPECT_THAT(none.out, ::testing::Not(HasSubstr("sim:")));
}

TEST_F(SimulatedBurn, ARealBurnOfTheSampleArchiveEndsWithTheRecordCleared) {
    // About a second of writing at 2x, long enough to keep a link to the staging image it writes.
    const auto sim = drive("d", [](SimulatedDisc& disc) { disc.speed_scale = 0.1; });
    const auto media_id = sim.load().media_id;
    const fs::path home = temp / "kelvora";
    const fs::path image = temp / "written.iso";
    Child child = burn("sim:d", fs::path(KELVORA_TEST_SOURCE_DIR) / "samples/archive", home);
    // Each round tries to hard-link any attempt's staging image to written.iso. The link keeps the
    // data after the attempt deletes the file on success. The error_code overloads keep a missing
    // logs directory, or a file vanishing mid-check, from throwing.
    child.read_until([&](const std::string&) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(home / "logs", error)) {
            if (fs::exists(entry.path() / STAGING_IMAGE_FILE, error))
                fs::create_hard_link(entry.path() / STAGING_IMAGE_FILE, image, error);
        }
        return fs::exists(image, error);
    });
    // read_until's result is ignored; whether the link was caught is asserted after the run.
    ASSERT_EQ(child.finish(), 0) << child.out << child.err;
    EXPECT_THAT(child.out, ::testing::StartsWith("Type exactly 'sim:d' to burn (irreversible): "));
    EXPECT_THAT(child.out, HasSubstr("\nWrite: OK\nPASS: "));
    EXPECT_THAT(child.out, EndsWith("SUCCESS\n"));
    EXPECT_THAT(child.err, HasSubstr("Refreshing the drive tray before verification."));
    EXPECT_TRUE(pending(home).is_null());

    ASSERT_TRUE(fs::exists(image));
    const std::string written = testing::read_all(image);
    EXPECT_EQ(testing::read_all(sim.disc_file()), written);
    auto disc = sim.load();
    EXPECT_EQ(disc.status, SimulatedDiscStatus::CLOSED);
    // A single session starts at LBA 0, with a length in 2048-byte sectors; for example, a
    // 1,048,576-byte image gives {0, 512}.
    EXPECT_EQ(disc.sessions, (std::vector<SimulatedSession>{{0, static_cast<std::int64_t>(written.size() / 2048)}}));
    EXPECT_EQ(disc.media_id, media_id);
}

TEST_F(SimulatedBurn, EachInjectedFaultEndsAsARealDriveFailureWould) {
    const fs::path tree = marked_tree();
    // The same tree on another disc shows where the marker lies.
    drive("reference");
    // The reference burn uses its own home and drive, so its record and logs do not mix with the
    // cases.
    Child reference = burn("sim:reference", tree, temp / "reference");
    ASSERT_EQ(reference.finish(), 0) << reference.err;
    // The offset is taken from the reference disc. The test relies on the same tree landing at the
    // same place on each fresh disc.
    const std::int64_t marker = marker_offset(SimulatedDrive(temp / "drives/reference"));

    struct Case {
        const char* name;
        std::function<void(SimulatedDisc&)> change;
        int status;
        std::string error;
        const char* record;  // the pending record's status, or nullptr for none
    };
    // Faults found before writing starts end with status 2 or, for a swapped or used disc, status
    // 1 and no record. Failures during the write leave a write-uncertain record. A finished write
    // whose readback fails or differs leaves a written record.
    const Case cases[] = {
        {"write-error", [](SimulatedDisc& d) { d.faults.write_error_after_bytes = 65536; }, 1,
         "error (write_error): Simulated write error after 65536 bytes.", PENDING_WRITE_UNCERTAIN},
        {"gone-while-writing", [](SimulatedDisc& d) { d.faults.drive_gone_after_bytes = 65536; }, 1,
         "error (drive_gone): The simulated drive disappeared after 65536 bytes.", PENDING_WRITE_UNCERTAIN},
        {"swapped", [](SimulatedDisc& d) { d.faults.swap_after_inspections = 2; }, 1,
         "error (media_unsupported): The disc changed while the image was being built.", nullptr},
        {"changed-readback", [marker](SimulatedDisc& d) { d.faults.readback_flip_offsets = {marker}; }, 1,
         "error (verify_mismatch): ", PENDING_WRITTEN},
        {"tray-stuck", [](SimulatedDisc& d) { d.faults.tray_stuck = true; }, 1,
         "error (readback_failed): Reading the disc back failed. Write complete \u2014 verification pending.",
         PENDING_WRITTEN},
        {"tray-open", [](SimulatedDisc& d) { d.tray_open = true; }, 2, "error (no_medium): No disc in the drive.",
         nullptr},
        {"gone", [](SimulatedDisc& d) { d.gone = true; }, 2, "error (drive_gone): Device sim:gone does not exist.",
         nullptr},
        {"closed",
         [](SimulatedDisc& d) {
             d.status = SimulatedDiscStatus::CLOSED;
             d.sessions = {{0, 10}};
         },
         1, "error (unknown): The disc is not blank.", nullptr},
    };
    for (const auto& c : cases) {
        // Each case gets its own home and drive directory, so pending records from earlier cases
        // cannot leak into later ones.
        const fs::path home = temp / "home" / c.name;
        drive(c.name, c.change);
        // The device name is "sim:" plus the case name, as the "gone" message "Device sim:gone"
        // shows.
        Child child = burn(std::string("sim:") + c.name, tree, home);
        EXPECT_EQ(child.finish(), c.status) << c.name << "\n" << child.out << child.err;
        // The error is matched as a substring; for verify_mismatch only the prefix is fixed.
        EXPECT_THAT(child.err, HasSubstr(c.error)) << c.name;
        const Json record = pending(home);
        if (c.record) {
            ASSERT_TRUE(record.is_object()) << c.name;
            EXPECT_EQ(record.value("status", ""), c.record) << c.name;
            EXPECT_EQ(record.value("device", ""), std::string("sim:") + c.name) << c.name;
        } else {
            EXPECT_TRUE(record.is_null()) << c.name << ": " << record.dump();
        }
    }
}

TEST_F(SimulatedBurn, PendingVerifyResolvesARecordLeftByAnInterruptedReadback) {
    const fs::path tree = marked_tree();
    const fs::path home = temp / "kelvora";
    // A stuck tray lets the write finish but makes the readback fail, leaving a written record
    // behind.
    const auto sim = drive("d", [](SimulatedDisc& d) { d.faults.tray_stuck = true; });
    Child stuck = burn("sim:d", tree, home);
    EXPECT_EQ(stuck.finish(), 1);
    EXPECT_THAT(stuck.err, HasSubstr("error (readback_failed)"));

    Child shown = run({"pending"}, home);
    // Plain `pending` exits 1 and names the device while a record remains.
    EXPECT_EQ(shown.finish(), 1);
    EXPECT_THAT(shown.out, HasSubstr("sim:d"));

    // The user frees the tray and cycles it by hand; the readback still returns a changed byte.
    auto disc = sim.load();
    disc.faults.tray_stuck = false;
    // Clearing reload_needed stands for the tray cycled by hand, so the verify can read the disc
    // again.
    disc.reload_needed = false;
    // A flipped marker byte makes the first verify fail while keeping the record.
    disc.faults.readback_flip_offsets = {marker_offset(sim)};
    sim.save(disc);
    Child mismatch = run({"pending", "--verify"}, home);
    EXPECT_EQ(mismatch.finish(), 1);
    EXPECT_THAT(mismatch.err, HasSubstr("error (verify_mismatch)"));
    EXPECT_TRUE(pending(home).is_object());

    // With the flip removed, the readback matches and the verify clears the record.
    disc.faults.readback_flip_offsets.clear();
    sim.save(disc);
    Child verified = run({"pending", "--verify"}, home);
    EXPECT_EQ(verified.finish(), 0) << verified.out << verified.err;
    EXPECT_THAT(verified.out, HasSubstr("Verification passed; new writes may start again.\n"));
    EXPECT_TRUE(pending(home).is_null());
}

/// The output of a command of the machine, or absent when it could not run.
std::optional<std::string> output_of(const std::string& command) {
    // The command runs through the shell, with its standard error discarded.
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // pclose returns the shell's wait status, which is 0 only for exit code 0; any other status,
    // and a failed popen, give nullopt.
    return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

std::optional<fs::path> on_path(const std::string& tool) {
    // `command -v` prints the tool's location on its first line; no output, or a failing status,
    // means the tool is absent.
    auto found = output_of("command -v " + tool);
    if (!found || found->empty()) return std::nullopt;
    return fs::path(found->substr(0, found->find('\n')));
}

/// Multisession burns on one simulated disc, with the machine's xorrisofs the only tool on the search path.
class SimulatedMultisession : public SimulatedBurn {
protected:
    void SetUp() override {
        // The base SetUp runs first so the drives variable is set. GTEST_SKIP here skips the test
        // body when xorrisofs is missing.
        SimulatedBurn::SetUp();
        auto xorrisofs = on_path("xorrisofs");
        if (!xorrisofs) GTEST_SKIP() << "xorrisofs not installed";
        // A link inside the tools directory makes xorrisofs the only program the restricted PATH
        // can find.
        fs::create_symlink(*xorrisofs, tools / "xorrisofs");
    }

    /// A readback that succeeds never waits for its time-out; a loaded machine must not make it give up.
    SimulatedDrive blank_disc() const {
        // 30 s replaces the fixture's 1 s default.
        return drive("d", [](SimulatedDisc& disc) { disc.readback_timeout_s = 30.0; });
    }

    Child session(const fs::path& tree, const std::string& label, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"burn", "--yes-really-burn", "--device", "sim:d", "--speed",
                                      "2",    "--multisession",    "--label",  label};
        // Extra options go before the tree, so the tree stays the last argument.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(tree.string());
        return run(args, home, std::string("sim:d\n"));
    }

    // Initialised after the base class members, so temp already exists.
    fs::path home = temp / "kelvora";
};

TEST_F(SimulatedMultisession, ThreeSessionsAreEachVerifiedAndEveryReaderSeesTheNewest) {
    const SimulatedDrive sim = blank_disc();
    // Each session changes the common file and adds one of its own.
    std::map<std::string, std::string> newest;
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        // The common file grows each session: i = 2 gives "session 2 " plus 6000 x's, 6010 bytes.
        // After the loop, `newest` holds session 3's copy and all three own files.
        const std::string common = "session " + n + " " + std::string(static_cast<std::size_t>(i) * 3000, 'x');
        temp.write("s" + n + "/docs/common.txt", common);
        temp.write("s" + n + "/docs/only" + n + ".txt", "only in session " + n);
        newest["docs/common.txt"] = common;
        newest["docs/only" + n + ".txt"] = "only in session " + n;

        Child probe = run({"multisession-probe", "--device", "sim:d"}, home);
        EXPECT_EQ(probe.finish(), 0) << probe.out;
        // The probe's next session number equals i, and its LBA must agree with what the simulated
        // disc state reports before the burn.
        EXPECT_THAT(probe.out, HasSubstr("\nNext session: " + n + " at LBA " +
                                         std::to_string(sim.load().next_writable_lba()) + ", "));

        // Only the third session passes --close, which leaves the disc closed.
        Child child = session(temp / ("s" + n) / "docs", "S" + n,
                              i == 3 ? std::vector<std::string>{"--close"} : std::vector<std::string>{});
        ASSERT_EQ(child.finish(), 0) << child.out << child.err;
        EXPECT_THAT(child.out, HasSubstr("\nWrite: OK\nPASS: 2 file(s), "));
        EXPECT_THAT(child.out, EndsWith("SUCCESS\n"));
        EXPECT_TRUE(pending(home).is_null());
        EXPECT_EQ(sim.load().sessions.size(), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(sim.load().status, SimulatedDiscStatus::CLOSED);

    // The closed disc takes no fourth session, and nothing reaches it.
    const std::string closed = testing::read_all(sim.disc_file());
    Child refused = session(temp / "s3/docs", "S4");
    EXPECT_EQ(refused.finish(), 1);
    EXPECT_THAT(refused.err, HasSubstr("error (unknown): Multisession requires a blank first session or an "
                                       "explicitly appendable disc.\n"));
    EXPECT_EQ(testing::read_all(sim.disc_file()), closed);
    EXPECT_TRUE(pending(home).is_null());

    const std::string disc = "'" + sim.disc_file().string() + "'";
    struct Reader {
        const char* tool;
        std::string command;
        std::string before, after;  // around each listed path
    };
    // Each reader prints paths in its own frame; for example, xorriso lists '/docs/common.txt' in
    // quotes, so before is "'/" and after is "'\n".
    const std::vector<Reader> readers{
        {"xorriso", "xorriso -indev " + disc + " -find /", "'/", "'\n"},
        {"isoinfo", "isoinfo -R -f -i " + disc, "/", "\n"},
        {"7z", "7z l " + disc, "  ", "\n"},
    };
    for (const auto& reader : readers) {
        // A missing reader counts as a failure, not a skip, so a machine without it cannot pass
        // quietly.
        if (!on_path(reader.tool)) {
            ADD_FAILURE() << reader.tool << " not installed (scripts/install-deps.sh --test installs it)";
            continue;
        }
        auto listed = output_of(reader.command);
        ASSERT_TRUE(listed) << reader.command;
        for (const auto& [path, content] : newest)
            EXPECT_THAT(*listed, HasSubstr(reader.before + path + reader.after)) << reader.command;
    }

    const fs::path extracted = temp / "extracted";
    // output_of gives nullopt when xorriso exits nonzero, so a failed extraction stops the test
    // here.
    ASSERT_TRUE(output_of("xorriso -osirrox on -indev " + disc + " -extract / '" + extracted.string() + "'"));
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(extracted))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), extracted).string());
    // The directory walk has no set order, so the names are sorted before they are compared.
    std::sort(files.begin(), files.end());
    EXPECT_THAT(files, ::testing::ElementsAre("docs/common.txt", "docs/only1.txt", "docs/only2.txt", "docs/only3.txt"));
    for (const auto& [path, content] : newest) EXPECT_EQ(testing::read_all(extracted / path), content) << path;
}

TEST_F(SimulatedMultisession, AnAppendIsRefusedWhenTheTwoViewsOfTheNextAddressDisagree) {
    const SimulatedDrive sim = blank_disc();
    temp.write("one/a.txt", "alpha");
    temp.write("two/b.txt", "beta");
    Child first = session(temp / "one", "ONE");
    ASSERT_EQ(first.finish(), 0) << first.out << first.err;
    auto disc = sim.load();
    // Moving the -msinfo answer 16 blocks past the real next writable address makes the two
    // queries disagree.
    disc.faults.msinfo_next_writable_lba = disc.next_writable_lba() + 16;
    sim.save(disc);
    const std::string written = testing::read_all(sim.disc_file());

    const std::string disagree = "cdrskin -minfo and -msinfo disagree about the append location; refusing to guess.";
    Child probe = run({"multisession-probe", "--device", "sim:d"}, home);
    // The probe reports the disagreement with status 2 and names no next session.
    EXPECT_EQ(probe.finish(), 2);
    EXPECT_THAT(probe.out, HasSubstr("\nDetection: " + disagree +
                                     "\nReady for Multisession test mode: NO\n"
                                     "Next session: none\n"));

    Child refused = session(temp / "two", "TWO");
    EXPECT_EQ(refused.finish(), 1);
    EXPECT_THAT(refused.err, HasSubstr("error (media_unsupported): " + disagree + "\n"));
    // The refused append leaves the disc file, its session count and the pending state unchanged.
    EXPECT_EQ(testing::read_all(sim.disc_file()), written);
    EXPECT_EQ(sim.load().sessions.size(), 1u);
    EXPECT_TRUE(pending(home).is_null());

    // --close without --multisession is rejected during argument checking, with status 2 and only
    // this message on standard error.
    Child lone =
        run({"burn", "--yes-really-burn", "--device", "sim:d", "--speed", "2", "--close", (temp / "two").string()},
            home, std::string("sim:d\n"));
    EXPECT_EQ(lone.finish(), 2);
    EXPECT_EQ(lone.err, "error: --close needs --multisession\n");
}

}  // namespace
}  // namespace kelvora
