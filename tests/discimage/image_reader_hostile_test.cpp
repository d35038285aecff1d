// The readers on tiny hand-made images: every supported structure once, then each kind of damage a hostile
// image can carry, which must end in ImageReadError and never in a crash, a hang or a huge allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "discimage/image_reader.h"
#include "fixtures/image_fixtures.h"
#include "support/errors.h"

namespace discimage {
namespace {

using namespace fixtures;

// Takes the bytes by value, so each case can hand over its own damaged copy without touching disk.
ImageReader open_bytes(Bytes bytes) { return ImageReader(memory_sector_reader(std::move(bytes))); }

std::string content(const ImageReader& image, NameSpace name_space, const std::string& path) {
    std::string out;
    // stream_file may deliver the data in several chunks, and they are concatenated in order.
    image.stream_file(name_space, path, [&](const std::uint8_t* data, std::size_t size) {
        out.append(reinterpret_cast<const char*>(data), size);
    });
    return out;
}

// The ImageReadError message ("" when nothing was thrown).
std::string error_of(const std::function<void()>& action) {
    return kelvora::testing::error_text<ImageReadError>(action);
}

// Lists the name space and streams every file; any ImageReadError is fine, anything else is a failure.
void read_everything(const Bytes& bytes) {
    // Construction sits outside every try, so opening must not throw on any input, including an
    // empty or cut image.
    ImageReader image = open_bytes(bytes);
    for (NameSpace ns : {NameSpace::UDF, NameSpace::ROCK_RIDGE, NameSpace::JOLIET, NameSpace::ISO9660}) {
        // Name spaces the image lacks are skipped, because asking for them throws by design and
        // would hide nothing.
        if (!image.has(ns)) continue;
        try {
            for (const auto& [path, size] : image.list_files(ns)) {
                // The inner try lets one unreadable file fail alone while the rest of the listing
                // is still streamed.
                try {
                    image.file_size(ns, path);
                    image.stream_file(ns, path, [](const std::uint8_t*, std::size_t) {});
                } catch (const ImageReadError&) {
                }
            }
        } catch (const ImageReadError&) {
        }
    }
    // The identifier is read last, after any damage has been met; it must not throw either.
    image.udf_volume_identifier();
}

// sample_udf exercises short extents, data embedded in the file entry, an allocation extent chain
// and a sparse file.
TEST(UdfFixtureImage, EveryStructureReadsBack) {
    ImageReader image = open_bytes(sample_udf().build());
    ASSERT_TRUE(image.has_udf()) << image.udf_problem();
    EXPECT_FALSE(image.has_iso9660());
    EXPECT_EQ(image.udf_volume_identifier(), "FIXTURE");
    EXPECT_EQ(image.list_files(NameSpace::UDF),
              (FileSizes{
                  {"/hello.txt", 12}, {"/dir/embedded.txt", 28}, {"/dir/long.bin", BLOCK + 5}, {"/dir/sparse", 3000}}));
    EXPECT_EQ(content(image, NameSpace::UDF, "/hello.txt"), "hello world\n");
    EXPECT_EQ(content(image, NameSpace::UDF, "/dir/embedded.txt"), "stored inside the file entry");
    EXPECT_EQ(content(image, NameSpace::UDF, "/dir/long.bin"), std::string(BLOCK, 'A') + "tail!");
    EXPECT_EQ(content(image, NameSpace::UDF, "/dir/sparse"), std::string(3000, '\0'));
    // Converts a partition-relative block number into an absolute byte offset; for example, lbn 4
    // maps to (PARTITION_START + 4) * BLOCK.
    auto at = [](std::uint64_t lbn) { return (UdfFixture::PARTITION_START + lbn) * BLOCK; };
    EXPECT_EQ(image.file_extents(NameSpace::UDF, "/hello.txt"), (DataExtents{{at(4), 12}}));
    // Embedded data is reported where it lies, 176 bytes into the block that holds the file entry
    // at lbn 6.
    EXPECT_EQ(image.file_extents(NameSpace::UDF, "/dir/embedded.txt"), (DataExtents{{at(6) + 176, 28}}));
    EXPECT_EQ(image.file_extents(NameSpace::UDF, "/dir/long.bin"), (DataExtents{{at(9), BLOCK + 5}}));  // two, adjacent
    // A sparse extent has no bytes in the image, so it carries offset 0 and false in its last
    // field.
    EXPECT_EQ(image.file_extents(NameSpace::UDF, "/dir/sparse"), (DataExtents{{0, 3000, false}}));
    EXPECT_NE(error_of([&] { image.file_size(NameSpace::UDF, "/dir/gone"); }).find("no such file"), std::string::npos);
    EXPECT_NE(error_of([&] { image.stream_file(NameSpace::UDF, "/dir", {}); }).find("is a directory"),
              std::string::npos);
    EXPECT_NE(error_of([&] { image.file_size(NameSpace::UDF, "/hello.txt/x"); }).find("not a directory"),
              std::string::npos);
    // This image has no ISO 9660 side, so asking for Rock Ridge must throw rather than return an
    // empty listing.
    EXPECT_NE(error_of([&] { image.list_files(NameSpace::ROCK_RIDGE); }), "");
}

TEST(UdfFixtureImage, MetadataPartitionIsResolvedThroughItsFile) {
    // The fixture is kept rather than built at once so that one block can be overwritten and the
    // image rebuilt.
    UdfFixture f = sample_metadata_udf();
    ImageReader image = open_bytes(f.build());
    ASSERT_TRUE(image.has_udf()) << image.udf_problem();
    EXPECT_EQ(image.list_files(NameSpace::UDF), (FileSizes{{"/data.txt", 9}}));
    EXPECT_EQ(content(image, NameSpace::UDF, "/data.txt"), "meta data");

    // A damaged main metadata file falls back to the mirror.
    f.put(0, Bytes(BLOCK, 0));
    // Block 0, which is now zeroed, must no longer be needed to read the file.
    ImageReader mirrored = open_bytes(f.build());
    ASSERT_TRUE(mirrored.has_udf()) << mirrored.udf_problem();
    EXPECT_EQ(content(mirrored, NameSpace::UDF, "/data.txt"), "meta data");
}

// Each case damages a fresh sample_udf fixture and names the message substrings expected from
// listing and, optionally, streaming.
struct HostileUdf {
    const char* name;
    void (*damage)(UdfFixture&);
    const char* listing_error;  // "" when listing succeeds
    // nullptr skips the streaming check, because the damage already stops the listing.
    const char* stream_path;
    const char* stream_error;
};

const HostileUdf HOSTILE_UDF[] = {
    {"directory loop",
     [](UdfFixture& f) {
         // The second FID is a directory (0x02) that names block 1, where the root's own file
         // entry is written, so the walk would re-enter the root.
         Bytes fids = concat({UdfFixture::fid("", 0x0A, 1, 0, 2), UdfFixture::fid("again", 0x02, 1, 0, 2)});
         // The root's file entry is rewritten with the new FID length, so that only the loop is
         // wrong.
         f.put(1, UdfFixture::file_entry(1, 4, fids.size(), 0, short_ad(static_cast<std::uint32_t>(fids.size()), 2)));
         f.put(2, fids);
     },
     "directory loop", nullptr, nullptr},
    {"extent past the partition",
     [](UdfFixture& f) { f.put(3, UdfFixture::file_entry(3, 5, 12, 0, short_ad(12, 900))); }, "", "/hello.txt",
     "runs past the end of its partition"},
    {"extent past the image",
     [](UdfFixture& f) {
         // The partition is enlarged so that block 3000000 passes the partition check and only the
         // image-end check can catch it.
         f.partition_length = 4000000;
         f.put(3, UdfFixture::file_entry(3, 5, 1 << 20, 0, short_ad(1 << 20, 3000000)));
     },
     "", "/hello.txt", "past the end of the image"},
    {"identifier length beyond the directory",
     [](UdfFixture& f) {
         // The name-length byte is then set to 250, far past the FIDs that remain.
         Bytes fids = concat({UdfFixture::fid("", 0x0A, 1, 0, 2), UdfFixture::fid("hello.txt", 0, 3, 0, 2)});
         fids[40 + 19] = 250;  // L_FI of the second FID (the parent FID takes 40 bytes)
         f.put(1, UdfFixture::file_entry(1, 4, fids.size(), 0, short_ad(static_cast<std::uint32_t>(fids.size()), 2)));
         f.put(2, fids);
     },
     "runs past the end of the directory", nullptr, nullptr},
    {"allocation extent loop", [](UdfFixture& f) { f.put(8, UdfFixture::aed(8, long_ad(BLOCK, 8, 0, 3))); }, "",
     "/dir/long.bin", "loop in the allocation extent chain"},
    {"descriptors shorter than the recorded length",
     [](UdfFixture& f) { f.put(3, UdfFixture::file_entry(3, 5, 1ULL << 62, 0, short_ad(12, 4))); }, "", "/hello.txt",
     "allocation descriptors end"},
    {"allocation descriptor lengths beyond the block",
     [](UdfFixture& f) {
         Bytes fe = UdfFixture::file_entry(3, 5, 12, 0, short_ad(12, 4));
         // Offset 172 holds the allocation descriptor length, which is set far beyond one block.
         put_le32(fe.data() + 172, 0xFFFFFFF0);
         // The tag is recomputed, so the entry still validates and the reader has to catch the bad
         // length by itself.
         finish_tag(fe.data(), TAG_FE, 3, 160);
         f.put(3, fe);
     },
     "records more bytes than its block holds", nullptr, nullptr},
    {"file entry without a valid tag", [](UdfFixture& f) { f.put(3, Bytes(BLOCK, 0x5A)); }, "no file entry", nullptr,
     nullptr},
    {"name twice in one directory",
     [](UdfFixture& f) {
         // Both FIDs name "x" and the same entry, so only the duplicate name can cause the
         // refusal.
         Bytes fids = concat(
             {UdfFixture::fid("", 0x0A, 1, 0, 2), UdfFixture::fid("x", 0, 3, 0, 2), UdfFixture::fid("x", 0, 3, 0, 2)});
         f.put(1, UdfFixture::file_entry(1, 4, fids.size(), 0, short_ad(static_cast<std::uint32_t>(fids.size()), 2)));
         f.put(2, fids);
     },
     "appears twice", nullptr, nullptr},
    {"name with a slash",
     [](UdfFixture& f) {
         // A slash in a name would split one component into two path levels, so the name is
         // refused.
         Bytes fids = concat({UdfFixture::fid("", 0x0A, 1, 0, 2), UdfFixture::fid("a/b", 0, 3, 0, 2)});
         f.put(1, UdfFixture::file_entry(1, 4, fids.size(), 0, short_ad(static_cast<std::uint32_t>(fids.size()), 2)));
         f.put(2, fids);
     },
     "'/'", nullptr, nullptr},
    {"huge directory",
     [](UdfFixture& f) { f.put(5, UdfFixture::file_entry(5, 4, 1ULL << 40, 2, short_ad(BLOCK, 0, 2))); }, "too large",
     nullptr, nullptr},
};

TEST(UdfFixtureImage, HostileStructuresAreRefused) {
    for (const auto& c : HOSTILE_UDF) {
        SCOPED_TRACE(c.name);
        UdfFixture f = sample_udf();
        c.damage(f);
        ImageReader image = open_bytes(f.build());
        // Every damage lies below the volume structures, so UDF must still be detected and the
        // failure must come later.
        ASSERT_TRUE(image.has_udf()) << image.udf_problem();
        std::string listing = error_of([&] { image.list_files(NameSpace::UDF); });
        // An empty listing_error means that the listing has to succeed with no error at all.
        if (*c.listing_error == '\0')
            EXPECT_EQ(listing, "");
        else
            EXPECT_NE(listing.find(c.listing_error), std::string::npos) << listing;
        if (c.stream_path) {
            std::string streaming = error_of([&] { content(image, NameSpace::UDF, c.stream_path); });
            EXPECT_NE(streaming.find(c.stream_error), std::string::npos) << streaming;
        }
    }
}

// Each case flips one byte in a volume structure, which must cost the whole UDF tree while open
// still succeeds.
TEST(UdfFixtureImage, BrokenVolumeStructuresLeaveNoUdf) {
    Bytes good = sample_udf().build();
    // The index of the image's last block, where the anchor case flips a byte.
    std::size_t last = good.size() / BLOCK - 1;
    struct Case {
        const char* name;
        std::size_t offset;
        const char* problem;
    } cases[] = {
        {"anchor", last * BLOCK + 20, "anchor"},
        {"logical volume descriptor", 20 * BLOCK + 100, "no logical volume descriptor"},
        {"file set descriptor", UdfFixture::PARTITION_START * BLOCK + 300, "file set descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        // XOR with 0xFF changes the byte whatever it held, so the descriptor can no longer
        // validate.
        bytes[c.offset] ^= 0xFF;
        ImageReader image = open_bytes(bytes);
        EXPECT_FALSE(image.has_udf());
        EXPECT_NE(image.udf_problem().find(c.problem), std::string::npos) << image.udf_problem();
        // With no UDF, the identifier falls back to "", and the UDF listing and the choice of name
        // space both throw.
        EXPECT_EQ(image.udf_volume_identifier(), "");
        EXPECT_NE(error_of([&] { image.list_files(NameSpace::UDF); }), "");
        EXPECT_NE(error_of([&] { image.preferred_name_space(); }), "");
    }
}

// Rock Ridge NM names that span continuation areas, and a file recorded in more than one section.
TEST(IsoFixtureImage, RockRidgeNamesContinuationsAndSections) {
    ImageReader image = open_bytes(sample_rock_ridge().build());
    ASSERT_TRUE(image.has_rock_ridge());
    EXPECT_FALSE(image.has_joliet());
    EXPECT_EQ(image.preferred_name_space(), NameSpace::ROCK_RIDGE);
    EXPECT_EQ(image.list_files(NameSpace::ROCK_RIDGE), (FileSizes{{"/Long Name.txt", 5}, {"/split.bin", BLOCK + 3}}));
    EXPECT_EQ(content(image, NameSpace::ROCK_RIDGE, "/split.bin"), std::string(BLOCK, 'S') + "end");
    EXPECT_EQ(content(image, NameSpace::ROCK_RIDGE, "/Long Name.txt"), "first");
    // The plain ISO 9660 listing drops the ";1" version suffix but keeps the names upper case.
    EXPECT_EQ(image.list_files(NameSpace::ISO9660), (FileSizes{{"/LONGNAME.TXT", 5}, {"/SPLIT.BIN", BLOCK + 3}}));
}

// A name whose continuation area continues in itself.
void continuation_loop(IsoFixture& f) {
    // An NM piece flagged to continue, then a CE that points back to this same area at sector 19,
    // offset 512.
    Bytes loop = concat({susp_nm("x", 1), susp_ce(19, 512, 60)});
    std::memcpy(f.sectors[19].data() + 512, loop.data(), loop.size());
    // The root's first entry starts the name and enters that area, so reading the name would go
    // round forever.
    f.root_entries[0] = iso_record("LONGNAME.TXT;1", 20, 5, 0, concat({susp_nm("Long ", 1), susp_ce(19, 512, 60)}));
}

// A subdirectory that is the root again.
void directory_loop(IsoFixture& f) { f.root_entries.push_back(iso_record("SELF", 18, BLOCK, 0x02, susp_nm("self"))); }

// Like HostileUdf, but each case also picks the name space to list, because one damage can break
// one tree and spare another.
struct HostileIso {
    const char* name;
    void (*damage)(IsoFixture&);
    NameSpace name_space;
    const char* listing_error;  // "" when listing succeeds
    FileSizes listed;           // the whole listing when it succeeds
    const char* stream_path;
    const char* stream_error;
};

const HostileIso HOSTILE_ISO[] = {
    {"continuation loop",
     continuation_loop,
     NameSpace::ROCK_RIDGE,
     "loop in the continuation areas",
     {},
     nullptr,
     nullptr},
    {"continuation loop, plain names",
     continuation_loop,
     NameSpace::ISO9660,
     "",
     {{"/LONGNAME.TXT", 5}, {"/SPLIT.BIN", BLOCK + 3}},
     nullptr,
     nullptr},
    {"continuation past the end",
     [](IsoFixture& f) {
         // The continuation sector lies far beyond the image's sectors.
         f.root_entries[0] =
             iso_record("LONGNAME.TXT;1", 20, 5, 0, concat({susp_nm("Long ", 1), susp_ce(90000000, 0, 100)}));
     },
     NameSpace::ROCK_RIDGE,
     "past the end",
     {},
     nullptr,
     nullptr},
    {"directory loop", directory_loop, NameSpace::ROCK_RIDGE, "directory loop", {}, nullptr, nullptr},
    {"directory loop, plain names", directory_loop, NameSpace::ISO9660, "directory loop", {}, nullptr, nullptr},
    {"extent past the end",
     [](IsoFixture& f) { f.root_entries.push_back(iso_record("FAR.BIN;1", 4000000, 100000, 0, susp_nm("far.bin"))); },
     NameSpace::ROCK_RIDGE,
     "",
     {{"/Long Name.txt", 5}, {"/split.bin", BLOCK + 3}, {"/far.bin", 100000}},
     "/far.bin",
     "past the end of the image"},
    {"directory record crossing its sector",
     [](IsoFixture& f) {
         // The record is inserted first, so the reader meets it before any valid entry; a length
         // of 33 leaves no room for the 5-byte name.
         Bytes bad = iso_record("BAD;1", 20, 5, 0);
         bad[0] = 33;  // shorter than the fixed part
         f.root_entries.insert(f.root_entries.begin(), bad);
     },
     NameSpace::ISO9660,
     "malformed directory record",
     {},
     nullptr,
     nullptr},
    // Found by fuzzing: a record whose fixed part runs past a directory shorter than one sector.
    {"directory ending inside a record",
     [](IsoFixture& f) { f.root_length = 80; },
     NameSpace::ISO9660,
     "malformed directory record",
     {},
     nullptr,
     nullptr},
    {"name with a slash",
     [](IsoFixture& f) { f.root_entries.push_back(iso_record("A;1", 20, 5, 0, susp_nm("../../etc/passwd"))); },
     NameSpace::ROCK_RIDGE,
     "'/'",
     {},
     nullptr,
     nullptr},
    {"name continued beyond any sensible length",
     [](IsoFixture& f) {
         // Sectors 24 to 26 each hold eight 240-character NM pieces and a CE to the next sector,
         // about 5760 name characters in all; 28 sectors keep sector 27, the chain's end, inside
         // the image.
         f.total_sectors = 28;
         for (std::uint32_t lba = 24; lba < 27; ++lba) {
             Bytes area;
             for (int i = 0; i < 8; ++i) area = concat({area, susp_nm(std::string(240, 'n'), 1)});
             area = concat({area, susp_ce(lba + 1, 0, 2000)});
             f.sectors[lba] = area;
         }
         f.root_entries[0] = iso_record("LONGNAME.TXT;1", 20, 5, 0, concat({susp_nm("L", 1), susp_ce(24, 0, 2000)}));
     },
     NameSpace::ROCK_RIDGE,
     "name too long",
     {},
     nullptr,
     nullptr},
};

// Each case starts from a fresh sample_rock_ridge fixture, so no damage carries over to the next.
TEST(IsoFixtureImage, HostileStructuresAreRefused) {
    for (const auto& c : HOSTILE_ISO) {
        SCOPED_TRACE(c.name);
        IsoFixture f = sample_rock_ridge();
        c.damage(f);
        ImageReader image = open_bytes(f.build());
        FileSizes listed;
        // listed is captured so that a successful listing can be compared as a whole with the
        // expected one.
        std::string listing = error_of([&] { listed = image.list_files(c.name_space); });
        if (*c.listing_error == '\0') {
            EXPECT_EQ(listing, "");
            EXPECT_EQ(listed, c.listed);
        } else {
            EXPECT_NE(listing.find(c.listing_error), std::string::npos) << listing;
        }
        if (c.stream_path) {
            std::string streaming = error_of([&] { content(image, c.name_space, c.stream_path); });
            EXPECT_NE(streaming.find(c.stream_error), std::string::npos) << streaming;
        }
    }
}

// When the loop is in the root's "." record, Rock Ridge detection must fail quietly and leave
// plain ISO 9660 readable.
TEST(IsoFixtureImage, ContinuationLoopInTheRootRecordLeavesPlainIso9660) {
    IsoFixture f = sample_rock_ridge();
    Bytes er = susp_er_rrip();
    // The SP entry's check bytes 0xBE 0xEF mark SUSP, and its CE points at sector 19, whose ER
    // entry announces Rock Ridge and whose own CE points back to itself.
    f.root_dot_su = concat({susp("SP", {0xBE, 0xEF, 0}), susp_ce(19, 0, 100)});
    Bytes area = concat({er, susp_ce(19, 0, 100)});
    std::memcpy(f.sectors[19].data(), area.data(), area.size());
    ImageReader image = open_bytes(f.build());
    EXPECT_FALSE(image.has_rock_ridge());
    EXPECT_TRUE(image.has_iso9660());
}

// Every prefix of each fixture, from 0 bytes to the whole image, is read in full; this is
// quadratic in image size but keeps every cut covered.
TEST(FixtureImages, EveryTruncationFailsCleanly) {
    for (const Bytes& whole : {sample_udf().build(), sample_rock_ridge().build()}) {
        for (std::size_t size = 0; size <= whole.size(); ++size)
            EXPECT_NO_THROW(read_everything(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size))))
                << "cut at " << size << " of " << whole.size();
    }
}

// Writes the fixture images as fuzzing seeds: run with --gtest_also_run_disabled_tests and
// KELVORA_SEED_DIR set.
TEST(FixtureImages, DISABLED_WriteSeedCorpus) {
    // The seeds go to the directory that this variable names, and the test fails when it is unset.
    const char* dir = std::getenv("KELVORA_SEED_DIR");
    ASSERT_NE(dir, nullptr);
    auto write = [&](const std::string& name, const Bytes& bytes) {
        std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write("udf_fixture.img", sample_udf().build());
    write("rock_ridge_fixture.img", sample_rock_ridge().build());
    write("udf_metadata_fixture.img", sample_metadata_udf().build());
}

}  // namespace
}  // namespace discimage
