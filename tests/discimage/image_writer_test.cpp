/*
 * Tests ImageWriter, which lays out an image carrying both ISO 9660 and UDF structures and writes
 * it to a path. Each test builds a writer from the shared options() and adds directories and files
 * under ROOT_NODE. Each entry gets a UDF name and an ISO 9660 alias. The test then calls
 * image_size() to lay the tree out, or write() to produce the file. The checks cover refused names
 * and labels, duplicates found at layout time, where the output may be written, sources that
 * change size, chunked copying through a SourceAccess, and the sectors where each structure lands.
 * Results are read back by raw offset, through ImageReader, and with the external 7z and udfinfo
 * tools.
 */
#include "discimage/image_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "discimage/bytes.h"
#include "discimage/cs0.h"
#include "discimage/image_reader.h"
#include "discimage/udf_tags.h"
#include "image_tools.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace discimage {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Fixed identifiers and a fixed recording time, 1700000000 seconds given in nanoseconds, replace
// anything taken from the clock. The label parameter lets tests pass volume identifiers that the
// constructor must refuse.
WriterOptions options(const std::string& label = "LABEL") {
    WriterOptions o;
    o.iso_volume_id = label;
    o.udf_volume_id = label;
    o.recording_time_ns = 1700000000LL * 1000000000;
    o.volume_set_id = "0123456789abcdef";
    return o;
}

// Runs the action and returns the text of the ImageError it throws, so each expectation matches a
// substring of the message rather than the whole message.
std::string error_of(const std::function<void()>& action) { return kelvora::testing::error_text<ImageError>(action); }

TEST(ImageWriter, RefusesNamesAndAliasesItCannotRecord) {
    kelvora::testing::TempDir dir;
    fs::path source = dir.write("f", "x");
    struct Case {
        std::string name;
        std::string alias;
        bool directory;
        std::string error;
    };
    // Each row gives a UDF name, an ISO 9660 alias, whether it is added as a directory, and the
    // expected message. File aliases are refused for lower case, two dots or 31 characters.
    // Directory aliases are refused for any dot or when empty.
    const Case cases[] = {
        {"a/b", "A", false, "invalid name"},
        {"..", "A", true, "invalid name"},
        {"", "A", false, "invalid name"},
        {std::string(255, 'n'), "A", false, "name too long for UDF"},  // 256 bytes of CS0
        {[] {
             // 128 characters of two UTF-8 bytes each force 16-bit CS0. That takes one compression
             // byte plus 256, two more than the 255 that 127 such characters take.
             std::string s;
             for (int i = 0; i < 128; ++i) s += "\xce\xb1";
             return s;
         }(),
         "A", false, "name too long for UDF"},
        {"bad\xff", "A", false, "not valid UTF-8"},
        {"ok", "lower", false, "invalid ISO 9660 file identifier"},
        {"ok", "A.B.C", false, "invalid ISO 9660 file identifier"},
        {"ok", std::string(31, 'A'), false, "invalid ISO 9660 file identifier"},
        {"ok", "A.B", true, "invalid ISO 9660 directory identifier"},
        {"ok", "", true, "invalid ISO 9660 directory identifier"},
    };
    // A fresh writer for each case means each error comes from that case's single add alone.
    for (const auto& c : cases) {
        ImageWriter writer(options());
        auto error = error_of([&] {
            if (c.directory)
                writer.add_directory(ROOT_NODE, c.name, c.alias);
            else
                writer.add_file(ROOT_NODE, c.name, c.alias, source);
        });
        // Only the first 20 bytes of the name are printed, so a failure on the 255-byte rows stays
        // readable.
        EXPECT_THAT(error, HasSubstr(c.error)) << c.name.substr(0, 20) << " " << c.alias;
    }
    // The longest names that fit: 254 characters of 8-bit CS0, 127 of 16-bit.
    ImageWriter writer(options());
    writer.add_file(ROOT_NODE, std::string(254, 'n'), "A", source);
    // A 30-character file alias is accepted and 31 is refused above. A directory alias is still
    // accepted at 31.
    writer.add_file(ROOT_NODE, "plain", std::string(30, 'B'), source);
    writer.add_directory(ROOT_NODE, "d", std::string(31, 'C'));
    // Duplicate checks run only at layout, so no throw here means every one of these names passed
    // all the checks.
    EXPECT_NO_THROW(writer.image_size());

    // These refusals happen at add time: a file used as a parent, a source that cannot be read,
    // and a directory given as a source.
    ImageWriter bad_parent(options());
    NodeId file = bad_parent.add_file(ROOT_NODE, "f", "F", source);
    EXPECT_THAT(error_of([&] { bad_parent.add_file(file, "g", "G", source); }), HasSubstr("not a directory"));
    EXPECT_THAT(error_of([&] { bad_parent.add_file(ROOT_NODE, "missing", "M", dir / "nope"); }),
                HasSubstr("cannot read"));
    EXPECT_THAT(error_of([&] { bad_parent.add_file(ROOT_NODE, "dir", "D", dir.path()); }),
                HasSubstr("not a regular file"));
    // Laying the tree out fixes it, so any add after image_size() is refused.
    bad_parent.image_size();
    EXPECT_THAT(error_of([&] { bad_parent.add_file(ROOT_NODE, "late", "L", source); }), HasSubstr("already laid out"));

    // The constructor checks the volume labels: 33 characters is over the 32 allowed, and a
    // non-ASCII byte fails the printable-ASCII check.
    EXPECT_THAT(error_of([] { ImageWriter w(options(std::string(33, 'L'))); }), HasSubstr("longer than 32"));
    EXPECT_THAT(error_of([] { ImageWriter w(options("caf\xc3\xa9")); }), HasSubstr("not printable ASCII"));
}

