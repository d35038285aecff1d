// Reading an ISO 9660 / Rock Ridge / Joliet / UDF image without mounting it: which name spaces it carries,
// the files of one name space with their logical sizes, one file's content in order, and the UDF label.
//
// Every image is treated as hostile input: descriptors and extents are bounds-checked against the image,
// loops in directories and continuation chains are detected, and allocations are capped. Anything that does
// not hold up is reported as ImageReadError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "discimage/sector_reader.h"

namespace discimage {

/// In order of preference.
enum class NameSpace { UDF, ROCK_RIDGE, JOLIET, ISO9660 };

/// "udf", "rock-ridge", "joliet", "iso9660".
std::string_view name_space_name(NameSpace name_space);

/// Absolute path in the image ("/" + components joined by "/") -> logical size in bytes. Files only.
using FileSizes = std::map<std::string, std::uint64_t>;

/// A run of a file's content: `length` bytes at byte `offset` of the image, or, when not `recorded`, as many
/// zero bytes that take no room in the image (an unrecorded UDF extent).
struct DataExtent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool recorded = true;
    bool operator==(const DataExtent&) const = default;
};

/// A file's runs in content order, adjacent runs merged, so that two trees pointing at the same bytes give
/// equal lists whatever the largest extent each of them can record.
using DataExtents = std::vector<DataExtent>;

/// Appends a run to `extents`, merged into the last one when it continues it; empty runs are dropped.
void append_extent(DataExtents& extents, const DataExtent& next);

/// Receives a file's content in consecutive chunks. It may throw to stop streaming; the exception passes
/// through unchanged.
using ChunkSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

/// Largest chunk handed to a ChunkSink.
inline constexpr std::size_t STREAM_CHUNK_BYTES = 1 << 20;

class UdfReader;
class IsoReader;

/// One opened image. Not safe for concurrent use from several threads (directories are cached).
class ImageReader {
public:
    explicit ImageReader(std::shared_ptr<const SectorReader> source);
    ~ImageReader();
    ImageReader(ImageReader&&) noexcept;
    ImageReader& operator=(ImageReader&&) noexcept;

    /// Opens an image file or a block device. Throws ImageReadError when it cannot be read, carries neither
    /// an ISO 9660 nor a UDF volume, or announces a UDF volume that cannot be read.
    static ImageReader open(const std::filesystem::path& path);

    /// The volume recognition sequence announces UDF (NSR02 or NSR03).
    bool announces_udf() const;
    /// A UDF volume whose anchor, volume descriptors, file set and root directory could be read.
    bool has_udf() const;
    /// Why an image that announces UDF has no usable UDF volume; empty otherwise.
    const std::string& udf_problem() const;
    bool has_iso9660() const;
    bool has_rock_ridge() const;
    bool has_joliet() const;
    bool has(NameSpace name_space) const;
    /// UDF, else Rock Ridge, else Joliet, else ISO 9660. Throws when the image has none of them, and when it
    /// announces UDF but its UDF volume cannot be read: the UDF tree is the one most systems mount, so the
    /// other trees never stand in for it.
    NameSpace preferred_name_space() const;

    /// Every file at every depth; throws ImageReadError for a missing name space or a damaged tree.
    FileSizes list_files(NameSpace name_space) const;
    /// Logical size of one file (UDF: InformationLength of its file entry; ISO: the sum of its sections).
    std::uint64_t file_size(NameSpace name_space, std::string_view path) const;
    /// Streams a file's content in order to `sink`; returns the number of bytes streamed.
    std::uint64_t stream_file(NameSpace name_space, std::string_view path, const ChunkSink& sink) const;
    /// Where a file's content lies in the image, read from the tree's records alone (no file data is read).
    DataExtents file_extents(NameSpace name_space, std::string_view path) const;

    /// UDF logical volume identifier decoded to UTF-8 (trailing zeros dropped); empty without UDF.
    std::string udf_volume_identifier() const;
    /// The raw 128-byte d-string of the first logical volume descriptor; empty without UDF.
    std::string udf_volume_identifier_dstring() const;

    const SectorReader& source() const { return *source_; }
    /// The same source, for another reader of this image (each reader keeps its own directories) or for reading
    /// extents from several threads: a SectorReader may be read concurrently.
    std::shared_ptr<const SectorReader> shared_source() const { return source_; }

private:
    const UdfReader& udf() const;

    std::shared_ptr<const SectorReader> source_;
    mutable std::unique_ptr<UdfReader> udf_;
    std::unique_ptr<IsoReader> iso_;
};

}  // namespace discimage
