#include "diagnostics/privacy_filter.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "core/app.h"
#include "core/text.h"
#include "diagnostics/pcre_pattern.h"
#include "utf8/utf8.h"

namespace kelvora {
namespace {

// Where a match cannot be completed within the limits, the rest of the text is withheld.
constexpr std::string_view WITHHELD = "{REDACTED}";

using Groups = const PCRE2_SIZE*;
using Replacer = std::function<std::string(std::string_view subject, Groups groups)>;

std::size_t next_char(std::string_view text, std::size_t pos) {
    char32_t c = 0;
    std::size_t length = utf8::sequence_at(text, pos, c);
    return pos + std::max<std::size_t>(length, 1);
}

// Every match of `pattern`, left to right and not overlapping, replaced by what `replace` makes of it.
// The match proper starts where the pattern says (\K moves it), the next search at its end.
std::string replace_all(std::string_view text, const Pattern& pattern, const Replacer& replace) {
    MatchData match(pattern);
    std::string out;
    std::size_t copied = 0, offset = 0;
    while (offset <= text.size()) {
        int rc = bounded_match(pattern, text, offset, 0, match);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            out.append(text.substr(copied, offset - copied));
            out.append(WITHHELD);
            return out;
        }
        Groups groups = match.groups();
        std::size_t start = groups[0], end = groups[1];
        if (end <= start || start < copied) {  // no pattern here matches empty; never loop on one
            if (offset >= text.size()) break;
            offset = next_char(text, offset);
            continue;
        }
        out.append(text.substr(copied, start - copied));
        out.append(replace(text, groups));
        copied = offset = end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string replace_all(std::string_view text, const Pattern& pattern, std::string_view token) {
    return replace_all(text, pattern, [token](std::string_view, Groups) { return std::string(token); });
}

std::string replace_in_turn(std::string text,
                            std::initializer_list<std::pair<const Pattern*, std::string_view>> steps) {
    for (const auto& [pattern, token] : steps) text = replace_all(text, *pattern, token);
    return text;
}

// A literal for a pattern: ASCII letters and digits and everything beyond ASCII stand as themselves.
std::string quote_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0x80) {
            out += c;
        } else {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x{";
            out += HEX[u >> 4];
            out += HEX[u & 15];
            out += '}';
        }
    }
    return out;
}

bool is_word_at(std::string_view text, std::size_t pos) {
    static const Pattern word("\\w");
    if (pos >= text.size()) return false;
    MatchData match(word);
    return bounded_match(word, text, pos, PCRE2_ANCHORED, match) >= 0;
}

// A name (host or user) wherever no word character touches it. A name that is not UTF-8 cannot be put into
// a pattern; it is then replaced wherever it occurs.
std::string replace_name(std::string_view text, std::string_view name, std::string_view token) {
    if (name.empty()) return std::string(text);
    if (!is_valid_utf8(name)) {
        std::string out;
        std::size_t copied = 0;
        for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, copied)) {
            out.append(text.substr(copied, at - copied)).append(token);
            copied = at + name.size();
        }
        return out.append(text.substr(copied));
    }
    Pattern pattern("(?<!\\w)" + quote_literal(name) + "(?!\\w)");
    return replace_all(text, pattern, token);
}