TEST(ImageWriter, DuplicateNamesAreRefusedInEitherTree) {
    kelvora::testing::TempDir dir;
    fs::path source = dir.write("f", "x");
    {
        ImageWriter writer(options());
        writer.add_file(ROOT_NODE, "same", "A", source);
        // Both adds return without error. The clash of UDF names is found only when image_size()
        // lays out the tree.
        writer.add_file(ROOT_NODE, "same", "B", source);
        EXPECT_THAT(error_of([&] { writer.image_size(); }), HasSubstr("duplicate name /same"));
    }
    {
        // A directory DATA and a file DATA (shown as "DATA" once ";1" and the bare dot are dropped) would be
        // two entries of one name to a plain ISO 9660 reader.
        ImageWriter writer(options());
        writer.add_directory(ROOT_NODE, "Data", "DATA");
        writer.add_file(ROOT_NODE, "DATA", "DATA", source);
        EXPECT_THAT(error_of([&] { writer.image_size(); }), HasSubstr("duplicate ISO 9660 name DATA"));
    }
    {
        ImageWriter writer(options());
        writer.add_directory(ROOT_NODE, "Data", "DATA");
        writer.add_file(ROOT_NODE, "data.txt", "DATA.TXT", source);
        // DATA and DATA.TXT stay distinct once compared as ISO 9660 names, so a directory and a
        // file may share a stem.
        EXPECT_NO_THROW(writer.image_size());
    }
}

