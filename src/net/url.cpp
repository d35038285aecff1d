/*
 * Checks that a string is an absolute HTTPS URL on port 443 with a host, and rejects user info,
 * fragments, whitespace, control characters and backslashes. It then splits the URL into a
 * lower-case host and a request target. https_url applies the same checks, adds an optional
 * allow-list of hosts and returns the input text unchanged.
 */
#include "net/url.h"

#include <algorithm>

#include "core/text.h"
#include "net/https.h"

namespace kelvora {
namespace {

constexpr std::size_t MAX_URL_CHARS = 2048;

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

[[noreturn]] void invalid_url() { throw Rejection("Invalid HTTPS URL"); }

}  // namespace

HttpsUrlParts split_https_url(std::string_view value) {
    auto points = decode_utf8(value);
    // Length is counted in decoded code points, so text that is not UTF-8 is rejected before any
    // splitting.
    if (!points || points->size() > MAX_URL_CHARS) invalid_url();
    for (char32_t c : *points)
        if (c <= 32 || c == U'\\') invalid_url();

    auto colon = value.find(':');
    if (colon == std::string_view::npos || colon == 0) invalid_url();
    std::string_view scheme = value.substr(0, colon);
    // The scheme is compared without regard to case, so both HTTPS: and https: pass.
    if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char) || !ascii_iequals(scheme, "https")) invalid_url();
    std::string_view rest = value.substr(colon + 1);
    if (rest.substr(0, 2) != "//") invalid_url();
    rest.remove_prefix(2);

    auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    std::string_view fragment;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    // A bare trailing # with nothing after it passes; any fragment text is rejected.
    if (!fragment.empty()) invalid_url();
    std::string_view query;
    bool has_query = false;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        has_query = true;
        rest = rest.substr(0, q);
    }
    std::string_view path = rest;

    if (authority.find('@') != std::string_view::npos) invalid_url();
    std::string_view host, port;
    // A bracketed host keeps only what lies between the brackets; anything after the closing
    // bracket must be a colon followed by the port.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) invalid_url();
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') invalid_url();
            port = after.substr(1);
        }
        if (host.find_first_of("[]") != std::string_view::npos) invalid_url();
    } else {
        if (authority.find_first_of("[]") != std::string_view::npos) invalid_url();
        auto c = authority.find(':');
        host = authority.substr(0, c);
        if (c != std::string_view::npos) port = authority.substr(c + 1);
    }
    if (host.empty()) invalid_url();
    // An empty port, as in host:, passes as if no port were given. Otherwise the port must be at
    // most five digits whose value is 443, so 0443 passes too.
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            invalid_url();
        if (std::stoi(std::string(port)) != 443) invalid_url();
    }

    HttpsUrlParts parts;
    parts.host = ascii_lower(host);
    parts.target = path.empty() ? "/" : std::string(path);
    if (has_query && !query.empty()) parts.target += "?" + std::string(query);
    return parts;
}

std::string https_url(std::string_view value, const std::optional<std::set<std::string>>& allowed_hosts) {
    HttpsUrlParts parts = split_https_url(value);
    // The host is compared after lower-casing, so the allowed set must hold lower-case names. An
    // absent set allows every host.
    if (allowed_hosts && !allowed_hosts->count(parts.host)) invalid_url();
    return std::string(value);
}

}  // namespace kelvora
