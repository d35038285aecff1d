// PCRE2 patterns as the diagnostics layer uses them: UTF-8 with Unicode character classes, compiled to
// machine code where possible, and matched under fixed work limits.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string_view>

namespace kelvora {

class Pattern {
public:
    /// Throws std::invalid_argument when `source` does not compile.
    explicit Pattern(std::string_view source);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    const pcre2_code* code() const { return code_; }

    /// Whether the pattern matches all of `text`; false also when the limits are reached.
    bool full_match(std::string_view text) const;

private:
    pcre2_code* code_ = nullptr;
};

/// Match data sized for one pattern, owned.
class MatchData {
public:
    explicit MatchData(const Pattern& pattern);
    ~MatchData();
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;

    pcre2_match_data* get() const { return data_; }
    const PCRE2_SIZE* groups() const { return pcre2_get_ovector_pointer(data_); }

private:
    pcre2_match_data* data_;
};

/// pcre2_match under the shared match, depth and heap limits.
int bounded_match(const Pattern& pattern, std::string_view subject, std::size_t offset, std::uint32_t options,
                  const MatchData& match);

}  // namespace kelvora
