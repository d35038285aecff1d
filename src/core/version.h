// Version texts of the common public release scheme (epoch, release, pre, post, dev, local), parsed,
// normalised and ordered.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

struct Version {
    enum class PreKind { ALPHA, BETA, RC };

    std::uint64_t epoch = 0;
    std::vector<std::uint64_t> release;
    std::optional<std::pair<PreKind, std::uint64_t>> pre;
    std::optional<std::uint64_t> post;
    std::optional<std::uint64_t> dev;
    std::string local;  // normalised: lower case, "." separators; empty when absent

    bool is_devrelease() const { return dev.has_value(); }
    bool is_prerelease() const { return pre.has_value() || dev.has_value(); }

    /// The normalised text, e.g. "1.0rc1.post2.dev3".
    std::string to_string() const;

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

/// Parses any accepted spelling ("1.0-Beta.2", "v1.0_pre3"); absent when the text is not a version.
std::optional<Version> parse_version(std::string_view text);

}  // namespace kelvora