bool ends_path(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return true;
    char c = text[pos];
    if (c == '/' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>') return true;
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    char32_t point = 0;
    if (utf8::sequence_at(text, pos, point) > 0 && is_unicode_space(point)) return true;
    // Sentence punctuation right after the path ends it; ".bak" or ",v" continue the name.
    if (std::string_view(".,;:!?)]}").find(c) != std::string_view::npos) {
        std::size_t after = pos + 1;
        while (after < text.size() && std::string_view(".,;:!?)]}").find(text[after]) != std::string_view::npos)
            ++after;
        return after == text.size() || ends_path(text, after);
    }
    return false;
}

std::string normalized_home(std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    if (home.empty() || home == "/") return {};
    return std::string(home);
}

// The home folder where it ends at a path boundary, so a sibling such as /home/anna stays a plain path for
// the later rules and a home of "/" does not swallow every slash.
std::string replace_home(std::string_view text, std::string_view raw_home) {
    std::string home = normalized_home(raw_home);
    if (home.empty()) return std::string(text);
    std::string out;
    std::size_t copied = 0;
    for (auto at = text.find(home); at != std::string_view::npos; at = text.find(home, at + 1)) {
        if (at < copied || !ends_path(text, at + home.size())) continue;
        out.append(text.substr(copied, at - copied)).append("{HOME}");
        copied = at + home.size();
    }
    return out.append(text.substr(copied));
}

// Private-key blocks from their opening armour to the nearest closing one. Once an opening has no closing
// line after it, no later opening can have one either, so the search stops there; `to_end` then removes
// the rest of the text as well.
std::string replace_private_keys(std::string_view text, bool to_end) {
    static const Pattern begin("-----BEGIN [^-]*PRIVATE KEY-----");
    static const Pattern end("-----END [^-]*PRIVATE KEY-----");
    MatchData begin_match(begin), end_match(end);
    std::string out;
    std::size_t copied = 0;
    while (copied < text.size()) {
        int rc = bounded_match(begin, text, copied, 0, begin_match);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) return out.append(WITHHELD);
        Groups opened = begin_match.groups();
        std::size_t block_start = opened[0];
        rc = bounded_match(end, text, opened[1], 0, end_match);
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (!to_end) break;
            out.append(text.substr(copied, block_start - copied)).append("{PRIVATE KEY REDACTED}");
            return out;
        }
        if (rc < 0) return out.append(text.substr(copied, block_start - copied)).append(WITHHELD);
        out.append(text.substr(copied, block_start - copied)).append("{PRIVATE KEY REDACTED}");
        copied = end_match.groups()[1];
    }
    return out.append(text.substr(copied));
}

struct Rules {
    // GitHub classic (personal, OAuth, user-to-server, server-to-server, refresh), fine-grained, OpenAI-style.
    Pattern tokens{"\\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|sk-[A-Za-z0-9_-]{20,})\\b"};
    Pattern authorization{"(?i)\\b(bearer|basic)\\s+[^\\s'\"]+"};
    // The keyword is not anchored at a word start, so an optional opening quote or a name prefix such as
    // db_ in front of it never changes the replacement; only the value after the separator is replaced.
    Pattern assignment{
        "(?i)(?:password|passwd|token|api[_-]?key|authorization|secret|serial(?:[_ ]number)?)[\"']?\\s*[:=]\\s*"
        "\\K(?:\"[^\"]*\"|'[^']*'|[^\\s,;]+)"};
    Pattern url{"(?i)\\b(?:https?|ftp)://[^\\s<>\"']*"};
    // A failed attempt at a local part fails for every later start in the same run of address characters
    // (they all reach the same '@'), so a match may start only at the first word start of such a run, or
    // where the previous match ended inside one.
    Pattern email{
        "(?:(?<![\\w.!#$%&'*+/=?^`{|}~-])[.!#$%&'*+/=?^`{|}~-]*+\\K|\\G\\b)"
        "[\\w.!#$%&'*+/=?^`{|}~-]+@[\\p{L}\\p{N}.-]+\\.\\p{L}{2,}\\b"};
    Pattern below_home{"\\{HOME\\}/[^\\s'\"<>]*"};
    Pattern quoted_path{"(['\"])/(?!dev/sr[0-9]\\b)[^'\"\\n]+\\1"};
    Pattern bare_path{"(?<![\\w}])/(?!dev/sr[0-9]\\b)[^\\s'\"<>]+"};

    Pattern aws_key{"(?i)\\b(?:AKIA|ASIA)[A-Z0-9]{16}\\b"};
    Pattern windows_path{"[A-Za-z]:\\\\[^\\n'\"]*"};
    Pattern php_tag{"<\\?(?:(?i)php|=)"};
    // As with addresses: only the start of a run of name characters can begin a match.
    Pattern file_name{"(?i)(?<![\\w.-])[.-]*+\\K[\\w.-]+\\.(?:py|jpg|jpeg|png|pdf|iso|zip|txt|docx|mp4|jsonl)\\b"};
};

const Rules& rules() {
    static const Rules compiled;
    return compiled;
}

std::string delete_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        bool control = (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F;
        if (!control) out += c;
    }
    return out;
}

