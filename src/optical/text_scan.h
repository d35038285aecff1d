// Small scanners shared by the tool-output parsers. Everything works on ASCII bytes, never throws and
// treats a number that does not fit in 64 bits as text it does not recognise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::scan {

/// Space, tab, carriage return, form feed and vertical tab: white space that stays within a line.
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
inline bool is_space(char c) { return is_blank(c) || c == '\n'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_word(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
char lower(char c);
std::string lower(std::string_view text);

/// Lines split at line feeds only; a carriage return stays part of its line.
std::vector<std::string_view> split_lines(std::string_view text);

/// The first non-empty rest of a line after `marker` (any case, anywhere in the line), trimmed.
std::optional<std::string_view> rest_after(const std::vector<std::string_view>& lines, std::string_view marker);

/// The medium on the first "Mounted Media:" line (any case) with a comma after the marker, as in
/// "Mounted Media: 1Bh, DVD+R": the trimmed text after that comma, possibly empty.
std::optional<std::string_view> mounted_media(const std::vector<std::string_view>& lines);

/// Case-insensitive (ASCII) search; npos when absent.
std::size_t ifind(std::string_view haystack, std::string_view needle, std::size_t from = 0);
bool istarts_with(std::string_view text, std::string_view prefix);

std::string_view trim(std::string_view text);
std::string_view trim_blanks_left(std::string_view text);

/// The position after the run of blanks (or white space) that starts at `pos`.
std::size_t skip_blanks(std::string_view text, std::size_t pos);
std::size_t skip_space(std::string_view text, std::size_t pos);
std::size_t skip_digits(std::string_view text, std::size_t pos);

/// A run of decimal digits as an integer; absent when empty or too large for 64 bits.
std::optional<std::int64_t> to_int64(std::string_view digits);

/// `value` × `factor` when it fits in 64 bits.
std::optional<std::int64_t> checked_mul(std::int64_t value, std::int64_t factor);

/// A decimal number with an optional fraction at `pos` ("12", "2.40"); sets `end` past it. Absent when
/// there is none or its whole part does not fit in 64 bits.
std::optional<double> decimal_at(std::string_view text, std::size_t pos, std::size_t* end);

/// A number with its fraction cut off, when it fits in 64 bits.
std::optional<std::int64_t> truncate_to_int64(double value);

}  // namespace kelvora::scan
