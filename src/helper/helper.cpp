/*
 * Carries out the update helper's run: it checks the arguments and the installed file's identity,
 * confirms it was started by the named program, and signals readiness through an inherited pipe.
 * It then waits on a pidfd for that program to exit before it touches anything. After that it
 * replaces the installed AppImage with the verified staged one, and restart starts it with two
 * pipes. The helper waits for a JSON acknowledgement naming the version and channel, then writes
 * the commit. If any step after the parent's exit fails, the original is restarted, provided it is
 * still the file in place.
 */
#include "helper/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/posix_file.h"
#include "updates/handoff.h"

namespace kelvora {
namespace fs = std::filesystem;
namespace {

// These are the descriptor numbers the restarted program finds its pipe ends on; they are
// announced to it through the environment entries added in restart.
constexpr int ACKNOWLEDGEMENT_NUMBER = 3;
constexpr int COMMIT_NUMBER = 4;

const Logger& helper_log() {
    static const Logger logger = program_logger("helper");
    return logger;
}

// Takes at most nine decimal digits, so the largest value, 999999999, stays below the 32-bit
// limit. A sign, a space or empty text is refused, and leading zeros are accepted, so "0042" gives
// 42.
std::optional<pid_t> parse_pid(const std::string& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    pid_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The parent of `pid` from the kernel's process table; absent when it cannot be read.
std::optional<pid_t> parent_of(pid_t pid, const fs::path& proc) {
    // An unreadable file leaves the text empty, so no ')' is found and the result is absent.
    std::ifstream in(proc / std::to_string(pid) / "stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // The command name may hold anything, even ") ", so the fields are counted from its last ")".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Example: "812 (a) b) S 700 ..." has its last ')' after "b", so the fields read are state S
    // and parent 700.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = -1;
    if (!(fields >> state >> parent) || parent < 0) return std::nullopt;
    return static_cast<pid_t>(parent);
}

// Device and inode must both match, so two different paths to the same file count as the same; a
// path that cannot be stat'ed never matches.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// A pidfd refers to that one process even if its id is later reused; an empty handle means the
// kernel or the build offers none.
UniqueFd open_process_handle(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return UniqueFd(static_cast<int>(fd));
    }
#else
    (void)pid;
    errno = ENOSYS;
#endif
    return UniqueFd();
}

// The message is parsed strictly, then compared for equality with an object of just these two
// strings, so any other member or value type is not an acknowledgement.
bool acknowledges(const std::string& message, std::string_view version, std::string_view channel) {
    JsonParse parsed = parse_json_strict(message);
    return parsed.ok() && parsed.value == Json{{"version", std::string(version)}, {"channel", std::string(channel)}};
}

}  // namespace

std::vector<std::string> restart_environment() {
    return environment_without({"OWD", "ARGV0", "APPDIR", "APPIMAGE", "LD_PRELOAD", "LD_LIBRARY_PATH", "QT_PLUGIN_PATH",
                                "QT_QPA_PLATFORM_PLUGIN_PATH", "PYTHONHOME", "PYTHONPATH", HELPER_READY_FD_VARIABLE,
                                UPDATE_READY_FD_VARIABLE, UPDATE_COMMIT_FD_VARIABLE});
}

void restart(const fs::path& appimage, std::string_view expected_version, std::string_view expected_channel,
             const RestartLimits& limits, const Clock& clock) {
    // Both pipes are close-on-exec, so only the descriptors explicitly passed to the child reach
    // it.
    int acknowledgement[2];
    int commit[2];
    if (::pipe2(acknowledgement, O_CLOEXEC) != 0) throw_file_error("Cannot create a pipe for", appimage);
    UniqueFd acknowledgement_read(acknowledgement[0]);
    UniqueFd acknowledgement_write(acknowledgement[1]);
    if (::pipe2(commit, O_CLOEXEC) != 0) throw_file_error("Cannot create a pipe for", appimage);
    UniqueFd commit_read(commit[0]);
    UniqueFd commit_write(commit[1]);

    std::vector<std::string> env = restart_environment();
    env.push_back(fmt::format("{}={}", UPDATE_READY_FD_VARIABLE, ACKNOWLEDGEMENT_NUMBER));
    env.push_back(fmt::format("{}={}", UPDATE_COMMIT_FD_VARIABLE, COMMIT_NUMBER));

    // Stays -1 until the spawn succeeds, so the handler below knows whether a child exists to end.
    pid_t child = -1;
    try {
        child = spawn_with_descriptors(
            {appimage.string()}, env,
            {{acknowledgement_write.get(), ACKNOWLEDGEMENT_NUMBER}, {commit_read.get(), COMMIT_NUMBER}}, true);
        // Only the child holds the write end now, so its exit reads as an end of file at once.
        acknowledgement_write.reset();
        // The helper keeps only the commit pipe's write end. When SIGPIPE is ignored, as
        // run_update_helper does, a child that has exited turns the commit write into a failure
        // instead of ending the helper.
        commit_read.reset();
        // One read, bounded in size by ACKNOWLEDGEMENT_READ_LIMIT and in time by
        // limits.acknowledge_s; no message or a wrong one is a rejection.
        auto message = read_once(acknowledgement_read.get(), ACKNOWLEDGEMENT_READ_LIMIT, limits.acknowledge_s, clock);
        if (!message || !acknowledges(*message, expected_version, expected_channel))
            throw Rejection("Updated application did not acknowledge startup");
        if (!write_message(commit_write.get(), COMMIT_MESSAGE))
            throw Rejection("Updated application did not take the commit");
    } catch (...) {
        // Any failure after the spawn ends the child before the error propagates; a child that
        // outlives both the terminate and kill waits is only logged.
        if (child > 0 && !end_child(child, limits.terminate_s, limits.kill_s, clock))
            helper_log().error(fmt::format("The started program {} did not end", child));
        throw;
    }
}

