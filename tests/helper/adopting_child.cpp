/*
 * Runs a test body in a child from run_unprivileged that has made itself a child subreaper, so
 * descendants orphaned on the way are reparented to it instead of escaping. It then reaps them
 * with waitpid. After the grace period, it sends SIGKILL to each process that /proc still lists as
 * its child. reap_descendants polls every 10 ms until no children are left, and run_adopting
 * appends the number killed to the body's text.
 */
#include "helper/adopting_child.h"

#include "support/temp_dir.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kelvora::testing {
namespace {

std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
        std::stringstream text;
        text << in.rdbuf();
        const std::string stat = text.str();
        // The command name sits in parentheses and may hold spaces or ')', so parsing starts after
        // the last ')': the state, then the parent pid.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        if (fields >> state >> parent && parent == ::getpid()) children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

}  // namespace

int reap_descendants(double grace_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_s);
    int killed = 0;
    while (true) {
        pid_t done = ::waitpid(-1, nullptr, WNOHANG);
        // ECHILD means no children are left, whether adopted or own, so the count of kills is
        // final.
        if (done < 0 && errno == ECHILD) return killed;
        if (done > 0) continue;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Past the deadline, every round kills what /proc still lists as this process's
            // children; later rounds then reap them with waitpid.
            for (pid_t child : own_children())
                if (::kill(child, SIGKILL) == 0) ++killed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string run_adopting(const std::function<std::string()>& body, double grace_s) {
    return run_unprivileged([&] {
        // Without subreaper status, orphaned descendants would be reparented elsewhere and escape
        // the reaping below.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("child failed: cannot adopt descendants");
        std::string result;
        try {
            result = body();
        } catch (...) {
            // Descendants are reaped even when body throws, and then the exception goes on to
            // run_unprivileged.
            reap_descendants(grace_s);
            throw;
        }
        if (int killed = reap_descendants(grace_s)) result += " [killed " + std::to_string(killed) + " left over]";
        return result;
    });
}

}  // namespace kelvora::testing
