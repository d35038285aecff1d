// The hand-off between the running program, the update helper and the updated program: inherited pipe
// descriptors named by environment variables, and the few exact messages that travel through them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/clock.h"
#include "core/posix_file.h"
#include "updates/staging.h"

namespace kelvora {

inline constexpr const char* HELPER_READY_FD_VARIABLE = "KELVORA_HELPER_READY_FD";
inline constexpr const char* UPDATE_READY_FD_VARIABLE = "KELVORA_UPDATE_READY_FD";
inline constexpr const char* UPDATE_COMMIT_FD_VARIABLE = "KELVORA_UPDATE_COMMIT_FD";
inline constexpr std::string_view READY_MESSAGE = "READY\n";
inline constexpr std::string_view COMMIT_MESSAGE = "COMMIT\n";
inline constexpr std::size_t READY_READ_LIMIT = 16;
inline constexpr std::size_t ACKNOWLEDGEMENT_READ_LIMIT = 256;
inline constexpr std::size_t COMMIT_READ_LIMIT = 16;
inline constexpr double HELPER_READY_TIMEOUT_S = 10.0;
inline constexpr double UPDATE_COMMIT_TIMEOUT_S = 35.0;

enum class PipeEnd { READ, WRITE };

/// The descriptor that `value` names, when it is plain decimal digits for a number of at least 3 and the
/// descriptor is an open pipe end of the given direction; absent for anything else, so that a stray value
/// can never make us read from or write to standard streams or an unrelated file.
std::optional<int> protocol_descriptor(std::optional<std::string_view> value, PipeEnd end);

/// `protocol_descriptor` of an environment variable's value.
std::optional<int> protocol_descriptor_from_environment(const char* variable, PipeEnd end);

/// Waits until `fd` is readable (or a process handle signals its exit), at most `timeout_s` on `clock`.
bool wait_readable(int fd, double timeout_s, const Clock& clock = system_clock());

/// Waits until `fd` is readable, at most `timeout_s` on `clock`, then reads at most `limit` bytes once.
/// Absent on time-out or a read error; empty at end of file.
std::optional<std::string> read_once(int fd, std::size_t limit, double timeout_s, const Clock& clock = system_clock());

/// Writes the whole message to a pipe; false when the reader is gone or the write failed.
bool write_message(int fd, std::string_view message);

/// A descriptor to hand to a child under a fixed number.
struct InheritedFd {
    int fd;
    int number;
};

/// Starts `argv` (argv[0] is the program's path; no search, no shell) with exactly `env`, standard input
/// from the null device, standard output and error shared, and only the given descriptors besides, under
/// their numbers (3 and up). `new_session` puts the child in a session of its own. Returns the child's
/// process id; throws std::system_error when it cannot start.
pid_t spawn_with_descriptors(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::vector<InheritedFd>& inherited, bool new_session);

/// This process's environment as NAME=VALUE entries, without the entries whose names are in `drop`.
std::vector<std::string> environment_without(const std::vector<std::string>& drop);

/// Copies the helper executable into the staging folder as "helper" (owner only, never over an existing
/// file or through a link) and returns its path. Throws std::system_error.
std::filesystem::path install_helper(const StagedUpdate& staged, const std::filesystem::path& helper_source);

/// The helper as the running program starts it: it holds the read end of the readiness pipe.
class StartedHelper {
public:
    StartedHelper(pid_t pid, UniqueFd ready) : pid_(pid), ready_(std::move(ready)) {}
    pid_t pid() const { return pid_; }
    /// True when exactly "READY\n" arrived within the time; reads at most 16 bytes once.
    bool wait_ready(double timeout_s = HELPER_READY_TIMEOUT_S, const Clock& clock = system_clock());
    /// Ends the helper (terminate, then kill) and waits for it; for an update given up before the
    /// hand-off. The staging folder is the caller's to remove.
    void stop(const Clock& clock = system_clock());

private:
    pid_t pid_;
    UniqueFd ready_;
};

/// Starts `helper` TARGET DIRECTORY IDENTITY --parent PID for the staged update, with this process's
/// environment plus the readiness descriptor, which is the only one it inherits. Throws std::system_error.
StartedHelper start_update_helper(const StagedUpdate& staged, const std::filesystem::path& helper);

/// The running program's whole side before it exits: copies the helper beside the staged files, starts it
/// and waits for "READY". The helper when it is ready (the program should now exit, or stop it and remove
/// the staging folder should it have to stay); absent when it never got ready, in which case the helper
/// has been ended and the staging folder removed.
std::optional<StartedHelper> hand_over_to_helper(const StagedUpdate& staged, const std::filesystem::path& helper_source,
                                                 double timeout_s = HELPER_READY_TIMEOUT_S,
                                                 const Clock& clock = system_clock());

/// The updated program's ends of the hand-off.
struct UpdateHandoff {
    UniqueFd acknowledgement;  // write end
    UniqueFd commit;           // read end
};

/// Takes both hand-off variables out of the environment; the hand-off when both name usable pipes. When
/// only one does, neither is used: the helper then rolls back.
std::optional<UpdateHandoff> take_update_handoff();

/// The acknowledgement message: {"version": ..., "channel": ...}.
std::string acknowledgement_message(std::string_view version, std::string_view channel);

/// Writes the acknowledgement and closes that end; false when it could not be written.
bool acknowledge_update(UpdateHandoff& handoff, std::string_view version = APP_VERSION,
                        std::string_view channel = kelvora::channel());

/// Waits for exactly "COMMIT\n" (at most 16 bytes, read once) and closes that end.
bool wait_for_update_commit(UpdateHandoff& handoff, double timeout_s = UPDATE_COMMIT_TIMEOUT_S,
                            const Clock& clock = system_clock());

enum class HandoffOutcome { NONE, COMMITTED, NOT_COMMITTED };

/// The updated program's whole side when it needs no window: take the descriptors, acknowledge with this
/// version and channel, wait for the commit.
HandoffOutcome complete_update_handoff(std::string_view version = APP_VERSION,
                                       std::string_view channel = kelvora::channel(),
                                       double timeout_s = UPDATE_COMMIT_TIMEOUT_S, const Clock& clock = system_clock());

/// Asks the child's process group to terminate, kills it after `terminate_s` and waits `kill_s` more; reaps
/// it when it ended. True when it has ended.
bool end_child(pid_t pid, double terminate_s, double kill_s, const Clock& clock = system_clock());

}  // namespace kelvora
