// UDF 2.60 (ECMA-167 3rd edition) structures of the writer: recognition sequence, volume descriptors,
// integrity descriptor, file set descriptor, File Entries and File Identifier Descriptors.
#pragma once

#include <cstdint>
#include <string>

#include "discimage/layout.h"

namespace discimage {

/// BEA01, NSR03 or TEA01 (ECMA-167 2/9).
void fill_recognition(std::uint8_t* block, const char* identifier);
void fill_anchor(std::uint8_t* block, std::uint32_t lba);
/// The six descriptors of one volume descriptor sequence copy starting at `first_lba`; `index` 0-5 picks
/// PVD, IUVD, PD, LVD, USD, TD.
void fill_volume_descriptor(std::uint8_t* block, const WriteContext& context, std::uint32_t first_lba, int index);
void fill_integrity(std::uint8_t* block, const WriteContext& context);
void fill_terminator(std::uint8_t* block, std::uint32_t location);
void fill_file_set(std::uint8_t* block, const WriteContext& context);
void fill_file_entry(std::uint8_t* block, const WriteContext& context, NodeId node);

/// One directory's FID stream: the parent entry, then the children in UDF order.
std::string encode_fids(const WriteContext& context, NodeId directory);
std::uint32_t fid_size(std::size_t identifier_bytes);

/// UDF permission bits for a POSIX mode (ECMA-167 4/14.9.5).
std::uint32_t udf_permissions(std::uint32_t mode);

}  // namespace discimage
