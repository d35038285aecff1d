// Byte offsets of the ECMA-167 3rd edition / UDF 2.60 structures that the writer fills and the reader reads,
// named once so that every access says which field it is. Offsets are from the start of the structure; all
// values are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace discimage::udf {

/// Descriptor tag (ECMA-167 3/7.2), the first 16 bytes of every descriptor.
namespace tag {
inline constexpr std::size_t IDENTIFIER = 0;
inline constexpr std::size_t VERSION = 2;
inline constexpr std::size_t CHECKSUM = 4;
inline constexpr std::size_t SERIAL = 6;
inline constexpr std::size_t CRC = 8;
inline constexpr std::size_t CRC_LENGTH = 10;
inline constexpr std::size_t LOCATION = 12;
inline constexpr std::size_t SIZE = 16;
}  // namespace tag

/// Volume structure descriptor of the recognition sequence (ECMA-167 2/9.1): BEA01, NSR02/NSR03, TEA01.
namespace vsd {
inline constexpr std::size_t TYPE = 0;
inline constexpr std::size_t IDENTIFIER = 1;  // 5 characters
inline constexpr std::size_t VERSION = 6;
}  // namespace vsd

/// extent_ad (ECMA-167 3/7.1): a run of sectors by length in bytes and first sector.
namespace extent_ad {
inline constexpr std::size_t LENGTH = 0;
inline constexpr std::size_t LOCATION = 4;
}  // namespace extent_ad

/// short_ad (ECMA-167 4/14.14.1). The top two bits of the length are the extent type.
namespace short_ad {
inline constexpr std::size_t LENGTH = 0;
inline constexpr std::size_t POSITION = 4;
inline constexpr std::size_t SIZE = 8;
}  // namespace short_ad

/// long_ad (ECMA-167 4/14.14.2) with the UDF implementation use (UDF 2.3.4.3).
namespace long_ad {
inline constexpr std::size_t LENGTH = 0;
inline constexpr std::size_t BLOCK = 4;
inline constexpr std::size_t PARTITION = 8;
inline constexpr std::size_t FLAGS = 10;
inline constexpr std::size_t UNIQUE_ID = 12;  // lower 32 bits of the target's UniqueID, in FIDs
inline constexpr std::size_t SIZE = 16;
}  // namespace long_ad

/// ext_ad (ECMA-167 4/14.14.3).
namespace ext_ad {
inline constexpr std::size_t LENGTH = 0;
inline constexpr std::size_t RECORDED_LENGTH = 4;
inline constexpr std::size_t INFORMATION_LENGTH = 8;
inline constexpr std::size_t BLOCK = 12;
inline constexpr std::size_t PARTITION = 16;
inline constexpr std::size_t SIZE = 20;
}  // namespace ext_ad

/// Entity identifier, regid (ECMA-167 1/7.4).
namespace regid {
inline constexpr std::size_t FLAGS = 0;
inline constexpr std::size_t IDENTIFIER = 1;
inline constexpr std::size_t IDENTIFIER_SIZE = 23;
inline constexpr std::size_t SUFFIX = 24;
inline constexpr std::size_t SIZE = 32;
}  // namespace regid

/// Character set specification, charspec (ECMA-167 1/7.2.1).
namespace charspec {
inline constexpr std::size_t TYPE = 0;
inline constexpr std::size_t INFORMATION = 1;
inline constexpr std::size_t SIZE = 64;
}  // namespace charspec

/// Timestamp (ECMA-167 1/7.3).
namespace timestamp {
inline constexpr std::size_t TYPE_AND_TIMEZONE = 0;
inline constexpr std::size_t YEAR = 2;
inline constexpr std::size_t MONTH = 4;
inline constexpr std::size_t DAY = 5;
inline constexpr std::size_t HOUR = 6;
inline constexpr std::size_t MINUTE = 7;
inline constexpr std::size_t SECOND = 8;
inline constexpr std::size_t CENTISECONDS = 9;
inline constexpr std::size_t HUNDREDS_OF_MICROSECONDS = 10;
inline constexpr std::size_t MICROSECONDS = 11;
}  // namespace timestamp

