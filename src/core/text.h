// Small text helpers shared by every layer: UTF-8 checks, stripping, joining and splitting into lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

/// Removes leading and trailing ASCII white space.
std::string_view strip_ascii(std::string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

/// ASCII letters lowered or raised; every other byte, UTF-8 included, stays as it is. Protocol and tool texts
/// are compared this way, never by the locale.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

/// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Decodes well-formed UTF-8 into code points; absent when the text is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

/// Encodes code points as UTF-8.
std::string encode_utf8(std::u32string_view text);

/// Unicode White_Space property.
bool is_unicode_space(char32_t c);

/// A text safe to show and to put into JSON: invalid UTF-8 bytes become "\xNN".
std::string printable_bytes(std::string_view text);

/// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

/// Parses a whole decimal number that fits in 64 bits; anything else is absent.
std::optional<std::int64_t> parse_int64(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);

/// Splits at LF, CRLF and lone CR, dropping the terminators; a final unterminated line is kept.
/// Stateful so that a CRLF split across two reads is still one terminator.
class LineSplitter {
public:
    /// Appends complete lines (raw bytes) to `out`.
    void feed(std::string_view bytes, std::vector<std::string>& out);
    /// Flushes an unterminated last line.
    void finish(std::vector<std::string>& out);

private:
    std::string pending_;
    bool after_cr_ = false;
};

}  // namespace kelvora
