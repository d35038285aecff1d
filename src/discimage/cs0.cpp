/*
 * Converts text between UTF-8 and OSTA CS0 byte strings and d-string fields. cs0_from_utf8 chooses
 * one compression for the whole text, 8 when every character is at most U+00FF and 16 (UTF-16BE)
 * otherwise; dstring_from_utf8 fits whole characters into a fixed field and then encodes them
 * through cs0_from_utf8. The decoders go the other way: utf8_from_dstring finds the used length
 * from the field's last byte and hands those bytes to utf8_from_cs0.
 */
#include "discimage/cs0.h"

#include "utf8/utf8.h"

namespace discimage {
namespace {

// Counts UTF-16 code units: a character from U+10000 up needs a surrogate pair.
std::size_t cs0_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

}  // namespace

std::optional<std::string> cs0_from_utf8(std::string_view utf8_text) {
    auto text = utf8::decode(utf8_text);
    if (!text) return std::nullopt;
    bool narrow = true;
    // One character above U+00FF makes the whole string 16-bit: "aé" stays compression 8, "a€"
    // becomes 16.
    for (char32_t c : *text) narrow = narrow && c <= 0xFF;
    // Empty text gives just the compression byte 8.
    std::string out(1, static_cast<char>(narrow ? 8 : 16));
    for (char32_t c : *text) {
        if (narrow) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(c >> 8));
            out.push_back(static_cast<char>(c & 0xFF));
        } else {
            char32_t v = c - 0x10000;
            // Example: U+1F600 gives v = 0xF600, hi = 0xD83D, lo = 0xDE00.
            char32_t hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
            for (char32_t unit : {hi, lo}) {
                out.push_back(static_cast<char>(unit >> 8));
                out.push_back(static_cast<char>(unit & 0xFF));
            }
        }
    }
    return out;
}

std::string dstring_from_utf8(std::string_view utf8_text, std::size_t field_size) {
    std::string field(field_size, '\0');
    auto text = utf8::decode(utf8_text);
    // Invalid or empty text, or a field with no room for the compression and length bytes, gives
    // an all-zero field whose length byte is 0.
    if (!text || text->empty() || field_size < 2) return field;
    bool narrow = true;
    for (char32_t c : *text) narrow = narrow && c <= 0xFF;
    // Example: a 32-byte field leaves 30 bytes, 30 characters at compression 8 or 15 code units at
    // 16.
    std::size_t room = field_size - 2;  // compression byte and length byte
    std::u32string fitted;
    std::size_t used = 0;
    for (char32_t c : *text) {
        std::size_t cost = narrow ? 1 : 2 * cs0_units(c);
        if (used + cost > room) break;  // never split a character or a surrogate pair
        fitted.push_back(c);
        used += cost;
    }
    std::string utf8_fitted;
    for (char32_t c : fitted) utf8::append(utf8_fitted, c);
    std::string cs0 = *cs0_from_utf8(utf8_fitted);
    if (fitted.empty()) return field;
    if (!narrow) cs0[0] = 16;  // keep the compression chosen for the whole text
    field.replace(0, cs0.size(), cs0);
    // The length byte counts the compression byte too: "ab" at compression 8 gives 3.
    field[field_size - 1] = static_cast<char>(cs0.size());
    return field;
}

std::string utf8_from_cs0(const std::uint8_t* data, std::size_t size) {
    std::string out;
    if (size == 0) return out;
    std::uint8_t compression = data[0];
    // 254 and 255 are decoded like 8 and 16; at 8, each byte is the code point U+0000..U+00FF.
    if (compression == 8 || compression == 254) {
        for (std::size_t i = 1; i < size; ++i) utf8::append(out, data[i]);
        return out;
    }
    // Any other compression yields a single U+FFFD for the whole string.
    if (compression != 16 && compression != 255) {
        utf8::append(out, utf8::REPLACEMENT_CHARACTER);
        return out;
    }
    // The condition equals i < size; code units start at odd offsets after the compression byte.
    for (std::size_t i = 1; i + 1 < size + 1; i += 2) {
        // Example: size 4 takes the unit at bytes 1–2, then byte 3 has no partner.
        if (i + 1 >= size) {  // odd trailing byte
            utf8::append(out, utf8::REPLACEMENT_CHARACTER);
            break;
        }
        char32_t unit = static_cast<char32_t>((data[i] << 8) | data[i + 1]);
        // i + 3 < size makes sure both bytes of the following unit exist before it is read as the
        // low half.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size) {
            char32_t low = static_cast<char32_t>((data[i + 2] << 8) | data[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A surrogate that did not pair up becomes U+FFFD.
        utf8::append(out, (unit >= 0xD800 && unit <= 0xDFFF) ? utf8::REPLACEMENT_CHARACTER : unit);
    }
    return out;
}

std::string utf8_from_dstring(const std::uint8_t* field, std::size_t field_size) {
    if (field_size == 0) return {};
    // The last byte holds the used length, compression byte included.
    std::size_t used = field[field_size - 1];
    // Example: a 32-byte field whose last byte is 40 cannot be right, so the zero-trimmed bytes
    // are used.
    if (used == 0 || used >= field_size) {
        // No usable length: take the bytes up to trailing zeros.
        used = field_size - 1;
        while (used > 0 && field[used - 1] == 0) --used;
    }
    std::string text = utf8_from_cs0(field, used);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

}  // namespace discimage
