#include "discimage/udf_structures.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "discimage/bytes.h"
#include "discimage/udf_common.h"

namespace discimage {
namespace {

constexpr std::uint16_t UDF_REVISION = 0x0260;
constexpr std::uint16_t MIN_READ_REVISION = 0x0250;  // 2.60 media may not ask more; Linux < 6.2 refuses 0x0260
constexpr std::uint8_t OS_CLASS_UNIX = 4, OS_LINUX = 5;

void put_regid(std::uint8_t* p, std::string_view identifier, const std::uint8_t (&suffix)[8]) {
    std::memset(p, 0, 32);
    std::memcpy(p + 1, identifier.data(), std::min<std::size_t>(identifier.size(), 23));
    std::memcpy(p + 24, suffix, 8);
}

// Domain suffix (UDF 2.1.5.3): revision, then hard and soft write-protect, as a pressed disc is read-only.
void put_domain(std::uint8_t* p) {
    const std::uint8_t suffix[8] = {0x60, 0x02, 0x03, 0, 0, 0, 0, 0};
    put_regid(p, "*OSTA UDF Compliant", suffix);
}

void put_implementation(std::uint8_t* p, const WriteContext& context) {
    const std::uint8_t suffix[8] = {OS_CLASS_UNIX, OS_LINUX, 0, 0, 0, 0, 0, 0};
    put_regid(p, context.options.implementation_id, suffix);
}

void put_charspec(std::uint8_t* p) {
    std::memset(p, 0, 64);
    std::memcpy(p + 1, "OSTA Compressed Unicode", 23);  // CS0 (type 0)
}

void put_dstring(std::uint8_t* p, std::string_view text, std::size_t size) {
    std::string field = dstring_from_utf8(text, size);
    std::memcpy(p, field.data(), size);
}

// Timestamp (ECMA-167 1/7.3): type 1 ("local time") with a zone offset of 0 minutes, as UDF 2.1.4 asks.
void put_timestamp(std::uint8_t* p, std::int64_t time_ns) {
    std::int64_t seconds = time_ns / 1000000000;
    std::int64_t fraction = time_ns % 1000000000;
    if (fraction < 0) fraction += 1000000000, --seconds;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    put_le16(p, 0x1000);
    put_le16(p + 2, static_cast<std::uint16_t>(std::clamp(tm.tm_year + 1900, 1, 9999)));
    p[4] = static_cast<std::uint8_t>(tm.tm_mon + 1);
    p[5] = static_cast<std::uint8_t>(tm.tm_mday);
    p[6] = static_cast<std::uint8_t>(tm.tm_hour);
    p[7] = static_cast<std::uint8_t>(tm.tm_min);
    p[8] = static_cast<std::uint8_t>(std::min(tm.tm_sec, 59));
    p[9] = static_cast<std::uint8_t>(fraction / 10000000);
    p[10] = static_cast<std::uint8_t>(fraction / 100000 % 100);
    p[11] = static_cast<std::uint8_t>(fraction / 1000 % 100);
}

void put_long_ad(std::uint8_t* p, std::uint32_t length, std::uint32_t lbn, std::uint32_t unique_id_low) {
    put_le32(p, length);
    put_le32(p + 4, lbn);
    put_le16(p + 8, 0);  // partition reference 0
    put_le16(p + 10, 0);
    put_le32(p + 12, unique_id_low);  // UDF 2.3.4.3: FID ICB implementation use carries the target's UniqueID
}

std::string volume_set_id(const WriteContext& context) {
    // blkid derives the filesystem UUID from the first 16 characters, so they are hex digits.
    return context.options.volume_set_id.value_or("");
}

void fill_pvd(std::uint8_t* b, const WriteContext& context) {
    put_le32(b + 16, 1);  // volume descriptor sequence number
    put_le32(b + 20, 0);  // primary volume descriptor number
    put_dstring(b + 24, context.options.udf_volume_id, 32);  // room for 30 characters; the LVD holds the label
    put_le16(b + 56, 1);
    put_le16(b + 58, 1);
    put_le16(b + 60, 2);  // interchange level 2: single volume
    put_le16(b + 62, 2);
    put_le32(b + 64, 1);  // CS0 only
    put_le32(b + 68, 1);
    put_dstring(b + 72, volume_set_id(context), 128);
    put_charspec(b + 200);
    put_charspec(b + 264);
    put_timestamp(b + 376, context.recording_time_ns);
    put_implementation(b + 388, context);
}

void fill_iuvd(std::uint8_t* b, const WriteContext& context) {
    put_le32(b + 16, 2);
    const std::uint8_t suffix[8] = {0x60, 0x02, OS_CLASS_UNIX, OS_LINUX, 0, 0, 0, 0};
    put_regid(b + 20, "*UDF LV Info", suffix);
    put_charspec(b + 52);
    put_dstring(b + 116, context.options.udf_volume_id, 128);
    put_implementation(b + 352, context);
}

void fill_pd(std::uint8_t* b, const WriteContext& context) {
    put_le32(b + 16, 3);
    put_le16(b + 20, 1);  // space allocated
    put_le16(b + 22, 0);  // partition number
    const std::uint8_t none[8] = {};
    put_regid(b + 24, "+NSR03", none);
    // Partition header descriptor left zero: a read-only partition records no space table or bitmap.
    put_le32(b + 184, 1);  // access type: read-only
    put_le32(b + 188, PARTITION_START);
    put_le32(b + 192, context.layout.partition_length);
    put_implementation(b + 196, context);
}

void fill_lvd(std::uint8_t* b, const WriteContext& context) {
    put_le32(b + 16, 4);
    put_charspec(b + 20);
    put_dstring(b + 84, context.options.udf_volume_id, 128);  // the label readers report
    put_le32(b + 212, BLOCK);
    put_domain(b + 216);
    put_long_ad(b + 248, 2 * BLOCK, 0, 0);  // file set descriptor and its terminator at LBN 0
    put_le32(b + 264, 6);                   // map table length: one type 1 map
    put_le32(b + 268, 1);
    put_implementation(b + 272, context);
    put_le32(b + 432, 2 * BLOCK);  // integrity sequence: LVID + TD
    put_le32(b + 436, LVID_LBA);
    b[440] = 1;  // type 1 partition map
    b[441] = 6;
    put_le16(b + 442, 1);  // volume sequence number
    put_le16(b + 444, 0);  // partition number
}

void fill_usd(std::uint8_t* b) {
    put_le32(b + 16, 5);
    put_le32(b + 20, 0);  // a mastered disc has no free space
}

}  // namespace

std::uint32_t udf_permissions(std::uint32_t mode) {
    std::uint32_t other = mode & 07, group = (mode >> 3) & 07, owner = (mode >> 6) & 07;
    return other | (group << 5) | (owner << 10);
}

void fill_recognition(std::uint8_t* block, const char* identifier) {
    std::memset(block, 0, BLOCK);
    std::memcpy(block + 1, identifier, 5);
    block[6] = 1;
}

void fill_anchor(std::uint8_t* block, std::uint32_t lba) {
    std::memset(block, 0, BLOCK);
    put_le32(block + 16, VDS_BLOCKS * BLOCK);
    put_le32(block + 20, MAIN_VDS_LBA);
    put_le32(block + 24, VDS_BLOCKS * BLOCK);
    put_le32(block + 28, RESERVE_VDS_LBA);
    finish_tag(block, TAG_AVDP, lba, 496);
}

void fill_terminator(std::uint8_t* block, std::uint32_t location) {
    std::memset(block, 0, BLOCK);
    finish_tag(block, TAG_TD, location, 496);
}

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
            finish_tag(block, TAG_LVD, lba, 424 + 6);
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
    put_timestamp(b + 16, context.recording_time_ns);
    put_le32(b + 28, 1);  // close integrity
    put_le64(b + 40, layout.next_unique_id);
    put_le32(b + 72, 1);   // partitions
    put_le32(b + 76, 46);  // implementation use length
    put_le32(b + 80, 0);   // free space
    put_le32(b + 84, layout.partition_length);
    put_implementation(b + 88, context);
    put_le32(b + 120, layout.files);
    put_le32(b + 124, layout.directories);
    put_le16(b + 128, MIN_READ_REVISION);
    put_le16(b + 130, UDF_REVISION);
    put_le16(b + 132, UDF_REVISION);
    finish_tag(b, TAG_LVID, LVID_LBA, 134 - 16);
}