TEST(ImageWriter, WritesOnlyIntoRegularFilesAndNeverOverASource) {
    kelvora::testing::TempDir dir;
    fs::path source = dir.write("src/f", "precious");
    auto writer = [&] {
        auto w = std::make_unique<ImageWriter>(options());
        w->add_file(ROOT_NODE, "f", "F", source);
        return w;
    };
    // A directory and a FIFO are both refused as targets. Opening a FIFO for writing without
    // O_NONBLOCK waits for a reader, so the type must be checked before the open.
    EXPECT_THAT(error_of([&] { writer()->write(dir / "src"); }), HasSubstr("not a regular file"));
    fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THAT(error_of([&] { writer()->write(fifo); }), HasSubstr("not a regular file"));  // and does not block
    // Writing onto a source is refused, and the read that follows shows its bytes are untouched.
    EXPECT_THAT(error_of([&] { writer()->write(source); }), HasSubstr("is one of the source files"));
    EXPECT_EQ(kelvora::testing::read_all(source), "precious");
    EXPECT_THAT(error_of([&] { writer()->write(dir / "no-such-dir" / "x.iso"); }), HasSubstr("cannot create"));

    // An existing regular file is replaced whole, not partly overwritten.
    fs::path existing = dir.write("old.iso", std::string(10 << 20, 'z'));
    auto w = writer();
    std::uint64_t size = w->image_size();
    w->write(existing);
    // A final size equal to the image's shows that none of the old 10 MiB length survives past the
    // image's end.
    EXPECT_EQ(fs::file_size(existing), size);

    // Not even where the image has holes: a sparse source's holes must read back as zeros, not old bytes.
    fs::path sparse = dir / "src/sparse";
    {
        // The source holds "start", then a hole from byte 5 up to 3 MiB, then "end", so most of it
        // reads back as zeros.
        std::ofstream out(sparse, std::ios::binary);
        out << "start";
        out.seekp(3 << 20);
        out << "end";
    }
    auto with_holes = [&] {
        auto h = std::make_unique<ImageWriter>(options());
        h->add_file(ROOT_NODE, "sparse", "SPARSE", sparse);
        return h;
    };
    with_holes()->write(dir / "fresh.iso");
    with_holes()->write(existing);
    // The image written over the file of 'z' bytes must match one written to a new file byte for
    // byte, so no old byte shows through where the source had holes.
    EXPECT_EQ(kelvora::testing::read_all(existing), kelvora::testing::read_all(dir / "fresh.iso"));
}

TEST(ImageWriter, SourceThatChangedSizeFailsTheWrite) {
    kelvora::testing::TempDir dir;
    fs::path source = dir.write("f", "12345");
    ImageWriter writer(options());
    writer.add_file(ROOT_NODE, "f", "F", source);
    // The source shrinks from 5 to 3 bytes after add_file, and write() compares its size against
    // the one recorded at add time.
    dir.write("f", "123");
    EXPECT_THAT(error_of([&] { writer.write(dir / "out.iso"); }), HasSubstr("changed size"));

    // A size given by the caller is held to the same check.
    ImageWriter told(options());
    // With a stated size, the check uses the caller's number: 5 against the real 3 fails, while 3
    // in the next writer matches and the write succeeds.
    told.add_file(ROOT_NODE, "f", "F", source, 5, 0);
    EXPECT_THAT(error_of([&] { told.write(dir / "out.iso"); }), HasSubstr("changed size"));
    ImageWriter right(options());
    right.add_file(ROOT_NODE, "f", "F", source, 3, 0);
    EXPECT_NO_THROW(right.write(dir / "out.iso"));
    ImageWriter gone(options());
    // With a size given, add_file accepts a path that does not exist. The failure surfaces only
    // when write() opens it.
    gone.add_file(ROOT_NODE, "f", "F", dir / "missing", 3, 0);
    EXPECT_THAT(error_of([&] { gone.write(dir / "out.iso"); }), HasSubstr("cannot open"));
}

