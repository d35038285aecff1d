// UTF-8 encoding and decoding for every layer, the image library included: plain standard types only.
// Well-formed means no overlong forms, no surrogates and nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

/// Length of the well-formed sequence that starts at `text[pos]` (which must exist), with its code point
/// stored in `code_point`; 0 when the bytes there are not one.
std::size_t sequence_at(std::string_view text, std::size_t pos, char32_t& code_point);

/// Appends one code point as UTF-8.
void append(std::string& out, char32_t code_point);

/// Encodes code points as UTF-8.
std::string encode(std::u32string_view text);

/// The code points of well-formed UTF-8; absent for anything else.
std::optional<std::u32string> decode(std::string_view text);

bool is_valid(std::string_view text);

/// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string replace_invalid(std::string_view text);

}  // namespace utf8
