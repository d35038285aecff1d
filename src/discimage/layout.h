// The writer's tree and the sector map: where every structure of a bridge image goes, decided before the first
// byte is written so that every cross reference is known and the image size is exact.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "discimage/image_writer.h"
#include "discimage/udf_fields.h"

namespace discimage {

inline constexpr std::uint32_t BLOCK = 2048;
inline constexpr std::uint32_t FIRST_ANCHOR_LBA = 256;
inline constexpr std::uint32_t PARTITION_START = 257;  // LBN 0 = file set descriptor, LBN 1 = its terminator
inline constexpr std::uint32_t MAIN_VDS_LBA = 32;
inline constexpr std::uint32_t RESERVE_VDS_LBA = 64;  // another 32-sector (BD ECC) block than the main copy
inline constexpr std::uint32_t VDS_BLOCKS = 16;
inline constexpr std::uint32_t LVID_LBA = 80;
inline constexpr std::uint32_t TAIL_BLOCKS = 256;             // AVDP at N-256 and at N
inline constexpr std::uint64_t UDF_MAX_EXTENT = 0x3FFFF800;   // 2^30 - 1 rounded down to whole blocks
inline constexpr std::uint64_t ISO_MAX_SECTION = 0xFFFFF800;  // 4 GiB - 2048, a block multiple
// short_ads that fit one File Entry.
inline constexpr std::uint32_t MAX_FILE_EXTENTS = (BLOCK - udf::fe::EXTENDED_ATTRIBUTES) / udf::short_ad::SIZE;

struct Node {
    std::string name;      // exact name, UTF-8 (empty for the root)
    std::string iso_name;  // ISO 9660 alias as given: NAME, NAME.EXT or a directory identifier
    std::string source;    // files: where the bytes come from
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint32_t mode = 0;
    NodeId parent = ROOT_NODE;
    bool is_dir = false;
    std::uint8_t cs0_bytes = 0;        // the length of the name as a UDF file identifier
    std::vector<NodeId> children;      // UDF order once laid out
    std::vector<NodeId> iso_children;  // ISO 9660 order once laid out

    // Filled by the layout.
    std::uint64_t unique_id = 0;
    std::uint32_t fe_lbn = 0;
    std::uint32_t data_lba = 0;                // files with data
    std::uint32_t fid_lbn = 0, fid_bytes = 0;  // directories: UDF FID stream
    std::uint32_t iso_lba = 0, iso_bytes = 0;  // directories: ISO 9660 extent
    std::uint32_t path_number = 0;             // directories: path table record number, from 1
    std::uint32_t subdirs = 0;
    std::uint32_t ce_lba = 0;  // Rock Ridge NM in a continuation area when ce_length > 0
    std::uint16_t ce_offset = 0, ce_length = 0;
};

struct Layout {
    std::uint32_t partition_length = 0;  // L
    std::uint32_t end_anchor_lba = 0;    // P + L = N - 256
    std::uint32_t last_lba = 0;          // N
    std::uint32_t path_table_bytes = 0;
    std::uint32_t l_path_lba = 0, m_path_lba = 0;
    std::uint32_t ce_first_lba = 0, ce_blocks = 0;
    std::uint32_t data_first_lba = 0;
    std::uint64_t next_unique_id = 0;
    std::uint32_t files = 0, directories = 0;
    std::vector<NodeId> udf_dirs;    // breadth first, UDF order: FE and FID blocks in this order
    std::vector<NodeId> file_fes;    // file FEs in block order
    std::vector<NodeId> iso_dirs;    // path table order
    std::vector<NodeId> ce_nodes;    // nodes with NM in a continuation area, in area order
    std::vector<NodeId> data_order;  // files with data, in the order of their full paths

    std::uint64_t image_bytes() const { return (static_cast<std::uint64_t>(last_lba) + 1) * BLOCK; }
};

struct WriteContext {
    const std::vector<Node>& nodes;
    const Layout& layout;
    const WriterOptions& options;
    std::int64_t recording_time_ns;
};

/// Sorts every directory, checks names for duplicates, assigns Unique IDs and every location. Throws
/// ImageError for trees that cannot be recorded.
Layout lay_out(std::vector<Node>& nodes, std::int64_t recording_time_ns, const WriterOptions& options);

inline std::uint32_t blocks_for(std::uint64_t bytes) { return static_cast<std::uint32_t>((bytes + BLOCK - 1) / BLOCK); }

}  // namespace discimage
