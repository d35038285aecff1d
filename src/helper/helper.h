// The update helper: completes an approved, staged update after the running program has exited, starts
// the new version and commits only once it confirmed its start-up; otherwise it puts the old version back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "updates/staging.h"

namespace kelvora {

inline constexpr int HELPER_EXIT_COMMITTED = 0;
inline constexpr int HELPER_EXIT_ROLLED_BACK = 1;
inline constexpr int HELPER_EXIT_REFUSED = 2;

inline constexpr const char* HELPER_USAGE =
    "usage: kelvora-update-helper TARGET DIRECTORY IDENTITY --parent PID\n"
    "Completes an update staged by Kelvora; Kelvora starts it, never a user.\n";

/// How long each side of the restart is waited for, in seconds.
struct RestartLimits {
    double acknowledge_s = 30.0;
    double terminate_s = 5.0;
    double kill_s = 5.0;
};

struct HelperSettings {
    /// The trust, channel, version and clock of the helper, which are those of the program that ships it.
    UpdateContext context;
    /// How long the starting program may take to exit after "READY".
    double parent_wait_s = 60.0;
    RestartLimits limits;
};

/// The environment the restarted program gets: this process's own without the variables of the old
/// AppImage mount, library and plug-in paths, the packaged runtime's search paths and the hand-off.
std::vector<std::string> restart_environment();

/// Starts the AppImage in a session of its own with only the acknowledgement and commit pipes, waits for
/// it to acknowledge exactly this version and channel, and commits. On failure a child that is still
/// running is terminated, then killed. Throws Rejection("Updated application did not acknowledge
/// startup") or std::system_error.
void restart(const std::filesystem::path& appimage, std::string_view expected_version,
             std::string_view expected_channel, const RestartLimits& limits = {}, const Clock& clock = system_clock());

/// True when `expected` started this process: it is the parent, or the parent is a launcher running this
/// same executable and `expected` is the launcher's parent.
bool started_by(pid_t expected);

/// `started_by` for the given parent, reading the process table from `proc` (laid out like /proc).
bool started_by(pid_t expected, pid_t parent, const std::filesystem::path& proc);

/// The helper's whole run over its command line (without the program name); returns the exit status:
/// 0 committed, 1 failed after the starting program exited (old version in place), 2 refused before.
int run_update_helper(const std::vector<std::string>& args, const HelperSettings& settings = {});

}  // namespace kelvora
