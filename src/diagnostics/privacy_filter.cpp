#include "diagnostics/privacy_filter.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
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

// Login and host names that are also ordinary words: default names of distributions, live systems and
// cloud images, and words a support text uses for what they mean.
constexpr std::string_view ORDINARY_NAMES[] = {
    "admin",       "administrator", "alma",    "almalinux", "alpine",  "android",  "arch",     "archive",
    "archlinux",   "backup",        "box",     "build",     "centos",  "cloud",    "computer", "data",
    "debian",      "default",       "demo",    "desktop",   "dev",     "disk",     "docker",   "elementary",
    "fedora",      "gateway",       "gentoo",  "guest",     "home",    "host",     "kali",     "kelvora",
    "kubuntu",     "laptop",        "linux",   "linuxmint", "live",    "liveuser", "local",    "localdomain",
    "localhost",   "lubuntu",       "machine", "main",      "manjaro", "media",    "mint",     "nas",
    "nixos",       "notebook",      "office",  "opensuse",  "owner",   "parrot",   "pop-os",   "raspberry",
    "raspberrypi", "rhel",          "rocky",   "root",      "router",  "server",   "storage",  "suse",
    "system",      "test",          "tester",  "ubuntu",    "user",    "users",    "vagrant",  "void",
    "work",        "workstation",   "xubuntu", "zorin",
};

std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A name this short or this common stands for itself far more often than for this machine or its user.
bool is_weak_name(std::string_view name) {
    if (characters(name) <= 2) return true;
    std::string lower;
    for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return std::find(std::begin(ORDINARY_NAMES), std::end(ORDINARY_NAMES), lower) != std::end(ORDINARY_NAMES);
}

// A name (host or user) wherever no word character touches it; a weak name only where it also touches an '@'
// or a path separator, as in user@host or home/user. A name that is not UTF-8 cannot be put into a pattern;
// it is then replaced wherever it occurs.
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
    const std::string literal = quote_literal(name);
    Pattern pattern(is_weak_name(name) ? "(?<!\\w)(?:(?<=[@/\\\\])" + literal + "(?!\\w)|" + literal + "(?=[@/\\\\]))"
                                       : "(?<!\\w)" + literal + "(?!\\w)");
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

