// UDF descriptor tags (ECMA-167 3/7.2) for the writer and the reader: identifiers, checksum and CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace discimage {

enum UdfTagId : std::uint16_t {
    TAG_PVD = 1,
    TAG_AVDP = 2,
    TAG_VDP = 3,
    TAG_IUVD = 4,
    TAG_PD = 5,
    TAG_LVD = 6,
    TAG_USD = 7,
    TAG_TD = 8,
    TAG_LVID = 9,
    TAG_FSD = 256,
    TAG_FID = 257,
    TAG_AED = 258,
    TAG_IE = 259,
    TAG_TE = 260,
    TAG_FE = 261,
    TAG_EAHD = 262,
    TAG_USE = 263,
    TAG_SBD = 264,
    TAG_PIE = 265,
    TAG_EFE = 266,
};

/// CRC-ITU-T (polynomial 0x1021, initial 0, MSB first, no reflection, no final XOR).
std::uint16_t crc_itu_t(const std::uint8_t* data, std::size_t size);

/// Sum modulo 256 of tag bytes 0-3 and 5-15.
std::uint8_t tag_checksum(const std::uint8_t* descriptor);

/// Fills the 16-byte tag at `descriptor`: identifier, version 3, serial, CRC over the `crc_length` bytes that
/// follow the tag, the location, and the checksum last (it covers the CRC fields).
void finish_tag(std::uint8_t* descriptor, std::uint16_t identifier, std::uint32_t location, std::uint16_t crc_length,
                std::uint16_t serial = 0);

/// Why a tag is not acceptable at `expected_location`, or nothing when it is. `available` is how many bytes
/// of the descriptor can be read; the CRC is checked only over bytes that exist.
std::optional<std::string> check_tag(const std::uint8_t* descriptor, std::size_t available, std::uint16_t identifier,
                                     std::uint32_t expected_location);

}  // namespace discimage
