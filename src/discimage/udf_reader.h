// UDF volume reader (ECMA-167 / OSTA UDF 1.02 to 2.60): anchors, volume descriptor sequences, Type 1 and
// metadata partitions, file entries and extended file entries, short/long/extended allocation descriptors
// with continuation extents, embedded data and directory streams. Used through ImageReader.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discimage/image_reader.h"
#include "discimage/sector_reader.h"

namespace discimage {

class UdfReader {
public:
    /// Looks for a UDF volume; never throws for a missing or damaged one (see present() and problem()).
    explicit UdfReader(std::shared_ptr<const SectorReader> source);

    /// The volume recognition sequence holds NSR02 or NSR03.
    bool announced() const { return announced_; }
    bool present() const { return present_; }
    const std::string& problem() const { return problem_; }

    std::string volume_identifier() const;
    const std::array<std::uint8_t, 128>& volume_identifier_dstring() const { return lv_identifier_; }

    FileSizes list_files() const;
    std::uint64_t file_size(std::string_view path) const;
    std::uint64_t stream_file(std::string_view path, const ChunkSink& sink) const;
    DataExtents file_extents(std::string_view path) const;

    /// A logical block address: partition reference (index into the partition maps) and block number.
    struct Address {
        std::uint16_t partition = 0;
        std::uint32_t block = 0;
        auto operator<=>(const Address&) const = default;
    };

private:
    struct Partition {
        std::uint16_t number = 0;
        bool metadata = false;
        std::uint32_t metadata_file = 0;
        std::uint32_t mirror_file = 0;
        // Resolved: physical start and length (Type 1), or the metadata file's extents (metadata).
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> metadata_extents;  // (physical LBA, blocks)
        std::uint16_t physical_ref = 0;
    };
    struct Extent {
        int type = 0;  // 0 recorded, 1 allocated only, 2 sparse
        std::uint32_t length = 0;
        Address address;
    };
    struct Entry {
        std::uint8_t file_type = 0;
        std::uint64_t information_length = 0;
        bool embedded = false;
        std::uint64_t embedded_offset = 0;  // byte offset of the embedded data in the image
        std::vector<std::uint8_t> embedded_data;
        std::vector<Extent> extents;
    };
    struct DirEntry {
        bool directory = false;
        Address icb;
    };
    using Directory = std::map<std::string, DirEntry>;

    void load();
    void load_partitions(const std::vector<std::uint8_t>& lvd,
                         const std::map<std::uint16_t, std::vector<std::uint8_t>>& pds);
    std::uint64_t physical_block(Address address) const;
    std::vector<std::uint8_t> read_block(Address address) const;
    Entry read_entry(Address address, bool with_extents) const;
    void collect_extents(Entry& entry, const std::uint8_t* ads, std::size_t size, int ad_type,
                         std::uint16_t partition) const;
    /// Where the entry's content lies, cut to its information length; throws for descriptors that end before
    /// it or point outside their partition or the image.
    DataExtents extents_of(const Entry& entry) const;
    void stream_entry(const Entry& entry, const ChunkSink& sink) const;
    void require_present() const;
    std::vector<std::uint8_t> read_stream(const Entry& entry, std::uint64_t cap, std::string_view what) const;
    const Directory& directory(Address icb, const std::string& path) const;
    DirEntry resolve(std::string_view path) const;

    std::shared_ptr<const SectorReader> source_;
    bool announced_ = false;
    bool present_ = false;
    std::string problem_;
    std::array<std::uint8_t, 128> lv_identifier_{};
    std::vector<Partition> partitions_;
    Address root_;
    mutable std::map<Address, std::shared_ptr<const Directory>> directories_;
    mutable std::size_t cached_entries_ = 0;
};

}  // namespace discimage
