// The real cdrskin writing onto an emulated drive. A wrapper first on the search path under the name
// "cdrskin" receives the exact vector the backend built, points the device at a named pipe or a file, allows
// emulated drives, and runs the real tool, as an unprivileged user when we are root (cdrskin refuses
// emulated drives to root). The test reads the pipe at a drive's pace, so the write lasts long enough to
// show progress and to be cancelled in the middle.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "optical/cdrskin_backend.h"
#include "support/fakes/backend_test_support.h"
#include "support/fakes/fake_tools.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using kelvora::testing::emulated_cdrskin_script;
using kelvora::testing::eventually;
using kelvora::testing::FakeTools;
using kelvora::testing::find_real_cdrskin;
using kelvora::testing::make_image;
using kelvora::testing::read_all;
using kelvora::testing::RealCdrskin;
using kelvora::testing::Reports;
using kelvora::testing::single_session_job;
using kelvora::testing::TempDir;
using kelvora::testing::thread_count;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Bytes in one mebibyte; the tests below size their images at 1, 6 and 16 of these.
constexpr std::int64_t MIB = 1048576;

// Processes of the group that have not ended (zombies excluded: they run nothing).
std::vector<int> live_members(int group) {
    std::vector<int> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        // Only entries named by digits alone are processes; entries such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // A process can end between the listing and the open, so a file that fails to open or read
        // is skipped rather than treated as an error.
        if (!in || !std::getline(in, stat)) continue;
        // The command name in parentheses may itself hold spaces or ')', so parsing starts after
        // the last ')'. The fields that follow are state, parent pid and process group.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        int parent = 0;
        int pgrp = 0;
        rest >> state >> parent >> pgrp;
        // A zombie still carries its old group id, so it is left out here. Otherwise an exited but
        // unreaped child would keep the group looking alive.
        if (pgrp == group && state != 'Z') members.push_back(std::stoi(name));
    }
    return members;
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    // A missing file fails the stream at once and yields an empty vector, so a later .at(0) on it
    // throws.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The far end of the named pipe the tool writes to: takes data in chunks with a pause between them, as a
// drive takes it at its speed.
class PipeDrive {
public:
    PipeDrive(const fs::path& fifo, std::size_t chunk, std::chrono::milliseconds pause)
        : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), chunk_(chunk), pause_(pause) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + fifo.string());
        // The reader thread starts only after every member is set, because run() reads fd_,
        // chunk_, pause_ and stop_.
        thread_ = std::thread([this] { run(); });
    }
    // Finish may already have been called. A second call joins nothing and closes nothing, because
    // of the joinable and fd_ >= 0 guards.
    ~PipeDrive() { finish(); }
    PipeDrive(const PipeDrive&) = delete;
    PipeDrive& operator=(const PipeDrive&) = delete;

    // This atomic count lets the test poll progress without taking the mutex that guards data_.
    std::size_t received() const { return received_.load(); }

    /// Stops, takes what is still in the pipe and returns everything received.
    std::string finish() {
        // Run checks stop_ at least every poll timeout (20 ms), plus one pause. So the join below
        // waits at most about that long after a read.
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // The thread has already been joined here, but the lock still pairs with take() for any
        // reader of data_.
        std::lock_guard lock(mutex_);
        return data_;
    }

private:
    void take(const char* bytes, ssize_t n) {
        std::lock_guard lock(mutex_);
        data_.append(bytes, static_cast<std::size_t>(n));
        received_.fetch_add(static_cast<std::size_t>(n));
    }

    void run() {
        std::vector<char> buffer(chunk_);
        while (!stop_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            // The 20 ms timeout bounds how long a stop request goes unnoticed. A timeout or a poll
            // error simply loops again.
            if (::poll(&ready, 1, 20) <= 0) continue;
            ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n > 0) {
                take(buffer.data(), n);
                // Each chunk is followed by a pause. With 65536-byte chunks and 20 ms pauses, the
                // drive takes at most about 3.1 MiB per second.
                std::this_thread::sleep_for(pause_);
            } else {
                // After the writer closes, poll keeps reporting the pipe as ready and read returns
                // 0. Without this sleep the loop would spin.
                std::this_thread::sleep_for(5ms);  // no writer at the moment
            }
        }
        // This loop drains what the writer left in the pipe buffer, so finish() returns every byte
        // written. It ends when the non-blocking read returns 0 or -1.
        for (ssize_t n; (n = ::read(fd_, buffer.data(), buffer.size())) > 0;) take(buffer.data(), n);
    }

    // This is -1 once finish() has closed the descriptor.
    int fd_;
    std::size_t chunk_;
    std::chrono::milliseconds pause_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> received_{0};
    // The mutex guards data_, which is appended by the reader thread and returned by finish().
    std::mutex mutex_;
    std::string data_;
    std::thread thread_;
};

class RealCdrskinTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto real = find_real_cdrskin(why);
        // Without a usable real cdrskin, the test is skipped with the finder's reason, before any
        // fake tools are built.
        if (!real) GTEST_SKIP() << why;
        real_ = *real;
        // The tools live in an optional, so they are only constructed once the skip check has
        // passed.
        tools_.emplace();
    }

    // The wrapper writing to `target`; with `group_member` it leaves a process in its group that notes a
    // termination signal.
    fs::path install_wrapper(const fs::path& target, bool group_member = false) {
        std::string member;
        if (group_member) {
            // This background subshell ignores its stdio and sleeps up to 60 s. On TERM it writes
            // member-term and exits. That gives the cancel test a group member other than cdrskin
            // to check.
            member = fmt::format(
                "( trap 'echo TERM > \"$dir/member-term\"; exit 0' TERM; /bin/sleep 60 & wait ) "
                "</dev/null >/dev/null 2>&1 &\n");
        }
        // The recorded pid in "pid" is what the cancel test uses as the process group to inspect.
        return tools_->add_script(
            "cdrskin", emulated_cdrskin_script(real_, dir.path(), target, "echo $$ > \"$dir/pid\"\n" + member));
    }

    fs::path make_fifo(const std::string& name) {
        auto fifo = dir / name;
        if (::mkfifo(fifo.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
        // mkfifo's mode is reduced by the umask. Setting 0666 again lets the unprivileged user
        // that runs the tool open the pipe.
        fs::permissions(fifo, fs::perms(0666));
        return fifo;
    }

    ImageInfo image_of(std::int64_t bytes) {
        auto image = make_image(dir / "burn.iso", bytes);
        // The image must be readable by the unprivileged user that runs cdrskin.
        fs::permissions(image.path, fs::perms(0644));
        return image;
    }

    TempDir dir;
    RealCdrskin real_;
    std::optional<FakeTools> tools_;
};

TEST_F(RealCdrskinTest, VersionOfTheInstalledTool) {
    auto version = detect_version(real_.tool.string());
    ASSERT_TRUE(version);
    EXPECT_FALSE(version->version.empty());
    EXPECT_THAT(version->raw, StartsWith("cdrskin "));
}

TEST_F(RealCdrskinTest, WritesTheImageByteForByteWhileReportingProgress) {
    auto image = image_of(6 * MIB);
    auto fifo = make_fifo("drive");
    auto wrapper = install_wrapper(fifo);
    // At the drive's pace of at most about 3.1 MiB/s, the 6 MiB image takes roughly two seconds or
    // more. That is long enough for mid-write progress lines.
    PipeDrive drive(fifo, 65536, 20ms);
    CdrskinBackend backend([] {});
    Reports reports;
    auto job = single_session_job(image);
    // prepare() returns the vector that start() will run. Its first element must be the wrapper
    // found on the search path.
    auto argv = backend.prepare(job);

    StreamHandle* handle = backend.start(job, true, reports.on_progress(), reports.on_finished(), reports.on_output());
    auto result = handle->wait(120.0);
    // The finished callback can arrive after wait() returns, so the outcome gets its own 10 s
    // wait.
    ASSERT_TRUE(reports.wait_for_outcome(10.0)) << result.combined_output();
    // The drive is finished only after the outcome, so the bytes still buffered in the pipe are
    // counted too.
    auto written = drive.finish();

    EXPECT_EQ(argv[0], wrapper.string());
    // The wrapper writes the arguments it received to "argv", one per line. These must equal the
    // backend's vector without the program name.
    EXPECT_EQ(lines_of(dir / "argv"), std::vector<std::string>(argv.begin() + 1, argv.end()));

    auto outcomes = reports.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    const auto& outcome = outcomes[0];
    EXPECT_TRUE(outcome.success) << result.combined_output();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.error_code, ErrorCode::OK);
    EXPECT_GT(outcome.duration_s, 0.0);
    EXPECT_TRUE(outcome.peak_speed_x);
    EXPECT_TRUE(outcome.min_fifo_percent);
    EXPECT_TRUE(outcome.min_buffer_percent);

    auto progress = reports.progress();
    // Midway counts writing reports strictly between 0 and 1 that carry fifo, buffer and speed
    // readings. At least one proves progress is parsed during the write, not only at its ends.
    std::size_t midway = 0;
    double last_fraction = 0.0;
    double last_elapsed = 0.0;
    for (const auto& p : progress) {
        EXPECT_EQ(p.total_bytes, image.bytes);
        if (p.fraction) {
            // Fraction and elapsed time must never go backwards across the reported sequence.
            // Reports without a fraction are skipped for the first check.
            EXPECT_GE(*p.fraction, last_fraction);
            last_fraction = *p.fraction;
        }
        EXPECT_GE(p.elapsed_s, last_elapsed);
        last_elapsed = p.elapsed_s;
        if (p.state == "writing" && p.fraction && *p.fraction > 0 && *p.fraction < 1 && p.fifo_percent &&
            p.buffer_percent && p.actual_speed_x) {
            ++midway;
        }
    }
    EXPECT_GE(midway, 1u) << result.combined_output();
    EXPECT_THAT(result.observer_errors, IsEmpty());

    EXPECT_EQ(written.size(), static_cast<std::size_t>(image.bytes));
    EXPECT_TRUE(written == read_all(image.path)) << "the written bytes differ from the image";
}

