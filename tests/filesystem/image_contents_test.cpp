/*
 * Checks the image reading functions on images made by external tools (xorrisofs, genisoimage) and
 * by discimage::ImageWriter. It covers listing file sizes, hashing a file through a chosen name
 * space, reading and decoding the UDF volume label, and throwing ImageReadError on input that
 * cannot be read. Tests that need an outside tool skip when `command -v` cannot find it.
 * expect_listed_and_hashed is the shared check that compares an image against the source tree it
 * was made from.
 */
#include "filesystem/image_contents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "discimage/image_writer.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using discimage::ImageReadError;
using discimage::NameSpace;
using testing::TempDir;

// Uses the shell's command -v with all output discarded; exit status 0 means the tool was found.
// The name goes into the shell line unquoted.
bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Output is discarded; a nonzero exit status fails the test with the command text attached, and
// the ASSERT returns from this helper only.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

using testing::files_under;

// Checks that open_image_stream chose the expected name space, that the listing has the same paths
// and sizes as the source tree, and that each file hashes to the same SHA-256 and size when read
// through that name space.
void expect_listed_and_hashed(const fs::path& iso, const fs::path& source, NameSpace expected_space) {
    auto opened = open_image_stream(iso);
    EXPECT_EQ(opened.name_space, expected_space);
    ImageListing listing = list_image_tree(iso);
    auto files = files_under(source);
    // Equal counts plus every source path being present together rule out extra entries in the
    // listing.
    ASSERT_EQ(listing.size(), files.size());
    for (const auto& [path, file] : files) {
        ASSERT_TRUE(listing.count(path)) << path;
        EXPECT_EQ(listing.at(path), static_cast<std::int64_t>(fs::file_size(file))) << path;
        ImageFileHash hash = sha256_image_file(opened.image, opened.name_space, path);
        EXPECT_EQ(hash.sha256, sha256_file(file)) << path;
        EXPECT_EQ(hash.size, static_cast<std::int64_t>(fs::file_size(file))) << path;
    }
}

// Names with a quote, a backslash, a tab, multi-byte UTF-8 and 200 characters must come back byte
// for byte through Rock Ridge. The image has no UDF tree, so the UDF lister throws and the UDF
// label reads as empty.
TEST(ImageReader, RockRidgeNamesAreExact) {
    if (!have_tool("xorrisofs")) GTEST_SKIP() << "xorrisofs not installed";
    TempDir dir;
    dir.write("src/plain.txt", "plain\n");
    dir.write("src/quote\"and\\backslash\tand tab.txt", "odd characters");
    dir.write("src/emoji \xF0\x9F\x98\x80 and \xE4\xB8\xAD\xE6\x96\x87/na\xC3\xAFve caf\xC3\xA9.md",
              std::string(4097, 'e'));
    dir.write("src/" + std::string(200, 'L') + ".long", "long name");
    dir.write("src/empty file", "");
    fs::path iso = dir / "rr.iso";
    // -R and -J add Rock Ridge and Joliet only; no UDF is requested, which the last two
    // expectations depend on.
    run("xorrisofs -quiet -R -J -o " + iso.string() + " " + (dir / "src").string());
    expect_listed_and_hashed(iso, dir / "src", NameSpace::ROCK_RIDGE);
    EXPECT_THROW(list_udf_tree(iso), ImageReadError);
    EXPECT_EQ(read_udf_label(iso), "");
}

