/*
 * Starts external tools with posix_spawn and either captures their output whole or streams it line
 * by line to callbacks. Each child gets its own session, default signal handling and only its
 * standard descriptors, so a timeout or a cancel can kill the tool's whole process group.
 * run_capture polls the stdout and stderr pipes in the caller's thread until both close or a
 * deadline or stop request ends the run, then reaps the child. StreamedProcess gives one pipe
 * carrying both outputs to a pump thread, which splits it into lines, reaps the child and runs the
 * finished callback; cancel may start a killer thread that escalates SIGTERM to SIGKILL. mutex_
 * guards the shared result and flags, and changed_ announces their changes to waiters.
 */
#include "core/process.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "core/log.h"
#include "core/posix_file.h"
#include "core/text.h"

// The process's own environment, handed to a child whenever no Environment is given.
extern char** environ;

namespace kelvora {

namespace {

// The longest real-time wait before the clock is read again, so that a clock advanced by someone else (a
// test's manual clock) is noticed soon.
constexpr double CLOCK_SLICE_S = 0.02;

// Real milliseconds to wait for `left_s` seconds of the clock: rounded up, at most one slice.
constexpr int CANCEL_POLL_MS = 100;

// Rounding up means a wait never ends before the time left: 1.5 s left gives 20 ms, and 0.0125 s
// left gives 12.5, which rounds up to 13 ms.
int slice_ms(double left_s) { return static_cast<int>(std::ceil(std::min(left_s, CLOCK_SLICE_S) * 1000.0)); }

std::string default_search_path() {
    // confstr returns the size needed including the terminating NUL, or 0 when the value is not
    // defined.
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string value(n, '\0');
    ::confstr(_CS_PATH, value.data(), n);
    // Drops the NUL that confstr wrote into the last byte.
    value.resize(n - 1);
    return value;
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string search_path_of(const std::optional<Environment>& env) {
    if (env) {
        auto it = env->find("PATH");
        // A given environment without PATH falls back to the system default, not to this process's
        // PATH.
        return it != env->end() ? it->second : default_search_path();
    }
    const char* value = std::getenv("PATH");
    return value ? std::string(value) : default_search_path();
}

// The program to execute; absent when it cannot be found.
std::optional<std::string> resolve_program(const std::string& name, const std::optional<Environment>& env) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return name;  // exec reports a missing path itself
    auto found = find_on_path(name, search_path_of(env));
    if (!found) return std::nullopt;
    return found->string();
}

std::vector<std::string> environment_entries(const Environment& env) {
    std::vector<std::string> entries;
    entries.reserve(env.size());
    // Each entry takes the form KEY=value, in the iteration order of Environment.
    for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
    return entries;
}

// The pointers borrow the caller's objects, which must outlive the spawn call; an empty optional
// behind cwd or env means the child inherits this process's value.
struct SpawnRequest {
    std::string program;
    const std::vector<std::string>* argv = nullptr;
    const std::optional<std::filesystem::path>* cwd = nullptr;
    const std::optional<Environment>* env = nullptr;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// Starts the child; returns 0 or the errno of the failure.
int spawn(const SpawnRequest& request, pid_t* pid) {
    std::vector<char*> args;
    // posix_spawn takes non-const pointers; the strings stay alive and in place until the call
    // returns.
    for (const auto& arg : *request.argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> env_ptrs;
    char** envp = environ;
    // Only a given environment replaces environ; env_storage keeps the entry strings alive until
    // posix_spawn has copied them.
    if (request.env && *request.env) {
        env_storage = environment_entries(**request.env);
        for (auto& entry : env_storage) env_ptrs.push_back(entry.data());
        env_ptrs.push_back(nullptr);
        envp = env_ptrs.data();
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // These functions return an error number instead of setting errno, and that number is what
    // spawn hands back.
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    // The pipe ends are close-on-exec, but their duplicates on 1 and 2 are not, so only those
    // copies survive the exec; stdin is inherited unchanged.
    int rc = posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, STDOUT_FILENO);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, STDERR_FILENO);
    // Descriptors that other threads opened without close-on-exec must not leak into tools.
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!rc && request.cwd && *request.cwd)
        rc = posix_spawn_file_actions_addchdir_np(&actions, (*request.cwd)->c_str());

