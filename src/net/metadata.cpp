/*
 * Reads, writes and checks JSON and version strings. `read_json` rejects documents nested deeper
 * than MAX_JSON_DEPTH with a cheap bracket count before strict parsing, and maps repeated keys to
 * a duplicate-key rejection. `canonical` serializes a Json value with sorted keys, ASCII-only
 * escaped strings and no added whitespace. `version` accepts only short, parseable versions
 * written in canonical form. Every failure is thrown as Rejection.
 */
#include "net/metadata.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "net/https.h"

namespace kelvora {
namespace {

// Depth of the deepest array or object, counted without parsing so that a hostile document cannot make
// any later recursive step run out of stack.
std::size_t nesting_depth(std::string_view text) {
    // Brackets inside strings, escaped quotes included, are not counted: for [{"a":"[["}] the
    // result is 2. A closer at depth 0 is ignored, so stray ']' cannot push the count below zero.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

void write_string(std::string& out, std::string_view text) {
    // Invalid UTF-8 is refused rather than passed through.
    auto points = decode_utf8(text);
    if (!points) throw Rejection("Invalid JSON text");
    out += '"';
    for (char32_t c : *points) {
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            default:
                if (c >= 32 && c <= 126) {
                    out += static_cast<char>(c);
                } else if (c > 0xFFFF) {
                    char32_t v = c - 0x10000;
                    out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
                } else {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                }
        }
    }
    out += '"';
}

void write_canonical(std::string& out, const Json& value, std::size_t depth) {
    // Depth counts containers from the top, so a value built in code rather than read by read_json
    // is bounded by the same limit.
    if (depth > MAX_JSON_DEPTH) throw Rejection("JSON nested too deeply");
    switch (value.type()) {
        case Json::value_t::object: {
            std::vector<const std::string*> keys;
            for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
            // Byte order of UTF-8 is code-point order.
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            out += '{';
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i) out += ',';
                write_string(out, *keys[i]);
                out += ':';
                // Each key is looked up again with at() in sorted order, since the pointers carry
                // only the key.
                write_canonical(out, value.at(*keys[i]), depth + 1);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write_canonical(out, element, depth + 1);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float: {
            double number = value.get<double>();
            // NaN and infinities have no JSON form and are refused; finite floats use the
            // library's own dump text.
            if (!std::isfinite(number)) throw Rejection("Invalid JSON number");
            out += value.dump();
            return;
        }
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::null:
            out += "null";
            return;
        // Any other value type, such as binary, has no canonical form here.
        default:
            throw Rejection("Invalid JSON value");
    }
}

// Reads a run of digits and advances pos past it; "0" is accepted, while "01" and an empty run are
// not.
bool canonical_number(std::string_view text, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::size_t length = pos - start;
    return length > 0 && !(length > 1 && text[start] == '0');
}

// MAJOR.MINOR.PATCH[(a|b|rc)N][.devN], numbers without leading zeros.
bool is_canonical_version(std::string_view text) {
    // Examples: 1.2.3, 1.2.3rc1 and 1.2.3b2.dev0 pass; 1.02.3, 1.2, 1.2.3c1 and 1.2.3.dev fail,
    // the last because dev needs a number.
    std::size_t pos = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        if (!canonical_number(text, pos)) return false;
    }
    std::string_view rest = text.substr(pos);
    // At most one pre-release tag is taken; the first that matches ends the search.
    for (std::string_view tag : {"rc", "a", "b"}) {
        if (starts_with(rest, tag)) {
            pos += tag.size();
            if (!canonical_number(text, pos)) return false;
            break;
        }
    }
    rest = text.substr(pos);
    if (starts_with(rest, ".dev")) {
        pos += 4;
        if (!canonical_number(text, pos)) return false;
    }
    return pos == text.size();
}

}  // namespace

// Members are added in order, and a repeated key is rejected instead of overwriting the earlier
// value.
Json unique_object(std::vector<std::pair<std::string, Json>> members) {
    Json object = Json::object();
    for (auto& [key, value] : members) {
        if (object.contains(key)) throw Rejection("Duplicate JSON key");
        object[key] = std::move(value);
    }
    return object;
}

Json read_json(std::string_view text) {
    if (nesting_depth(text) > MAX_JSON_DEPTH) throw Rejection("JSON nested too deeply");
    JsonParse parsed = parse_json_strict(text);
    if (!parsed.ok()) {
        // Parser errors keep their own text, except repeated keys, which get the same message as
        // unique_object.
        if (starts_with(parsed.error, "repeated key")) throw Rejection("Duplicate JSON key");
        throw Rejection(parsed.error);
    }
    return std::move(parsed.value);
}

std::string canonical(const Json& value) {
    std::string out;
    write_canonical(out, value, 0);
    return out;
}

Version version(std::string_view text) {
    auto points = decode_utf8(text);
    // Length is counted in code points after UTF-8 decoding and checked before parsing; a version
    // that parses but is not written canonically, such as 1.02.3, gets its own message.
    if (!points || points->size() > MAX_VERSION_CHARS) throw Rejection("Invalid version");
    auto parsed = parse_version(text);
    if (!parsed) throw Rejection("Invalid version");
    if (!is_canonical_version(text)) throw Rejection("Noncanonical version");
    return *parsed;
}

Version version(const Json& value) {
    // Only a JSON string can hold a version, so a number such as 1.0 is refused.
    if (!value.is_string()) throw Rejection("Invalid version");
    return version(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace kelvora