void fill_file_set(std::uint8_t* b, const WriteContext& context) {
    std::memset(b, 0, BLOCK);
    put_timestamp(b + 16, context.recording_time_ns);
    put_le16(b + 28, 3);
    put_le16(b + 30, 3);
    put_le32(b + 32, 1);
    put_le32(b + 36, 1);
    put_charspec(b + 48);
    put_dstring(b + 112, context.options.udf_volume_id, 128);
    put_charspec(b + 240);
    put_dstring(b + 304, context.options.udf_volume_id, 32);
    put_long_ad(b + 400, BLOCK, context.nodes[ROOT_NODE].fe_lbn, 0);
    put_domain(b + 416);
    finish_tag(b, TAG_FSD, 0, 496);
}

void fill_file_entry(std::uint8_t* b, const WriteContext& context, NodeId id) {
    const Node& node = context.nodes[id];
    std::memset(b, 0, BLOCK);
    // ICB tag: strategy 4, one entry, short allocation descriptors (no embedded data: libudf cannot read it).
    put_le16(b + 16 + 4, 4);
    put_le16(b + 16 + 8, 1);
    b[16 + 11] = node.is_dir ? 4 : 5;
    put_le32(b + 36, 0xFFFFFFFF);  // no owner: the mounting user's defaults apply
    put_le32(b + 40, 0xFFFFFFFF);
    put_le32(b + 44, udf_permissions(node.mode));
    // Links: a file has one FID; a directory its parent's FID plus the parent entry of each subdirectory.
    put_le16(b + 48, static_cast<std::uint16_t>(std::min<std::uint32_t>(node.is_dir ? 1 + node.subdirs : 1, 0xFFFF)));
    std::uint64_t length = node.is_dir ? node.fid_bytes : node.size;
    put_le64(b + 56, length);
    put_le64(b + 64, (length + BLOCK - 1) / BLOCK);
    put_timestamp(b + 72, node.mtime_ns);
    put_timestamp(b + 84, node.mtime_ns);
    put_timestamp(b + 96, node.mtime_ns);
    put_le32(b + 108, 1);  // checkpoint
    put_implementation(b + 128, context);
    put_le64(b + 160, node.unique_id);
    std::uint32_t ads = 0;
    std::uint8_t* ad = b + 176;
    if (node.is_dir) {
        put_le32(ad, node.fid_bytes);
        put_le32(ad + 4, node.fid_lbn);
        ads = 1;
    } else if (node.size > 0) {
        // Whole-block extents of at most 0x3FFFF800 bytes, the last one with the exact remaining length.
        std::uint64_t remaining = node.size;
        std::uint32_t lbn = node.data_lba - PARTITION_START;
        while (remaining > 0) {
            std::uint64_t extent = std::min(remaining, UDF_MAX_EXTENT);
            put_le32(ad + 8 * ads, static_cast<std::uint32_t>(extent));
            put_le32(ad + 8 * ads + 4, lbn);
            lbn += static_cast<std::uint32_t>(extent / BLOCK);
            remaining -= extent;
            ++ads;
        }
    }
    put_le32(b + 168, 0);
    put_le32(b + 172, 8 * ads);
    finish_tag(b, TAG_FE, node.fe_lbn, static_cast<std::uint16_t>(160 + 8 * ads));
}