// PEM and PGP private-key blocks from their opening armour to the nearest closing one. Once an opening has
// no closing line after it, no later opening can have one either, so the search stops there; `to_end` then
// removes the rest of the text as well.
std::string replace_private_keys(std::string_view text, bool to_end) {
    static const Pattern begin("-----BEGIN [^-]*PRIVATE KEY(?: BLOCK)?-----");
    static const Pattern end("-----END [^-]*PRIVATE KEY(?: BLOCK)?-----");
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
    // Slack bot, user and app tokens; Stripe secret, restricted, publishable and webhook keys; Google API keys,
    // OAuth access tokens and client secrets; GitLab personal tokens; JSON Web Tokens (signed or encrypted).
    Pattern service_tokens{
        "\\b(?:xox[abeoprs]-[A-Za-z0-9-]{10,}+|xapp-[0-9]++-[A-Za-z0-9-]{10,}+"
        "|(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{10,}+|whsec_[A-Za-z0-9]{20,}+"
        "|AIza[A-Za-z0-9_-]{35}|ya29\\.[A-Za-z0-9_-]{20,}+|GOCSPX-[A-Za-z0-9_-]{20,}+|glpat-[A-Za-z0-9_-]{20,}+"
        "|eyJ[A-Za-z0-9_-]{8,}+(?:\\.[A-Za-z0-9_-]*+){2,4}+)(?![A-Za-z0-9_-])"};
    Pattern authorization{"(?i)\\b(bearer|basic)\\s+[^\\s'\"]+"};
    // A password may be a phrase: an unquoted value on the key's own line goes on over further words up to a
    // comma, a semicolon or a word that begins another assignment. A value on the next line (after a prompt
    // such as "Enter password:") is one word only. The short keys must start a word, as in DB_PASS, so that
    // bypass or compass stay; the long ones may end any name. A value may be a string of escaped JSON.
    Pattern password_assignment{
        "(?i)(?:password|passwd|passphrase|(?<![\\p{L}\\p{N}])(?:pass|pwd))(?:\\\\?[\"'])?\\s*[:=]"
        "(?:\\h*\\K(?:\"[^\"]*\"|'[^']*'|\\\\\"[^\"\\n]*+\""
        "|[^\\s,;]++(?:\\h++(?![\\w.-]++(?:\\\\?[\"'])?\\h*[:=])[^\\s,;]++)*+)"
        "|\\s*\\K(?:\"[^\"]*\"|'[^']*'|\\\\\"[^\"\\n]*+\"|[^\\s,;]+))"};
    // The keyword is not anchored at a word start, so an optional opening quote or a name prefix such as
    // db_ in front of it never changes the replacement; only the value after the separator is replaced.
    // Drive serials come as serial, serialnumber, ID_SERIAL_SHORT, sn or s/n.
    Pattern assignment{
        "(?i)(?:token|api[_-]?key|authorization|secret(?:[_-]?(?:access[_-]?)?key(?:[_-]?base)?)?"
        "|private[_ -]?key|serial(?:[_ -]?(?:number|no))?(?:[_-]short)?|(?<![\\p{L}\\p{N}])s/?n)"
        "(?:\\\\?[\"'])?\\s*[:=]\\s*\\K(?:\"[^\"]*\"|'[^']*'|\\\\\"[^\"\\n]*+\"|[^\\s,;]+)"};
    // A secret given as the next argument of a command-line option: --password x, --db-password x,
    // keytool's -storepass x. A following option is not a value.
    Pattern option_secret{
        "(?i)(?<![^\\s\"'])--?(?:(?:[a-z]++[-_])*+(?:password|passwd|passphrase|pass|pwd|secret|token|api[-_]?key)"
        "|(?:src|dest)?(?:store|key)pass)\\h++\\K(?!-)(?:\"[^\"]*\"|'[^']*'|[^\\s,;]+)"};
    // A password joined to -p, as mysql, sshpass and 7z take it. A -p with its value as the next argument is
    // some other option; so are the compiler's and find's words that start with -p.
    Pattern joined_p_option{
        "(?<![^\\s\"'])-p\\K(?!(?:thread|edantic(?:-errors)?|ipe|ie|g|rint[0f]?|rune|erm|ath)(?![^\\s\"'])"
        "|ass(?:word|wd|phrase)?\\b|[.,;:!?)\\]]*+(?:[\\s\"']|$))(?:\"[^\"]*\"|'[^']*'|[^\\s\"']+)"};
    // The password of user:password after curl's -u or --user; docker's numeric uid:gid is not one.
    Pattern user_option{
        "(?<![^\\s\"'])(?:-u\\h*+|--user(?:\\h++|=))[\"']?(?![0-9]++:[0-9]++(?![^\\s\"']))[^\\s:\"'@/]++:\\K"
        "[^\\s\"']++"};
    // user/password after a login or credentials key, and in a connect string user/password@database.
    // A package or image reference (name@v1, @sha256, @latest) and an image variant (icon@2x) are not.
    Pattern login_pair{
        "(?i)(?<![\\p{L}\\p{N}])(?:user(?:name)?\\h*/\\h*pass(?:word)?(?![\\p{L}\\p{N}])(?:\\\\?[\"'])?\\h*[:=]?"
        "|(?:login|credentials?)(?:\\\\?[\"'])?\\h*[:=])\\h*[\"']?[^\\s/:\"']++/\\K[^\\s\"',;]++"};
    Pattern connect_string{
        "(?<![^\\s\"'=])[\\w.{}-]++/\\K[^\\s/@\"']++"
        "(?=@(?!(?:v[0-9]|sha[0-9]|latest\\b|[0-9]++x\\b))[\\w.\\[-])"};
    Pattern url{"(?i)\\b(?:https?|ftp)://[^\\s<>\"']*"};
    // A failed attempt at a local part fails for every later start in the same run of address characters
    // (they all reach the same '@'), so a match may start only at the first word start of such a run, or
    // where the previous match ended inside one.
    Pattern email{
        "(?:(?<![\\w.!#$%&'*+/=?^`{|}~-])[.!#$%&'*+/=?^`{|}~-]*+\\K|\\G\\b)"
        "[\\w.!#$%&'*+/=?^`{|}~-]+@[\\p{L}\\p{N}.-]+\\.\\p{L}{2,}\\b"};
    // Candidates only: a run of hex digits, colons and dots with two colons near its start, whole, with an
    // optional zone. Whether it is an address is decided by the system's parser.
    Pattern ipv6{"(?<![\\w.:])(?=[0-9A-Fa-f]{0,4}:[0-9A-Fa-f]{0,4}:)[0-9A-Fa-f:.]++(?:%[\\w.-]++)?(?![\\w:])"};
    Pattern mac{"(?<![\\w:.-])[0-9A-Fa-f]{2}([:-])[0-9A-Fa-f]{2}(?:\\1[0-9A-Fa-f]{2}){4}(?![\\w:-])"};
    Pattern ipv4{
        "(?<![\\w.])(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}"
        "(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(?![\\w]|\\.[0-9])"};
    Pattern below_home{"\\{HOME\\}/[^\\s'\"<>]*"};
    Pattern quoted_path{"(['\"])/(?!dev/sr[0-9]\\b)[^'\"\\n]+\\1"};
    Pattern bare_path{"(?<![\\w}])/(?!dev/sr[0-9]\\b)[^\\s'\"<>]+"};

    Pattern aws_key{"(?i)\\b(?:AKIA|ASIA)[A-Z0-9]{16}\\b"};
    // Over spaces only into a part that still holds a backslash (C:\Program Files\x); a following word ends it.
    Pattern windows_path{"[A-Za-z]:\\\\[^\\s'\"]*+(?:\\h++(?=[^\\s'\"\\\\]*+\\\\)[^\\s'\"]*+)*+"};
    Pattern php_tag{"<\\?(?:(?i)php|=)"};
    // As with addresses: only the start of a run of name characters can begin a match.
    Pattern file_name{"(?i)(?<![\\w.-])[.-]*+\\K[\\w.-]+\\.(?:py|jpg|jpeg|png|pdf|iso|zip|txt|docx|mp4|jsonl)\\b"};
};