// Bytes that are not UTF-8 (the encoded surrogates among them) become '?', one per byte.
std::string question_invalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        std::size_t length = utf8::sequence_at(text, pos, c);
        if (length == 0) {
            out += '?';
            ++pos;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

// Byte length of the first `chars` characters of valid UTF-8.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < chars && pos < text.size(); ++n) pos = next_char(text, pos);
    return pos;
}

std::size_t previous_char(std::string_view text, std::size_t pos) {
    do --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
    return pos;
}

// Cutting can leave a fragment that spells a hidden name on its own: "annex" cut after "ann" for the user
// ann, or /home/ann cut out of /home/annex. Such a tail goes too.
std::string cut(std::string_view text, std::size_t limit, const LocalIdentity& identity) {
    std::size_t keep = prefix_bytes(text, limit);
    if (keep >= text.size()) return std::string(text);
    const std::string home = normalized_home(identity.home);
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (const std::string* name : {&identity.user, &identity.host, &home}) {
            if (name->empty() || !text.substr(0, keep).ends_with(*name)) continue;
            std::size_t start = keep - name->size();
            bool joined = name != &home && start > 0 && is_word_at(text, previous_char(text, start));
            if (joined) continue;
            keep = start;
            trimmed = true;
        }
    }
    return std::string(text.substr(0, keep));
}

}  // namespace

LocalIdentity local_identity() {
    LocalIdentity identity;
    try {
        identity.home = home_dir().string();
    } catch (const std::exception&) {
    }
    utsname system{};
    if (::uname(&system) == 0) identity.host = system.nodename;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        identity.user = found->pw_name;
    return identity;
}

std::string sanitize_support_text(std::string_view text, const LocalIdentity& identity) {
    const Rules& r = rules();
    std::string out = replace_home(text, identity.home);
    out = replace_name(out, identity.host, "{HOST}");
    out = replace_name(out, identity.user, "{USER}");
    out = replace_private_keys(out, false);
    out = replace_all(out, r.tokens, "{SECRET}");
    out = replace_all(out, r.authorization, [](std::string_view subject, Groups g) {
        return std::string(subject.substr(g[2], g[3] - g[2])) + " {SECRET}";
    });
    return replace_in_turn(std::move(out), {{&r.assignment, "{REDACTED}"},
                                            {&r.url, "{URL}"},
                                            {&r.email, "{EMAIL}"},
                                            {&r.below_home, "{HOME}"},
                                            {&r.quoted_path, "'{PATH}'"},
                                            {&r.bare_path, "{PATH}"}});
}

std::string sanitize_support_text(std::string_view text) { return sanitize_support_text(text, local_identity()); }

std::string screened_text(std::string_view text, std::size_t limit, const LocalIdentity& identity) {
    const Rules& r = rules();
    // Invalid bytes and control characters go first: removing them after the rules ran could join two
    // harmless pieces into a name the rules would have hidden.
    std::string out = question_invalid(text);
    out.resize(prefix_bytes(out, SCREEN_INPUT_CHARS));
    out = delete_controls(out);
    out = replace_private_keys(out, true);
    out = sanitize_support_text(out, identity);
    out = replace_in_turn(
        std::move(out),
        {{&r.aws_key, "{SECRET}"}, {&r.windows_path, "{PATH}"}, {&r.php_tag, "{CODE}"}, {&r.file_name, "{FILE}"}});
    // A token put in place of a neighbour can leave a name standing alone ("<?phpann").
    out = replace_name(out, identity.host, "{HOST}");
    out = replace_name(out, identity.user, "{USER}");
    return cut(out, limit, identity);
}

std::string screened_text(std::string_view text, std::size_t limit) {
    return screened_text(text, limit, local_identity());
}

std::string _model(std::string_view text, std::size_t limit, const LocalIdentity& identity) {
    std::string screened = screened_text(text, limit, identity);
    bool safe = std::all_of(screened.begin(), screened.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(" ._()+-").find(c) != std::string_view::npos;
    });
    return safe ? screened : std::string();
}

std::string _model(std::string_view text, std::size_t limit) { return _model(text, limit, local_identity()); }

}  // namespace kelvora
