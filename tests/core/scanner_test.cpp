/*
 * Checks the scanner that turns a file or folder into project items, each holding a relative path
 * led by the root's own folder name, its source spelled as given, its size and its modification
 * time. Every test works in a fresh temporary folder. Scans report skipped links, special files
 * and empty folders as path and reason pairs, and fail with a ScanError on unreadable entries or
 * bad names. merge_reports, check_sources_unchanged, scan_disc_contents and Project::add_paths are
 * exercised on the same scan results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "core/project.h"
#include "core/scanner.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Reduces items to their relative paths so that order can be checked with ElementsAre.
std::vector<std::string> relpaths(const std::vector<ProjectItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.relpath);
    return out;
}

/// The error a scan raises, as "code: message"; empty when it succeeds.
std::string scan_failure(const fs::path& root) {
    // Any exception other than ScanError is not caught and fails the test.
    try {
        scan_path(root);
        return "";
    } catch (const ScanError& error) {
        // Matches the "code: message" form that all failure expectations below compare against.
        return error.code_text() + ": " + error.message();
    }
}

// Each test gets its own temporary folder, which is removed after that test.
class ScannerTest : public ::testing::Test {
protected:
    testing::TempDir temp;
};

TEST_F(ScannerTest, SingleFileAndFolderLayout) {
    auto file = temp.write("x/report.pdf", "pdf");
    // A single file keeps only its own name, with no parent folder such as x.
    auto single = scan_path(file);
    ASSERT_EQ(single.items.size(), 1u);
    EXPECT_EQ(single.items[0].relpath, "report.pdf");
    EXPECT_EQ(single.items[0].source, file);
    // Three bytes, from the text "pdf".
    EXPECT_EQ(single.items[0].size, 3);
    EXPECT_GT(single.items[0].mtime_ns, 0);

    temp.write("x/A/b.txt", "bb");
    temp.write("x/A/c/d.txt", "dddd");
    // The folder's own name A leads every relative path, and items come back sorted.
    auto folder = scan_path(temp / "x/A");
    EXPECT_THAT(relpaths(folder.items), ElementsAre("A/b.txt", "A/c/d.txt"));
    EXPECT_EQ(folder.items[1].source, temp / "x/A/c/d.txt");
    // Two bytes from b.txt plus four from d.txt.
    EXPECT_EQ(folder.total_bytes, 6);

    // The source keeps the root exactly as it was given, trailing slash and all.
    auto slashed = scan_path((temp / "x/A").string() + "/");
    // The source is the root text with the relative part appended, so the trailing slash given
    // above is kept.
    EXPECT_EQ(slashed.items[0].source.string(), (temp / "x/A").string() + "/b.txt");
    EXPECT_EQ(slashed.items[0].relpath, "A/b.txt");
}

// Entry names start with b to f so that the order of the skipped list can be checked.
TEST_F(ScannerTest, LinksAndSpecialFilesAreSkippedInOrder) {
    auto root = temp.mkdir("P");
    temp.write("P/a.txt", "a");
    temp.write("target.txt", "t");
    temp.mkdir("outside");
    fs::create_symlink(temp / "target.txt", root / "b-file-link");
    fs::create_symlink(temp / "outside", root / "c-dir-link");
    fs::create_symlink(temp / "nowhere", root / "d-dangling");
    ASSERT_EQ(::mkfifo((root / "e-fifo").c_str(), 0644), 0);
    // A bound Unix socket leaves a socket file in the folder, the second kind of special file.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zero-filled, so the copied path keeps a terminating null as long as it fits.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (root / "f-sock").string();
    // bind needs the whole path plus its terminator inside sun_path.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A link that points at itself cannot be resolved, yet it is still reported as a plain
    // symlink.
    fs::create_symlink(root / "self-loop", root / "self-loop");

    auto report = scan_path(root);
    EXPECT_THAT(relpaths(report.items), ElementsAre("P/a.txt"));
    const std::string p = root.string() + "/";
    // Files, dangling links and special files appear in name order; the directory link c-dir-link
    // comes after all of them.
    EXPECT_THAT(
        report.skipped,
        ElementsAre(Pair(p + "b-file-link", "symlink skipped"), Pair(p + "d-dangling", "symlink skipped"),
                    Pair(p + "e-fifo", "special file skipped"), Pair(p + "f-sock", "special file skipped"),
                    Pair(p + "self-loop", "symlink skipped"), Pair(p + "c-dir-link", "directory symlink skipped")));
    ::close(sock);
}

TEST_F(ScannerTest, EmptyFoldersAreSkippedAndSaidSo) {
    temp.write("P/a.txt", "a");
    temp.mkdir("P/empty");
    // outer contains only an empty folder, so it counts as empty as well.
    temp.mkdir("P/outer/inner");
    temp.mkdir("Q");
    const std::string p = (temp / "P").string() + "/";
    auto report = scan_path(temp / "P");
    EXPECT_THAT(relpaths(report.items), ElementsAre("P/a.txt"));
    // A folder holding only an empty folder is left out too; the innermost one says why.
    EXPECT_THAT(report.skipped, ElementsAre(Pair(p + "empty", "empty folder skipped"),
                                            Pair(p + "outer/inner", "empty folder skipped")));
    // An empty root is reported by its own path, with no trailing slash.
    EXPECT_THAT(scan_path(temp / "Q").skipped, ElementsAre(Pair((temp / "Q").string(), "empty folder skipped")));

    // An empty disc leaves nothing out.
    EXPECT_TRUE(scan_disc_contents(temp / "Q").skipped.empty());
}

TEST_F(ScannerTest, RootsThatAreNotPlainFilesOrFolders) {
    temp.write("f.txt", "x");
    temp.mkdir("dir");
    fs::create_symlink(temp / "dir", temp / "dirlink");
    fs::create_symlink(temp / "f.txt", temp / "filelink");
    fs::create_symlink(temp / "gone", temp / "dangling");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0644), 0);

    // A root that links to a folder is skipped, not failed; the other root kinds below are errors.
    auto linked = scan_path(temp / "dirlink");
    EXPECT_TRUE(linked.items.empty());
    EXPECT_THAT(linked.skipped, ElementsAre(Pair((temp / "dirlink").string(), "directory symlink skipped")));

    // A link to a file, a dangling link, a FIFO and a missing path all get the same message.
    for (const char* name : {"filelink", "dangling", "fifo", "missing"})
        EXPECT_EQ(scan_failure(temp / name),
                  "unreadable_source: Not a readable file or directory: " + (temp / name).string());
}

TEST_F(ScannerTest, UnreadableEntriesFailTheWholeScanAsAnUnprivilegedUser) {
    temp.write("P/ok.txt", "ok");
    auto secret = temp.write("P/sub/secret.txt", "s");
    // With no permissions the file itself cannot be opened.
    fs::permissions(secret, fs::perms::none);
    EXPECT_EQ(testing::run_unprivileged([&] { return scan_failure(temp / "P"); }),
              "unreadable_source: Not readable: " + secret.string());

    temp.write("Q/ok.txt", "ok");
    auto closed = temp.mkdir("Q/closed");
    temp.write("Q/closed/inner.txt", "i");
    // Execute-only: the folder can be entered but not listed.
    fs::permissions(closed, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_EQ(testing::run_unprivileged([&] { return scan_failure(temp / "Q"); }),
              "unreadable_source: Cannot list folder " + closed.string() + ": Permission denied");

    // Listable but not searchable: names are visible, their metadata is not.
    temp.write("R/blind/inner.txt", "i");
    // Read-only: the names can be listed, but stat on them fails, and the message gives only the
    // bare name.
    fs::permissions(temp / "R/blind", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(testing::run_unprivileged([&] { return scan_failure(temp / "R"); }),
              "unreadable_source: Cannot stat inner.txt: Permission denied");

    // In a large folder (probed in parallel) the first unreadable file in name order is the one named.
    for (int i = 0; i < 300; ++i) temp.write("W/f" + std::to_string(1000 + i), "w");
    // Two unreadable files are planted; f1100 comes first in name order, so it must be the one
    // reported whichever probe finishes first.
    fs::permissions(temp / "W/f1250", fs::perms::none);
    fs::permissions(temp / "W/f1100", fs::perms::none);
    EXPECT_EQ(testing::run_unprivileged([&] { return scan_failure(temp / "W"); }),
              "unreadable_source: Not readable: " + (temp / "W/f1100").string());

    // The project is left exactly as it was.
    EXPECT_EQ(testing::run_unprivileged([&] {
                  Project project;
                  // The project holds one item before the failing add.
                  project.add_paths({temp / "Q/ok.txt"});
                  try {
                      project.add_paths({temp / "P"});
                  } catch (const ScanError&) {
                  }
                  // A failed add must leave the count at 1 and the first item as ok.txt.
                  return std::to_string(project.file_count()) + " " + project.items[0].relpath;
              }),
              "1 ok.txt");
}

TEST_F(ScannerTest, FileGivenAsSourceNeedsOnlyToBeOpenableItself) {
    // A folder the user may enter but not list (0711): its files can be read by name, so they can be sources.
    auto file = temp.write("enter-only/f.txt", "data");
    auto secret = temp.write("enter-only/secret.txt", "s");
    fs::permissions(secret, fs::perms::owner_read);
    // The owner keeps full access, while everyone else may only enter the folder.
    fs::permissions(temp / "enter-only", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_EQ(testing::run_unprivileged([&] {
                  ScanReport report = scan_path(file);
                  // Reports a wrong count as text instead of indexing an empty list.
                  if (report.items.size() != 1) return std::string("items: ") + std::to_string(report.items.size());
                  return report.items[0].relpath + " " + std::to_string(report.items[0].size);
              }),
              "f.txt 4");
    EXPECT_EQ(testing::run_unprivileged([&] { return scan_failure(secret); }),
              "unreadable_source: Not readable: " + secret.string());
}

TEST_F(ScannerTest, NamesAreKeptExactlyAndInvalidUtf8IsRefused) {
    const std::vector<std::string> names = {"quote\"d",    "back\\slash", "tab\there", "emoji \xf0\x9f\x93\x80",
                                            "caf\xc3\xa9", "new\nline"};
    for (const auto& name : names) temp.write("N/" + name, name);
    auto report = scan_path(temp / "N");
    std::vector<std::string> expected;
    for (const auto& name : names) expected.push_back("N/" + name);
    // Expected order is plain byte order of the full relative paths.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(relpaths(report.items), expected);

    temp.write("B/ok.txt", "");
    // \xff can never appear in UTF-8, so the whole scan fails.
    temp.write("B/bad\xff.txt", "");
    // The bad byte appears in the message as the four characters \xff, not as raw bytes.
    EXPECT_EQ(scan_failure(temp / "B"),
              "unreadable_source: File name is not valid UTF-8: " + (temp / "B").string() + "/bad\\xff.txt");
}

TEST_F(ScannerTest, ManyFilesAndDeepNesting) {
    auto wide = temp.mkdir("wide");
    // Each temporary ofstream creates an empty file and closes it at once.
    for (int i = 0; i < 10000; ++i) std::ofstream(wide / ("f" + std::to_string(i)));
    auto report = scan_path(wide);
    ASSERT_EQ(report.items.size(), 10000u);
    EXPECT_TRUE(std::is_sorted(report.items.begin(), report.items.end(),
                               [](const auto& a, const auto& b) { return a.relpath < b.relpath; }));

    std::string deep = "deep";
    // 150 nested folders under deep.
    for (int i = 0; i < 150; ++i) deep += "/d";
    temp.write(deep + "/leaf.txt", "leaf");
    auto nested = scan_path(temp / "deep");
    ASSERT_EQ(nested.items.size(), 1u);
    // The relative path keeps every level of the nesting.
    EXPECT_EQ(nested.items[0].relpath, deep + "/leaf.txt");
}

// A project of a million files must fit in memory: each file may hold its item and the text of its two paths,
// not a path split into components.
TEST_F(ScannerTest, AProjectHoldsLittleMoreThanTheTextOfItsPaths) {
    auto folder = temp.mkdir("photos/2024/summer/holiday");
    constexpr std::size_t FILES = 4000;
    for (std::size_t i = 0; i < FILES; ++i) std::ofstream(folder / ("IMG_" + std::to_string(100000 + i) + ".jpg"));
    auto in_use = [] {
        // mallinfo2 is a glibc call; uordblks counts bytes in heap chunks in use and hblkhd bytes
        // in mmap'd blocks, so their sum is memory currently allocated.
        struct mallinfo2 info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const std::size_t before = in_use();
    Project project;
    project.add_paths({temp / "photos"});
    // Only growth during add_paths is counted, not the files made above.
    const std::size_t held = in_use() - before;
    ASSERT_EQ(project.items.size(), FILES);
    std::size_t text = 0;
    // Sums the text of both paths, which is the share each file is allowed to hold.
    for (const auto& item : project.items) text += item.source.string().size() + item.relpath.size();
    // Three times the text leaves room for the allocator's rounding and the list's spare capacity; a path kept as
    // its components takes about twice that again.
    EXPECT_LT(held, FILES * sizeof(ProjectItem) + 3 * text);
}

TEST_F(ScannerTest, DotRootUsesTheFolderName) {
    temp.write("Named/x.txt", "x");
    std::error_code ec;
    auto cwd = fs::current_path();
    fs::current_path(temp / "Named");
    // Scanning "." names the items after the current folder.
    auto report = scan_path(".");
    // The old current folder is restored before any assertion, so a failing ASSERT cannot return
    // while still inside the temporary folder.
    fs::current_path(cwd);
    ASSERT_EQ(report.items.size(), 1u);
    EXPECT_EQ(report.items[0].relpath, "Named/x.txt");
    EXPECT_EQ(report.items[0].source, "./x.txt");
    // Scanning the filesystem root is refused.
    EXPECT_THAT(scan_failure("/"), HasSubstr("filesystem root"));
}

TEST_F(ScannerTest, MergeOrderConflictsAndDuplicates) {
    temp.write("a/Docs/x.txt", "1");
    temp.write("b/Docs/x.txt", "2");
    temp.write("b/Docs/y.txt", "3");
    temp.write("A/b.txt", "");
    temp.write("A/b/c.txt", "");
    temp.write("A/b0.txt", "");
    // Byte order puts '.' (0x2E) before '/' (0x2F) before '0' (0x30), so b.txt, b/c.txt, b0.txt is
    // plain string order.
    EXPECT_THAT(relpaths(merge_reports({scan_path(temp / "A")}).items),
                ElementsAre("A/b.txt", "A/b/c.txt", "A/b0.txt"));

    try {
        // Both folders yield Docs/x.txt from different files, which is a conflict.
        merge_reports({scan_path(temp / "a/Docs"), scan_path(temp / "b/Docs")});
        FAIL() << "no conflict";
    } catch (const ScanError& error) {
        EXPECT_EQ(error.code(), ErrorCode::PROJECT_CONFLICT);
        EXPECT_EQ(error.message(), "Duplicate target path on disc: Docs/x.txt (x.txt vs x.txt)");
    }
    // The same file reached through a differently spelled path is the same source: first one wins.
    auto once = merge_reports({scan_path(temp / "b/Docs"), scan_path((temp / "b/./Docs").string() + "//")});
    EXPECT_THAT(relpaths(once.items), ElementsAre("Docs/x.txt", "Docs/y.txt"));
    EXPECT_EQ(once.items[0].source, temp / "b/Docs/x.txt");
    // Two one-byte files; the duplicates from the second report add nothing.
    EXPECT_EQ(once.total_bytes, 2);
}

TEST_F(ScannerTest, ChangeDetection) {
    auto same = temp.write("same.txt", "abc");
    auto grown = temp.write("grown.txt", "abc");
    auto touched = temp.write("touched.txt", "abc");
    auto gone = temp.write("gone.txt", "abc");
    std::vector<ProjectItem> items;
    for (const auto& path : {same, grown, touched, gone}) items.push_back(scan_path(path).items[0]);
    temp.write("grown.txt", "abcdef");
    // Same size, but the modification time moves five seconds back.
    fs::last_write_time(touched, fs::last_write_time(touched) - std::chrono::seconds(5));
    fs::remove(gone);
    auto changed = check_sources_unchanged(items);
    // The unchanged file is not listed, and the rest keep their input order.
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[0].second, "size changed 3 -> 6");
    EXPECT_EQ(changed[1].second, "modification time changed");
    EXPECT_EQ(changed[2].second, "file disappeared");
}

TEST_F(ScannerTest, DiscContentsAreRelativeAndSorted) {
    temp.write("mnt/z.txt", "z");
    temp.write("mnt/a/b.txt", "b");
    auto report = scan_disc_contents(temp / "mnt");
    // Disc contents have no root name in front of their paths and are sorted.
    EXPECT_THAT(relpaths(report.items), ElementsAre("a/b.txt", "z.txt"));
    try {
        // A plain file is not accepted as a mounted disc.
        scan_disc_contents(temp / "mnt/z.txt");
        FAIL();
    } catch (const ScanError& error) {
        EXPECT_EQ(error.message(), "Not a readable mounted disc directory: " + (temp / "mnt/z.txt").string());
    }
}

}  // namespace
}  // namespace kelvora
