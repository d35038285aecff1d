// OSTA CS0 text (UDF 2.1.1) for the writer and the reader: file identifiers and d-string fields, to and from
// UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace discimage {

/// CS0 bytes (compression byte + payload) for UTF-8 text: compression 8 when every character is at most
/// U+00FF, else 16 (UTF-16BE with surrogate pairs). Absent for invalid UTF-8.
std::optional<std::string> cs0_from_utf8(std::string_view utf8);

/// A d-string of `field_size` bytes holding at most as many whole characters as fit. Returns the field.
std::string dstring_from_utf8(std::string_view utf8, std::size_t field_size);

/// Decodes CS0 bytes (compression byte first) to UTF-8; undecodable sequences become U+FFFD.
std::string utf8_from_cs0(const std::uint8_t* data, std::size_t size);

/// Decodes a d-string field (length in its last byte) to UTF-8, trailing zeros dropped.
std::string utf8_from_dstring(const std::uint8_t* field, std::size_t field_size);

}  // namespace discimage