// Large sources are read a chunk ahead of the write: every read is still announced first, in order, the bytes
// land whole, and a write that fails while the next chunk is being read ends the write with its cause.
TEST(ImageWriter, LargeSourcesAreCopiedChunkByChunk) {
    kelvora::testing::TempDir dir;
    // Five whole chunks plus 123 bytes need six reads, the last one short. The formula mixes i and
    // i / 4096, so bytes copied to the wrong place are unlikely to match.
    std::string content(5 * SOURCE_CHUNK_BYTES + 123, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 / 7 + i / 4096);
    fs::path source = dir.write("big", content);
    // Opens the source itself and records every offset announced before a read. The destructor
    // calls done, so the descriptor is closed even if write throws.
    struct Watched final : SourceAccess {
        int fd = -1;
        std::vector<std::uint64_t> offsets;
        ~Watched() override { done(0); }
        int open(NodeId, const std::string& path, std::uint64_t) override {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            return fd;
        }
        void before_read(NodeId, std::uint64_t offset) override { offsets.push_back(offset); }
        void done(NodeId) override {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    } watched;
    ImageWriter writer(options());
    writer.add_file(ROOT_NODE, "big", "BIG", source);
    writer.write(dir / "out.iso", watched);
    // One announced read per chunk boundary, from 0 up to 5 chunks. The last read carries the
    // 123-byte tail.
    const std::vector<std::uint64_t> chunks{0,
                                            SOURCE_CHUNK_BYTES,
                                            2 * SOURCE_CHUNK_BYTES,
                                            3 * SOURCE_CHUNK_BYTES,
                                            4 * SOURCE_CHUNK_BYTES,
                                            5 * SOURCE_CHUNK_BYTES};
    EXPECT_EQ(watched.offsets, chunks);
    const std::string image = kelvora::testing::read_all(dir / "out.iso");
    // Finding the whole content as one run shows the chunks landed in order, with no gaps.
    EXPECT_NE(image.find(content), std::string::npos);

    // The image may not grow past 3 MiB: the write of a chunk fails while the next one is read.
    std::string outcome = kelvora::testing::run_in_child_process([&] {
        // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the
        // child, so the error text can be returned.
        std::signal(SIGXFSZ, SIG_IGN);
        // A three-chunk size limit stops the output part way through the copy. The child process
        // keeps the limit off the test process itself.
        struct rlimit limit {
            3 * SOURCE_CHUNK_BYTES, 3 * SOURCE_CHUNK_BYTES
        };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no limit");
        ImageWriter limited(options());
        limited.add_file(ROOT_NODE, "big", "BIG", source);
        return error_of([&] { limited.write(dir / "limited.iso"); });
    });
    // The message names the output path, followed by the system's text for EFBIG.
    EXPECT_THAT(outcome, HasSubstr("cannot write " + (dir / "limited.iso").string() + ": File too large"));
}

TEST(ImageWriter, StructuresSitWhereTheSectorMapPutsThem) {
    kelvora::testing::TempDir dir;
    fs::path a = dir.write("a", std::string(5000, 'a'));
    fs::path b = dir.write("b", "");
    ImageWriter writer(options("Volume"));
    NodeId sub = writer.add_directory(ROOT_NODE, "sub", "SUB");
    writer.add_file(sub, "a", "A", a);
    writer.add_file(ROOT_NODE, "b", "B", b);
    // Two directories: sub and the root.
    EXPECT_EQ(writer.file_count(), 2u);
    EXPECT_EQ(writer.directory_count(), 2u);
    std::uint64_t size = writer.image_size();
    writer.write(dir / "out.iso");
    std::string image = kelvora::testing::read_all(dir / "out.iso");
    ASSERT_EQ(image.size(), size);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
    // Maps a logical block address to its 2048-byte sector in the image read back.
    auto block = [&](std::uint64_t lba) { return bytes + lba * 2048; };
    // An image of N + 1 sectors has its last sector, where the end anchor sits, at N.
    const std::uint64_t last = size / 2048 - 1;

    // The ISO 9660 descriptors start at sector 16 with a primary descriptor, type 1. Its volume
    // identifier sits at byte 40, space-padded to 32 bytes, and its volume space size at byte 80.
    // A terminator of type 255 follows at sector 17.
    EXPECT_EQ(image.substr(16 * 2048, 6),
              "\x01"
              "CD001");
    EXPECT_EQ(image.substr(16 * 2048 + 40, 32), "Volume" + std::string(26, ' '));
    EXPECT_EQ(get_le32(block(16) + 80), last + 1);  // volume space size
    EXPECT_EQ(image.substr(17 * 2048, 6),
              "\xff"
              "CD001");
    // Sectors 18 to 20 hold the UDF volume recognition sequence.
    EXPECT_EQ(image.substr(18 * 2048 + 1, 5), "BEA01");
    EXPECT_EQ(image.substr(19 * 2048 + 1, 5), "NSR03");
    EXPECT_EQ(image.substr(20 * 2048 + 1, 5), "TEA01");
    // The main and reserve descriptor sequences start at 32 and 64 with the same six descriptors
    // in this order. Each tag must record its own sector as its location.
    for (std::uint32_t first : {32u, 64u}) {
        const std::uint16_t tags[] = {TAG_PVD, TAG_IUVD, TAG_PD, TAG_LVD, TAG_USD, TAG_TD};
        for (std::uint32_t i = 0; i < 6; ++i)
            EXPECT_FALSE(check_tag(block(first + i), 2048, tags[i], first + i)) << first + i;
    }
    EXPECT_FALSE(check_tag(block(80), 2048, TAG_LVID, 80));
    // With one partition, the free-space and size tables take 8 bytes after the 80-byte fixed
    // part. The file count, directory count and minimum read revision follow a 32-byte identifier.
    EXPECT_EQ(get_le32(block(80) + 80 + 8 + 32), 2u);      // files
    EXPECT_EQ(get_le32(block(80) + 80 + 8 + 36), 2u);      // directories, the root included
    EXPECT_EQ(get_le16(block(80) + 80 + 8 + 40), 0x0250);  // minimum read revision
    // Anchors at 256, N-256 and N; the partition ends right where the end anchor starts.
    for (std::uint64_t lba : std::initializer_list<std::uint64_t>{256, last - 256, last}) {
        EXPECT_FALSE(check_tag(block(lba), 2048, TAG_AVDP, static_cast<std::uint32_t>(lba))) << lba;
    }
    // Sector 34 is the partition descriptor. The partition starts at 257, and its start plus its
    // length, read at byte 192, lands on last - 256, where the second anchor sits.
    EXPECT_EQ(get_le32(block(34) + 188), 257u);
    EXPECT_EQ(257 + get_le32(block(34) + 192), last - 256);
    // Locations here are partition-relative: the file set descriptor is block 0, which is sector
    // 257, and its terminator is block 1.
    EXPECT_FALSE(check_tag(block(257), 2048, TAG_FSD, 0));
    EXPECT_FALSE(check_tag(block(258), 2048, TAG_TD, 1));
    // The logical volume identifier is a 128-byte dstring at byte 84 of the descriptor at sector
    // 35.
    EXPECT_EQ(utf8_from_dstring(block(35) + 84, 128), "Volume");

    // The data of "a" read through the UDF tree is the source's, and the last extent is exact.
    auto reader = ImageReader::open(dir / "out.iso");
    EXPECT_EQ(reader.list_files(NameSpace::UDF), (FileSizes{{"/b", 0}, {"/sub/a", 5000}}));
    std::string content;
    reader.stream_file(NameSpace::UDF, "/sub/a", [&](const std::uint8_t* d, std::size_t n) {
        content.append(reinterpret_cast<const char*>(d), n);
    });
    EXPECT_EQ(content, std::string(5000, 'a'));
}

TEST(ImageWriter, TreesWithoutDataAreStillValidImages) {
    // Nothing but UDF and ISO 9660 structures in the partition: its end must still be one UDF references.
    kelvora::testing::TempDir dir;
    fs::path empty = dir.write("empty", "");
    // Both runs leave the partition without file data: one has no files at all, and the other has
    // only an empty file in a subdirectory.
    for (bool with_file : {false, true}) {
        ImageWriter writer(options());
        if (with_file) writer.add_file(writer.add_directory(ROOT_NODE, "d", "D"), "empty", "EMPTY", empty);
        fs::path image = dir / "empty.iso";
        writer.write(image);
        auto run = testing::run_tool("7z t -tudf " + testing::quoted(image.string()));
        EXPECT_THAT(run.out, HasSubstr("Everything is Ok")) << with_file;
        auto info = testing::run_tool("udfinfo " + testing::quoted(image.string()));
        // The expected udfinfo counts include the root among the directories.
        EXPECT_THAT(info.out, HasSubstr(with_file ? "numfiles=1\nnumdirs=2\n" : "numfiles=0\nnumdirs=1\n"));
    }
}

}  // namespace
}  // namespace discimage
