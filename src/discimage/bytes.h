// Byte-order helpers for on-disc structures: little-endian (UDF), big-endian and the ISO 9660 "both-endian"
// fields that store a value twice. Writers fill caller-provided buffers; readers never read past `size`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace discimage {

inline void put_u8(std::uint8_t* p, std::uint8_t v) { p[0] = v; }
// Least significant byte first: put_le16(p, 0x1234) writes 34 12.
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Most significant byte first: put_be16(p, 0x1234) writes 12 34.
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}
/// ISO 9660 7.2.3: little-endian then big-endian copy.
inline void put_both16(std::uint8_t* p, std::uint16_t v) {
    // Four bytes in all: 0x1234 becomes 34 12 12 34, so `p` needs room for four.
    put_le16(p, v);
    put_be16(p + 2, v);
}
/// ISO 9660 7.3.3.
inline void put_both32(std::uint8_t* p, std::uint32_t v) {
    // Eight bytes: the little-endian copy at p, the big-endian copy at p + 4.
    put_le32(p, v);
    put_be32(p + 4, v);
}

// The bytes promote to int before shifting, which holds 16 bits without overflow.
inline std::uint16_t get_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_le32(const std::uint8_t* p) {
    // Each byte is widened to uint32_t before shifting, so p[3] << 24 never shifts into an int's
    // sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get_le64(const std::uint8_t* p) {
    // The low word comes first: bytes 0..3 give bits 0..31, bytes 4..7 bits 32..63.
    return static_cast<std::uint64_t>(get_le32(p)) | (static_cast<std::uint64_t>(get_le32(p + 4)) << 32);
}
inline std::uint16_t get_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Same widening as get_le32, with the first byte as the most significant.
inline std::uint32_t get_be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

}  // namespace discimage