/// Anchor volume descriptor pointer (ECMA-167 3/10.2).
namespace avdp {
inline constexpr std::size_t MAIN_SEQUENCE = 16;     // extent_ad
inline constexpr std::size_t RESERVE_SEQUENCE = 24;  // extent_ad
}  // namespace avdp

/// The field every volume descriptor of a sequence carries after its tag.
namespace vd {
inline constexpr std::size_t SEQUENCE_NUMBER = 16;
}  // namespace vd

/// Volume descriptor pointer (ECMA-167 3/10.3).
namespace vdp {
inline constexpr std::size_t NEXT_SEQUENCE = 20;  // extent_ad
}  // namespace vdp

/// Primary volume descriptor (ECMA-167 3/10.1).
namespace pvd {
inline constexpr std::size_t NUMBER = 20;
inline constexpr std::size_t IDENTIFIER = 24;  // d-string of 32 bytes
inline constexpr std::size_t IDENTIFIER_SIZE = 32;
inline constexpr std::size_t VOLUME_SEQUENCE_NUMBER = 56;
inline constexpr std::size_t MAX_VOLUME_SEQUENCE_NUMBER = 58;
inline constexpr std::size_t INTERCHANGE_LEVEL = 60;
inline constexpr std::size_t MAX_INTERCHANGE_LEVEL = 62;
inline constexpr std::size_t CHARACTER_SET_LIST = 64;
inline constexpr std::size_t MAX_CHARACTER_SET_LIST = 68;
inline constexpr std::size_t VOLUME_SET_IDENTIFIER = 72;  // d-string of 128 bytes
inline constexpr std::size_t VOLUME_SET_IDENTIFIER_SIZE = 128;
inline constexpr std::size_t DESCRIPTOR_CHARACTER_SET = 200;
inline constexpr std::size_t EXPLANATORY_CHARACTER_SET = 264;
inline constexpr std::size_t RECORDING_TIME = 376;
inline constexpr std::size_t IMPLEMENTATION = 388;
}  // namespace pvd

/// Implementation use volume descriptor (ECMA-167 3/10.4) holding the UDF LV information (UDF 2.2.7.2).
namespace iuvd {
inline constexpr std::size_t IMPLEMENTATION_IDENTIFIER = 20;  // "*UDF LV Info"
inline constexpr std::size_t LV_INFO_CHARACTER_SET = 52;
inline constexpr std::size_t LV_IDENTIFIER = 116;  // d-string of 128 bytes
inline constexpr std::size_t LV_IDENTIFIER_SIZE = 128;
inline constexpr std::size_t IMPLEMENTATION = 352;
}  // namespace iuvd

/// Partition descriptor (ECMA-167 3/10.5).
namespace pd {
inline constexpr std::size_t FLAGS = 20;
inline constexpr std::size_t NUMBER = 22;
inline constexpr std::size_t CONTENTS = 24;  // regid "+NSR03"
inline constexpr std::size_t ACCESS_TYPE = 184;
inline constexpr std::size_t START = 188;   // first sector
inline constexpr std::size_t LENGTH = 192;  // in sectors
inline constexpr std::size_t IMPLEMENTATION = 196;
}  // namespace pd

/// Logical volume descriptor (ECMA-167 3/10.6).
namespace lvd {
inline constexpr std::size_t DESCRIPTOR_CHARACTER_SET = 20;
inline constexpr std::size_t IDENTIFIER = 84;  // d-string of 128 bytes: the volume label
inline constexpr std::size_t IDENTIFIER_SIZE = 128;
inline constexpr std::size_t BLOCK_SIZE = 212;
inline constexpr std::size_t DOMAIN = 216;
inline constexpr std::size_t FILE_SET = 248;  // long_ad of the file set descriptor sequence
inline constexpr std::size_t MAP_TABLE_LENGTH = 264;
inline constexpr std::size_t MAP_COUNT = 268;
inline constexpr std::size_t IMPLEMENTATION = 272;
inline constexpr std::size_t INTEGRITY_SEQUENCE = 432;  // extent_ad
inline constexpr std::size_t MAPS = 440;
}  // namespace lvd