    // The child starts with default signal handling and nothing blocked, whatever this process set up.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // A session of its own makes the tool lead a process group, so that ending the group also ends
    // whatever the tool started.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
    // A full set resets every signal to its default disposition in the child.
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = posix_spawnattr_setflags(&attr, flags);
    // Each step runs only if all earlier ones succeeded, so rc holds the first failure; both
    // objects are destroyed either way.
    if (!rc) rc = posix_spawn(pid, request.program.c_str(), &actions, &attr, args.data(), envp);

    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Either error means the program's path leads to no file, which callers report as not found rather
// than as a start failure.
bool is_not_found(int error) { return error == ENOENT || error == ENOTDIR; }

// A signalled child gives the negated signal number, so SIGKILL yields -9; any other status gives
// -1.
int status_to_returncode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    // EINTR is retried; any other failure, such as a child already reaped, yields -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status_to_returncode(status);
}

void make_pipe(int fds[2]) {
    // Close-on-exec keeps both ends from leaking into other children spawned at the same time; the
    // child receives its end only through dup2.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

// Reads whatever is buffered without blocking; `limit` bounds a writer that never stops.
void drain_nonblocking(int fd, std::string& out, std::size_t limit) {
    // O_NONBLOCK stays set, so read fails with EAGAIN once the pipe is empty and the loop ends;
    // end of file ends it as well. The limit is checked between reads, so up to one buffer (65536
    // bytes) more may be appended.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char buffer[65536];
    std::size_t total = 0;
    while (total < limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
}

// The tool leads its own group; should the group be gone, the tool alone is signalled.
void signal_process_group(pid_t pid, int signal_number) {
    // POSIX_SPAWN_SETSID makes the tool's process group id equal its pid, so killpg reaches the
    // tool and everything in its group.
    if (::killpg(pid, signal_number) != 0) ::kill(pid, signal_number);
}

// True once the child has exited, without reaping it.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place; with WNOHANG a running child returns 0 with si_pid
    // untouched, which is why info starts zeroed.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // A pidfd becomes readable once the process exits, which lets poll wait for the exit itself;
    // -1 means no pidfd, and callers then fall back to other checks.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

std::string exception_type_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, or null on failure, in which case the mangled name
    // is used; freeing null does nothing.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : type.name();
    std::free(demangled);
    return name;
}

}  // namespace

// Lines are joined with "\n" and no trailing newline.
std::string StreamResult::combined_output() const { return join(output_lines, "\n"); }

std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& search_path) {
    if (name.empty()) return std::nullopt;
    // A name containing a slash is checked as given and never searched for.
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    std::size_t start = 0;
    // The <= lets a trailing colon yield a final empty entry: "/usr/bin::/bin" tries /usr/bin, .,
    // then /bin, and an empty search path tries only ".".
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        std::string dir = search_path.substr(start, end - start);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::string timeout_text(double timeout_s) {
    std::string number = fmt::format("{}", timeout_s);
    // fmt prints 5.0 as "5", which becomes "5.0", so the text reads "timed out after 5.0s"; 2.5,
    // exponent forms, inf and nan are left as printed.
    if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
    return fmt::format("timed out after {}s", number);
}

std::string argv_repr(const std::vector<std::string>& argv) {
    std::string out = "[";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) out += ", ";
        out += quote_for_log(argv[i]);
    }
    return out + "]";
}

// ---- captured runs -----------------------------------------------------------------------------

