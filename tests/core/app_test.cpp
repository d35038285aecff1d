/*
 * Tests the directory functions of core/app.h. It covers how cache_dir and state_dir choose their
 * root from KELVORA_HOME, the XDG variables and HOME, and how new_attempt_dir names attempt
 * folders by second and process id and shares one within a second. It also checks the permissions
 * given to created folders and that a state or logs folder others may write is refused. EnvGuard
 * sets variables for one test and restores them when destroyed, so cases do not leak into each
 * other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/app.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

/// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        // Only the first set of a name saves its old value, so restoring returns to the state
        // before the guard, not to an intermediate one.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A null value unsets the variable.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Puts back each touched variable, unsetting those that did not exist before.
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Directories, OverridesInOrder) {
    struct Case {
        const char* home;
        const char* xdg_cache;
        const char* xdg_state;
        const char* cache;
        const char* state;
    };
    // KELVORA_HOME wins over the XDG variables for both folders; a trailing slash is dropped and ~
    // expands to HOME. Empty variables count as unset and give the HOME/.cache and
    // HOME/.local/state defaults.
    const Case cases[] = {
        {"/data/k", nullptr, nullptr, "/data/k/kelvora", "/data/k/kelvora"},
        {"/data/kelvora", "/c", "/s", "/data/kelvora", "/data/kelvora"},
        {"/data/k/", nullptr, nullptr, "/data/k/kelvora", "/data/k/kelvora"},
        {"~/arch", nullptr, nullptr, "/home/u/arch/kelvora", "/home/u/arch/kelvora"},
        {nullptr, nullptr, "/s", "/home/u/.cache/kelvora", "/s/kelvora"},
        {"", "", "", "/home/u/.cache/kelvora", "/home/u/.local/state/kelvora"},
        {nullptr, "/c", nullptr, "/c/kelvora", "/home/u/.local/state/kelvora"},
    };
    for (const auto& c : cases) {
        // A new guard for each case restores the environment before the next case.
        EnvGuard env;
        env.set("HOME", "/home/u");
        env.set("KELVORA_HOME", c.home);
        env.set("XDG_CACHE_HOME", c.xdg_cache);
        env.set("XDG_STATE_HOME", c.xdg_state);
        EXPECT_EQ(cache_dir(), c.cache) << (c.home ? c.home : "-");
        EXPECT_EQ(state_dir(), c.state) << (c.home ? c.home : "-");
    }
}

TEST(Directories, AttemptDirsAreCreatedAndSharedWithinASecond) {
    testing::TempDir temp;
    EnvGuard env;
    env.set("KELVORA_HOME", temp.path().c_str());
    ensure_dirs();
    ensure_dirs();  // existing directories are fine
    EXPECT_TRUE(std::filesystem::is_directory(temp / "kelvora"));
    const std::string pid = std::to_string(::getpid());
    // 2025-01-14T09:30:05.250Z
    ManualClock clock(1000.0, std::chrono::system_clock::time_point(std::chrono::milliseconds(1736847005250)));
    auto first = new_attempt_dir("verify", clock);
    EXPECT_TRUE(std::filesystem::is_directory(first));
    EXPECT_EQ(first, temp / "kelvora" / "logs" / ("verify-20250114T093005Z-" + pid));
    // Within the same second the directory is shared; the next second has its own.
    clock.advance(0.7);
    EXPECT_EQ(new_attempt_dir("verify", clock), first);
    clock.advance(0.1);
    auto next = new_attempt_dir("burn", clock);
    EXPECT_EQ(next, temp / "kelvora" / "logs" / ("burn-20250114T093006Z-" + pid));
    EXPECT_TRUE(std::filesystem::is_directory(next));
}

// Permission bits of the path itself (lstat does not follow links), or 0 if it cannot be stat'ed.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Directories, WhatKelvoraCreatesIsPrivateAndNothingElseChanges) {
    testing::TempDir temp;
    EnvGuard env;
    env.set("KELVORA_HOME", nullptr);
    env.set("XDG_CACHE_HOME", (temp / "new/cache").c_str());
    env.set("XDG_STATE_HOME", temp.mkdir("shared").c_str());
    // Under umask 022 a plain mkdir would give 0755; the expected 0700 shows the modes are set
    // explicitly. The folder that already existed, shared, keeps its 0755.
    const mode_t mask = ::umask(022);
    ensure_dirs();
    const auto attempt = new_attempt_dir("cli-burn");
    ::umask(mask);
    const std::pair<std::filesystem::path, mode_t> expected[] = {
        {temp / "new", 0700},    {temp / "new/cache", 0700},      {temp / "new/cache/kelvora", 0700},
        {temp / "shared", 0755}, {temp / "shared/kelvora", 0700}, {temp / "shared/kelvora/logs", 0700},
        {attempt, 0700},
    };
    for (const auto& [folder, mode] : expected) EXPECT_EQ(mode_of(folder), mode) << folder;
}

TEST(Directories, AttemptLogsRefuseAStateOrLogsFolderOthersMayWrite) {
    testing::TempDir temp;
    EnvGuard env;
    env.set("KELVORA_HOME", temp.path().c_str());
    ensure_dirs();
    const auto state = temp / "kelvora";
    const auto logs = new_attempt_dir().parent_path();
    // Write access for group or others on the state folder, or for others on logs, each makes
    // new_attempt_dir throw. Each folder is reset to 0700 before the next case.
    for (const auto& [folder, mode] : {std::pair{state, 0777}, {state, 0775}, {logs, 0757}}) {
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        try {
            new_attempt_dir("cli-burn");
            ADD_FAILURE() << folder << " " << mode;
        } catch (const std::system_error& error) {
            // The message names the folder, its mode as four octal digits and the effective uid of
            // the owner.
            EXPECT_THAT(error.what(),
                        ::testing::StartsWith(fmt::format("The folder {} is not private (mode {:04o}, owner {})",
                                                          folder.string(), mode, ::geteuid())));
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    EXPECT_NO_THROW(new_attempt_dir("cli-burn"));
}

}  // namespace
}  // namespace kelvora
