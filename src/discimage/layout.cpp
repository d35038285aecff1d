#include "discimage/layout.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "discimage/iso9660_structures.h"
#include "discimage/rock_ridge.h"
#include "discimage/udf_structures.h"

namespace discimage {
namespace {

constexpr std::uint32_t MAX_PATH_TABLE_DIRECTORIES = 65535;  // parent numbers are 16-bit

std::uint32_t checked_add(std::uint64_t lba, std::uint64_t blocks) {
    std::uint64_t end = lba + blocks;
    if (end > std::numeric_limits<std::uint32_t>::max() - TAIL_BLOCKS)
        throw ImageError("the image would exceed the 8 TiB that 32-bit block numbers address");
    return static_cast<std::uint32_t>(end);
}

std::string display_path(const std::vector<Node>& nodes, NodeId id) {
    std::string path;
    for (NodeId at = id; at != ROOT_NODE; at = nodes[at].parent) path = "/" + nodes[at].name + path;
    return path.empty() ? "/" : path;
}

void sort_children(std::vector<Node>& nodes) {
    for (NodeId id = 0; id < nodes.size(); ++id) {
        Node& dir = nodes[id];
        if (!dir.is_dir) continue;
        // UDF: code-point order of the exact names (byte order of UTF-8); names must be unique.
        std::sort(dir.children.begin(), dir.children.end(),
                  [&](NodeId a, NodeId b) { return nodes[a].name < nodes[b].name; });
        for (std::size_t i = 1; i < dir.children.size(); ++i)
            if (nodes[dir.children[i]].name == nodes[dir.children[i - 1]].name)
                throw ImageError("duplicate name " + display_path(nodes, dir.children[i]));
        // ISO 9660: ECMA-119 9.3 order; aliases must differ even with ";1" and a bare "." stripped, so a
        // directory DATA and a file DATA never meet in one directory.
        dir.iso_children = dir.children;
        std::sort(dir.iso_children.begin(), dir.iso_children.end(),
                  [&](NodeId a, NodeId b) { return iso_alias_less(nodes[a].iso_name, nodes[b].iso_name); });
        for (std::size_t i = 1; i < dir.iso_children.size(); ++i) {
            const Node& a = nodes[dir.iso_children[i - 1]];
            const Node& b = nodes[dir.iso_children[i]];
            if (a.iso_name == b.iso_name)
                throw ImageError("duplicate ISO 9660 name " + b.iso_name + " for " +
                                 display_path(nodes, dir.iso_children[i]) + " and " +
                                 display_path(nodes, dir.iso_children[i - 1]));
        }
        dir.subdirs = 0;
        for (NodeId child : dir.children) dir.subdirs += nodes[child].is_dir ? 1 : 0;
    }
}

std::vector<NodeId> breadth_first(const std::vector<Node>& nodes, bool iso_order) {
    std::vector<NodeId> order{ROOT_NODE};
    for (std::size_t i = 0; i < order.size(); ++i)
        for (NodeId child : iso_order ? nodes[order[i]].iso_children : nodes[order[i]].children)
            if (nodes[child].is_dir) order.push_back(child);
    return order;
}

}  // namespace

Layout lay_out(std::vector<Node>& nodes, std::int64_t recording_time_ns, const WriterOptions& options) {
    sort_children(nodes);
    Layout layout;
    layout.udf_dirs = breadth_first(nodes, false);
    layout.iso_dirs = breadth_first(nodes, true);
    layout.directories = static_cast<std::uint32_t>(layout.udf_dirs.size());
    layout.files = static_cast<std::uint32_t>(nodes.size() - layout.udf_dirs.size());
    if (layout.iso_dirs.size() > MAX_PATH_TABLE_DIRECTORIES)
        throw ImageError("more than 65535 directories do not fit the ISO 9660 path table");

    // UDF Unique IDs (UDF 3.2.1.1): the root 0, every other entry from 16 on; the root is never a child.
    std::uint64_t next_id = 16;
    for (NodeId dir : layout.udf_dirs)
        for (NodeId child : nodes[dir].children) nodes[child].unique_id = next_id++;
    nodes[ROOT_NODE].unique_id = 0;
    layout.next_unique_id = next_id;

    // ISO 9660 structures first, inside the partition after the FSD and its terminator (UDF never references
    // them): path tables, directories, then the Rock Ridge continuation blocks.
    std::uint64_t lba = PARTITION_START + 2;
    std::uint32_t number = 1;
    for (NodeId id : layout.iso_dirs) nodes[id].path_number = number++;
    nodes[ROOT_NODE].mtime_ns = recording_time_ns;
    WriteContext sizing{nodes, layout, options, recording_time_ns};
    layout.path_table_bytes = static_cast<std::uint32_t>(encode_path_table(sizing, false).size());
    layout.l_path_lba = static_cast<std::uint32_t>(lba);
    lba = checked_add(lba, blocks_for(layout.path_table_bytes));
    layout.m_path_lba = static_cast<std::uint32_t>(lba);
    lba = checked_add(lba, blocks_for(layout.path_table_bytes));

    // Continuation areas: the ER first, then long names; an area never crosses a block (Linux reads one).
    std::uint64_t ce_bytes = ER_ENTRY_SIZE;
    std::vector<std::pair<NodeId, std::uint64_t>> areas;
    for (NodeId dir : layout.iso_dirs)
        for (NodeId child : nodes[dir].iso_children)
            if (nm_in_continuation(nodes[child])) {
                std::size_t length = rr_nm_chain(nodes[child].name).size();
                if (length > BLOCK) throw ImageError("name too long for Rock Ridge: " + display_path(nodes, child));
                if (ce_bytes % BLOCK + length > BLOCK) ce_bytes += BLOCK - ce_bytes % BLOCK;
                areas.emplace_back(child, ce_bytes);
                nodes[child].ce_length = static_cast<std::uint16_t>(length);
                ce_bytes += length;
                layout.ce_nodes.push_back(child);
            }
    // Directory sizes do not depend on locations, so they are measured with the locations still unset.
    for (NodeId id : layout.iso_dirs) {
        Node& dir = nodes[id];
        std::uint64_t bytes = encode_iso_directory(sizing, id).size();
        if (bytes > std::numeric_limits<std::uint32_t>::max() - BLOCK)
            throw ImageError("directory too large: " + display_path(nodes, id));
        dir.iso_bytes = static_cast<std::uint32_t>(bytes);
        dir.iso_lba = static_cast<std::uint32_t>(lba);
        lba = checked_add(lba, blocks_for(bytes));
    }
    layout.ce_first_lba = static_cast<std::uint32_t>(lba);
    layout.ce_blocks = blocks_for(ce_bytes);
    for (auto& [id, offset] : areas) {
        nodes[id].ce_lba = layout.ce_first_lba + static_cast<std::uint32_t>(offset / BLOCK);
        nodes[id].ce_offset = static_cast<std::uint16_t>(offset % BLOCK);
    }
    lba = checked_add(lba, layout.ce_blocks);

    // UDF file structure after the ISO 9660 one: each directory's FE and FID blocks, then file FEs. The last
    // blocks of the partition are then always ones UDF references (FEs, FIDs or data): 7-Zip takes the end of
    // the last referenced extent as the end of the volume and looks for the closing anchor there.
    for (NodeId id : layout.udf_dirs) {
        Node& dir = nodes[id];
        std::uint64_t bytes = fid_size(0);
        for (NodeId child : dir.children) bytes += fid_size(nodes[child].cs0_bytes);
        if (bytes > std::numeric_limits<std::uint32_t>::max())
            throw ImageError("directory too large: " + display_path(nodes, id));
        dir.fid_bytes = static_cast<std::uint32_t>(bytes);
        dir.fe_lbn = static_cast<std::uint32_t>(lba - PARTITION_START);
        dir.fid_lbn = dir.fe_lbn + 1;
        lba = checked_add(lba, 1 + blocks_for(bytes));
    }
    for (NodeId dir : layout.udf_dirs)
        for (NodeId child : nodes[dir].children)
            if (!nodes[child].is_dir) {
                nodes[child].fe_lbn = static_cast<std::uint32_t>(lba - PARTITION_START);
                layout.file_fes.push_back(child);
                lba = checked_add(lba, 1);
            }

    // File data in the code-point order of full paths: the order in which a verifier reads files back, so a
    // disc is read front to back.
    std::vector<std::string> dir_paths(nodes.size());
    for (NodeId id : layout.udf_dirs)
        if (id != ROOT_NODE) dir_paths[id] = dir_paths[nodes[id].parent] + nodes[id].name + "/";
    std::vector<std::pair<std::string, NodeId>> files;
    for (NodeId id : layout.file_fes)
        if (nodes[id].size > 0) files.emplace_back(dir_paths[nodes[id].parent] + nodes[id].name, id);
    dir_paths = {};
    std::sort(files.begin(), files.end());
    layout.data_first_lba = static_cast<std::uint32_t>(lba);
    for (const auto& [path, id] : files) {
        Node& file = nodes[id];
        std::uint64_t extents = (file.size + UDF_MAX_EXTENT - 1) / UDF_MAX_EXTENT;
        if (extents > MAX_FILE_EXTENTS) throw ImageError("file too large for one UDF File Entry: /" + path);
        file.data_lba = static_cast<std::uint32_t>(lba);
        lba = checked_add(lba, blocks_for(file.size));
        layout.data_order.push_back(id);
    }

    // The partition ends right after the last data block (7-Zip rejects extents beyond it); anchors follow.
    layout.partition_length = static_cast<std::uint32_t>(lba - PARTITION_START);
    layout.end_anchor_lba = static_cast<std::uint32_t>(lba);
    layout.last_lba = static_cast<std::uint32_t>(lba + TAIL_BLOCKS);
    return layout;
}

}  // namespace discimage
