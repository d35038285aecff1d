/*
 * Builds the on-disc descriptors of a read-only UDF image: volume recognition blocks, anchors, a
 * volume descriptor sequence (PVD, IUVD, PD, LVD, USD and terminator), the logical volume
 * integrity descriptor, the file set descriptor, file entries and the FID streams of directories.
 * Each public fill function writes into a caller-supplied BLOCK-sized buffer. Most zero the buffer
 * first, and each tagged descriptor ends with finish_tag, given the block where it lies and a
 * descriptor length. All values come from one WriteContext: options for identifiers, layout for
 * sizes and counts, and nodes for the tree. There is a single Type 1 partition map with reference
 * 0, so logical block numbers are counted from PARTITION_START.
 */
#include "discimage/udf_structures.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "discimage/bytes.h"
#include "discimage/cs0.h"
#include "discimage/udf_fields.h"
#include "discimage/udf_tags.h"

namespace discimage {
namespace {

using namespace udf;

// Written as both the minimum and maximum write revision in the integrity descriptor.
constexpr std::uint16_t UDF_REVISION = 0x0260;
constexpr std::uint16_t MIN_READ_REVISION = 0x0250;  // 2.60 media may not ask more; Linux < 6.2 refuses 0x0260
constexpr std::uint8_t OS_CLASS_UNIX = 4, OS_LINUX = 5;

// Zeroes the whole regid, then copies the identifier, cut to IDENTIFIER_SIZE bytes if longer and
// zero-padded if shorter, and the 8-byte suffix.
void put_regid(std::uint8_t* p, std::string_view identifier, const std::uint8_t (&suffix)[8]) {
    std::memset(p, 0, regid::SIZE);
    std::memcpy(p + regid::IDENTIFIER, identifier.data(), std::min(identifier.size(), regid::IDENTIFIER_SIZE));
    std::memcpy(p + regid::SUFFIX, suffix, sizeof suffix);
}

// Domain suffix (UDF 2.1.5.3): revision, then hard and soft write-protect, as a pressed disc is read-only.
void put_domain(std::uint8_t* p) {
    // The first two bytes are 0x0260 in little-endian order, the same value as UDF_REVISION. 0x03
    // sets both write-protect flags.
    const std::uint8_t suffix[8] = {0x60, 0x02, 0x03, 0, 0, 0, 0, 0};
    put_regid(p, "*OSTA UDF Compliant", suffix);
}

void put_implementation(std::uint8_t* p, const WriteContext& context) {
    // The suffix holds only the OS class and OS identifier; the remaining six bytes stay zero.
    const std::uint8_t suffix[8] = {OS_CLASS_UNIX, OS_LINUX, 0, 0, 0, 0, 0, 0};
    put_regid(p, context.options.implementation_id, suffix);
}

void put_charspec(std::uint8_t* p) {
    std::memset(p, 0, charspec::SIZE);
    // The charspec type byte stays 0 from the memset; 23 is the length of the text, which is
    // copied without a terminator.
    std::memcpy(p + charspec::INFORMATION, "OSTA Compressed Unicode", 23);  // CS0 (type 0)
}

void put_dstring(std::uint8_t* p, std::string_view text, std::size_t size) {
    // memcpy reads size bytes from field, so this relies on dstring_from_utf8 returning at least
    // size bytes.
    std::string field = dstring_from_utf8(text, size);
    std::memcpy(p, field.data(), size);
}

// Timestamp (ECMA-167 1/7.3): type 1 ("local time") with a zone offset of 0 minutes, as UDF 2.1.4 asks.
void put_timestamp(std::uint8_t* p, std::int64_t time_ns) {
    std::int64_t seconds = time_ns / 1000000000;
    std::int64_t fraction = time_ns % 1000000000;
    // Turns truncating division into floor division so the fraction is never negative: -1 ns gives
    // seconds 0 and fraction -1, which becomes seconds -1 and fraction 999999999.
    if (fraction < 0) fraction += 1000000000, --seconds;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r yields UTC, which is why the zone offset written below is 0.
    gmtime_r(&t, &tm);
    // 0x1000 puts type 1 in the top four bits and a zero zone offset in the low twelve.
    put_le16(p + timestamp::TYPE_AND_TIMEZONE, 0x1000);
    put_le16(p + timestamp::YEAR, static_cast<std::uint16_t>(std::clamp(tm.tm_year + 1900, 1, 9999)));
    p[timestamp::MONTH] = static_cast<std::uint8_t>(tm.tm_mon + 1);
    p[timestamp::DAY] = static_cast<std::uint8_t>(tm.tm_mday);
    p[timestamp::HOUR] = static_cast<std::uint8_t>(tm.tm_hour);
    p[timestamp::MINUTE] = static_cast<std::uint8_t>(tm.tm_min);
    // Caps a leap second (tm_sec 60) at 59.
    p[timestamp::SECOND] = static_cast<std::uint8_t>(std::min(tm.tm_sec, 59));
    // Fraction 123456789 ns gives 12 centiseconds, then 1234 % 100 = 34 hundreds of microseconds,
    // then 123456 % 100 = 56 microseconds.
    p[timestamp::CENTISECONDS] = static_cast<std::uint8_t>(fraction / 10000000);
    p[timestamp::HUNDREDS_OF_MICROSECONDS] = static_cast<std::uint8_t>(fraction / 100000 % 100);
    p[timestamp::MICROSECONDS] = static_cast<std::uint8_t>(fraction / 1000 % 100);
}

// Always uses partition reference 0 and no flags. Only the low 32 bits of a UniqueID are stored.
void put_long_ad(std::uint8_t* p, std::uint32_t length, std::uint32_t lbn, std::uint32_t unique_id_low) {
    put_le32(p + long_ad::LENGTH, length);
    put_le32(p + long_ad::BLOCK, lbn);
    put_le16(p + long_ad::PARTITION, 0);  // partition reference 0
    put_le16(p + long_ad::FLAGS, 0);
    put_le32(p + long_ad::UNIQUE_ID,
             unique_id_low);  // UDF 2.3.4.3: a FID's ICB carries the target's UniqueID
}

std::string volume_set_id(const WriteContext& context) {
    // blkid derives the filesystem UUID from the first 16 characters, so they are hex digits.
    return context.options.volume_set_id.value_or("");
}

void fill_pvd(std::uint8_t* b, const WriteContext& context) {
    // The five descriptors carry sequence numbers 1 to 5 in the order fill_volume_descriptor
    // writes them.
    put_le32(b + vd::SEQUENCE_NUMBER, 1);
    put_le32(b + pvd::NUMBER, 0);
    // Room for 30 characters; the LVD holds the whole label.
    put_dstring(b + pvd::IDENTIFIER, context.options.udf_volume_id, pvd::IDENTIFIER_SIZE);
    put_le16(b + pvd::VOLUME_SEQUENCE_NUMBER, 1);
    put_le16(b + pvd::MAX_VOLUME_SEQUENCE_NUMBER, 1);
    put_le16(b + pvd::INTERCHANGE_LEVEL, 2);  // single volume
    put_le16(b + pvd::MAX_INTERCHANGE_LEVEL, 2);
    put_le32(b + pvd::CHARACTER_SET_LIST, 1);  // CS0 only
    put_le32(b + pvd::MAX_CHARACTER_SET_LIST, 1);
    put_dstring(b + pvd::VOLUME_SET_IDENTIFIER, volume_set_id(context), pvd::VOLUME_SET_IDENTIFIER_SIZE);
    put_charspec(b + pvd::DESCRIPTOR_CHARACTER_SET);
    put_charspec(b + pvd::EXPLANATORY_CHARACTER_SET);
    put_timestamp(b + pvd::RECORDING_TIME, context.recording_time_ns);
    put_implementation(b + pvd::IMPLEMENTATION, context);
}

void fill_iuvd(std::uint8_t* b, const WriteContext& context) {
    put_le32(b + vd::SEQUENCE_NUMBER, 2);
    // Like the domain suffix, the suffix starts with revision 0x0260 in little-endian order, then
    // the OS class and OS.
    const std::uint8_t suffix[8] = {0x60, 0x02, OS_CLASS_UNIX, OS_LINUX, 0, 0, 0, 0};
    put_regid(b + iuvd::IMPLEMENTATION_IDENTIFIER, "*UDF LV Info", suffix);
    put_charspec(b + iuvd::LV_INFO_CHARACTER_SET);
    put_dstring(b + iuvd::LV_IDENTIFIER, context.options.udf_volume_id, iuvd::LV_IDENTIFIER_SIZE);
    put_implementation(b + iuvd::IMPLEMENTATION, context);
}

void fill_pd(std::uint8_t* b, const WriteContext& context) {
    put_le32(b + vd::SEQUENCE_NUMBER, 3);
    put_le16(b + pd::FLAGS, 1);  // space allocated
    // Partition number 0 is what the LVD's single Type 1 map refers to.
    put_le16(b + pd::NUMBER, 0);
    const std::uint8_t none[8] = {};
    put_regid(b + pd::CONTENTS, "+NSR03", none);
    // Partition header descriptor left zero: a read-only partition records no space table or bitmap.
    put_le32(b + pd::ACCESS_TYPE, 1);  // read-only
    put_le32(b + pd::START, PARTITION_START);
    put_le32(b + pd::LENGTH, context.layout.partition_length);
    put_implementation(b + pd::IMPLEMENTATION, context);
}

void fill_lvd(std::uint8_t* b, const WriteContext& context) {
    put_le32(b + vd::SEQUENCE_NUMBER, 4);
    put_charspec(b + lvd::DESCRIPTOR_CHARACTER_SET);
    put_dstring(b + lvd::IDENTIFIER, context.options.udf_volume_id,
                lvd::IDENTIFIER_SIZE);  // the label readers report
    put_le32(b + lvd::BLOCK_SIZE, BLOCK);
    put_domain(b + lvd::DOMAIN);
    // fill_file_set writes its descriptor with tag location 0 to match this address.
    put_long_ad(b + lvd::FILE_SET, 2 * BLOCK, 0, 0);       // file set descriptor and its terminator at LBN 0
    put_le32(b + lvd::MAP_TABLE_LENGTH, type1_map::SIZE);  // one type 1 map
    put_le32(b + lvd::MAP_COUNT, 1);
    put_implementation(b + lvd::IMPLEMENTATION, context);
    // Two blocks from LVID_LBA; fill_integrity writes the LVID there.
    put_le32(b + lvd::INTEGRITY_SEQUENCE + extent_ad::LENGTH, 2 * BLOCK);  // LVID + TD
    put_le32(b + lvd::INTEGRITY_SEQUENCE + extent_ad::LOCATION, LVID_LBA);
    // A single Type 1 map at lvd::MAPS, matching the map table length and count above. The LVD tag
    // length set in fill_volume_descriptor ends at this map.
    std::uint8_t* map = b + lvd::MAPS;
    map[type1_map::TYPE] = 1;
    map[type1_map::LENGTH] = type1_map::SIZE;
    put_le16(map + type1_map::VOLUME_SEQUENCE_NUMBER, 1);
    put_le16(map + type1_map::PARTITION_NUMBER, 0);
}

void fill_usd(std::uint8_t* b) {
    put_le32(b + vd::SEQUENCE_NUMBER, 5);
    put_le32(b + usd::DESCRIPTOR_COUNT, 0);  // a mastered disc has no free space
}

}  // namespace

// Moves each three-bit rwx class into its own five-bit UDF field, leaving the two upper bits of
// each field clear. Mode 0755 gives 5 | 5<<5 | 7<<10 = 7333.
std::uint32_t udf_permissions(std::uint32_t mode) {
    std::uint32_t other = mode & 07, group = (mode >> 3) & 07, owner = (mode >> 6) & 07;
    return other | (group << 5) | (owner << 10);
}

// identifier must point to at least five bytes; no terminator is copied.
void fill_recognition(std::uint8_t* block, const char* identifier) {
    std::memset(block, 0, BLOCK);
    block[vsd::TYPE] = 0;
    std::memcpy(block + vsd::IDENTIFIER, identifier, 5);
    block[vsd::VERSION] = 1;
}

// Points both the main and reserve sequences at VDS_BLOCKS blocks each. lba is the block the
// anchor will be written to and becomes its tag location.
void fill_anchor(std::uint8_t* block, std::uint32_t lba) {
    std::memset(block, 0, BLOCK);
    put_le32(block + avdp::MAIN_SEQUENCE + extent_ad::LENGTH, VDS_BLOCKS * BLOCK);
    put_le32(block + avdp::MAIN_SEQUENCE + extent_ad::LOCATION, MAIN_VDS_LBA);
    put_le32(block + avdp::RESERVE_SEQUENCE + extent_ad::LENGTH, VDS_BLOCKS * BLOCK);
    put_le32(block + avdp::RESERVE_SEQUENCE + extent_ad::LOCATION, RESERVE_VDS_LBA);
    finish_tag(block, TAG_AVDP, lba, 496);
}

void fill_terminator(std::uint8_t* block, std::uint32_t location) {
    std::memset(block, 0, BLOCK);
    finish_tag(block, TAG_TD, location, 496);
}

// Indexes 0 to 4 give PVD, IUVD, PD, LVD and USD, and any other index gives a terminator. Because
// the tag location is first_lba + index, one call per block serves both the main and the reserve
// sequence.
void fill_volume_descriptor(std::uint8_t* block, const WriteContext& context, std::uint32_t first_lba, int index) {
    std::memset(block, 0, BLOCK);
    std::uint32_t lba = first_lba + static_cast<std::uint32_t>(index);
    switch (index) {
        case 0:
            fill_pvd(block, context);
            finish_tag(block, TAG_PVD, lba, 496);
            break;
        case 1:
            fill_iuvd(block, context);
            finish_tag(block, TAG_IUVD, lba, 496);
            break;
        case 2:
            fill_pd(block, context);
            finish_tag(block, TAG_PD, lba, 496);
            break;
        case 3:
            fill_lvd(block, context);
            // The LVD length runs from the end of the tag through the end of its one partition
            // map.
            finish_tag(block, TAG_LVD, lba, lvd::MAPS - tag::SIZE + type1_map::SIZE);
            break;
        case 4:
            fill_usd(block);
            finish_tag(block, TAG_USD, lba, 8);
            break;
        default:
            fill_terminator(block, lba);  // 7-Zip refuses a sequence that ends without one
    }
}

void fill_integrity(std::uint8_t* b, const WriteContext& context) {
    const Layout& layout = context.layout;
    std::memset(b, 0, BLOCK);
    // With one partition, the free space table and size table each hold one 4-byte entry, and the
    // implementation-use area starts 8 bytes after TABLES.
    constexpr std::size_t partitions = 1;
    put_timestamp(b + lvid::RECORDING_TIME, context.recording_time_ns);
    put_le32(b + lvid::INTEGRITY_TYPE, 1);  // close integrity
    put_le64(b + lvid::NEXT_UNIQUE_ID, layout.next_unique_id);
    put_le32(b + lvid::PARTITION_COUNT, partitions);
    put_le32(b + lvid::IMPLEMENTATION_USE_LENGTH, lvid_use::SIZE);
    put_le32(b + lvid::TABLES, 0);                                         // free space
    put_le32(b + lvid::TABLES + 4 * partitions, layout.partition_length);  // size
    std::uint8_t* use = b + lvid::TABLES + 8 * partitions;
    put_implementation(use + lvid_use::IMPLEMENTATION, context);
    put_le32(use + lvid_use::FILES, layout.files);
    put_le32(use + lvid_use::DIRECTORIES, layout.directories);
    put_le16(use + lvid_use::MIN_READ_REVISION, MIN_READ_REVISION);
    put_le16(use + lvid_use::MIN_WRITE_REVISION, UDF_REVISION);
    put_le16(use + lvid_use::MAX_WRITE_REVISION, UDF_REVISION);
    // The tag length covers everything from the end of the tag to the end of the
    // implementation-use area.
    finish_tag(b, TAG_LVID, LVID_LBA, static_cast<std::uint16_t>(use + lvid_use::SIZE - b - tag::SIZE));
}

void fill_file_set(std::uint8_t* b, const WriteContext& context) {
    std::memset(b, 0, BLOCK);
    put_timestamp(b + fsd::RECORDING_TIME, context.recording_time_ns);
    put_le16(b + fsd::INTERCHANGE_LEVEL, 3);
    put_le16(b + fsd::MAX_INTERCHANGE_LEVEL, 3);
    put_le32(b + fsd::CHARACTER_SET_LIST, 1);
    put_le32(b + fsd::MAX_CHARACTER_SET_LIST, 1);
    put_charspec(b + fsd::LV_IDENTIFIER_CHARACTER_SET);
    put_dstring(b + fsd::LV_IDENTIFIER, context.options.udf_volume_id, fsd::LV_IDENTIFIER_SIZE);
    put_charspec(b + fsd::FILE_SET_CHARACTER_SET);
    put_dstring(b + fsd::FILE_SET_IDENTIFIER, context.options.udf_volume_id, fsd::FILE_SET_IDENTIFIER_SIZE);
    // The root ICB points at the root node's file entry; its UniqueID field is 0.
    put_long_ad(b + fsd::ROOT_ICB, BLOCK, context.nodes[ROOT_NODE].fe_lbn, 0);
    put_domain(b + fsd::DOMAIN);
    finish_tag(b, TAG_FSD, 0, 496);
}

// Writes a file entry into the block at node.fe_lbn. Directories get one short_ad over their FID
// stream; regular files get one per extent, and an empty file gets none.
void fill_file_entry(std::uint8_t* b, const WriteContext& context, NodeId id) {
    const Node& node = context.nodes[id];
    std::memset(b, 0, BLOCK);
    // ICB tag: strategy 4, one entry, short allocation descriptors (no embedded data: libudf cannot read it).
    std::uint8_t* icb = b + fe::ICB_TAG;
    put_le16(icb + icb_tag::STRATEGY_TYPE, 4);
    put_le16(icb + icb_tag::MAX_ENTRIES, 1);
    icb[icb_tag::FILE_TYPE] = node.is_dir ? icb_tag::FILE_TYPE_DIRECTORY : icb_tag::FILE_TYPE_REGULAR;
    put_le32(b + fe::UID, 0xFFFFFFFF);  // no owner: the mounting user's defaults apply
    put_le32(b + fe::GID, 0xFFFFFFFF);
    put_le32(b + fe::PERMISSIONS, udf_permissions(node.mode));
    // Links: a file has one FID; a directory its parent's FID plus the parent entry of each subdirectory.
    put_le16(b + fe::LINK_COUNT,
             static_cast<std::uint16_t>(std::min<std::uint32_t>(node.is_dir ? 1 + node.subdirs : 1, 0xFFFF)));
    // A directory's information length is the size of its FID stream, as built by encode_fids.
    std::uint64_t length = node.is_dir ? node.fid_bytes : node.size;
    put_le64(b + fe::INFORMATION_LENGTH, length);
    // Rounds up to whole blocks: a length of 1 records one block, and a length of 0 records none.
    put_le64(b + fe::BLOCKS_RECORDED, (length + BLOCK - 1) / BLOCK);
    put_timestamp(b + fe::ACCESS_TIME, node.mtime_ns);
    put_timestamp(b + fe::MODIFICATION_TIME, node.mtime_ns);
    put_timestamp(b + fe::ATTRIBUTE_TIME, node.mtime_ns);
    put_le32(b + fe::CHECKPOINT, 1);
    put_implementation(b + fe::IMPLEMENTATION, context);
    put_le64(b + fe::UNIQUE_ID, node.unique_id);
    std::uint32_t ads = 0;
    std::uint8_t* ad = b + fe::EXTENDED_ATTRIBUTES;  // no extended attributes: the descriptors start here
    if (node.is_dir) {
        // The whole FID stream is described by one extent starting at fid_lbn.
        put_le32(ad + short_ad::LENGTH, node.fid_bytes);
        put_le32(ad + short_ad::POSITION, node.fid_lbn);
        ads = 1;
    } else if (node.size > 0) {
        // Whole-block extents of at most 0x3FFFF800 bytes, the last one with the exact remaining length.
        std::uint64_t remaining = node.size;
        // Short allocation descriptors hold partition-relative block numbers.
        std::uint32_t lbn = node.data_lba - PARTITION_START;
        while (remaining > 0) {
            std::uint64_t extent = std::min(remaining, UDF_MAX_EXTENT);
            put_le32(ad + short_ad::SIZE * ads + short_ad::LENGTH, static_cast<std::uint32_t>(extent));
            put_le32(ad + short_ad::SIZE * ads + short_ad::POSITION, lbn);
            // Advancing by extent / BLOCK is exact because every extent but the last is
            // UDF_MAX_EXTENT long. A file one byte longer than UDF_MAX_EXTENT gets two
            // descriptors, the second of 1 byte at the first's block plus UDF_MAX_EXTENT / BLOCK.
            lbn += static_cast<std::uint32_t>(extent / BLOCK);
            remaining -= extent;
            ++ads;
        }
    }
    put_le32(b + fe::EXTENDED_ATTRIBUTES_LENGTH, 0);
    put_le32(b + fe::ALLOCATION_DESCRIPTORS_LENGTH, short_ad::SIZE * ads);
    // The tag length ends after the last allocation descriptor written.
    finish_tag(b, TAG_FE, node.fe_lbn,
               static_cast<std::uint16_t>(fe::EXTENDED_ATTRIBUTES - tag::SIZE + short_ad::SIZE * ads));
}

// The implementation-use length is always 0, so the identifier starts at IMPLEMENTATION_USE.
// Header plus identifier is rounded up to a multiple of 4; with an empty identifier the size is
// IMPLEMENTATION_USE rounded up.
std::uint32_t fid_size(std::size_t identifier_bytes) {
    return static_cast<std::uint32_t>((fid::IMPLEMENTATION_USE + identifier_bytes + 3) & ~std::size_t{3});
}

// Returns a directory's FID stream: the parent FID first, then one FID per child in the order of
// dir.children. Its length is what fill_file_entry expects as fid_bytes.
std::string encode_fids(const WriteContext& context, NodeId directory) {
    const Node& dir = context.nodes[directory];
    std::string stream;
    auto append = [&](const Node& target, std::uint8_t characteristics, const std::string& identifier) {
        std::uint32_t size = fid_size(identifier.size());
        // The record starts zeroed, so the padding up to size is zero bytes; size must not exceed
        // BLOCK.
        std::uint8_t record[BLOCK] = {};
        put_le16(record + fid::FILE_VERSION, 1);
        record[fid::CHARACTERISTICS] = characteristics;
        record[fid::IDENTIFIER_LENGTH] = static_cast<std::uint8_t>(identifier.size());
        // Each FID's ICB points at the target's file entry and carries the low 32 bits of its
        // UniqueID.
        put_long_ad(record + fid::ICB, BLOCK, target.fe_lbn, static_cast<std::uint32_t>(target.unique_id));
        put_le16(record + fid::IMPLEMENTATION_USE_LENGTH, 0);
        std::memcpy(record + fid::IMPLEMENTATION_USE, identifier.data(), identifier.size());
        // TagLocation is the block the FID starts in; the CRC covers the padding (7-Zip and Linux check).
        std::uint32_t location = dir.fid_lbn + static_cast<std::uint32_t>(stream.size() / BLOCK);
        finish_tag(record, TAG_FID, location, static_cast<std::uint16_t>(size - tag::SIZE));
        stream.append(reinterpret_cast<const char*>(record), size);
    };
    // The parent entry; the root's is itself.
    append(context.nodes[dir.parent], fid::CHARACTERISTIC_DIRECTORY | fid::CHARACTERISTIC_PARENT, {});
    for (NodeId id : dir.children) {
        const Node& child = context.nodes[id];
        // The name was checked when it was added; it is encoded again here rather than kept for every entry.
        append(child, child.is_dir ? fid::CHARACTERISTIC_DIRECTORY : 0,
               cs0_from_utf8(child.name).value_or(std::string()));
    }
    return stream;
}

}  // namespace discimage
