// The acceptance rules for HTTPS URLs, apart from the client that sends requests, so that code which only
// checks URLs (signed policies, the settings of the build) links no network library.
#pragma once

#include <string>
#include <string_view>

namespace kelvora {

struct HttpsUrlParts {
    std::string host;    // lower case, without brackets
    std::string target;  // path (or "/") and "?query"
};

/// Splits like the common generic-URL reader (scheme, authority, path, query, fragment) and applies every
/// acceptance rule; throws Rejection("Invalid HTTPS URL").
HttpsUrlParts split_https_url(std::string_view value);

}  // namespace kelvora