CapturedProcess SystemProcessRunner::run_capture(const std::vector<std::string>& argv, const CaptureOptions& options) {
    if (argv.empty()) throw std::invalid_argument("run_capture needs a program");
    CapturedProcess result;
    result.argv = argv;
    // Taken before resolving the program, so both the deadline and duration_s count from here.
    double start = clock_.monotonic_s();
    program_logger().info(fmt::format("Running command: {}", argv_repr(argv)));

    // A missing program returns returncode -1 with the message in stderr rather than throwing; the
    // lambda returns a copy of result.
    auto not_found = [&] {
        result.returncode = -1;
        result.stderr = fmt::format("executable not found: {}", argv[0]);
        result.duration_s = clock_.monotonic_s() - start;
        return result;
    };
    auto program = resolve_program(argv[0], options.env);
    if (!program) return not_found();

    int out_pipe[2];
    int err_pipe[2];
    make_pipe(out_pipe);
    // Each end is wrapped at once, so if the second pipe cannot be made, the first one is still
    // closed.
    UniqueFd out_read(out_pipe[0]);
    UniqueFd out_write(out_pipe[1]);
    make_pipe(err_pipe);
    UniqueFd err_read(err_pipe[0]);
    UniqueFd err_write(err_pipe[1]);

    pid_t pid = -1;
    SpawnRequest request{*program, &argv, &options.cwd, &options.env, out_write.get(), err_write.get()};
    if (int error = spawn(request, &pid)) {
        if (is_not_found(error)) return not_found();
        throw std::system_error(error, std::generic_category(), fmt::format("cannot start {}", argv[0]));
    }
    // The parent's copies of the write ends must close, or the reads would never see end of
    // output.
    out_write.reset();
    err_write.reset();

    std::optional<double> deadline;
    // A timeout of zero or below puts the deadline at start, so the first check of the loop
    // already reports a timeout.
    if (options.timeout_s) deadline = start + std::max(0.0, *options.timeout_s);
    UniqueFd exit_fd(open_pidfd(pid));
    std::string out_bytes;
    std::string err_bytes;
    bool out_open = true;
    bool err_open = true;
    bool timed_out = false;
    bool stopped = false;
    char buffer[65536];
    while (true) {
        int wait_ms = -1;
        if (deadline) {
            double left = *deadline - clock_.monotonic_s();
            // Written as !(left > 0) so that zero, a negative value and NaN all count as expired.
            if (!(left > 0)) {
                timed_out = true;
                break;
            }
            wait_ms = slice_ms(left);
        }
        if (options.stop) {
            if (options.stop()) {
                stopped = true;
                break;
            }
            // Caps the wait at 100 ms, so a stop request is noticed within about that time even
            // with no deadline.
            wait_ms = wait_ms < 0 ? CANCEL_POLL_MS : std::min(wait_ms, CANCEL_POLL_MS);
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (out_open) fds[count++] = {out_read.get(), POLLIN, 0};
        if (err_open) fds[count++] = {err_read.get(), POLLIN, 0};
        bool waiting_for_exit = count == 0;
        if (waiting_for_exit) {
            // Both outputs are closed; the exit itself still has to come before the deadline.
            if (!deadline || has_exited(pid)) break;
            if (exit_fd) fds[count++] = {exit_fd.get(), POLLIN, 0};
        }
        int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // While only the exit is awaited there is nothing to read; the loop goes back to check the
        // deadline and has_exited.
        if (waiting_for_exit) continue;
        for (nfds_t i = 0; i < count; ++i) {
            // A closed pipe reports POLLHUP here as well; the read then returns 0 and marks that
            // output closed.
            if (!fds[i].revents) continue;
            bool is_out = fds[i].fd == out_read.get();
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (is_out ? out_bytes : err_bytes).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                (is_out ? out_open : err_open) = false;
            }
        }
    }

    // A stop does not drain the pipes, so output still buffered at that moment is dropped;
    // returncode -3 marks the stop.
    if (stopped) {
        signal_process_group(pid, SIGKILL);
        wait_for(pid);
        result.returncode = -3;
        result.stdout = replace_invalid_utf8(out_bytes);
        result.stderr = replace_invalid_utf8(err_bytes) + "\nstopped on request";
    } else if (timed_out) {
        // The whole group is killed and the child is reaped before draining, at most 1 MiB (1 <<
        // 20 bytes) more from each open pipe; returncode -2 marks the timeout.
        signal_process_group(pid, SIGKILL);
        wait_for(pid);
        // What the tool wrote before it was killed is still buffered in the pipes.
        if (out_open) drain_nonblocking(out_read.get(), out_bytes, 1 << 20);
        if (err_open) drain_nonblocking(err_read.get(), err_bytes, 1 << 20);
        result.returncode = -2;
        result.stdout = replace_invalid_utf8(out_bytes);
        result.stderr = replace_invalid_utf8(err_bytes) + "\n" + timeout_text(*options.timeout_s);
    } else {
        // Also reached when poll fails with anything other than EINTR; wait_for then blocks until
        // the tool exits.
        result.returncode = wait_for(pid);
        result.stdout = replace_invalid_utf8(out_bytes);
        result.stderr = replace_invalid_utf8(err_bytes);
    }
    result.duration_s = clock_.monotonic_s() - start;
    return result;
}

