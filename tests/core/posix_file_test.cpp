/*
 * Exercises the POSIX helpers that place files through folder descriptors: whole-file replacement
 * with a given mode, opening a folder with or without following a link, checking and creating
 * private folders, and atomic writes by path. Each test builds its layout in a TempDir and
 * inspects the result with stat and folder listings, so a leftover temporary file or a wrong mode
 * fails it. The private-folder checks run as an unprivileged user so ownership rules still apply
 * when the suite runs as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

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
    // A listing with only the target shows the temporary file was renamed into place, not left
    // behind.
    EXPECT_EQ(names_in(temp / "state"), std::vector<std::string>{"record.json"});
    struct stat st {};
    ASSERT_EQ(::stat((temp / "state/record.json").c_str(), &st), 0);
    // The mode argument is applied as given, owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReplaceFileAt, AFailedRenameKeepsTheOldContentAndRemovesTheTemporaryFile) {
    TempDir temp;
    temp.mkdir("state/record.json");  // a folder where the file should go: the rename must fail
    temp.write("state/record.json/inside", "kept");
    UniqueFd folder = open_folder(temp / "state");
    EXPECT_THROW(replace_file_at(folder.get(), "record.json", "new", 0600, temp / "state"), std::system_error);
    // After the failed rename the temporary file is gone and the folder in the way keeps its
    // contents.
    EXPECT_EQ(names_in(temp / "state"), std::vector<std::string>{"record.json"});
    EXPECT_EQ(testing::read_all(temp / "state/record.json/inside"), "kept");
}

TEST(OpenFolder, RefusesALinkAsTheFolderOnlyWhenAsked) {
    TempDir temp;
    temp.mkdir("real");
    fs::create_directory_symlink(temp / "real", temp / "link");
    // The second argument decides whether a link as the last component is followed; when false the
    // open fails and the result converts to false.
    EXPECT_TRUE(open_folder(temp / "link", true));
    EXPECT_FALSE(open_folder(temp / "link", false));
}

TEST(PrivateFolder, OnlyTheUsersOwnFolderClosedToOthersPasses) {
    TempDir temp;
    // The check runs as an unprivileged user when we are root; the folders are that user's unless a case says
    // otherwise.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    struct Case {
        const char* name;
        mode_t mode;
        bool passes;
    };
    // Write access for group or others fails whatever the other bits are, and the sticky bit does
    // not excuse world write.
    std::vector<Case> cases = {
        {"private", 0700, true}, {"readable", 0755, true},         {"group-writable", 0770, false},
        {"open", 0777, false},   {"others-writable", 0703, false}, {"sticky-open", 01777, false},
    };
    for (const auto& c : cases) {
        const fs::path folder = temp.mkdir(c.name);
        ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    }
    if (::geteuid() == 0) {
        // Only root can lay out a folder that belongs to somebody else.
        temp.mkdir("foreign");
        ASSERT_EQ(::chmod((temp / "foreign").c_str(), 0755), 0);
        // This folder stays owned by root, uid 0, which is why its expected owner below is 0.
        cases.push_back({"foreign", 0755, false});
    }
    fs::create_directory_symlink(temp / "private", temp / "link");
    std::string expected;
    // A failure names the folder, its mode as four octal digits, its owner and the required user,
    // then the text of EPERM; the catch checks the code is operation_not_permitted.
    for (const auto& c : cases)
        expected += c.passes ? std::string("ok\n")
                             : fmt::format(
                                   "The folder {} is not private (mode {:04o}, owner {}): it must belong to "
                                   "user {} and must not be writable by group or others: Operation not permitted\n",
                                   (temp / c.name).string(), c.mode, c.name == std::string("foreign") ? 0 : user, user);
    expected += "link refused\nlink followed\n";
    std::string found = testing::run_unprivileged([&] {
        std::string out;
        for (const auto& c : cases) {
            try {
                open_private_folder(temp / c.name);
                out += "ok\n";
            } catch (const std::system_error& error) {
                out += std::string(error.code() == std::errc::operation_not_permitted ? "" : "wrong code: ") +
                       error.what() + "\n";
            }
        }
        // open_folder without following refuses the link, while open_private_folder with true
        // follows it to the private folder, which passes.
        out += (open_folder(temp / "link", false) ? "link opened\n" : "link refused\n");
        try {
            open_private_folder(temp / "link", true);
            out += "link followed\n";
        } catch (const std::system_error& error) {
            out += error.what() + std::string("\n");
        }
        return out;
    });
    EXPECT_EQ(found, expected);
}

TEST(PrivateFolder, CreatesOnlyMissingFoldersAndThemPrivate) {
    TempDir temp;
    // Under umask 022 new folders would be 0755, so the expected 0700 shows the mode is set
    // explicitly; the old mask is restored afterwards.
    const mode_t mask = ::umask(022);
    temp.mkdir("shared");  // 0755, not ours to change
    create_private_folders(temp / "shared/a/b");
    // The second call finds every folder present and must neither fail nor change any mode.
    create_private_folders(temp / "shared/a/b");
    ::umask(mask);
    for (const auto& [folder, mode] : {std::pair{"shared", 0755u}, {"shared/a", 0700u}, {"shared/a/b", 0700u}}) {
        struct stat st {};
        ASSERT_EQ(::stat((temp / folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << folder;
    }
    temp.write("file", "");
    // A regular file in the path fails both as the final folder and as a parent.
    EXPECT_THROW(create_private_folders(temp / "file"), std::system_error);
    EXPECT_THROW(create_private_folders(temp / "file/below"), std::system_error);
}

TEST(WriteFileAtomic, WritesThroughTheSharedReplacement) {
    TempDir temp;
    write_file_atomic(temp / "a.txt", "one");
    write_file_atomic(temp / "a.txt", "two");
    EXPECT_EQ(read_file(temp / "a.txt"), "two");
    // After two writes only the target remains, so neither replacement left a temporary file.
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace kelvora