// An IPv6 candidate becomes "{HOST}" when the system parses it as an address, zone aside; a dot ending a
// sentence stays. Anything else (times, MAC addresses, C++ scopes) is left for the later rules.
std::string replace_ipv6(std::string_view subject, Groups groups) {
    std::string_view candidate = subject.substr(groups[0], groups[1] - groups[0]);
    std::string_view address = candidate.substr(0, candidate.find('%'));
    std::string_view trailing;
    if (address.size() == candidate.size()) {
        std::size_t kept = address.find_last_not_of('.') + 1;
        trailing = address.substr(kept);
        address = address.substr(0, kept);
    }
    in6_addr parsed{};
    bool has_digit = address.find_first_of("0123456789abcdefABCDEF") != std::string_view::npos;
    if (!has_digit || ::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) != 1) return std::string(candidate);
    return "{HOST}" + std::string(trailing);
}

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
            if (name != &home && is_weak_name(*name)) continue;  // standing alone, it was never hidden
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
    out = replace_in_turn(std::move(out), {{&r.tokens, "{SECRET}"}, {&r.service_tokens, "{SECRET}"}});
    out = replace_all(out, r.authorization, [](std::string_view subject, Groups g) {
        return std::string(subject.substr(g[2], g[3] - g[2])) + " {SECRET}";
    });
    out = replace_in_turn(std::move(out), {{&r.password_assignment, "{REDACTED}"},
                                           {&r.assignment, "{REDACTED}"},
                                           {&r.option_secret, "{REDACTED}"},
                                           {&r.joined_p_option, "{REDACTED}"},
                                           {&r.user_option, "{REDACTED}"},
                                           {&r.login_pair, "{REDACTED}"},
                                           {&r.connect_string, "{REDACTED}"},
                                           {&r.url, "{URL}"},
                                           {&r.email, "{EMAIL}"}});
    out = replace_all(out, r.ipv6, replace_ipv6);
    return replace_in_turn(std::move(out), {{&r.mac, "{REDACTED}"},
                                            {&r.ipv4, "{HOST}"},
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
