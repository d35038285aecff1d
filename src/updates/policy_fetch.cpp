// The policy fetch sends over HTTPS; it lives apart from the cache and the write gate it feeds, so that a
// program that only consults the gate links no network library.
#include "updates/policy_store.h"

#include <chrono>

namespace kelvora {
namespace {

constexpr std::int64_t FETCH_TIMEOUT_MS = 5000;

}  // namespace

std::optional<Policy> PolicyStore::check(const Fetch& fetch, const std::atomic<bool>* cancelled) const noexcept {
    try {
        auto url = trust_.policy_urls.find(channel_);
        if (url != trust_.policy_urls.end() && !trust_.public_keys.empty()) {
            https_url(url->second, trust_.official_hosts);
            RequestOptions options;
            options.limit = MAX_POLICY_BYTES;
            options.timeout = std::chrono::milliseconds(FETCH_TIMEOUT_MS);
            options.cancelled = cancelled;
            options.dns_slot = &update_dns_slot();
            std::string document = fetch ? fetch(url->second, options) : request(url->second, options);
            return accept(document);
        }
    } catch (...) {
        // Any failure of the fetch leaves the decision to the cache.
    }
    return load();
}

}  // namespace kelvora