/// Type 1 partition map (ECMA-167 3/10.7.2).
namespace type1_map {
inline constexpr std::size_t TYPE = 0;
inline constexpr std::size_t LENGTH = 1;
inline constexpr std::size_t VOLUME_SEQUENCE_NUMBER = 2;
inline constexpr std::size_t PARTITION_NUMBER = 4;
inline constexpr std::size_t SIZE = 6;
}  // namespace type1_map

/// Type 2 partition map (ECMA-167 3/10.7.3) in its UDF forms: sparable (UDF 2.2.9) and metadata (UDF 2.2.10).
namespace type2_map {
inline constexpr std::size_t TYPE = 0;
inline constexpr std::size_t LENGTH = 1;
inline constexpr std::size_t IDENTIFIER = 4;  // regid naming the kind of map
inline constexpr std::size_t VOLUME_SEQUENCE_NUMBER = 36;
inline constexpr std::size_t PARTITION_NUMBER = 38;
inline constexpr std::size_t METADATA_FILE = 40;
inline constexpr std::size_t METADATA_MIRROR_FILE = 44;
inline constexpr std::size_t SIZE = 64;
}  // namespace type2_map

/// Unallocated space descriptor (ECMA-167 3/10.8).
namespace usd {
inline constexpr std::size_t DESCRIPTOR_COUNT = 20;
}  // namespace usd

/// Logical volume integrity descriptor (ECMA-167 3/10.10). The free space and size tables start at TABLES,
/// one 32-bit entry per partition each; the implementation use (UDF 2.2.6.4) follows them.
namespace lvid {
inline constexpr std::size_t RECORDING_TIME = 16;
inline constexpr std::size_t INTEGRITY_TYPE = 28;
inline constexpr std::size_t NEXT_UNIQUE_ID = 40;  // logical volume header descriptor in the contents use
inline constexpr std::size_t PARTITION_COUNT = 72;
inline constexpr std::size_t IMPLEMENTATION_USE_LENGTH = 76;
inline constexpr std::size_t TABLES = 80;
}  // namespace lvid

/// Implementation use of the LVID (UDF 2.2.6.4), from its own start.
namespace lvid_use {
inline constexpr std::size_t IMPLEMENTATION = 0;
inline constexpr std::size_t FILES = 32;
inline constexpr std::size_t DIRECTORIES = 36;
inline constexpr std::size_t MIN_READ_REVISION = 40;
inline constexpr std::size_t MIN_WRITE_REVISION = 42;
inline constexpr std::size_t MAX_WRITE_REVISION = 44;
inline constexpr std::size_t SIZE = 46;
}  // namespace lvid_use

/// File set descriptor (ECMA-167 4/14.1).
namespace fsd {
inline constexpr std::size_t RECORDING_TIME = 16;
inline constexpr std::size_t INTERCHANGE_LEVEL = 28;
inline constexpr std::size_t MAX_INTERCHANGE_LEVEL = 30;
inline constexpr std::size_t CHARACTER_SET_LIST = 32;
inline constexpr std::size_t MAX_CHARACTER_SET_LIST = 36;
inline constexpr std::size_t LV_IDENTIFIER_CHARACTER_SET = 48;
inline constexpr std::size_t LV_IDENTIFIER = 112;  // d-string of 128 bytes
inline constexpr std::size_t LV_IDENTIFIER_SIZE = 128;
inline constexpr std::size_t FILE_SET_CHARACTER_SET = 240;
inline constexpr std::size_t FILE_SET_IDENTIFIER = 304;  // d-string of 32 bytes
inline constexpr std::size_t FILE_SET_IDENTIFIER_SIZE = 32;
inline constexpr std::size_t ROOT_ICB = 400;  // long_ad
inline constexpr std::size_t DOMAIN = 416;
}  // namespace fsd

