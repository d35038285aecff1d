// JSON reading and writing under the system's rules: UTF-8, repeated keys refused, integers that do not
// fit in 64 bits refused, output with sorted keys and non-ASCII characters written as they are.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kelvora {

using Json = nlohmann::json;

/// A parsed document or the reason it was refused. Never throws.
struct JsonParse {
    Json value;
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
};

/// Parses one JSON document, which must be the whole input. Refuses repeated keys in any object, integers
/// outside the 64-bit range, invalid UTF-8, a leading byte-order mark and NUL bytes, so that no two readers
/// can see different documents in the same bytes.
JsonParse parse_json_strict(std::string_view text);

/// Two-space indentation, sorted keys, non-ASCII as is, no trailing newline.
std::string dump_pretty(const Json& value);

/// One line with ", " between members and ": " between key and value; `ascii_only` writes every
/// non-ASCII character as a \u escape (a surrogate pair above U+FFFF).
std::string dump_line(const Json& value, bool ascii_only = false);

/// A JSON string literal (with quotes) under the shared escaping rules.
std::string json_quote(std::string_view text, bool ascii_only = false);

}  // namespace kelvora
