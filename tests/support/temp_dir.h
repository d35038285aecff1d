// Test fixtures on the real filesystem: a private temporary folder, file helpers and a way to run a
// check as an unprivileged user (root reads everything, so permission tests must drop it).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelvora::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    /// Writes a file (creating parents) and returns its path.
    std::filesystem::path write(const std::string& relpath, const std::string& content) const;
    std::filesystem::path mkdir(const std::string& relpath) const;

private:
    std::filesystem::path path_;
};

std::string read_all(const std::filesystem::path& file);

/// The names in one folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

/// Every regular file below `root`, keyed by "/" + its path relative to `root` ("/a/b.txt").
std::map<std::string, std::filesystem::path> files_under(const std::filesystem::path& root);

/// Runs `body` in a forked child process and returns its exit status, or minus the signal that ended it;
/// an exception in the child gives 99, and a process running other threads is never forked (98).
int run_in_child(const std::function<int()>& body);

/// Threads this process runs, counted in /proc/self/task.
std::size_t thread_count();

/// Runs `body` in a forked child process and returns what it returned; a crash or exception in the child
/// becomes "child failed: ...". A process running other threads is never forked: the child would
/// inherit locks those threads held at the fork (the allocator's, the resolver's) and could wait on
/// them for ever. A test that needs a server beside its child starts the server inside the child.
std::string run_in_child_process(const std::function<std::string()>& body);

/// Becomes user and group 65534 with no supplementary groups, in every thread; false when refused.
bool drop_privileges();

/// Runs `body` in a child process as user and group 65534 when we are root, else in this process.
/// Returns what `body` returned; a crash or exception in the child becomes "child failed: ...".
std::string run_unprivileged(const std::function<std::string()>& body);

}  // namespace kelvora::testing