std::uint32_t fid_size(std::size_t identifier_bytes) {
    return static_cast<std::uint32_t>((38 + identifier_bytes + 3) & ~std::size_t{3});
}

std::string encode_fids(const WriteContext& context, NodeId directory) {
    const Node& dir = context.nodes[directory];
    std::string stream;
    auto append = [&](const Node& target, std::uint8_t characteristics, const std::string& identifier) {
        std::uint32_t size = fid_size(identifier.size());
        std::uint8_t fid[BLOCK] = {};
        put_le16(fid + 16, 1);  // file version number
        fid[18] = characteristics;
        fid[19] = static_cast<std::uint8_t>(identifier.size());
        put_long_ad(fid + 20, BLOCK, target.fe_lbn, static_cast<std::uint32_t>(target.unique_id));
        put_le16(fid + 36, 0);  // no implementation use
        std::memcpy(fid + 38, identifier.data(), identifier.size());
        // TagLocation is the block the FID starts in; the CRC covers the padding (7-Zip and Linux check).
        std::uint32_t location = dir.fid_lbn + static_cast<std::uint32_t>(stream.size() / BLOCK);
        finish_tag(fid, TAG_FID, location, static_cast<std::uint16_t>(size - 16));
        stream.append(reinterpret_cast<const char*>(fid), size);
    };
    append(context.nodes[dir.parent], 0x0A, {});  // parent entry (directory + parent); the root's is itself
    for (NodeId id : dir.children) {
        const Node& child = context.nodes[id];
        append(child, child.is_dir ? 0x02 : 0x00, child.cs0);
    }
    return stream;
}

}  // namespace discimage