TEST(ImageReader, GenisoimageUdfTreeListingHashAndLabel) {
    if (!have_tool("genisoimage")) GTEST_SKIP() << "genisoimage not installed";
    TempDir dir;
    dir.write("src/a.txt", "alpha\n");
    dir.write("src/dir/b.bin", std::string(2 * 1048576 + 17, 'b'));
    dir.write("src/dir/sub/c", "");
    fs::path iso = dir / "udf.iso";
    // The volume id is given with trailing spaces; read_udf_label must return it without them.
    run("genisoimage -quiet -udf -R -V 'BACKUP 2024   ' -o " + iso.string() + " " + (dir / "src").string());
    expect_listed_and_hashed(iso, dir / "src", NameSpace::UDF);
    EXPECT_EQ(read_udf_label(iso), "BACKUP 2024");
    ImageListing udf = list_udf_tree(iso);
    // Sizes are exact bytes: 6 for "alpha\n", and 0 for the empty file in the nested folder.
    EXPECT_EQ(udf, (ImageListing{{"/a.txt", 6}, {"/dir/b.bin", 2 * 1048576 + 17}, {"/dir/sub/c", 0}}));

    // A stop request ends hashing with the bytes streamed before it; progress counts up to there.
    auto opened = open_image_stream(iso);
    std::vector<std::int64_t> reports;
    try {
        // The stop callback returns a reason as soon as one progress report exists, so exactly one
        // report happens. The thrown HashingStopped must carry that report's byte count, which
        // lies strictly between 0 and the file's size.
        sha256_udf_file(
            opened.image, "/dir/b.bin", [&](std::int64_t done) { reports.push_back(done); },
            [&]() -> std::optional<std::string> {
                if (!reports.empty()) return "cancelled";
                return std::nullopt;
            });
        FAIL() << "expected HashingStopped";
    } catch (const HashingStopped& stopped) {
        EXPECT_EQ(stopped.reason(), "cancelled");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(stopped.bytes_done(), reports.front());
        EXPECT_GT(stopped.bytes_done(), 0);
        EXPECT_LT(stopped.bytes_done(), 2 * 1048576 + 17);
    }
    // Both a missing path and a path naming a directory are reading errors, not empty hashes.
    EXPECT_THROW(sha256_udf_file(opened.image, "/missing"), ImageReadError);
    EXPECT_THROW(sha256_udf_file(opened.image, "/dir"), ImageReadError);
}

// ImageWriter gives each entry a long name for UDF and Rock Ridge plus a short ISO alias. Both
// long-name trees must list and hash the same files, and open_image_stream must prefer UDF while
// still seeing Rock Ridge.
TEST(ImageReader, OwnBridgeImageIsReadThroughUdfAndRockRidgeAlike) {
    TempDir dir;
    fs::path a = dir.write("src/a.txt", "alpha");
    fs::path b = dir.write("src/b.bin", std::string(3 * 1048576 + 1, 'b'));
    discimage::ImageWriter writer({.iso_volume_id = "OWN", .udf_volume_id = "Own Label"});
    auto folder = writer.add_directory(discimage::ROOT_NODE, "d\xC3\xADr \"q\" \\ \t", "DIR");
    writer.add_file(folder, "\xF0\x9F\x93\x80 a.txt", "A.TXT", a);
    writer.add_file(discimage::ROOT_NODE, "b.bin", "B.BIN", b);
    fs::path iso = dir / "own.iso";
    writer.write(iso);

    // The full path of the odd-named file as both long-name trees must report it; the aliases DIR
    // and A.TXT appear in neither listing.
    const std::string odd = "/d\xC3\xADr \"q\" \\ \t/\xF0\x9F\x93\x80 a.txt";
    const ImageListing expected{{odd, 5}, {"/b.bin", 3 * 1048576 + 1}};
    EXPECT_EQ(list_image_tree(iso), expected);
    EXPECT_EQ(list_udf_tree(iso), expected);
    EXPECT_EQ(read_udf_label(iso), "Own Label");
    auto opened = open_image_stream(iso);
    ASSERT_EQ(opened.name_space, NameSpace::UDF);
    ASSERT_TRUE(opened.image.has_rock_ridge());
    EXPECT_EQ(opened.image.list_files(NameSpace::ROCK_RIDGE),
              (discimage::FileSizes{{odd, 5}, {"/b.bin", 3 * 1048576 + 1}}));
    for (NameSpace space : {NameSpace::UDF, NameSpace::ROCK_RIDGE}) {
        EXPECT_EQ(sha256_image_file(opened.image, space, "/b.bin").sha256, sha256_file(b));
        EXPECT_EQ(sha256_image_file(opened.image, space, odd).sha256, sha256_file(a));
    }
}

TEST(ImageReader, OpeningFailuresAreRaised) {
    TempDir dir;
    EXPECT_THROW(open_image_stream(dir / "missing.iso"), ImageReadError);
    // Forty 2048-byte blocks of zeros hold no volume descriptor the reader accepts, so listing
    // throws.
    EXPECT_THROW(list_image_tree(dir.write("zeros.iso", std::string(40 * 2048, '\0'))), ImageReadError);
    EXPECT_THROW(open_image_stream(dir.path()), ImageReadError);  // a directory
    // Unlike listing, reading the label of a four-byte file gives an empty string instead of
    // throwing.
    EXPECT_EQ(read_udf_label(dir.write("short.iso", "tiny")), "");
}

