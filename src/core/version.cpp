/*
 * Parses version texts with one case-insensitive regular expression and turns each captured group
 * into a field of Version. It also rebuilds the normalised text and defines a total order. Any
 * number that does not fit in 64 bits fails the whole parse. Letters are lowered, pre-release
 * spellings are folded into three kinds and local separators become dots. Comparison runs through
 * the epoch, the release without trailing zeros, the pre-release rank, post, dev and then local,
 * and stops at the first difference.
 */
#include "core/version.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "core/text.h"

namespace kelvora {
namespace {

// Built once, on first use; initialising a function-local static is thread-safe in the language.
const std::regex& version_pattern() {
    // Groups: 1 epoch, 2 release, 3 pre letter, 4 pre number, 5 implicit post number, 6 post letter,
    // 7 post number, 8 dev marker, 9 dev number, 10 local.
    static const std::regex pattern(R"(^\s*v?(?:([0-9]+)!)?([0-9]+(?:\.[0-9]+)*))"
                                    R"((?:[-_.]?(alpha|a|beta|b|preview|pre|c|rc)[-_.]?([0-9]+)?)?)"
                                    R"((?:-([0-9]+)|[-_.]?(post|rev|r)[-_.]?([0-9]+)?)?)"
                                    R"(([-_.]?dev[-_.]?([0-9]+)?)?)"
                                    R"((?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?\s*$)",
                                    std::regex::icase | std::regex::ECMAScript | std::regex::optimize);
    return pattern;
}

// An unmatched group gives absent_value, so "1.0rc" has the rc number 0. A matched group too large
// for int64 gives absent, and every caller turns that into a failed parse.
std::optional<std::uint64_t> number(const std::ssub_match& match, std::uint64_t absent_value = 0) {
    if (!match.matched) return absent_value;
    auto value = parse_int64(match.str());
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A local part orders by its segments: numbers above words, numbers numerically.
std::strong_ordering compare_local(const std::string& a, const std::string& b) {
    // An empty local part sorts below any non-empty one, so "1.0" < "1.0+x"; two empty parts are
    // equal.
    if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
    auto split = [](const std::string& text) {
        std::vector<std::string> out;
        std::string cur;
        for (char c : text) {
            if (c == '.') {
                out.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        out.push_back(cur);
        return out;
    };
    auto sa = split(a), sb = split(b);
    // Compared segment by segment. "abc.5" against "abc.10" compares 5 with 10 as numbers; a
    // number beats a word, so "2" > "ubuntu"; two words compare bytewise. When one list runs out
    // first, the longer list sorts higher.
    for (std::size_t i = 0; i < std::min(sa.size(), sb.size()); ++i) {
        auto na = parse_int64(sa[i]), nb = parse_int64(sb[i]);
        if (na && nb) {
            if (auto c = *na <=> *nb; c != 0) return c;
        } else if (na || nb) {
            return na ? std::strong_ordering::greater : std::strong_ordering::less;
        } else if (auto c = sa[i] <=> sb[i]; c != 0) {
            return c;
        }
    }
    return sa.size() <=> sb.size();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::smatch m;
    std::string input(text);
    if (!std::regex_match(input, m, version_pattern())) return std::nullopt;
    Version v;
    auto epoch = number(m[1]);
    if (!epoch) return std::nullopt;
    v.epoch = *epoch;
    // The group holds only digits and dots, so a piece fails only by overflowing. substr clamps
    // the npos length for the last piece, so "2.10.1" gives {2, 10, 1}.
    std::string release = m[2].str();
    for (std::size_t start = 0;;) {
        auto dot = release.find('.', start);
        auto part = parse_int64(release.substr(start, dot - start));
        if (!part) return std::nullopt;
        v.release.push_back(static_cast<std::uint64_t>(*part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (m[3].matched) {
        auto letter = lower(m[3].str());
        auto n = number(m[4]);
        if (!n) return std::nullopt;
        // Every spelling other than a/alpha and b/beta falls to RC, so "c", "pre", "preview" and
        // "rc" all read as rc, and "v1.0_pre3" becomes 1.0rc3.
        Version::PreKind kind = Version::PreKind::RC;
        if (letter == "a" || letter == "alpha") kind = Version::PreKind::ALPHA;
        if (letter == "b" || letter == "beta") kind = Version::PreKind::BETA;
        v.pre = std::make_pair(kind, *n);
    }
    // Group 5 is the bare "-N" form, so "1.0-3" is post 3. In the other form, group 7 may be
    // unmatched, so "1.0.post" is post 0.
    if (m[5].matched) {
        auto n = number(m[5]);
        if (!n) return std::nullopt;
        v.post = *n;
    } else if (m[6].matched) {
        auto n = number(m[7]);
        if (!n) return std::nullopt;
        v.post = *n;
    }
    if (m[8].matched) {
        auto n = number(m[9]);
        if (!n) return std::nullopt;
        v.dev = *n;
    }
    if (m[10].matched) {
        // Normalised so that "+Ubuntu-1_2" is stored as "ubuntu.1.2", and local parts written with
        // different separators or case compare equal.
        v.local = lower(m[10].str());
        std::replace_if(
            v.local.begin(), v.local.end(), [](char c) { return c == '-' || c == '_'; }, '.');
    }
    return v;
}

// Epoch 0 is left out and release zeros are kept as parsed, so "1.0-3" prints "1.0.post3". TAGS is
// indexed by the PreKind value, so the enum order ALPHA, BETA, RC must match it.
std::string Version::to_string() const {
    std::string out;
    if (epoch) out += std::to_string(epoch) + "!";
    for (std::size_t i = 0; i < release.size(); ++i) out += (i ? "." : "") + std::to_string(release[i]);
    if (pre) {
        static const char* const TAGS[] = {"a", "b", "rc"};
        out += TAGS[static_cast<int>(pre->first)] + std::to_string(pre->second);
    }
    if (post) out += ".post" + std::to_string(*post);
    if (dev) out += ".dev" + std::to_string(*dev);
    if (!local.empty()) out += "+" + local;
    return out;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = epoch <=> other.epoch; c != 0) return c;
    // Trailing zeros do not count: 1.0 == 1.0.0.
    auto trimmed = [](const std::vector<std::uint64_t>& r) {
        auto end = r.size();
        while (end > 0 && r[end - 1] == 0) --end;
        return std::vector<std::uint64_t>(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(end));
    };
    // After trimming, both 1.0 and 1.0.0 compare as {1}. Vectors compare lexicographically, so {1,
    // 2} > {1, 1, 9}.
    if (auto c = trimmed(release) <=> trimmed(other.release); c != 0) return c;
    // Pre-release rank: a bare dev release sorts before every pre-release; no pre-release sorts after.
    auto pre_key = [](const Version& v) -> std::tuple<int, int, std::uint64_t> {
        // Ranks -1, 0 and 1 give 1.0.dev1 < 1.0a1 < 1.0rc1 < 1.0. A dev release that also has a
        // post part gets rank 1, not -1.
        if (!v.pre && !v.post && v.dev) return {-1, 0, 0};
        if (!v.pre) return {1, 0, 0};
        return {0, static_cast<int>(v.pre->first), v.pre->second};
    };
    if (auto c = pre_key(*this) <=> pre_key(other); c != 0) return c;
    // Any post part sorts above none: 1.0 < 1.0.post0 < 1.0.post1.
    auto post_key = [](const Version& v) { return v.post ? std::make_pair(1, *v.post) : std::make_pair(0, 0ul); };
    if (auto c = post_key(*this) <=> post_key(other); c != 0) return c;
    // The reverse of post: a dev part sorts below its absence, so 1.0a1.dev2 < 1.0a1.
    auto dev_key = [](const Version& v) { return v.dev ? std::make_pair(0, *v.dev) : std::make_pair(1, 0ul); };
    if (auto c = dev_key(*this) <=> dev_key(other); c != 0) return c;
    return compare_local(local, other.local);
}

}  // namespace kelvora
