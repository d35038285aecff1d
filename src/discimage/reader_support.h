// Limits and small helpers shared by the UDF and ISO 9660 readers (internal to the library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discimage/reader.h"

namespace discimage::detail {

// Caps on what a hostile image can make a reader allocate or follow. Each is far above anything a real
// disc needs (a BD-R holds at most about 62 million sectors).
inline constexpr std::uint64_t MAX_DIRECTORY_BYTES = 256ULL << 20;
inline constexpr std::size_t MAX_TREE_ENTRIES = 4'000'000;
inline constexpr std::size_t MAX_DEPTH = 1024;
inline constexpr std::size_t MAX_NAME_BYTES = 4096;
inline constexpr std::size_t MAX_CONTINUATION_AREAS = 64;      // SUSP CE chain of one record
inline constexpr std::size_t MAX_CONTINUATION_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_ALLOCATION_EXTENTS = 4096;    // UDF AED chain of one file
inline constexpr std::size_t MAX_ALLOCATION_DESCRIPTORS = 1 << 20;
inline constexpr std::size_t MAX_FILE_SECTIONS = 1 << 16;      // ISO 9660 multi-extent records of one file
inline constexpr std::size_t MAX_DESCRIPTOR_SEQUENCE = 512;    // UDF volume descriptors followed in total

/// Splits "/a/b" into {"a", "b"}; "/" gives no components. Throws for a relative path or empty components.
std::vector<std::string> split_image_path(std::string_view path);

/// Throws unless `name` can be one path component: not empty, not "." or "..", no "/" or NUL.
void check_component(const std::string& name, std::string_view where);

/// Joins a directory path ("" for the root) and a name.
inline std::string child_path(const std::string& dir, const std::string& name) { return dir + "/" + name; }

/// Appends a run to `extents`, merged into the last one when it continues it; empty runs are dropped.
void append_extent(DataExtents& extents, const DataExtent& next);

/// Hands `count` zero bytes to `sink` in chunks.
void stream_zeros(std::uint64_t count, const ChunkSink& sink);

}  // namespace discimage::detail