std::unique_ptr<StreamHandle> SystemProcessRunner::make_streamed(std::vector<std::string> argv, LineCallback on_line,
                                                                 FinishedCallback on_finished,
                                                                 std::optional<Environment> env) {
    return std::make_unique<StreamedProcess>(std::move(argv), std::move(on_line), std::move(on_finished),
                                             std::move(env), clock_);
}

std::optional<std::filesystem::path> SystemProcessRunner::find_program(const std::string& name) {
    // Searches this process's PATH, or the system default when PATH is unset.
    return find_on_path(name, search_path_of(std::nullopt));
}

ProcessRunner& system_process_runner() {
    // Constructed once, on the first call, and shared by all callers.
    static SystemProcessRunner runner;
    return runner;
}

CapturedProcess run_capture(const std::vector<std::string>& argv, const CaptureOptions& options) {
    return system_process_runner().run_capture(argv, options);
}

// ---- streamed runs -----------------------------------------------------------------------------

StreamedProcess::StreamedProcess(std::vector<std::string> argv, LineCallback on_line, FinishedCallback on_finished,
                                 std::optional<Environment> env, const Clock& clock)
    : on_line_(std::move(on_line)), on_finished_(std::move(on_finished)), env_(std::move(env)), clock_(clock) {
    // start reads the program and its arguments from result_.argv, so every result carries them.
    result_.argv = std::move(argv);
}

StreamedProcess::~StreamedProcess() {
    bool running;
    {
        std::lock_guard lock(mutex_);
        // Running means started and the pump has not yet finished; cancel then signals the tool so
        // that the pump can end.
        running = started_ && !pump_done_;
    }
    if (running) cancel();
    // The pump reaps the child before finishing, so reaped_ is true once the join returns.
    if (pump_thread_.joinable()) pump_thread_.join();
    {
        std::lock_guard lock(mutex_);
        // Wakes the killer thread, if any, so it sees reaped_ and leaves its loop.
        changed_.notify_all();
    }
    if (killer_thread_.joinable()) killer_thread_.join();
}

