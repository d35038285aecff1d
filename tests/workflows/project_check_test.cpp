// An opened project is checked against its files again: what a project file may name, what each kind of
// source becomes, and that a file keeping no modification times no longer fails every burn.
#include "workflows/project_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

std::int64_t mtime_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string project_text(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string list;
    for (const auto& [relpath, source] : items)
        list += fmt::format(R"({}{{"relpath": "{}", "size": 3, "source": "{}"}})", list.empty() ? "" : ", ", relpath,
                            source);
    return fmt::format(R"({{"format": "kelvora-project/1", "label": "L", "items": [{}]}})", list);
}

TEST(ProjectCheckTest, AProjectFileNamesOnlyPlainDistinctDiscPaths) {
    const std::vector<std::string> refused = {
        "", ".", "..", "../a", "a/..", "a/../b", "a/./b", "./a", "a//b", "a/", "/a", "/etc/passwd", "a\\u0000b",
    };
    for (const auto& relpath : refused) {
        SCOPED_TRACE(relpath);
        try {
            Project::from_json(project_text({{relpath, "/s/a"}}));
            ADD_FAILURE() << "accepted";
        } catch (const ScanError& error) {
            EXPECT_THAT(error.message(), HasSubstr("invalid disc path"));
        }
    }
    try {
        Project::from_json(project_text({{"d/a", "/s/a"}, {"d/b", "/s/b"}, {"d/a", "/s/c"}}));
        ADD_FAILURE() << "accepted a repeated disc path";
    } catch (const ScanError& error) {
        EXPECT_EQ(error.code(), ErrorCode::PROJECT_CONFLICT);
    }
    // One source twice on the disc is no conflict.
    EXPECT_EQ(Project::from_json(project_text({{"a", "/s/a"}, {"b/a", "/s/a"}})).items.size(), 2u);
}

TEST(ProjectCheckTest, EachKindOfSource) {
    TempDir temp;
    const fs::path same = temp.write("same.txt", "abc");
    const fs::path grown = temp.write("grown.txt", "abcdef");
    const fs::path touched = temp.write("touched.txt", "abc");
    const fs::path locked = temp.write("locked.txt", "abc");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    fs::create_symlink(same, temp / "link.txt");
    ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0644), 0);
    temp.mkdir("folder");

    struct Case {
        std::string relpath;
        fs::path source;
        std::int64_t stored_mtime;
        std::string problem;  // "" for none, else "{reason} {missing}"
    };
    const std::vector<Case> cases = {
        {"a-same.txt", same, 0, ""},
        {"b-grown.txt", grown, 0, "size changed from 3 to 6 bytes 0"},
        {"c-touched.txt", touched, 1, "modified since it was added 0"},
        {"d-gone.txt", temp / "gone.txt", 0, "not found 1"},
        {"e-link.txt", temp / "link.txt", 0, "a symbolic link; links are not followed 1"},
        {"f-pipe", temp / "pipe", 0, "a named pipe (FIFO), not a file 1"},
        {"g-folder", temp / "folder", 0, "a folder, not a file 1"},
        {"h-locked.txt", locked, 0, "not readable 1"},
        {"i-relative.txt", "same.txt", 0, "not given as a full path 1"},
        {"j-below-a-file", same / "x", 0, "not found 1"},
        // Cut at its NUL by the system, this path would name same.txt.
        {"k-nul", fs::path(same.string() + std::string(1, '\0') + "x"), 0, "not a valid file path 1"},
    };
    Project loaded;
    loaded.label = "L";
    for (const auto& c : cases) loaded.items.push_back(ProjectItem{c.source, c.relpath, 3, c.stored_mtime});

    std::string expected;
    for (const auto& c : cases)
        if (!c.problem.empty()) expected += c.relpath + ": " + c.problem + "\n";
    // Root reads every file: the unreadable one is only unreadable to an ordinary user.
    const std::string found = testing::run_unprivileged([&] {
        ProjectRecheck recheck = recheck_sources(loaded);
        std::string out;
        for (const auto& problem : recheck.problems)
            out += fmt::format("{}: {} {}\n", problem.relpath, problem.reason, problem.missing ? 1 : 0);
        if (recheck.project.items.size() != loaded.items.size()) out += "items lost\n";
        return out;
    });
    EXPECT_EQ(found, expected);

    ASSERT_EQ(::chmod(locked.c_str(), 0644), 0);
    const ProjectRecheck recheck = recheck_sources(loaded);
    EXPECT_EQ(loaded.items.at(1).size, 3);  // the loaded project stays as it was
    // Sources that are still files carry what the file says now; the others stay as loaded.
    const auto& items = recheck.project.items;
    EXPECT_EQ(items.at(0), (ProjectItem{same, "a-same.txt", 3, mtime_of(same)}));
    EXPECT_EQ(items.at(1), (ProjectItem{grown, "b-grown.txt", 6, mtime_of(grown)}));
    EXPECT_EQ(items.at(2), (ProjectItem{touched, "c-touched.txt", 3, mtime_of(touched)}));
    EXPECT_EQ(items.at(4), loaded.items.at(4));

    auto relpaths = [](const Project& project) {
        std::vector<std::string> out;
        for (const auto& item : project.items) out.push_back(item.relpath);
        return out;
    };
    // Missing sources always go; the user's choice concerns only changed files.
    const Project kept = resolve_recheck(recheck, true);
    EXPECT_THAT(relpaths(kept), ::testing::ElementsAre("a-same.txt", "b-grown.txt", "c-touched.txt", "h-locked.txt"));
    EXPECT_EQ(kept.items.at(1).size, 6);
    EXPECT_EQ(kept.label, "L");
    EXPECT_THAT(relpaths(resolve_recheck(recheck, false)), ::testing::ElementsAre("a-same.txt", "h-locked.txt"));
}

TEST(ProjectCheckTest, AnOpenedProjectIsBurnableAfterTheCheck) {
    TempDir temp;
    const fs::path file = temp.write("docs/a.txt", "abc");
    const Project loaded = Project::from_json(project_text({{"docs/a.txt", file.string()}}));
    ASSERT_EQ(loaded.items.at(0).mtime_ns, 0);
    // Unchecked, the burn's own check of the sources refuses the file as changed.
    EXPECT_EQ(check_sources_unchanged(loaded.items).size(), 1u);

    const ProjectRecheck recheck = recheck_sources(loaded);
    EXPECT_TRUE(recheck.problems.empty());
    const Project opened = resolve_recheck(recheck, false);
    EXPECT_EQ(opened.items.at(0).mtime_ns, mtime_of(file));
    EXPECT_TRUE(check_sources_unchanged(opened.items).empty());
}

}  // namespace
}  // namespace kelvora
