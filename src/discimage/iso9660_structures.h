// ISO 9660 (ECMA-119) structures of the writer: volume descriptors, directory records, path tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "discimage/layout.h"

namespace discimage {

/// 7-byte recording date (ECMA-119 9.1.5), UTC.
void put_iso_date7(std::uint8_t* out, std::int64_t time_ns);
/// 17-byte volume date (ECMA-119 8.4.26.1), UTC.
void put_iso_date17(std::uint8_t* out, std::int64_t time_ns);

/// Bytes of a directory record with this identifier and system use length (even, at most 255 when valid).
std::size_t dir_record_size(std::size_t identifier_length, std::size_t system_use_length);

/// "NAME.EXT;1", or "NAME.;1" for an alias without extension: both separators always present.
std::string iso_file_identifier(std::string_view alias);

/// True when a d-character alias fits level 3: files "NAME" or "NAME.EXT" (name + extension <= 30),
/// directories without a dot (<= 31).
bool valid_iso_alias(std::string_view alias, bool directory);

/// ECMA-119 9.3 order of two aliases: name then extension, shorter strings padded with spaces.
bool iso_alias_less(std::string_view a, std::string_view b);

/// Whether a node's Rock Ridge name must move to a continuation area to keep its record within 255 bytes.
bool nm_in_continuation(const Node& node);

/// One directory's extent: ".", "..", then the children in ISO order; records never cross a sector.
std::string encode_iso_directory(const WriteContext& context, NodeId directory);

/// The L (little-endian) or M (big-endian) path table.
std::string encode_path_table(const WriteContext& context, bool big_endian);

void fill_primary_volume_descriptor(std::uint8_t* block, const WriteContext& context);
void fill_set_terminator(std::uint8_t* block);

}  // namespace discimage
