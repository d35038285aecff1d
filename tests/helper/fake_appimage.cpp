// A small program of ours that stands in for the AppImage in the update tests, built in two versions. It
// records how it was started (descriptors, session, environment) in the log file named by
// KELVORA_TEST_APP_LOG and then speaks the updated program's side of the hand-off; the new version's
// behaviour is chosen by KELVORA_TEST_NEW_APP: "ack", "silent", "other-channel" or "stubborn".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/app.h"
#include "updates/handoff.h"

namespace {

#if FAKE_APP_NEW
constexpr const char* ROLE = "new";
constexpr const char* VERSION = "0.9.0b2";
#else
constexpr const char* ROLE = "old";
constexpr const char* VERSION = "0.9.0b1";
#endif

void record(const std::string& event) {
    const char* path = std::getenv("KELVORA_TEST_APP_LOG");
    if (!path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = std::string(ROLE) + " " + event + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

bool stdin_is_null() {
    char target[64] = {};
    ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)) == "/dev/null";
}

std::string open_descriptors() {
    std::string out;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return "?";
    std::vector<int> fds;
    while (dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(listing)) fds.push_back(fd);
    }
    ::closedir(listing);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
    return out;
}

}  // namespace

int main() {
    bool inherited_clean = !std::getenv("APPIMAGE") && !std::getenv("APPDIR") &&
                           !std::getenv("KELVORA_HELPER_READY_FD") && !std::getenv("LD_PRELOAD");
    record(std::string("started fds=") + open_descriptors() + (::getsid(0) == ::getpid() ? " own-session" : "") +
           (inherited_clean ? " clean-env" : " old-env") + (stdin_is_null() ? " null-stdin" : ""));
    const char* chosen = std::getenv("KELVORA_TEST_NEW_APP");
    const std::string mode = FAKE_APP_NEW && chosen ? chosen : "ack";
    if (mode == "silent") {
        record("exits without acknowledging");
        return 3;
    }
    if (mode == "stubborn") {
        ::signal(SIGTERM, SIG_IGN);
        ::sleep(30);
        return 3;
    }
    auto handoff = kelvora::take_update_handoff();
    if (!handoff) {
        record("found no hand-off");
        return 4;
    }
    const std::string channel = mode == "other-channel" ? "development" : kelvora::channel();
    // Recorded first: a helper that dislikes the answer ends this program as soon as it reads it.
    record("acknowledges " + std::string(VERSION) + " " + channel);
    kelvora::acknowledge_update(*handoff, VERSION, channel);
    bool committed = kelvora::wait_for_update_commit(*handoff);
    record(committed ? "committed" : "got no commit");
    return committed ? 0 : 5;
}