// Builds a 128-byte dstring field: the content at the front, zero padding, and a length byte at
// index 127. By default the length is the content size, which includes the leading compression id
// byte, so dstring("\x08" "CDROM") stores 6.
std::string dstring(std::string content, int length_byte = -1) {
    std::string field(128, '\0');
    field.replace(0, content.size(), content);
    field[127] = static_cast<char>(length_byte < 0 ? static_cast<int>(content.size()) : length_byte);
    return field;
}

// The first byte selects 8-bit text (8) or UTF-16BE (16). The length byte counts that id byte, so
// length 4 on "\x08ABCDEFGH" leaves "ABC". A length of 0 reads the whole field without its zero
// bytes. Trailing white space is trimmed, and broken UTF-16 becomes U+FFFD.
TEST(UdfLabel, DstringDecoding) {
    struct Case {
        std::string field;
        std::string expected;
    };
    const Case cases[] = {
        {std::string(128, '\0'), ""},
        {dstring("\x08"
                 "CDROM"),
         "CDROM"},
        {dstring("\x08"
                 "My Disc \t  "),
         "My Disc"},
        {dstring("\x08"
                 "caf\xE9"),
         "caf\xC3\xA9"},  // ISO 8859-1
        {dstring("\x08"
                 "ABCDEFGH",
                 4),
         "ABC"},  // length byte limits the text
        {dstring("\x08"
                 "ABC\0\0",
                 0),
         "ABC"},                                                                // no length: whole field, zeros dropped
        {dstring(std::string("\x10\x00K\x01\x00", 5)), "K\xC4\x80"},            // UTF-16BE ending in U+0100
        {dstring(std::string("\x10\xD8\x3D\xDE\x00", 5)), "\xF0\x9F\x98\x80"},  // surrogate pair
        {dstring(std::string("\x10\xDC\x00\x00"
                             "A",
                             5)),
         "\xEF\xBF\xBD"
         "A"},  // lone low surrogate
        {dstring(std::string("\x10\x00"
                             "AB",
                             4)),
         "A\xEF\xBF\xBD"},  // odd byte left over
        {dstring(std::string("\x10\x00"
                             "A\x20\x00\x00\x20",
                             7)),
         "A"},  // trailing U+2000 and space
        {dstring("\x07"
                 "other"),
         "other"},  // unknown compression: bytes
    };
    for (const auto& c : cases) EXPECT_EQ(decode_udf_label(c.field), c.expected);
    // An empty input, shorter than any field, decodes to an empty label rather than throwing.
    EXPECT_EQ(decode_udf_label(""), "");
}

// A 4 GiB + 3 MiB file cannot fit one ISO 9660 extent, so xorrisofs at -iso-level 3 stores it as
// several extents, and the reader must join them. The file is written sparsely with seekp, so only
// a few bytes are real data.
TEST(ImageReader, MultiExtentFileOverFourGiB) {
    if (!have_tool("xorrisofs")) GTEST_SKIP() << "xorrisofs not installed";
    TempDir dir;
    fs::path source = dir.mkdir("src");
    const std::uint64_t size = (4ULL << 30) + (3ULL << 20);
    {
        std::ofstream out(source / "large.bin", std::ios::binary);
        out << "first bytes";
        // Starts the text 5 bytes before this offset, so it spans the section boundary it names
        // and the hash covers the join.
        out.seekp(static_cast<std::streamoff>(0xFFFFF800ULL - 5));
        out << "across the section boundary";
        out.seekp(static_cast<std::streamoff>(size - 4));
        out << "last";
    }
    ASSERT_EQ(fs::file_size(source / "large.bin"), size);
    dir.write("src/small.txt", "small\n");
    fs::path iso = dir / "large.iso";
    run("xorrisofs -quiet -R -J -iso-level 3 -o " + iso.string() + " " + source.string());
    auto opened = open_image_stream(iso);
    ASSERT_EQ(opened.name_space, NameSpace::ROCK_RIDGE);
    ImageListing listing = list_image_tree(iso);
    EXPECT_EQ(listing, (ImageListing{{"/large.bin", static_cast<std::int64_t>(size)}, {"/small.txt", 6}}));
    ImageFileHash hash = sha256_image_file(opened.image, opened.name_space, "/large.bin");
    EXPECT_EQ(hash.size, static_cast<std::int64_t>(size));
    EXPECT_EQ(hash.sha256, sha256_file(source / "large.bin"));
    // The Joliet tree reports the full size too, compared here as an unsigned value.
    EXPECT_EQ(opened.image.list_files(NameSpace::JOLIET).at("/large.bin"), size);
}

}  // namespace
}  // namespace kelvora
