/*
 * Carries an update across processes through inherited pipes. The running program copies the
 * helper executable into the staging folder, spawns it with the write end of a readiness pipe at
 * descriptor 3 and waits for the exact ready message. The updated program later takes its
 * acknowledgement and commit pipes from environment variables, writes its version and channel, and
 * waits for the exact commit message. Each wait polls in slices of at most 20 ms on the given
 * Clock, and ending a child escalates from terminate to kill on its process group.
 */
#include "updates/handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"

extern char** environ;

namespace kelvora {
namespace fs = std::filesystem;
namespace {

// The longest real wait before the clock is read again, so that a test's manual clock is noticed soon.
constexpr double CLOCK_SLICE_S = 0.02;
// Descriptors are moved this high before a spawn, so that placing them at 3, 4, ... never overwrites one
// that is still to be placed.
constexpr int HIGH_DESCRIPTOR = 64;
constexpr std::size_t COPY_CHUNK = 1 << 20;

// Rounding up keeps a small positive remainder from becoming a 0 ms poll: 0.0041 s left gives 5
// ms, and 1 s left gives 20 ms.
int slice_ms(double left_s) { return static_cast<int>(std::ceil(std::min(left_s, CLOCK_SLICE_S) * 1000.0)); }

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

bool child_exited(pid_t pid) {
    int status = 0;
    // WNOHANG returns 0 while the child runs; ECHILD means it was already reaped or is not this
    // process's child, which also counts as ended, while other errors count as still running.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    return done == pid || (done < 0 && errno == ECHILD);
}

// A time-out of zero or less still checks once before giving up.
bool wait_child(pid_t pid, double timeout_s, const Clock& clock) {
    const double deadline = clock.monotonic_s() + timeout_s;
    while (true) {
        if (child_exited(pid)) return true;
        double left = deadline - clock.monotonic_s();
        if (left <= 0) return false;
        clock.sleep_s(std::min(left, CLOCK_SLICE_S));
    }
}

void signal_group(pid_t pid, int signal_number) {
    // killpg fails when no process group has that id, as for a child not started in a session of
    // its own; the process alone is then signalled.
    if (::killpg(pid, signal_number) != 0) ::kill(pid, signal_number);
}

}  // namespace

std::optional<int> protocol_descriptor(std::optional<std::string_view> value, PipeEnd end) {
    // Nine digits at most keeps number * 10 within int; a sign, blank or any other byte rejects
    // the value, while "04" gives 4.
    if (!value || value->empty() || value->size() > 9) return std::nullopt;
    int number = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    // Descriptors 0 to 2 are the standard streams.
    if (number < 3) return std::nullopt;
    struct stat st {};
    // fstat fails on a closed descriptor, and the FIFO and access-mode checks reject any other
    // kind of file or a pipe end of the wrong direction.
    if (::fstat(number, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
    int flags = ::fcntl(number, F_GETFL);
    if (flags < 0) return std::nullopt;
    const int wanted = end == PipeEnd::READ ? O_RDONLY : O_WRONLY;
    if ((flags & O_ACCMODE) != wanted) return std::nullopt;
    return number;
}

std::optional<int> protocol_descriptor_from_environment(const char* variable, PipeEnd end) {
    const char* value = std::getenv(variable);
    if (!value) return std::nullopt;
    return protocol_descriptor(std::string_view(value), end);
}

bool wait_readable(int fd, double timeout_s, const Clock& clock) {
    const double deadline = clock.monotonic_s() + timeout_s;
    while (true) {
        double left = deadline - clock.monotonic_s();
        // The time left is recomputed each pass, so a poll cut short by a signal resumes with what
        // remains rather than starting over.
        if (left <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, slice_ms(left));
        // Poll failures other than EINTR end the wait as not readable.
        if (ready < 0 && errno != EINTR) return false;
        // End of file and errors count as readable: the read then tells which it was.
        if (ready > 0) return true;
    }
}

std::optional<std::string> read_once(int fd, std::size_t limit, double timeout_s, const Clock& clock) {
    if (!wait_readable(fd, timeout_s, clock)) return std::nullopt;
    std::string data(limit, '\0');
    ssize_t n;
    do {
        // One read only: a message that arrives in pieces yields just the first piece, which the
        // callers then find unequal to the text they expect.
        n = ::read(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<std::size_t>(n));
    return data;
}

bool write_message(int fd, std::string_view message) {
    // Partial writes resume where they stopped and EINTR retries; any other error returns false.
    while (!message.empty()) {
        ssize_t n = ::write(fd, message.data(), message.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        message.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

pid_t spawn_with_descriptors(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::vector<InheritedFd>& inherited, bool new_session) {
    if (argv.empty()) throw_errno(EINVAL, "Cannot start an empty command");
    std::vector<UniqueFd> high;
    for (const auto& item : inherited) {
        // The copies sit at 64 or above and close on exec, so no dup2 below overwrites a source
        // still to be placed and the copies do not reach the child; they close in this process
        // when `high` goes out of scope.
        int copy = ::fcntl(item.fd, F_DUPFD_CLOEXEC, HIGH_DESCRIPTOR);
        if (copy < 0) throw_errno(errno, "Cannot prepare descriptor");
        high.emplace_back(copy);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions)) throw_errno(rc, "Cannot start " + argv[0]);
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        throw_errno(rc, "Cannot start " + argv[0]);
    }
    // Steps are chained through rc: the first failure skips every later step, and both objects are
    // destroyed before the error is thrown.
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    int next = STDERR_FILENO + 1;
    for (std::size_t i = 0; i < inherited.size() && !rc; ++i) {
        rc = posix_spawn_file_actions_adddup2(&actions, high[i].get(), inherited[i].number);
        // `next` ends one past the highest placed number and is at least 3: with one descriptor
        // placed at 3 it is 4, so everything from 4 up is closed in the child.
        next = std::max(next, inherited[i].number + 1);
    }
    // posix_spawn_file_actions_addclosefrom_np is a non-portable extension that closes every
    // descriptor from `next` up in the child.
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, next);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal returns to default handling and none stays blocked in the child, whatever this
    // process had set.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    // posix_spawn rather than posix_spawnp, so argv[0] is used as a path with no search.
    if (!rc) rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc) throw_errno(rc, "Cannot start " + argv[0]);
    return pid;
}

std::vector<std::string> environment_without(const std::vector<std::string>& drop) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // The name is the text before the first '='; an entry without one is compared whole, and
        // matches are exact and case-sensitive.
        std::string_view name = text.substr(0, text.find('='));
        bool dropped = false;
        for (const auto& unwanted : drop) dropped = dropped || name == unwanted;
        if (!dropped) entries.emplace_back(text);
    }
    return entries;
}

fs::path install_helper(const StagedUpdate& staged, const fs::path& helper_source) {
    UniqueFd source(::open(helper_source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) throw_file_error("Cannot open", helper_source);
    UniqueFd folder = open_folder(staged.directory, false);
    if (!folder) throw_file_error("Cannot open folder", staged.directory);
    const fs::path destination = staged.directory / STAGED_HELPER_NAME;
    // O_EXCL with O_NOFOLLOW makes the create fail when anything, a symbolic link included,
    // already has that name; openat keeps the name relative to the folder opened above.
    UniqueFd copy(
        ::openat(folder.get(), STAGED_HELPER_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!copy) throw_file_error("Cannot create", destination);
    std::string buffer(COPY_CHUNK, '\0');
    while (true) {
        ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("Cannot read", helper_source);
        }
        if (n == 0) break;
        write_all(copy.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), destination);
    }
    // The mode given to openat is reduced by the umask, so fchmod sets 0700 exactly.
    if (::fchmod(copy.get(), 0700) != 0) throw_file_error("Cannot set permissions of", destination);
    // The copy is flushed and closed with error checks before its path is returned to be run.
    if (::fsync(copy.get()) != 0) throw_file_error("Cannot flush", destination);
    copy.close_checked(destination);
    return destination;
}

bool StartedHelper::wait_ready(double timeout_s, const Clock& clock) {
    // One-shot: the read end is closed after the first call, so later calls return false.
    if (!ready_) return false;
    auto message = read_once(ready_.get(), READY_READ_LIMIT, timeout_s, clock);
    ready_.reset();
    return message && *message == READY_MESSAGE;
}

void StartedHelper::stop(const Clock& clock) {
    ready_.reset();
    // Five seconds after the terminate request, then up to five more after the kill.
    if (pid_ > 0) end_child(pid_, 5.0, 5.0, clock);
    // Cleared so a second stop does nothing.
    pid_ = -1;
}

StartedHelper start_update_helper(const StagedUpdate& staged, const fs::path& helper) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any other child; only the write end is placed at 3 in the
    // helper.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "Cannot create the readiness pipe");
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // Any inherited value of the readiness variable is dropped first, so the environment carries
    // only this one.
    std::vector<std::string> env = environment_without({HELPER_READY_FD_VARIABLE});
    constexpr int READY_NUMBER = 3;
    env.push_back(fmt::format("{}={}", HELPER_READY_FD_VARIABLE, READY_NUMBER));
    const std::vector<std::string> argv{
        helper.string(), staged.target.string(),    staged.directory.string(), identity_json(staged.original_identity),
        "--parent",      std::to_string(::getpid())};
    pid_t pid = spawn_with_descriptors(argv, env, {{write_end.get(), READY_NUMBER}}, false);
    // write_end closes when this returns, so the helper holds the only write end: if it exits
    // without writing, the read sees end of file instead of waiting out the time-out.
    return StartedHelper(pid, std::move(read_end));
}

