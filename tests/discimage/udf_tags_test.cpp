/*
 * Checks the UDF checksum helpers. crc_itu_t is tested against a known three-byte value and
 * returns 0 on empty input. check_tag is run on a block sealed by finish_tag: it returns nothing
 * for a sound tag, and a message when the identifier, location, length, CRC or header checksum is
 * wrong.
 */
#include "discimage/udf_tags.h"

#include <gtest/gtest.h>

#include <vector>

namespace discimage {
namespace {

TEST(UdfCrc, KnownVector) {
    const std::uint8_t bytes[] = {0x70, 0x6A, 0x77};
    EXPECT_EQ(crc_itu_t(bytes, 3), 0x3299);
    EXPECT_EQ(crc_itu_t(bytes, 0), 0);
}

TEST(UdfTag, FinishedTagsCheckAndDamageIsNamed) {
    std::vector<std::uint8_t> block(2048, 0);
    for (std::size_t i = 16; i < 512; ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    // Seals the tag with TAG_AVDP and location 256, its CRC covering the 496 bytes after the
    // 16-byte header, bytes 16 to 511.
    finish_tag(block.data(), TAG_AVDP, 256, 496);
    EXPECT_FALSE(check_tag(block.data(), block.size(), TAG_AVDP, 256));
    EXPECT_EQ(*check_tag(block.data(), block.size(), TAG_AVDP, 257), "tag location 256 read at 257");
    EXPECT_TRUE(check_tag(block.data(), block.size(), TAG_PVD, 256));
    // Ten bytes cannot even hold the 16-byte header.
    EXPECT_TRUE(check_tag(block.data(), 10, TAG_AVDP, 256));
    // One hundred bytes hold the header but not the 512 bytes the CRC reaches to.
    EXPECT_EQ(*check_tag(block.data(), 100, TAG_AVDP, 256), "descriptor CRC length beyond its block");
    auto flipped = block;
    flipped[100] ^= 1;
    EXPECT_EQ(*check_tag(flipped.data(), flipped.size(), TAG_AVDP, 256), "descriptor CRC mismatch");
    auto bad_sum = block;
    // Byte 4 lies inside the tag header, which the checksum covers.
    bad_sum[4] ^= 1;
    EXPECT_EQ(*check_tag(bad_sum.data(), bad_sum.size(), TAG_AVDP, 256), "tag checksum mismatch");
}

}  // namespace
}  // namespace discimage