void StreamedProcess::start() {
    std::lock_guard lock(mutex_);
    // The lock is held through the whole start, so the pump's first deliver_line waits until start
    // has returned.
    if (started_) throw std::logic_error("a streamed process is started at most once");
    const auto& argv = result_.argv;
    if (argv.empty()) throw std::invalid_argument("a streamed process needs a program");
    program_logger().info(fmt::format("Running command: {}", argv_repr(argv)));

    auto program = resolve_program(argv[0], env_);
    // Unlike run_capture, a missing program is thrown as ENOENT here rather than returned as a
    // result.
    if (!program)
        throw std::system_error(ENOENT, std::generic_category(), fmt::format("executable not found: {}", argv[0]));

    int fds[2];
    make_pipe(fds);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    pid_t pid = -1;
    std::optional<std::filesystem::path> no_cwd;
    // One write end serves both outputs, so stdout and stderr interleave in a single stream of
    // lines; the child keeps this process's working folder.
    SpawnRequest request{*program, &argv, &no_cwd, &env_, write_end.get(), write_end.get()};
    if (int error = spawn(request, &pid)) {
        throw std::system_error(error, std::generic_category(),
                                is_not_found(error) ? fmt::format("executable not found: {}", argv[0])
                                                    : fmt::format("cannot start {}", argv[0]));
    }
    // Closing the parent's write end lets the pump see end of output once the tool and its
    // children close theirs.
    write_end.reset();
    pid_ = pid;
    started_ = true;
    started_at_s_ = clock_.monotonic_s();
    UniqueFd pid_fd(open_pidfd(pid));
    try {
        pump_thread_ = std::thread(&StreamedProcess::pump, this, read_end.get(), pid_fd.get());
    } catch (...) {
        ::kill(pid, SIGKILL);
        wait_for(pid);
        reaped_ = true;
        pump_done_ = true;
        throw;
    }
    // Ownership of both descriptors passes to the pump only after the thread exists; until then
    // the UniqueFds would close them on a throw.
    read_end.release();
    pid_fd.release();
}

void StreamedProcess::deliver_line(std::string_view raw) {
    std::string text = replace_invalid_utf8(raw);
    {
        std::lock_guard lock(mutex_);
        // Recorded under the lock, but the callback runs unlocked, so it may take the lock itself,
        // for instance through cancel.
        result_.output_lines.push_back(text);
    }
    std::string failure;
    try {
        if (on_line_) on_line_(text);
        return;
    } catch (const std::exception& error) {
        // An exception is recorded as "type: message" instead of propagating, since one escaping
        // the pump thread would end the program through std::terminate.
        failure = fmt::format("{}: {}", exception_type_name(typeid(error)), error.what());
    } catch (...) {
        failure = "unknown: non-standard exception";
    }
    std::lock_guard lock(mutex_);
    result_.observer_errors.push_back(std::move(failure));
}

void StreamedProcess::pump(int output_fd, int pid_fd) {
    UniqueFd output(output_fd);
    UniqueFd exit_fd(pid_fd);
    LineSplitter splitter;
    std::vector<std::string> lines;
    char buffer[65536];
    auto flush = [&] {
        for (const auto& line : lines) deliver_line(line);
        lines.clear();
    };
    bool open = true;
    while (open) {
        pollfd fds[2] = {{output.get(), POLLIN, 0}, {exit_fd.get(), POLLIN, 0}};
        // Without a pidfd only the output is polled, and the loop ends only at end of output; the
        // timeout of -1 waits indefinitely.
        int ready = ::poll(fds, exit_fd.get() >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The exit is checked before the output, so once the tool has ended, buffered output is
        // taken in one drain.
        if (exit_fd.get() >= 0 && fds[1].revents) {
            // The tool has ended; a child it left behind may hold the pipe open, so take what is buffered
            // and stop instead of waiting for an end of output that may never come.
            std::string rest;
            // Takes at most 16 MiB (16 << 20 bytes) plus up to one buffer.
            drain_nonblocking(output.get(), rest, 16 << 20);
            splitter.feed(rest, lines);
            flush();
            break;
        }
        if (fds[0].revents) {
            ssize_t n = ::read(output.get(), buffer, sizeof buffer);
            if (n > 0) {
                splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), lines);
                flush();
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                open = false;
            }
        }
    }
    // Delivers any last line that had no terminating newline.
    splitter.finish(lines);
    flush();
    // Closed before the reap so a child still writing gets no reader.
    output.reset();
    reap();

    if (on_finished_) {
        StreamResult snapshot;
        {
            std::lock_guard lock(mutex_);
            // The copy lets the callback run without the lock; errors it raises are added to
            // result_ after the copy, so only results returned later by wait show them.
            snapshot = result_;
        }
        try {
            on_finished_(snapshot);
        } catch (const std::exception& error) {
            std::lock_guard lock(mutex_);
            result_.observer_errors.push_back(fmt::format("{}: {}", exception_type_name(typeid(error)), error.what()));
        } catch (...) {
            std::lock_guard lock(mutex_);
            result_.observer_errors.push_back("unknown: non-standard exception");
        }
    }
    std::lock_guard lock(mutex_);
    // pump_done_ is set last, so wait reports completion only after on_finished_ has run.
    pump_done_ = true;
    changed_.notify_all();
}

