/*
 * Gives each test its own folder under the system temporary directory. The folder is removed, with
 * whatever the test left in it, when the TempDir goes out of scope. The file helpers read and list
 * what a test laid out. The process helpers fork a child to run a check, but refuse when other
 * threads are running, and report the result as an exit status or as text sent back through a
 * pipe. run_unprivileged combines them: as root it forks, drops the child to user and group 65534,
 * and runs the check there.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvora::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvora-test-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer and creates the folder with mode
    // 0700, so path_ is taken from the edited pattern.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // World-searchable so an unprivileged child can reach what a test lays out.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test took away so the cleanup can descend.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        // Symlinks are skipped because fs::permissions follows them and would change their targets
        // instead.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // Errors land in ec and are dropped, so the destructor never throws.
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relpath, const std::string& content) const {
    fs::path file = path_ / relpath;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
}

fs::path TempDir::mkdir(const std::string& relpath) const {
    fs::create_directories(path_ / relpath);
    return path_ / relpath;
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::map<std::string, fs::path> files_under(const fs::path& root) {
    std::map<std::string, fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out["/" + fs::relative(entry.path(), root).generic_string()] = entry.path();
    return out;
}

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

int run_in_child(const std::function<int()>& body) {
    if (thread_count() != 1) return 98;
    pid_t pid = ::fork();
    if (pid == 0) {
        // Stays 99 when body throws. _exit skips atexit handlers and stdio flushing, so buffers
        // inherited from the parent are not written out a second time.
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string run_in_child_process(const std::function<std::string()>& body) {
    if (std::size_t threads = thread_count(); threads != 1)
        return "child failed: not forked from a process running " + std::to_string(threads) + " threads";
    int fds[2];
    // Closed on exec, so a program the child starts cannot hold the report open after the child is gone.
    if (::pipe2(fds, O_CLOEXEC) != 0) return "child failed: pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        try {
            result = body();
        } catch (const std::exception& ex) {
            result = std::string("child failed: ") + ex.what();
        }
        ssize_t ignored = ::write(fds[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    // The read loop ends at end of file, which comes only once both write ends are closed: the
    // parent's just above, and the child's when it exits.
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child always exits with 0, so any other outcome means a signal ended it.
    if (!WIFEXITED(status)) return "child failed: crashed";
    return result;
}

bool drop_privileges() {
    // Supplementary groups and group IDs are changed first, because once the user ID is 65534 the
    // process may no longer change them.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
}

std::string run_unprivileged(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    return run_in_child_process([&] { return drop_privileges() ? body() : "child failed: cannot drop privileges"; });
}

}  // namespace kelvora::testing
