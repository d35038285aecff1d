/*
 * Tests building, writing, parsing and loading manifests. build_manifest hashes scanned items into
 * sorted entries, reports progress, and names any source that changed since the scan or while it
 * was read; it can also be stopped between chunks. to_text gives header lines and then one JSON
 * object per entry. content_fingerprint hashes only the entry lines, so the created time does not
 * affect it. parse_manifest refuses the whole text on any bad line, and load_manifest also bounds
 * how much it reads by the stated file count.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/scanner.h"
#include "support/errors.h"
#include "support/source_changes.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// SHA-256 of empty input, which is the fingerprint of a manifest with no entries.
const std::string EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ManifestBuild, DeterministicTextAndFingerprint) {
    testing::TempDir temp;
    temp.write("P/b.txt", "bee");
    // The quote, backslash, tab and UTF-8 bytes exercise JSON escaping, and this name sorts first.
    temp.write("P/a \"q\" \\ \t caf\xc3\xa9.txt", "a");
    // A large file makes hashing report progress more than once. The total is 1 + 3 + 3000000 =
    // 3000004 bytes.
    temp.write("P/c/d.bin", std::string(3000000, 'd'));
    auto items = scan_path(temp / "P").items;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> progress;
    auto manifest = build_manifest(items, [&](std::int64_t done, std::int64_t total, const std::string& path) {
        progress.emplace_back(done, total, path);
    });
    ASSERT_EQ(manifest.entries.size(), 3u);
    EXPECT_EQ(manifest.entries[0].relpath, "P/a \"q\" \\ \t caf\xc3\xa9.txt");
    EXPECT_EQ(std::get<0>(progress.back()), 3000004);
    EXPECT_EQ(std::get<1>(progress.back()), 3000004);
    // Tuples compare done first, so this checks that done never goes backwards.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    std::string text = manifest.to_text();
    std::string expected_entries =
        "{\"path\": \"P/a \\\"q\\\" \\\\ \\t caf\xc3\xa9.txt\", \"sha256\": \"" + sha256_hex("a") +
        "\", \"size\": 1}\n" + "{\"path\": \"P/b.txt\", \"sha256\": \"" + sha256_hex("bee") + "\", \"size\": 3}\n" +
        "{\"path\": \"P/c/d.bin\", \"sha256\": \"" + sha256_hex(std::string(3000000, 'd')) + "\", \"size\": 3000000}\n";
    // In full mode source_files and source_bytes equal files and bytes.
    EXPECT_EQ(text, "kelvora-manifest/1\ncreated: " + manifest.created_utc +
                        "\nfiles: 3\nbytes: 3000004\nmode: full\nsource_files: 3\nsource_bytes: 3000004\n" +
                        expected_entries);
    // The fingerprint hashes the entry lines with their final newline dropped.
    EXPECT_EQ(manifest.content_fingerprint(), sha256_hex(expected_entries.substr(0, expected_entries.size() - 1)));
    // Twenty characters, matching the layout YYYY-MM-DDTHH:MM:SSZ.
    EXPECT_EQ(manifest.created_utc.size(), 20u);

    // A second build with a different created time gives the same entries and fingerprint.
    auto again = build_manifest(items);
    again.created_utc = "2000-01-01T00:00:00Z";
    EXPECT_EQ(again.entries_jsonl(), manifest.entries_jsonl());
    EXPECT_EQ(again.content_fingerprint(), manifest.content_fingerprint());

    // A manifest with no entries writes only the header, with zero counts.
    Manifest none;
    none.created_utc = "2025-01-14T09:30:05Z";
    EXPECT_EQ(none.to_text(),
              "kelvora-manifest/1\ncreated: 2025-01-14T09:30:05Z\nfiles: 0\nbytes: 0\nmode: full\n"
              "source_files: 0\nsource_bytes: 0\n");
    EXPECT_EQ(none.content_fingerprint(), EMPTY_SHA);
}

TEST(ManifestBuild, ASourceNoLongerAsScannedIsNamed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& file) { fs::remove(file); },
         "P/a.txt changed since it was scanned (file disappeared)"},
        {"grown", [](const fs::path& file) { testing::overwrite(file, 1, "b"); },
         "P/a.txt changed since it was scanned (size changed 1 -> 2)"},
        {"rewritten", [](const fs::path& file) { testing::overwrite(file, 0, "b"); },
         "P/a.txt changed since it was scanned (modification time changed)"},
        {"made a folder",
         [](const fs::path& file) {
             // Replacing the file with a folder of the same name must report "no longer a regular
             // file", not "disappeared".
             fs::remove(file);
             fs::create_directory(file);
         },
         "P/a.txt changed since it was scanned (no longer a regular file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir temp;
        fs::path file = temp.write("P/a.txt", "a");
        testing::date_back(file);
        auto items = scan_path(temp / "P").items;
        c.change(file);
        // error_text returns the message of the SourceChangedError that the call throws.
        EXPECT_EQ(testing::error_text<SourceChangedError>([&] { build_manifest(items); }), c.error);
    }
}

// Each change is made between two chunk reads of the same file, so it is caught while hashing,
// after the scan.
TEST(ManifestBuild, ASourceThatChangesWhileItIsHashedIsNamed) {
    for (const auto& expected : testing::changes_while_b_is_read()) {
        SCOPED_TRACE(expected.change.name);
        testing::TempDir temp;
        fs::path big = testing::make_changing_sources(temp);
        auto items = scan_path(temp / "P").items;
        SourceReadControl control;
        control.between_reads = testing::change_once(big, expected.change.apply);
        // The arguments are no progress callback, FULL mode, two empty optionals, and the control
        // carrying the hook.
        EXPECT_EQ(testing::error_text<SourceChangedError>(
                      [&] { build_manifest(items, {}, VerificationMode::FULL, std::nullopt, std::nullopt, control); }),
                  expected.error);
    }
}

// stop turns true once progress reaches one MiB. The check before the second chunk therefore
// throws HashingStopped with exactly one MiB done out of three.
TEST(ManifestBuild, AStopEndsTheBuildAtTheNextChunk) {
    testing::TempDir temp;
    temp.write("P/b.bin", std::string(3 * testing::MIB, 'b'));
    auto items = scan_path(temp / "P").items;
    std::int64_t hashed = 0;
    SourceReadControl control;
    control.stop = [&hashed] { return hashed >= testing::MIB; };
    try {
        build_manifest(
            items, [&](std::int64_t done, std::int64_t, const std::string&) { hashed = done; }, VerificationMode::FULL,
            std::nullopt, std::nullopt, control);
        FAIL() << "not stopped";
    } catch (const HashingStopped& stopped) {
        EXPECT_EQ(stopped.reason(), "cancelled");
        EXPECT_EQ(stopped.bytes_done(), testing::MIB);
    }
}

// Sample mode with source counts that differ from the entry count, so they must be written and
// read back as stated.
TEST(ManifestFile, RoundTripAndSampleCounts) {
    testing::TempDir temp;
    Manifest manifest;
    manifest.created_utc = "2025-01-14T09:30:05Z";
    manifest.mode = VerificationMode::SAMPLE;
    manifest.source_files = 200;
    manifest.source_bytes = 123456789;
    // Enough entries that the file is written in several pieces, which must join into the same text.
    for (int i = 0; i < 1500; ++i)
        manifest.entries.push_back({"dir/f" + std::to_string(1000 + i), i * 10, std::string(64, 'a' + i % 6)});
    auto file = temp / "out/deeper/source-manifest.jsonl";
    write_manifest(manifest, file);
    std::string text = testing::read_all(file);
    // 2u << 16 is 131072 bytes, large enough that write_manifest writes in several pieces.
    EXPECT_GT(text.size(), 2u << 16);
    EXPECT_EQ(text, manifest.to_text());
    EXPECT_EQ(manifest.content_fingerprint(), sha256_hex(manifest.entries_jsonl()));
    EXPECT_THAT(text, HasSubstr("\nfiles: 1500\n"));
    EXPECT_THAT(text, HasSubstr("\nmode: sample\nsource_files: 200\nsource_bytes: 123456789\n"));
    // Equality holds because the names f1000 to f2499 were pushed already in sorted order.
    EXPECT_EQ(load_manifest(file), manifest);

    // Counts are recomputed, entries sorted, surrounding white space and blank lines tolerated.
    auto parsed = parse_manifest(
        "kelvora-manifest/1\nfiles: 99\n  created: X  \n\n"
        "{\"path\": \"b\", \"sha256\": \"" +
        std::string(64, 'b') +
        "\", \"size\": 2}\n"
        "{\"path\": \"a\", \"sha256\": \"" +
        std::string(64, 'a') + "\", \"size\": 1}");
    // The created value is trimmed of white space. The stated "files: 99" is ignored and
    // recomputed. A missing mode means FULL, and a missing source_files stays empty.
    EXPECT_EQ(parsed.created_utc, "X");
    EXPECT_EQ(parsed.mode, VerificationMode::FULL);
    EXPECT_FALSE(parsed.source_files);
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[0].relpath, "a");
    // Sizes 1 + 2 give 3, taken from the entries and not from any header.
    EXPECT_EQ(parsed.total_bytes(), 3);
}

// Each text must throw ManifestError, and no partial manifest is returned. The CRLF header, a
// count above 64 bits, and a BOM after the header are all refused.
TEST(ManifestFile, BadTextIsRefusedWhole) {
    const std::string sha(64, 'f');
    auto entry = [&](const std::string& path) {
        return "{\"path\": \"" + path + "\", \"sha256\": \"" + sha + "\", \"size\": 1}\n";
    };
    const std::pair<std::string, std::string> cases[] = {
        {"", "Not a Kelvora manifest file"},
        {"kelvora-manifest/2\n", "Not a Kelvora manifest file"},
        {"kelvora-manifest/1\r\n", "Not a Kelvora manifest file"},
        {"kelvora-manifest/1\nmode: quick\n", "Unknown manifest mode"},
        {"kelvora-manifest/1\nsource_files: many\n", "Invalid source file count"},
        {"kelvora-manifest/1\nsource_bytes: 99999999999999999999\n", "Invalid source byte count"},
        {"kelvora-manifest/1\n{\"path\": \"a\"}\n", "needs exactly"},
        {"kelvora-manifest/1\n{\"path\": \"a\", \"sha256\": \"" + sha + "\", \"size\": \"1\"}\n", "wrong value types"},
        {"kelvora-manifest/1\n{\"path\": \"a\", \"sha256\": \"XYZ\", \"size\": 1}\n", "Invalid SHA-256"},
        {"kelvora-manifest/1\n{\"path\": \"a\", \"sha256\": \"" + sha + "\", \"size\": -1}\n", "Negative size"},
        {"kelvora-manifest/1\n{\"path\": \"a\", \"path\": \"b\", \"sha256\": \"" + sha + "\", \"size\": 1}\n",
         "repeated key"},
        {"kelvora-manifest/1\n" + entry("/etc/passwd"), "Invalid path"},
        {"kelvora-manifest/1\n" + entry("a/../../b"), "Invalid path"},
        {"kelvora-manifest/1\n" + entry("./a"), "Invalid path"},
        {"kelvora-manifest/1\n" + entry(""), "Invalid path"},
        {"kelvora-manifest/1\n" + entry("a") + entry("a"), "Repeated path"},
        {"kelvora-manifest/1\nsomething: else\n", "Malformed manifest entry"},
        {"kelvora-manifest/1\n[1, 2]\n", "not an object"},
        {"kelvora-manifest/1\n" + entry("a").insert(entry("a").size() - 1, std::string("\0{}", 3)), "NUL byte"},
        {"kelvora-manifest/1\n\xEF\xBB\xBF" + entry("a"), "byte-order mark"},
    };
    for (const auto& [text, why] : cases) {
        try {
            parse_manifest(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ManifestError& error) {
            EXPECT_THAT(error.what(), HasSubstr(why)) << text;
        }
    }
    testing::TempDir temp;
    // A missing file also surfaces as ManifestError.
    EXPECT_THROW(load_manifest(temp / "missing.jsonl"), ManifestError);
}

// How much a file may hold depends on its stated count. "files: 1" refuses 60000 trailing blank
// lines that "files: 3" allows. With no count, 3000 blank lines pass and 5000 do not. A negative
// count counts as none, and a huge one is refused outright.
TEST(ManifestFile, LoadingReadsNoMoreThanTheFileCountCanNeed) {
    testing::TempDir temp;
    const std::string sha(64, 'f');
    const std::string entry = "{\"path\": \"a\", \"sha256\": \"" + sha + "\", \"size\": 1}\n";
    const std::string blank(60000, '\n');  // skipped by the parser, so only the bound can refuse it
    const std::pair<std::string, std::string> cases[] = {
        {"kelvora-manifest/1\nfiles: 1\n" + entry + blank, "larger than its 1 files can need"},
        {"kelvora-manifest/1\nfiles: 3\n" + entry + blank, ""},
        {"kelvora-manifest/1\n" + entry + std::string(3000, '\n'), ""},
        {"kelvora-manifest/1\n" + entry + std::string(5000, '\n'), "states no file count"},
        {"kelvora-manifest/1\nfiles: -1\n" + entry + blank, "states no file count"},
        {"kelvora-manifest/1\nfiles: 99999999999999999\n" + entry + blank, "impossible file count"},
    };
    for (const auto& [text, why] : cases) {
        // Each case overwrites the same file.
        const auto file = temp.write("m.jsonl", text);
        if (why.empty()) {
            EXPECT_EQ(load_manifest(file).entries.size(), 1u) << text.size();
            continue;
        }
        try {
            load_manifest(file);
            ADD_FAILURE() << "accepted: " << text.substr(0, 40);
        } catch (const ManifestError& error) {
            EXPECT_THAT(error.what(), HasSubstr(why)) << text.substr(0, 40);
        }
    }
}

}  // namespace
}  // namespace kelvora
