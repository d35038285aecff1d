/*
 * Checks that the data-file tree is located by walking up from an executable's own folder, not
 * from a path fixed at build time. The first test builds each install, build or test layout in a
 * fresh temporary folder and compares the result with the expected prefix. The second test checks
 * that the running test program finds the real icon and report schema through resource_tree().
 */
#include "core/resources.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ResourceTree, FoundFromTheExecutablesPlaceInEachLayout) {
    struct Case {
        const char* name;
        // Paths relative to the temporary folder; each is created with all its parents.
        std::vector<std::string> folders;  // made below the temporary folder
        const char* executable;
        // An empty text means the lookup must return an empty path.
        const char* expected;  // "" when none is found
    };
    const std::vector<Case> cases = {
        {"package or install: PREFIX/bin", {"usr/share/kelvora/resources"}, "usr/bin/kelvora-gui", "usr/share/kelvora"},
        {"build tree: BUILD/src/LAYER",
         {"build/share/kelvora/resources"},
         "build/src/gui/kelvora-gui",
         "build/share/kelvora"},
        {"test program: BUILD/tests/LAYER",
         {"build/share/kelvora/resources"},
         "build/tests/core/core_tests",
         "build/share/kelvora"},
        {"the nearest prefix wins",
         {"a/share/kelvora/resources", "a/b/share/kelvora/resources"},
         "a/b/bin/program",
         "a/b/share/kelvora"},
        {"a share/kelvora without resources is no tree",
         {"a/b/share/kelvora", "a/share/kelvora/resources"},
         "a/b/bin/program",
         "a/share/kelvora"},
        {"more than three folders up is too far", {"share/kelvora/resources"}, "a/b/c/d/program", ""},
        {"nothing anywhere", {}, "usr/bin/kelvora-gui", ""},
    };
    for (const Case& c : cases) {
        // Names the failing case in the output, since all cases share one test body.
        SCOPED_TRACE(c.name);
        // A new folder per case, so folders made for one case cannot satisfy another.
        TempDir dir;
        for (const std::string& folder : c.folders) dir.mkdir(folder);
        // Trace for "nearest prefix wins": the executable's folder is a/b/bin, and one level up
        // a/b holds share/kelvora/resources, so a/b/share/kelvora is returned before a is reached.
        const fs::path found = find_resource_tree(dir / c.executable);
        // An empty expectation is compared with a default path rather than joined onto the folder,
        // which would give the folder itself.
        EXPECT_EQ(found, std::string(c.expected).empty() ? fs::path() : dir / c.expected);
    }
}

TEST(ResourceTree, TheRunningProgramFindsTheDataFilesOfItsBuildTree) {
    // Not a path fixed when building: the tree is looked up from this test program's own location.
    ASSERT_FALSE(resource_tree().empty());
    EXPECT_TRUE(fs::is_regular_file(resource_tree() / "resources" / "kelvora-icon.svg"));
    EXPECT_TRUE(fs::is_regular_file(resource_tree() / "diagnostics" / "schemas" / "report.json"));
    // Only checked when the environment names the build folder; canonical on both sides makes
    // links and dot segments compare equal.
    if (const char* build = std::getenv("KELVORA_BUILD_DIR")) {
        EXPECT_EQ(fs::canonical(resource_tree()), fs::canonical(fs::path(build) / "share" / "kelvora"));
    }
}

}  // namespace
}  // namespace kelvora