bool started_by(pid_t expected) { return started_by(expected, ::getppid(), "/proc"); }

bool started_by(pid_t expected, pid_t parent, const fs::path& proc) {
    // 1 would also match a helper whose real parent has already gone.
    if (expected <= 1) return false;
    // Direct case: the named program is the parent itself.
    if (parent == expected) return true;
    // Launcher case: the parent runs the same executable as this process, and its own parent must
    // be the named one. For example, expected 700 and parent 812 with the same exe give true when
    // 812's stat names 700 as its parent.
    if (!same_file(proc / "self" / "exe", proc / std::to_string(parent) / "exe")) return false;
    return parent_of(parent, proc) == expected;
}

int run_update_helper(const std::vector<std::string>& args, const HelperSettings& settings) {
    // A program that went away must show as a failed write, not end the helper half-way.
    ::signal(SIGPIPE, SIG_IGN);
    const Logger& log = helper_log();
    const Clock& clock = *settings.context.clock;

    std::optional<pid_t> parent;
    // Requires exactly five arguments: target, staging directory, identity, "--parent" and the
    // PID. Anything else prints the usage and refuses.
    if (args.size() == 5 && args[3] == "--parent") parent = parse_pid(args[4]);
    if (!parent) {
        std::fputs(HELPER_USAGE, stderr);
        return HELPER_EXIT_REFUSED;
    }
    const auto original = parse_identity_json(args[2]);
    if (!original) {
        log.error("The identity argument is not four integers");
        return HELPER_EXIT_REFUSED;
    }
    const fs::path target = args[0];
    const fs::path directory = args[1];
    try {
        // The installed file must still have the identity recorded at staging; otherwise nothing
        // is touched.
        if (safe_target(target) != *original) {
            log.error("The installed AppImage is not the one that was staged");
            return HELPER_EXIT_REFUSED;
        }
    } catch (const std::exception& error) {
        log.error(fmt::format("The installed AppImage cannot be replaced: {}", error.what()));
        return HELPER_EXIT_REFUSED;
    }

    // The handle is opened before the check, so it cannot name a process that took over a freed id.
    UniqueFd parent_handle = open_process_handle(*parent);
    // The handle is required as well as the ancestry, since the wait below depends on it.
    if (!parent_handle || !started_by(*parent)) {
        log.error("Not started by the program named on the command line");
        return HELPER_EXIT_REFUSED;
    }
    const auto ready = protocol_descriptor_from_environment(HELPER_READY_FD_VARIABLE, PipeEnd::WRITE);
    ::unsetenv(HELPER_READY_FD_VARIABLE);
    if (!ready) {
        log.error("No readiness pipe");
        return HELPER_EXIT_REFUSED;
    }
    {
        // The descriptor is closed as soon as READY is written, at the end of this block.
        UniqueFd ready_end(*ready);
        if (!write_message(ready_end.get(), READY_MESSAGE)) {
            log.error("The program that started the helper no longer listens");
            return HELPER_EXIT_REFUSED;
        }
    }
    // A pidfd becomes readable when its process exits; until then the helper has changed nothing,
    // so a timeout still only refuses.
    if (!wait_readable(parent_handle.get(), settings.parent_wait_s, clock)) {
        log.error("The program that started the helper did not exit; nothing was changed");
        return HELPER_EXIT_REFUSED;
    }
    parent_handle.reset();

    // From here on the old program is gone: whatever fails, the old version stays or comes back and runs.
    try {
        // The staged policy is verified with the shipped trust, and its latest_version is what the
        // new program must acknowledge; replace_verified runs restart as its start step.
        const StagedUpdate staged = StagedUpdate::in(target, directory, *original);
        const Policy policy = settings.context.verify_policy(read_staged_policy(staged));
        const std::string latest = policy.text("latest_version");
        replace_verified(
            staged,
            [&](const fs::path& path) { restart(path, latest, settings.context.channel, settings.limits, clock); },
            settings.context);
        log.info(fmt::format("Updated to {}", latest));
        return HELPER_EXIT_COMMITTED;
    } catch (const std::exception& error) {
        log.error(fmt::format("Update failed: {}", error.what()));
    }
    try {
        // Rollback restarts the target only if it again has the original identity, expecting the
        // helper's own version and channel; either way the status is ROLLED_BACK.
        if (safe_target(target) == *original)
            restart(target, settings.context.version, settings.context.channel, settings.limits, clock);
        else
            log.error("The AppImage in place is not the original; it is not started");
    } catch (const std::exception& error) {
        log.error(fmt::format("The previous version could not be restarted: {}", error.what()));
    }
    return HELPER_EXIT_ROLLED_BACK;
}

}  // namespace kelvora