std::optional<StartedHelper> hand_over_to_helper(const StagedUpdate& staged, const fs::path& helper_source,
                                                 double timeout_s, const Clock& clock) {
    try {
        // Copy and start failures throw into the catch below; every path that does not return the
        // helper removes the staging folder.
        StartedHelper helper = start_update_helper(staged, install_helper(staged, helper_source));
        if (helper.wait_ready(timeout_s, clock)) return helper;
        program_logger("updates").error("The update helper did not get ready; the update is abandoned");
        helper.stop(clock);
    } catch (const std::exception& error) {
        program_logger("updates").error(fmt::format("The update helper could not be started: {}", error.what()));
    }
    staged.cleanup();
    return std::nullopt;
}

std::optional<UpdateHandoff> take_update_handoff() {
    auto acknowledgement = protocol_descriptor_from_environment(UPDATE_READY_FD_VARIABLE, PipeEnd::WRITE);
    auto commit = protocol_descriptor_from_environment(UPDATE_COMMIT_FD_VARIABLE, PipeEnd::READ);
    ::unsetenv(UPDATE_READY_FD_VARIABLE);
    ::unsetenv(UPDATE_COMMIT_FD_VARIABLE);
    // Both variables are removed whatever their values, so no later child sees them; equal numbers
    // would make one descriptor both ends and are refused.
    if (!acknowledgement || !commit || *acknowledgement == *commit) return std::nullopt;
    // Nothing this program starts later inherits them.
    ::fcntl(*acknowledgement, F_SETFD, FD_CLOEXEC);
    ::fcntl(*commit, F_SETFD, FD_CLOEXEC);
    return UpdateHandoff{UniqueFd(*acknowledgement), UniqueFd(*commit)};
}

