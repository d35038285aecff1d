#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/durable.h"
#include "core/posix_file.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

using testing::names_in;

TEST(ReplaceFileAt, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir temp;
    temp.write("state/record.json", "old");
    UniqueFd folder = open_folder(temp / "state", false);
    ASSERT_TRUE(folder);
    replace_file_at(folder.get(), "record.json", "new content", 0600, temp / "state");
    EXPECT_EQ(testing::read_all(temp / "state/record.json"), "new content");
    EXPECT_EQ(names_in(temp / "state"), std::vector<std::string>{"record.json"});
    struct stat st {};
    ASSERT_EQ(::stat((temp / "state/record.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReplaceFileAt, AFailedRenameKeepsTheOldContentAndRemovesTheTemporaryFile) {
    TempDir temp;
    temp.mkdir("state/record.json");  // a folder where the file should go: the rename must fail
    temp.write("state/record.json/inside", "kept");
    UniqueFd folder = open_folder(temp / "state");
    EXPECT_THROW(replace_file_at(folder.get(), "record.json", "new", 0600, temp / "state"), std::system_error);
    EXPECT_EQ(names_in(temp / "state"), std::vector<std::string>{"record.json"});
    EXPECT_EQ(testing::read_all(temp / "state/record.json/inside"), "kept");
}

TEST(OpenFolder, RefusesALinkAsTheFolderOnlyWhenAsked) {
    TempDir temp;
    temp.mkdir("real");
    fs::create_directory_symlink(temp / "real", temp / "link");
    EXPECT_TRUE(open_folder(temp / "link", true));
    EXPECT_FALSE(open_folder(temp / "link", false));
}

TEST(WriteFileAtomic, WritesThroughTheSharedReplacement) {
    TempDir temp;
    write_file_atomic(temp / "a.txt", "one");
    write_file_atomic(temp / "a.txt", "two");
    EXPECT_EQ(read_file(temp / "a.txt"), "two");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace kelvora