TEST_F(RealCdrskinTest, AnUnwritableTargetIsAClassifiedFailure) {
    auto image = image_of(MIB);
    auto target = dir.write("read-only.img", "");
    // The 0444 mode makes the target unwritable to the unprivileged user that runs the tool.
    fs::permissions(target, fs::perms(0444));
    install_wrapper(target);
    CdrskinBackend backend([] {});
    Reports reports;

    StreamHandle* handle = backend.start(single_session_job(image), true, reports.on_progress(), reports.on_finished(),
                                         reports.on_output());
    auto result = handle->wait(120.0);
    ASSERT_TRUE(reports.wait_for_outcome(10.0));
    auto outcome = reports.outcomes().at(0);
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.exit_code);
    EXPECT_NE(*outcome.exit_code, 0);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(outcome.error_code, ErrorCode::CDRSKIN_FAILED) << result.combined_output();
    // The detail text must start with the exit code the outcome reports.
    EXPECT_THAT(outcome.error_detail, StartsWith(fmt::format("cdrskin exited with code {}.", *outcome.exit_code)));
    // A failure before writing must leave the read-only target empty.
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(RealCdrskinTest, CancelSignalsTheWholeGroupAndLeavesNothingRunning) {
    // Threads are counted before the scope, so the check after it shows that the drive, backend
    // and reports left none behind.
    const auto threads_before = thread_count();
    auto image = image_of(16 * MIB);
    auto fifo = make_fifo("drive");
    install_wrapper(fifo, true);
    {
        PipeDrive drive(fifo, 65536, 20ms);
        CdrskinBackend backend([] {});
        Reports reports;
        StreamHandle* handle = backend.start(single_session_job(image), true, reports.on_progress(),
                                             reports.on_finished(), reports.on_output());
        // Data reaching the drive means the write itself has begun.
        ASSERT_TRUE(eventually([&] { return drive.received() > 0; }, 60s));
        // Cancel arrives mid-write. At about 3.1 MiB/s, the 16 MiB image would need around five
        // seconds to finish.
        backend.cancel();
        auto result = handle->wait(60.0);
        ASSERT_TRUE(reports.wait_for_outcome(10.0));
        // The wrapper writes this file when it starts, so it exists once any data has reached the
        // drive.
        auto group = std::stoi(lines_of(dir / "pid").at(0));

        auto outcome = reports.outcomes().at(0);
        EXPECT_FALSE(outcome.success);
        EXPECT_TRUE(outcome.cancelled);
        EXPECT_EQ(outcome.error_code, ErrorCode::CANCELLED);
        EXPECT_EQ(outcome.error_detail, "cancelled by user");
        EXPECT_TRUE(result.cancelled);
        // Fewer bytes than the image means the write was cut short rather than allowed to finish.
        EXPECT_LT(drive.received(), static_cast<std::size_t>(image.bytes));
        EXPECT_TRUE(eventually([&] { return fs::exists(dir / "member-term"); }))
            << "the other member of the process group saw no termination signal";
        // Zombies are excluded by live_members, so only processes still running count against the
        // group.
        EXPECT_TRUE(eventually([&] { return live_members(group).empty(); }))
            << "processes still running in group " << group;
    }
    // The drive and backend are destroyed at the end of the scope above, so all their threads must
    // have ended by now.
    EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace kelvora