std::string acknowledgement_message(std::string_view version, std::string_view channel) {
    // Doubled braces are fmt's escape for literal braces; both values go through json_quote.
    return fmt::format("{{\"version\": {}, \"channel\": {}}}", json_quote(version), json_quote(channel));
}

bool acknowledge_update(UpdateHandoff& handoff, std::string_view version, std::string_view channel) {
    if (!handoff.acknowledgement) return false;
    bool written = write_message(handoff.acknowledgement.get(), acknowledgement_message(version, channel));
    // Closed even when the write failed, so the helper's reader sees end of file after the
    // message.
    handoff.acknowledgement.reset();
    return written;
}

bool wait_for_update_commit(UpdateHandoff& handoff, double timeout_s, const Clock& clock) {
    if (!handoff.commit) return false;
    auto message = read_once(handoff.commit.get(), COMMIT_READ_LIMIT, timeout_s, clock);
    // One-shot like the acknowledgement: the end is closed whatever arrived.
    handoff.commit.reset();
    return message && *message == COMMIT_MESSAGE;
}

HandoffOutcome complete_update_handoff(std::string_view version, std::string_view channel, double timeout_s,
                                       const Clock& clock) {
    auto handoff = take_update_handoff();
    if (!handoff) return HandoffOutcome::NONE;
    // A failed acknowledgement skips the wait for the commit.
    if (!acknowledge_update(*handoff, version, channel)) return HandoffOutcome::NOT_COMMITTED;
    return wait_for_update_commit(*handoff, timeout_s, clock) ? HandoffOutcome::COMMITTED
                                                              : HandoffOutcome::NOT_COMMITTED;
}

bool end_child(pid_t pid, double terminate_s, double kill_s, const Clock& clock) {
    // A child that has already ended is reaped here and gets no signal.
    if (child_exited(pid)) return true;
    signal_group(pid, SIGTERM);
    if (wait_child(pid, terminate_s, clock)) return true;
    signal_group(pid, SIGKILL);
    return wait_child(pid, kill_s, clock);
}

}  // namespace kelvora
