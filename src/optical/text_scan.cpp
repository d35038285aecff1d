/*
 * Case-insensitive ASCII search and trimming over string views, line splitting, and number
 * scanners that report anything out of range as absent. Results are views into the input or plain
 * values, so a view stays valid only as long as the text it came from. The line helpers take
 * split_lines output, search each line with ifind and trim what they return.
 */
#include "optical/text_scan.h"

#include <charconv>
#include <cmath>

#include "core/text.h"

namespace kelvora::scan {

// Only A to Z change; bytes of 0x80 and up pass through, so every case-insensitive function here
// compares all other bytes exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) { return ascii_lower(text); }

// Each line feed ends a line, and the text after the last one is kept only when non-empty: "a\nb"
// gives "a" and "b", "a\n" gives just "a", and empty text gives no lines, while empty lines
// between feeds are kept.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Every occurrence of the marker is tried, so with marker "Label:" the lines "Label:" and "Label:
// DISC" give "DISC", since the first line's rest trims to empty.
std::optional<std::string_view> rest_after(const std::vector<std::string_view>& lines, std::string_view marker) {
    for (auto line : lines) {
        // Restarting at pos + 1 finds later occurrences in the same line before the next line is
        // tried.
        for (auto pos = ifind(line, marker); pos != std::string_view::npos; pos = ifind(line, marker, pos + 1)) {
            auto value = trim(line.substr(pos + marker.size()));
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> mounted_media(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        auto pos = ifind(line, "Mounted Media:");
        if (pos == std::string_view::npos) continue;
        // The comma is searched from the marker on, so a comma earlier in the line is ignored; a
        // marker line with no comma after the marker is skipped in favour of later lines.
        auto comma = line.find(',', pos);
        if (comma == std::string_view::npos) continue;
        return trim(line.substr(comma + 1));
    }
    return std::nullopt;
}

std::size_t ifind(std::string_view haystack, std::string_view needle, std::size_t from) {
    // An empty needle matches at `from` itself, the way std::string_view::find does.
    if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
    if (needle.size() > haystack.size()) return std::string_view::npos;
    char first = lower(needle[0]);
    // The bound keeps i + j inside the haystack; a `from` past the end runs no iteration and
    // yields npos.
    for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        if (lower(haystack[i]) != first) continue;
        std::size_t j = 1;
        while (j < needle.size() && lower(haystack[i + j]) == lower(needle[j])) ++j;
        if (j == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

// Line feeds are trimmed as well; text of only white space gives an empty view because `last`
// stops at `first`.
std::string_view trim(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && is_space(text[first])) ++first;
    std::size_t last = text.size();
    while (last > first && is_space(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::string_view trim_blanks_left(std::string_view text) { return text.substr(skip_blanks(text, 0)); }

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    return pos;
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    return pos;
}

std::size_t skip_digits(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    return pos;
}

std::optional<std::int64_t> to_int64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    // The digit check runs first because from_chars alone would accept a leading minus sign and
    // stop early at other bytes; a run too large, such as "9223372036854775808", then fails with
    // result_out_of_range.
    for (char c : digits)
        if (!is_digit(c)) return std::nullopt;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> checked_mul(std::int64_t value, std::int64_t factor) {
    std::int64_t out = 0;
    // __builtin_mul_overflow, a GCC and Clang builtin, stores the wrapped product and returns true
    // when it overflowed.
    if (__builtin_mul_overflow(value, factor, &out)) return std::nullopt;
    return out;
}

std::optional<double> decimal_at(std::string_view text, std::size_t pos, std::size_t* end) {
    std::size_t whole_end = skip_digits(text, pos);
    if (whole_end == pos) return std::nullopt;
    // Only the whole part is checked for 64-bit fit, so "99999999999999999999.5" is absent even
    // though a double could hold it.
    if (!to_int64(text.substr(pos, whole_end - pos))) return std::nullopt;
    std::size_t stop = whole_end;
    // A fraction is taken only when a digit follows the dot: "2.40x" at 0 gives 2.4 with `end` at
    // 4, while "12." stops after "12" and leaves the dot unread.
    if (stop + 1 < text.size() && text[stop] == '.' && is_digit(text[stop + 1])) stop = skip_digits(text, stop + 1);
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + stop, value);
    // On failure `end` is left as it was; it must not be null.
    if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    (void)ptr;
    *end = stop;
    return value;
}

std::optional<std::int64_t> truncate_to_int64(double value) {
    // The bounds keep the cast inside the int64 range; the cast truncates toward zero, so -2.7
    // gives -2.
    if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace kelvora::scan
