// Byte offsets of the ECMA-119 (ISO 9660), SUSP 1.12 and RRIP 1.09 structures that the writer fills and the
// reader reads, named once so that every access says which field it is. Offsets are from the start of the
// structure. A "both-endian" field holds the value little-endian at its offset and big-endian after it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace discimage::iso9660 {

/// Volume descriptor (ECMA-119 8.4 primary, 8.5 supplementary, 8.3 set terminator).
namespace vd {
inline constexpr std::size_t TYPE = 0;
inline constexpr std::size_t STANDARD_IDENTIFIER = 1;  // "CD001"
inline constexpr std::size_t VERSION = 6;
inline constexpr std::size_t SYSTEM_IDENTIFIER = 8;
inline constexpr std::size_t VOLUME_IDENTIFIER = 40;
inline constexpr std::size_t VOLUME_SPACE_SIZE = 80;  // both-endian 32
inline constexpr std::size_t ESCAPE_SEQUENCES = 88;   // supplementary only: "%/@", "%/C" or "%/E" for Joliet
inline constexpr std::size_t VOLUME_SET_SIZE = 120;   // both-endian 16
inline constexpr std::size_t VOLUME_SEQUENCE_NUMBER = 124;
inline constexpr std::size_t LOGICAL_BLOCK_SIZE = 128;
inline constexpr std::size_t PATH_TABLE_SIZE = 132;  // both-endian 32
inline constexpr std::size_t L_PATH_TABLE = 140;     // little-endian
inline constexpr std::size_t M_PATH_TABLE = 148;     // big-endian
inline constexpr std::size_t ROOT_RECORD = 156;      // a directory record of 34 bytes
inline constexpr std::size_t VOLUME_SET_IDENTIFIER = 190;
inline constexpr std::size_t PUBLISHER_IDENTIFIER = 318;
inline constexpr std::size_t DATA_PREPARER_IDENTIFIER = 446;
inline constexpr std::size_t APPLICATION_IDENTIFIER = 574;
inline constexpr std::size_t COPYRIGHT_FILE = 702;
inline constexpr std::size_t ABSTRACT_FILE = 739;
inline constexpr std::size_t BIBLIOGRAPHIC_FILE = 776;
inline constexpr std::size_t CREATION_DATE = 813;
inline constexpr std::size_t MODIFICATION_DATE = 830;
inline constexpr std::size_t EXPIRATION_DATE = 847;
inline constexpr std::size_t EFFECTIVE_DATE = 864;
inline constexpr std::size_t FILE_STRUCTURE_VERSION = 881;
inline constexpr std::uint8_t TYPE_PRIMARY = 1;
inline constexpr std::uint8_t TYPE_SUPPLEMENTARY = 2;
inline constexpr std::uint8_t TYPE_TERMINATOR = 255;
}  // namespace vd

/// Directory record (ECMA-119 9.1).
namespace record {
inline constexpr std::size_t LENGTH = 0;
inline constexpr std::size_t EXTENDED_ATTRIBUTE_LENGTH = 1;
inline constexpr std::size_t EXTENT = 2;        // both-endian 32: first block
inline constexpr std::size_t DATA_LENGTH = 10;  // both-endian 32
inline constexpr std::size_t RECORDING_DATE = 18;
inline constexpr std::size_t FLAGS = 25;
inline constexpr std::size_t VOLUME_SEQUENCE_NUMBER = 28;  // both-endian 16
inline constexpr std::size_t IDENTIFIER_LENGTH = 32;
inline constexpr std::size_t IDENTIFIER = 33;  // then a padding byte when the length is even, then system use
inline constexpr std::uint8_t FLAG_ASSOCIATED = 0x04;
inline constexpr std::uint8_t FLAG_DIRECTORY = 0x02;
inline constexpr std::uint8_t FLAG_MULTI_EXTENT = 0x80;  // not the final record of this file

/// Where the system use area starts: after the identifier and, for an even identifier length, one padding
/// byte.
constexpr std::size_t system_use_offset(std::size_t identifier_length) {
    return IDENTIFIER + identifier_length + (identifier_length % 2 == 0 ? 1 : 0);
}
}  // namespace record

/// Path table record (ECMA-119 9.4).
namespace path_record {
inline constexpr std::size_t IDENTIFIER_LENGTH = 0;
inline constexpr std::size_t EXTENT = 2;
inline constexpr std::size_t PARENT = 6;
inline constexpr std::size_t IDENTIFIER = 8;
}  // namespace path_record

}  // namespace discimage::iso9660

namespace discimage::susp {

/// Every System Use entry (SUSP 1.12 4.1): two signature characters, length, version, then its data.
namespace entry {
inline constexpr std::size_t SIGNATURE = 0;
inline constexpr std::size_t LENGTH = 2;
inline constexpr std::size_t VERSION = 3;
inline constexpr std::size_t DATA = 4;
}  // namespace entry

/// CE, continuation area (SUSP 5.1): three both-endian 32-bit fields.
namespace ce {
inline constexpr std::size_t BLOCK = 4;
inline constexpr std::size_t OFFSET = 12;
inline constexpr std::size_t AREA_LENGTH = 20;
inline constexpr std::size_t SIZE = 28;
}  // namespace ce

/// SP, the protocol indicator in the root's first record (SUSP 5.3).
namespace sp {
inline constexpr std::size_t CHECK = 4;  // BE EF
inline constexpr std::size_t SKIP = 6;
inline constexpr std::size_t SIZE = 7;
}  // namespace sp

/// ER, extension reference (SUSP 5.5).
namespace er {
inline constexpr std::size_t IDENTIFIER_LENGTH = 4;
inline constexpr std::size_t DESCRIPTOR_LENGTH = 5;
inline constexpr std::size_t SOURCE_LENGTH = 6;
inline constexpr std::size_t EXTENSION_VERSION = 7;
inline constexpr std::size_t IDENTIFIER = 8;  // then the descriptor and the source
}  // namespace er

}  // namespace discimage::susp

namespace discimage::rrip {

/// NM, alternate name (RRIP 1.09 4.1.4).
namespace nm {
inline constexpr std::size_t FLAGS = 4;
inline constexpr std::size_t NAME = 5;
inline constexpr std::uint8_t FLAG_CONTINUE = 0x01;
inline constexpr std::uint8_t FLAG_CURRENT = 0x02;
inline constexpr std::uint8_t FLAG_PARENT = 0x04;
}  // namespace nm

/// CL, child link (RRIP 1.09 4.1.5.1): where a relocated directory really is.
namespace cl {
inline constexpr std::size_t LOCATION = 4;  // both-endian 32
inline constexpr std::size_t SIZE = 12;
}  // namespace cl

}  // namespace discimage::rrip
