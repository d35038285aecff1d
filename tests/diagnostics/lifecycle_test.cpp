#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "diagnostics/lifecycle.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(LifecycleMarker, FirstStartCreatesAPrivateRunningMarker) {
    TempDir dir;
    LifecycleMarker marker(dir / "state" / "deeper");
    EXPECT_FALSE(marker.begin());
    EXPECT_TRUE(marker.owned());
    EXPECT_EQ(read_all(marker.file()), "running\n");
    EXPECT_EQ(mode_of(marker.file()), 0600u);
    marker.finish();
    EXPECT_EQ(read_all(marker.file()), "closed\n");
    marker.finish();  // nothing left to do
    EXPECT_EQ(read_all(marker.file()), "closed\n");
}

TEST(LifecycleMarker, CleanAndUncleanExitsAreToldApart) {
    TempDir dir;
    {
        LifecycleMarker first(dir.path());
        EXPECT_FALSE(first.begin());
        first.finish(true);
    }
    {
        LifecycleMarker second(dir.path());
        EXPECT_FALSE(second.begin());
        second.finish(false);  // the final clean-up after an escaped failure
        EXPECT_EQ(read_all(second.file()), "running\n");
    }
    {
        LifecycleMarker third(dir.path());
        EXPECT_TRUE(third.begin());
    }  // destroyed without finish: still running
    // A killed process leaves "running\n" and its lock goes with it.
    EXPECT_EQ(testing::run_in_child([&] {
                  LifecycleMarker killed(dir.path());
                  killed.begin();
                  ::raise(SIGKILL);
                  return 0;
              }),
              -SIGKILL);
    LifecycleMarker after_kill(dir.path());
    EXPECT_TRUE(after_kill.begin());
    after_kill.finish();
}

TEST(LifecycleMarker, SecondInstanceSeesTheLockAndChangesNothing) {
    TempDir dir;
    LifecycleMarker first(dir.path());
    ASSERT_FALSE(first.begin());
    // Another process...
    EXPECT_EQ(testing::run_in_child([&] {
                  LifecycleMarker other(dir.path());
                  bool unclean = other.begin();
                  return unclean ? 1 : other.owned() ? 2 : 0;
              }),
              0);
    // ...and another handle in this process.
    LifecycleMarker again(dir.path());
    EXPECT_FALSE(again.begin());
    EXPECT_FALSE(again.owned());
    again.finish();
    EXPECT_EQ(read_all(first.file()), "running\n");
    first.finish();
    EXPECT_EQ(read_all(first.file()), "closed\n");
}

TEST(LifecycleMarker, RepairsModeAndJudgesOnlyExactContent) {
    struct Case {
        const char* content;
        bool unclean;
    };
    for (const auto& c : {Case{"running\n", true}, Case{"closed\n", false}, Case{"", false}, Case{"running", false},
                          Case{"running\nrunning\n", false}, Case{"RUNNING\n", false}}) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        fs::path file = dir.write(std::string(LIFECYCLE_MARKER_NAME), c.content);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        LifecycleMarker marker(dir.path());
        EXPECT_EQ(marker.begin(), c.unclean);
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(read_all(file), "running\n");
    }
}

TEST(LifecycleMarker, SymbolicLinkIsRefused) {
    TempDir dir;
    fs::path target = dir.write("elsewhere", "keep\n");
    fs::create_symlink(target, dir / std::string(LIFECYCLE_MARKER_NAME));
    LifecycleMarker marker(dir.path());
    EXPECT_THROW(marker.begin(), std::system_error);
    EXPECT_FALSE(marker.owned());
    marker.finish();
    EXPECT_EQ(read_all(target), "keep\n");

    TempDir other;
    fs::create_directory(other / std::string(LIFECYCLE_MARKER_NAME));
    LifecycleMarker on_folder(other.path());
    EXPECT_THROW(on_folder.begin(), std::system_error);
}

}  // namespace
}  // namespace kelvora
