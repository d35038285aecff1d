/*
 * Byte-level text helpers: ASCII trimming and case mapping that leave every non-ASCII byte alone,
 * thin wrappers over the utf8 library, a strict 64-bit integer parser and a line splitter. The
 * splitter keeps its state across reads, so every chunk must be fed in order and finish called
 * once at the end to get the last line.
 */
#include "core/text.h"

#include <charconv>

#include <fmt/format.h>

#include "utf8/utf8.h"

namespace kelvora {

// Returns a view into `text`, so the caller's buffer must outlive the result; an empty or
// all-space input gives an empty view.
std::string_view strip_ascii(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(SPACE);
    return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Texts of different lengths are refused by the size check before either lowered copy is
    // built.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

std::optional<std::u32string> decode_utf8(std::string_view text) { return utf8::decode(text); }

std::string encode_utf8(std::u32string_view text) { return utf8::encode(text); }

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // Separators a plain strip also removes (file, group, record and unit separators).
            return (c >= 0x2000 && c <= 0x200A) || (c >= 0x1C && c <= 0x1F);
    }
}

// A zero length from sequence_at is taken as a byte that starts no well-formed sequence. That byte
// is written as "\x" and two lowercase hex digits, and the scan moves on by one byte only, so the
// next byte gets its own chance to start a sequence.
std::string printable_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t cp;
    for (std::size_t pos = 0; pos < text.size();) {
        auto len = utf8::sequence_at(text, pos, cp);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
            ++pos;
        } else {
            out.append(text.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

std::string replace_invalid_utf8(std::string_view text) { return utf8::replace_invalid(text); }

std::optional<std::int64_t> parse_int64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* begin = text.data();
    if (*begin == '+') ++begin;  // from_chars refuses a plus sign that decimal texts may carry
    auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
    // Three ways to be refused: from_chars failed (no digits, or out of int64 range), bytes were
    // left over ("12x"), or the text was only "+". So "+42" gives 42, while " 42" is absent.
    if (ec != std::errc() || ptr != text.data() + text.size() || begin == text.data() + text.size())
        return std::nullopt;
    return value;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// after_cr_ survives between calls, so "a\r" followed by "\nb" yields the single line "a" and no
// extra empty one. Consecutive terminators such as "a\n\nb" do yield an empty line between them.
void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
    for (char c : bytes) {
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') continue;
        }
        if (c == '\n' || c == '\r') {
            // The moved-from string is cleared so the next line starts from a known-empty buffer.
            out.push_back(std::move(pending_));
            pending_.clear();
            after_cr_ = c == '\r';
        } else {
            pending_ += c;
        }
    }
}

void LineSplitter::finish(std::vector<std::string>& out) {
    // An empty pending line is not pushed, so input that ends in a terminator gives no extra empty
    // line; the reset lets the splitter be used again.
    if (!pending_.empty()) out.push_back(std::move(pending_));
    pending_.clear();
    after_cr_ = false;
}

}  // namespace kelvora
