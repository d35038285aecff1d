// Strict metadata rules shared by the update and statistics services: JSON objects without repeated keys,
// the canonical JSON form that signatures cover, and the canonical version form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/version.h"

namespace kelvora {

inline constexpr std::size_t MAX_JSON_DEPTH = 256;
inline constexpr std::size_t MAX_VERSION_CHARS = 64;

/// Builds an object from its members in order; throws Rejection("Duplicate JSON key") on a repeat.
Json unique_object(std::vector<std::pair<std::string, Json>> members);

/// Reads one JSON document whose objects are built as by `unique_object` at every depth. Throws
/// Rejection: "Duplicate JSON key", or the reader's text for malformed JSON, invalid UTF-8, integers
/// outside 64 bits or nesting deeper than MAX_JSON_DEPTH.
Json read_json(std::string_view text);

/// Canonical serialisation as ASCII: sorted keys, no whitespace, \uXXXX for everything outside
/// printable ASCII. Throws Rejection for a number that is not finite or a text that is not UTF-8.
std::string canonical(const Json& value);

/// The parsed version when `text` is in canonical form (MAJOR.MINOR.PATCH, optional a/b/rc tag, optional
/// .devN). Throws Rejection("Invalid version") or Rejection("Noncanonical version").
Version version(std::string_view text);

/// As above for a JSON value; a value that is not a string is "Invalid version".
Version version(const Json& value);

inline Version version(const char* text) { return version(std::string_view(text)); }
inline Version version(const std::string& text) { return version(std::string_view(text)); }

}  // namespace kelvora