void StreamedProcess::reap() {
    // Wait without reaping first: while the zombie exists its pid cannot be reused, so cancel may still
    // signal it safely; the reap itself happens under the lock that cancel takes.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    result_.returncode = wait_for(pid_);
    reaped_ = true;
    // Captures whether any cancel arrived before the reap.
    result_.cancelled = cancel_requested_.load();
    result_.duration_s = clock_.monotonic_s() - started_at_s_;
    changed_.notify_all();
}

void StreamedProcess::signal_group(int signal_number) {
    // Called with the lock held and before the reap, so pid_ still names our child.
    signal_process_group(pid_, signal_number);
}

void StreamedProcess::cancel(double grace_s) {
    // Stored before the lock is taken; reap reads it, so any cancel made before the reap marks the
    // result cancelled, even one that sends no signal.
    cancel_requested_.store(true);
    std::lock_guard lock(mutex_);
    if (!started_ || reaped_) return;
    // An exited but unreaped child needs no signal; the pump will reap it.
    if (has_exited(pid_)) return;  // not yet reaped
    signal_group(SIGTERM);
    double deadline = clock_.monotonic_s() + std::max(0.0, grace_s);
    // The earliest deadline wins: cancel(5) at t=10 sets 15, then cancel(1) at t=12 moves it to
    // 13, and a later cancel(10) at t=14 leaves 13.
    if (!kill_deadline_s_ || deadline < *kill_deadline_s_) kill_deadline_s_ = deadline;
    // At most one killer thread runs; later cancels only wake it to reread the deadline.
    if (!killer_thread_.joinable()) {
        killer_thread_ = std::thread(&StreamedProcess::killer, this);
    } else {
        changed_.notify_all();
    }
}

void StreamedProcess::killer() {
    std::unique_lock lock(mutex_);
    while (!reaped_) {
        // With no pending deadline the thread sleeps until the next change, such as a new cancel
        // or the reap.
        if (!kill_deadline_s_) {
            changed_.wait(lock);
            continue;
        }
        // A later cancel may move the deadline nearer while this waits.
        double deadline = *kill_deadline_s_;
        clock_.wait_until_s(changed_, lock, deadline, [&] { return reaped_ || kill_deadline_s_ != deadline; });
        if (reaped_) break;
        // The clock is read again because the wait also ends when the deadline changes.
        if (kill_deadline_s_ && clock_.monotonic_s() >= *kill_deadline_s_) {
            // Cleared so that each deadline sends at most one SIGKILL.
            kill_deadline_s_.reset();
            // reaped_ was false under this same lock, so pid_ still names the child.
            if (cancel_requested_.load()) signal_group(SIGKILL);
        }
    }
}

StreamResult StreamedProcess::wait(std::optional<double> timeout_s) {
    std::unique_lock lock(mutex_);
    // Before start the result holds only argv.
    if (!started_) return result_;
    auto done = [this] { return pump_done_; };
    if (timeout_s) {
        // A timed wait may return a partial result while the pump is still running.
        clock_.wait_until_s(changed_, lock, clock_.monotonic_s() + std::max(0.0, *timeout_s), done);
    } else {
        changed_.wait(lock, done);
    }
    if (pump_done_) {
        // The pump no longer needs the lock once it has said it is done.
        if (pump_thread_.joinable()) pump_thread_.join();
        changed_.notify_all();
    }
    return result_;
}

}  // namespace kelvora
