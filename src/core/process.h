// External tools run from argument vectors, never through a shell: a captured form for short commands
// and a streamed form, cancellable, for the long write. Callers reach both through ProcessRunner so that
// tests can put a fake in its place.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace kelvora {

using Environment = std::map<std::string, std::string>;

/// The result of a captured run. The C library's stdout and stderr macros expand to themselves, so the
/// two output fields can carry those names.
struct CapturedProcess {
    std::vector<std::string> argv;
    /// Exit status; -1 executable not found, -2 timed out, -3 stopped through the cancel token, minus the
    /// signal number when killed.
    int returncode = 0;
    std::string stdout;
    std::string stderr;
    double duration_s = 0.0;

    std::string combined_output() const { return stdout + stderr; }
};

struct CaptureOptions {
    /// Seconds; absent for no limit.
    std::optional<double> timeout_s = 60.0;
    /// Absent: the current directory.
    std::optional<std::filesystem::path> cwd;
    /// Absent: inherit the current environment.
    std::optional<Environment> env;
    /// Polled every tenth of a second while the process runs; true kills its process group, and the result's
    /// status is then -3.
    std::function<bool()> stop;
};

/// The result of a streamed run, filled in by the pump thread.
struct StreamResult {
    std::vector<std::string> argv;
    std::optional<int> returncode;
    bool cancelled = false;
    std::vector<std::string> output_lines;
    std::vector<std::string> observer_errors;
    double duration_s = 0.0;

    std::string combined_output() const;
};

using LineCallback = std::function<void(const std::string& line)>;
using FinishedCallback = std::function<void(const StreamResult& result)>;

/// A streamed run as the layers above see it.
class StreamHandle {
public:
    virtual ~StreamHandle() = default;
    /// Starts the process and the pump; a start failure (missing executable, no permission) throws
    /// std::system_error.
    virtual void start() = 0;
    /// Requests termination: SIGTERM to the process group now, SIGKILL after `grace_s`. Returns at once.
    virtual void cancel(double grace_s = 3.0) = 0;
    /// Waits for the pump (at most `timeout_s` when given); the result is complete only if it finished.
    virtual StreamResult wait(std::optional<double> timeout_s = std::nullopt) = 0;
};

/// One long-running command in a session of its own, its merged output read line by line by a pump
/// thread that also calls both callbacks. Destroying a running process cancels it and waits for the
/// pump, so no thread outlives the object; the callbacks must not destroy it. The grace period, the
/// wait's time-out and the duration are measured on `clock`, which must outlive the object.
class StreamedProcess final : public StreamHandle {
public:
    StreamedProcess(std::vector<std::string> argv, LineCallback on_line, FinishedCallback on_finished,
                    std::optional<Environment> env = std::nullopt, const Clock& clock = system_clock());
    ~StreamedProcess() override;
    StreamedProcess(const StreamedProcess&) = delete;
    StreamedProcess& operator=(const StreamedProcess&) = delete;

    void start() override;
    void cancel(double grace_s = 3.0) override;
    StreamResult wait(std::optional<double> timeout_s = std::nullopt) override;

private:
    void pump(int output_fd, int pid_fd);
    void deliver_line(std::string_view raw);
    void reap();
    void killer();
    void signal_group(int signal_number);

    StreamResult result_;
    LineCallback on_line_;
    FinishedCallback on_finished_;
    std::optional<Environment> env_;
    const Clock& clock_;

    std::atomic<bool> cancel_requested_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t pid_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    bool pump_done_ = false;
    std::optional<double> kill_deadline_s_;
    double started_at_s_ = 0.0;
    std::thread pump_thread_;
    std::thread killer_thread_;
};

/// The seam every layer uses to run tools.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual CapturedProcess run_capture(const std::vector<std::string>& argv, const CaptureOptions& options = {}) = 0;
    virtual std::unique_ptr<StreamHandle> make_streamed(std::vector<std::string> argv, LineCallback on_line,
                                                        FinishedCallback on_finished,
                                                        std::optional<Environment> env = std::nullopt) = 0;
    /// The executable `name` on the search path (a name with a slash is taken as a path), or absent.
    virtual std::optional<std::filesystem::path> find_program(const std::string& name) = 0;
};

/// Runs real processes; time-outs and durations are measured on `clock`, which must outlive the runner.
class SystemProcessRunner final : public ProcessRunner {
public:
    explicit SystemProcessRunner(const Clock& clock = system_clock()) : clock_(clock) {}
    CapturedProcess run_capture(const std::vector<std::string>& argv, const CaptureOptions& options = {}) override;
    std::unique_ptr<StreamHandle> make_streamed(std::vector<std::string> argv, LineCallback on_line,
                                                FinishedCallback on_finished,
                                                std::optional<Environment> env = std::nullopt) override;
    std::optional<std::filesystem::path> find_program(const std::string& name) override;

private:
    const Clock& clock_;
};

/// The process-wide real runner.
ProcessRunner& system_process_runner();

/// A captured run with the real runner.
CapturedProcess run_capture(const std::vector<std::string>& argv, const CaptureOptions& options = {});

/// Looks `name` up on the given search path text (colon-separated; empty entries mean ".").
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& search_path);

/// "timed out after {timeout}s" with the timeout in shortest decimal form and at least one fraction digit.
std::string timeout_text(double timeout_s);

/// The argument vector as a log text: ['a', 'b c'].
std::string argv_repr(const std::vector<std::string>& argv);

}  // namespace kelvora