/// ICB tag (ECMA-167 4/14.6), inside every file entry.
namespace icb_tag {
inline constexpr std::size_t STRATEGY_TYPE = 4;
inline constexpr std::size_t MAX_ENTRIES = 8;
inline constexpr std::size_t FILE_TYPE = 11;
inline constexpr std::size_t FLAGS = 18;
// Allocation descriptor type: 0 short_ad, 1 long_ad, 2 ext_ad, 3 the data inside the entry.
inline constexpr std::uint16_t FLAGS_AD_TYPE = 0x0007;
inline constexpr std::uint8_t FILE_TYPE_DIRECTORY = 4;
inline constexpr std::uint8_t FILE_TYPE_REGULAR = 5;
}  // namespace icb_tag

/// File entry (ECMA-167 4/14.9); an extended file entry (4/14.17) shares the fields up to INFORMATION_LENGTH.
namespace fe {
inline constexpr std::size_t ICB_TAG = 16;
inline constexpr std::size_t UID = 36;
inline constexpr std::size_t GID = 40;
inline constexpr std::size_t PERMISSIONS = 44;
inline constexpr std::size_t LINK_COUNT = 48;
inline constexpr std::size_t INFORMATION_LENGTH = 56;
inline constexpr std::size_t BLOCKS_RECORDED = 64;
inline constexpr std::size_t ACCESS_TIME = 72;
inline constexpr std::size_t MODIFICATION_TIME = 84;
inline constexpr std::size_t ATTRIBUTE_TIME = 96;
inline constexpr std::size_t CHECKPOINT = 108;
inline constexpr std::size_t IMPLEMENTATION = 128;
inline constexpr std::size_t UNIQUE_ID = 160;
inline constexpr std::size_t EXTENDED_ATTRIBUTES_LENGTH = 168;
inline constexpr std::size_t ALLOCATION_DESCRIPTORS_LENGTH = 172;
inline constexpr std::size_t EXTENDED_ATTRIBUTES = 176;  // then the allocation descriptors
}  // namespace fe

/// Extended file entry (ECMA-167 4/14.17): where it differs from a file entry.
namespace efe {
inline constexpr std::size_t EXTENDED_ATTRIBUTES_LENGTH = 208;
inline constexpr std::size_t ALLOCATION_DESCRIPTORS_LENGTH = 212;
inline constexpr std::size_t EXTENDED_ATTRIBUTES = 216;
}  // namespace efe

/// Allocation extent descriptor (ECMA-167 4/14.5): where a file's descriptors continue.
namespace aed {
inline constexpr std::size_t ALLOCATION_DESCRIPTORS_LENGTH = 20;
inline constexpr std::size_t ALLOCATION_DESCRIPTORS = 24;
}  // namespace aed

/// File identifier descriptor (ECMA-167 4/14.4).
namespace fid {
inline constexpr std::size_t FILE_VERSION = 16;
inline constexpr std::size_t CHARACTERISTICS = 18;
inline constexpr std::size_t IDENTIFIER_LENGTH = 19;
inline constexpr std::size_t ICB = 20;  // long_ad
inline constexpr std::size_t IMPLEMENTATION_USE_LENGTH = 36;
inline constexpr std::size_t IMPLEMENTATION_USE = 38;  // then the file identifier
inline constexpr std::uint8_t CHARACTERISTIC_DIRECTORY = 0x02;
inline constexpr std::uint8_t CHARACTERISTIC_DELETED = 0x04;
inline constexpr std::uint8_t CHARACTERISTIC_PARENT = 0x08;
}  // namespace fid

}  // namespace discimage::udf
