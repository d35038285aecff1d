#include "diagnostics/pcre_pattern.h"

#include <new>
#include <stdexcept>
#include <string>

namespace kelvora {
namespace {

// The patterns are written so that a failed attempt costs a bounded look at its start; these limits are the
// backstop should one still meet an input that makes it backtrack.
constexpr std::uint32_t MATCH_LIMIT = 2'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 2'000;
constexpr std::uint32_t HEAP_LIMIT_KIB = 4'096;

struct MatchContext {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    MatchContext() {
        if (!context) throw std::bad_alloc();
        pcre2_set_match_limit(context, MATCH_LIMIT);
        pcre2_set_depth_limit(context, DEPTH_LIMIT);
        pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
    }
    ~MatchContext() { pcre2_match_context_free(context); }
    MatchContext(const MatchContext&) = delete;
    MatchContext& operator=(const MatchContext&) = delete;
};

// Read-only once made, so one context serves every thread.
pcre2_match_context* match_context() {
    static const MatchContext shared;
    return shared.context;
}

}  // namespace

Pattern::Pattern(std::string_view source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code_) throw std::invalid_argument("pattern does not compile: " + std::string(source));
    // Where the machine code cannot be made the interpreter runs the same pattern, only slower.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() { pcre2_code_free(code_); }

bool Pattern::full_match(std::string_view text) const {
    MatchData match(*this);
    return bounded_match(*this, text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, match) >= 0;
}

MatchData::MatchData(const Pattern& pattern) : data_(pcre2_match_data_create_from_pattern(pattern.code(), nullptr)) {
    if (!data_) throw std::bad_alloc();
}

MatchData::~MatchData() { pcre2_match_data_free(data_); }

int bounded_match(const Pattern& pattern, std::string_view subject, std::size_t offset, std::uint32_t options,
                  const MatchData& match) {
    return pcre2_match(pattern.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, options,
                       match.get(), match_context());
}

}  // namespace kelvora
