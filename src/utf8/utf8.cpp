/*
 * Decodes and encodes UTF-8 around one validator, sequence_at, which reads a single sequence and
 * rejects overlong forms, surrogates and values above U+10FFFF. decode, is_valid and
 * replace_invalid all walk text through it. They differ only on a rejected byte: decode gives up,
 * is_valid returns false, and replace_invalid emits U+FFFD and moves one byte on.
 */
#include "utf8/utf8.h"

namespace utf8 {

std::size_t sequence_at(std::string_view text, std::size_t pos, char32_t& code_point) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        code_point = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // The lead byte's high bits give the length and its low bits the top of the code point. min is
    // the smallest value that needs this length, so C0 80 (zero in two bytes) is later refused as
    // overlong. A stray continuation byte or a lead of F8 and above falls to the final else.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > text.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    code_point = cp;
    return len;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) append(out, c);
    return out;
}

std::optional<std::u32string> decode(std::string_view text) {
    std::u32string out;
    // Each byte yields at most one code point, so this is the largest size the result can reach.
    out.reserve(text.size());
    char32_t cp;
    for (std::size_t pos = 0; pos < text.size();) {
        auto len = sequence_at(text, pos, cp);
        if (len == 0) return std::nullopt;
        out.push_back(cp);
        pos += len;
    }
    return out;
}

bool is_valid(std::string_view text) {
    char32_t cp;
    for (std::size_t pos = 0; pos < text.size();) {
        // ASCII runs dominate file names; skip them cheaply.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        auto len = sequence_at(text, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string replace_invalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t cp;
    for (std::size_t pos = 0; pos < text.size();) {
        auto len = sequence_at(text, pos, cp);
        if (len == 0) {
            append(out, REPLACEMENT_CHARACTER);
            // Only one byte is skipped, so a truncated E2 82 at the end yields two U+FFFD, one per
            // byte, and a well-formed sequence right after a bad byte is kept intact.
            ++pos;
        } else {
            out.append(text.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

}  // namespace utf8
