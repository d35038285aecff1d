// Caps on what a hostile image can make a reader allocate or follow (internal to the library). Each is far
// above anything a real disc needs (a BD-R holds at most about 62 million sectors).
#pragma once

#include <cstddef>
#include <cstdint>

namespace discimage::detail {

inline constexpr std::uint64_t MAX_DIRECTORY_BYTES = 256ULL << 20;
inline constexpr std::size_t MAX_TREE_ENTRIES = 4'000'000;
inline constexpr std::size_t MAX_DEPTH = 1024;
inline constexpr std::size_t MAX_NAME_BYTES = 4096;
inline constexpr std::size_t MAX_CONTINUATION_AREAS = 64;  // SUSP CE chain of one record
inline constexpr std::size_t MAX_CONTINUATION_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_ALLOCATION_EXTENTS = 4096;  // UDF AED chain of one file
inline constexpr std::size_t MAX_ALLOCATION_DESCRIPTORS = 1 << 20;
inline constexpr std::size_t MAX_FILE_SECTIONS = 1 << 16;    // ISO 9660 multi-extent records of one file
inline constexpr std::size_t MAX_DESCRIPTOR_SEQUENCE = 512;  // UDF volume descriptors followed in total

}  // namespace discimage::detail
