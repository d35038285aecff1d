/*
 * Tests Project, the list of files bound for a disc: adding folders by scanning them, merging and
 * refreshing items, removing and clearing, saving and loading its JSON file, validating volume
 * labels and estimating whether the image fits a medium. Scans and loads run on real files in a
 * TempDir, and each refusal is a ScanError carrying a code text and a message. A refused addition
 * or project file changes nothing, so callers can retry or report without repair.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/project.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Lists the items' disc paths in project order, for comparing against an expected sequence.
std::vector<std::string> relpaths(const Project& project) {
    std::vector<std::string> out;
    for (const auto& item : project.items) out.push_back(item.relpath);
    return out;
}

TEST(ProjectTest, AddingScansMergesAndRefreshes) {
    testing::TempDir temp;
    temp.write("a/Docs/x.txt", "1");
    temp.write("a/Docs/link-target", "");
    // A symbolic link in the folder: the scan leaves it out of the items and records it as
    // skipped.
    fs::create_symlink(temp / "a/Docs/link-target", temp / "a/Docs/ln");
    temp.write("b/Docs/y.txt", "22");
    temp.write("c/Docs/x.txt", "333");

    Project project;
    project.label = "L";
    project.add_paths({temp / "a/Docs"});
    // The file grows between scans, so the second add must refresh its size to 4.
    temp.write("a/Docs/x.txt", "1111");
    project.add_paths({temp / "a/Docs", temp / "b/Docs"});
    // Same folder again: one refreshed copy; same-named folder elsewhere merges into the same disc folder.
    EXPECT_THAT(relpaths(project), ElementsAre("Docs/link-target", "Docs/x.txt", "Docs/y.txt"));
    // Items are kept sorted by disc path, so index 1 is Docs/x.txt; the total is 0 + 4 + 2.
    EXPECT_EQ(project.items[1].size, 4);
    EXPECT_EQ(project.total_bytes(), 6);
    // Both scans' skip entries are kept, the newest first.
    EXPECT_EQ(project.skipped.size(), 2u);

    Project before = project;
    try {
        // c/Docs/x.txt maps to the same Docs/x.txt, so the whole addition is refused and nothing
        // from it is kept, as the comparison with before shows.
        project.add_paths({temp / "c/Docs"});
        FAIL() << "expected a conflict";
    } catch (const ScanError& error) {
        EXPECT_EQ(error.message(), "Duplicate target path on disc: Docs/x.txt (x.txt vs x.txt)");
    }
    EXPECT_EQ(project.items, before.items);
    EXPECT_EQ(project.skipped, before.skipped);

    // Paths not in the project are ignored, and skip entries stay as they were.
    project.remove_selected({"Docs/y.txt", "not/there"});
    EXPECT_THAT(relpaths(project), ElementsAre("Docs/link-target", "Docs/x.txt"));
    EXPECT_EQ(project.skipped.size(), 2u);
    // clear empties items and skip entries but keeps the label.
    project.clear();
    EXPECT_EQ(project.file_count(), 0u);
    EXPECT_TRUE(project.skipped.empty());
    EXPECT_EQ(project.label, "L");
}

TEST(ProjectFile, SaveAndLoadRoundTrip) {
    testing::TempDir temp;
    // A non-ASCII name containing double quotes, to check escaping in the saved JSON.
    temp.write("src/caf\xc3\xa9 \"q\".txt", "abc");
    Project project;
    project.label = "Caf\xc3\xa9 2025";
    project.add_paths({temp / "src"});
    auto file = temp / "kelvora-project.json";
    project.save(file);
    std::string text = testing::read_all(file);
    // Keys are written sorted with two-space indents; quotes are escaped, non-ASCII text is
    // written as raw UTF-8, and each item keeps only relpath, size and source.
    EXPECT_EQ(text,
              "{\n  \"filesystem\": \"udf-bridge\",\n  \"format\": \"kelvora-project/1\",\n  \"items\": [\n    {\n"
              "      \"relpath\": \"src/caf\xc3\xa9 \\\"q\\\".txt\",\n      \"size\": 3,\n      \"source\": \"" +
                  (temp / "src").string() +
                  "/caf\xc3\xa9 \\\"q\\\".txt\"\n    }\n  ],\n  \"label\": \"Caf\xc3\xa9 2025\"\n}");
    Project loaded = Project::load(file);
    EXPECT_EQ(loaded.label, project.label);
    EXPECT_EQ(loaded.filesystem, "udf-bridge");
    ASSERT_EQ(loaded.items.size(), 1u);
    EXPECT_EQ(loaded.items[0].relpath, project.items[0].relpath);
    EXPECT_EQ(loaded.items[0].source, project.items[0].source);
    EXPECT_EQ(loaded.items[0].size, 3);
    // The modification time is not saved, so a loaded item has 0; skip entries are not saved
    // either.
    EXPECT_EQ(loaded.items[0].mtime_ns, 0);
    EXPECT_TRUE(loaded.skipped.empty());

    Project empty;
    EXPECT_EQ(empty.to_json(),
              "{\n  \"filesystem\": \"udf-bridge\",\n  \"format\": \"kelvora-project/1\",\n  \"items\": [],\n  "
              "\"label\": \"\"\n}");
    // Only the format key is required; filesystem and items take their defaults.
    Project defaults = Project::from_json(R"({"format": "kelvora-project/1"})");
    EXPECT_EQ(defaults.filesystem, "udf-bridge");
    EXPECT_TRUE(defaults.items.empty());
}

TEST(ProjectFile, BadFilesAreRefusedWhole) {
    struct Case {
        std::string text;
        std::string code;
        std::string message;  // substring
    };
    const std::string item = R"({"relpath": "a.txt", "size": 1, "source": "/s/a.txt"})";
    // Each text must be refused with the given code and a message containing the given part: a
    // wrong or missing format, or no object at all, is badformat, a duplicate disc path is
    // project_conflict, and every other fault is unreadable_source, including a repeated key, a
    // quoted or negative size, an absolute or climbing path, a byte-order mark and a NUL byte.
    const Case cases[] = {
        {R"({"format": "kelvora-project/2", "items": []})", "badformat", "Not a Kelvora project file"},
        {R"([1, 2])", "badformat", "Not a Kelvora project file"},
        {R"({"items": []})", "badformat", "Not a Kelvora project file"},
        {R"({"format": "kelvora-project/1", "items": [)", "unreadable_source", "Malformed project file"},
        {R"({"format": "kelvora-project/1", "format": "kelvora-project/1"})", "unreadable_source", "repeated key"},
        {R"({"format": "kelvora-project/1", "items": [{"relpath": "a", "size": 1}]})", "unreadable_source",
         "\"source\""},
        {R"({"format": "kelvora-project/1", "items": [{"relpath": "a", "source": "/a"}]})", "unreadable_source",
         "\"size\""},
        {R"({"format": "kelvora-project/1", "items": [{"relpath": "a", "size": "1", "source": "/a"}]})",
         "unreadable_source", "whole number"},
        {R"({"format": "kelvora-project/1", "items": [{"relpath": "a", "size": -1, "source": "/a"}]})",
         "unreadable_source", "whole number"},
        {R"({"format": "kelvora-project/1", "items": [{"relpath": "../a", "size": 1, "source": "/a"}]})",
         "unreadable_source", "invalid disc path"},
        {R"({"format": "kelvora-project/1", "items": [{"relpath": "/etc/a", "size": 1, "source": "/a"}]})",
         "unreadable_source", "invalid disc path"},
        {R"({"format": "kelvora-project/1", "items": [)" + item + ", " + item + "]}", "project_conflict",
         "Duplicate target path"},
        {R"({"format": "kelvora-project/1", "items": {}})", "unreadable_source", "not an array"},
        {R"({"format": "kelvora-project/1", "label": 5})", "unreadable_source", "not a string"},
        {"\xEF\xBB\xBF"
         R"({"format": "kelvora-project/1", "items": []})",
         "unreadable_source", "byte-order mark"},
        {R"({"format": "kelvora-project/1", "items": []})" + std::string(1, '\0') + "junk", "unreadable_source",
         "NUL byte"},
    };
    for (const auto& c : cases) {
        try {
            Project::from_json(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ScanError& error) {
            EXPECT_EQ(error.code_text(), c.code) << c.text;
            EXPECT_THAT(error.message(), HasSubstr(c.message)) << c.text;
        }
    }
    testing::TempDir temp;
    ASSERT_EQ(::mkfifo((temp / "fifo.json").c_str(), 0644), 0);
    // Load throws for a FIFO instead of blocking on a read, and for a missing file.
    EXPECT_THROW(Project::load(temp / "fifo.json"), ScanError);
    EXPECT_THROW(Project::load(temp / "missing.json"), ScanError);
}

TEST(Labels, RulesInOrder) {
    struct Case {
        std::string label;
        std::vector<LabelIssue> issues;
    };
    // The flag is true for control characters, '/', more than 127 characters and invalid UTF-8,
    // false for the other three issues.
    const LabelIssue ws{"Label has leading/trailing whitespace; it will be stripped.", false};
    const LabelIssue ctl{"Label contains control characters.", true};
    const LabelIssue slash{"Label must not contain '/'.", true};
    const LabelIssue too_long{"Label is longer than 127 characters (UDF limit); it will not be written.", true};
    const LabelIssue over32{
        "Label exceeds 32 characters: very old ISO9660-only readers may not show it. UDF readers "
        "(Linux, Windows, macOS) will show it in full.",
        false};
    const LabelIssue non_ascii{
        "Non-ASCII label: the ISO9660 legacy layer will store an ASCII fallback; UDF keeps the "
        "exact text.",
        false};
    // Empty or whitespace-only labels give no issue, not even the whitespace warning. 128
    // characters give only the too-long issue in place of the 32-character warning, while 127
    // still give the warning. Issues always come in rule order, wherever the fault sits in the
    // text.
    const Case cases[] = {
        {"", {}},
        {"    ", {}},
        {"\xe3\x80\x80 \t", {}},  // ideographic space only
        {std::string(32, 'A'), {}},
        {std::string(33, 'A'), {over32}},
        {std::string(127, 'A'), {over32}},
        {std::string(128, 'A'), {too_long}},
        {" Backup ", {ws}},
        {"a\x01/b", {ctl, slash}},
        {"Caf\xc3\xa9", {non_ascii}},
        {" " + std::string(40, 'x') + "/\xc3\xa9", {ws, slash, over32, non_ascii}},
        {std::string(40, '\xc3'), {{"Label is not valid UTF-8 text.", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_label(c.label), c.issues) << c.label;
    // Characters, not bytes: 32 two-byte letters are still 32 characters.
    std::string accented;
    for (int i = 0; i < 32; ++i) accented += "\xc3\xa9";
    EXPECT_EQ(validate_label(accented), std::vector<LabelIssue>{non_ascii});
}

// Whether the estimate covers a real image is proven against built images in the filesystem suite; here
// only what the fit does with it.
TEST(Capacity, EstimateAndFit) {
    const std::int64_t base = estimate_image_bytes(1000000, 3, 2);
    // The estimate is whole 2048-byte blocks and more than the data alone.
    EXPECT_EQ(base % 2048, 0);
    EXPECT_GT(base, 1000000);
    // Files and folders cost room of their own, whole blocks at a time.
    EXPECT_GT(estimate_image_bytes(1000000, 1003, 2), base);
    EXPECT_GT(estimate_image_bytes(1000000, 3, 1002), base);
    // round_up rounds to a multiple of its second argument, 2048 by default: 1 gives 2048, 10 with
    // 4 gives 12, 0 stays 0.
    EXPECT_EQ(round_up(1), 2048);
    EXPECT_EQ(round_up(4096), 4096);
    EXPECT_EQ(round_up(0), 0);
    EXPECT_EQ(round_up(10, 4), 12);

    Project empty;
    auto fit = compute_fit(empty, std::nullopt);
    EXPECT_GT(fit.image_estimate_bytes, 0);  // the volume's own structures
    // Without a medium nothing fits: the margin is minus the estimate, as if the capacity were 0.
    EXPECT_FALSE(fit.fits);
    EXPECT_EQ(fit.margin_bytes, -fit.image_estimate_bytes);

    Project project;
    // Each item gives source, disc path, size and modification time.
    project.items = {{"/s/a", "a", 10, 0}, {"/s/b", "b", 10, 0}, {"/s/c", "D/E/c", 5, 0}, {"/s/d", "D/E/d", 5, 0}};
    EXPECT_EQ(count_directories(project.items), 2);  // the root and D/E; D itself only holds a folder
    Project top_only;
    top_only.items = {{"/s/a", "a", 1, 0}};
    EXPECT_EQ(count_directories(top_only.items), 1);

    // A 1-byte file takes at least a whole block beyond the empty volume: never just the byte count.
    const std::int64_t one_byte = compute_fit(top_only, std::nullopt).image_estimate_bytes;
    EXPECT_GE(one_byte, fit.image_estimate_bytes + 2048);
    MediaInfo cd{"/dev/sr0"};
    cd.capacity_bytes = one_byte + 2048;
    cd.free_bytes = 1;  // the fit uses the total capacity
    auto fits = compute_fit(top_only, cd);
    EXPECT_EQ(fits.image_estimate_bytes, one_byte);
    // The capacity leaves 2048 bytes to spare, and the margin is capacity minus estimate.
    EXPECT_TRUE(fits.fits);
    EXPECT_EQ(fits.margin_bytes, cd.capacity_bytes - fits.image_estimate_bytes);
    // One byte under the estimate does not fit while exactly the estimate does: the comparison
    // includes equality.
    cd.capacity_bytes = fits.image_estimate_bytes - 1;
    EXPECT_FALSE(compute_fit(top_only, cd).fits);
    cd.capacity_bytes = fits.image_estimate_bytes;
    EXPECT_TRUE(compute_fit(top_only, cd).fits);
}

}  // namespace
}  // namespace kelvora
