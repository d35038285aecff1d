// ISO 9660 reader with Rock Ridge (SUSP continuation areas, NM names, relocated directories) and Joliet
// (UCS-2 names in a supplementary volume descriptor). Multi-extent files are merged into one file whose
// content is the concatenation of its sections. Used through ImageReader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discimage/image_reader.h"
#include "discimage/sector_reader.h"

namespace discimage {

class IsoReader {
public:
    /// Reads the volume descriptors; never throws for a missing or damaged volume.
    explicit IsoReader(std::shared_ptr<const SectorReader> source);

    bool has_iso9660() const { return primary_.present; }
    bool has_rock_ridge() const { return primary_.present && rock_ridge_; }
    bool has_joliet() const { return joliet_.present; }

    /// `name_space` is ROCK_RIDGE, JOLIET or ISO9660.
    FileSizes list_files(NameSpace name_space) const;
    std::uint64_t file_size(NameSpace name_space, std::string_view path) const;
    std::uint64_t stream_file(NameSpace name_space, std::string_view path, const ChunkSink& sink) const;
    DataExtents file_extents(NameSpace name_space, std::string_view path) const;

private:
    struct Section {
        std::uint32_t lba = 0;
        std::uint32_t length = 0;
    };
    struct Node {
        bool directory = false;
        std::vector<Section> sections;  // a directory has exactly one
    };
    using Directory = std::map<std::string, Node>;
    struct Tree {
        bool present = false;
        Section root;
    };

    const Tree& tree(NameSpace name_space) const;
    const Directory& directory(NameSpace name_space, const Section& extent, const std::string& path) const;
    Node resolve(NameSpace name_space, std::string_view path) const;

    std::shared_ptr<const SectorReader> source_;
    Tree primary_;
    Tree joliet_;
    bool rock_ridge_ = false;
    std::size_t susp_skip_ = 0;
    mutable std::map<std::pair<int, std::uint32_t>, std::shared_ptr<const Directory>> directories_;
    mutable std::size_t cached_entries_ = 0;
};

}  // namespace discimage
