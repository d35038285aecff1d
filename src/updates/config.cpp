/*
 * Turns the build's comma-separated text settings into the trust configuration once and keeps it
 * for the life of the program. Entries are split on commas, then at the first '='; a malformed
 * entry, bad key hex or repeated key id throws std::invalid_argument.
 */
#include "updates/config.h"

#include <stdexcept>
#include <vector>

#include "core/text.h"
#include "updates/build_config.h"

namespace kelvora {
namespace {

// Empty text gives no parts and a trailing separator adds no empty part, but an empty part in the
// middle, as in "a,,b", is kept and then rejected by split_entry.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

// Only the first '=' splits, so a value may contain '=' or be empty; an empty name throws.
std::pair<std::string, std::string> split_entry(std::string_view entry) {
    auto at = entry.find('=');
    if (at == std::string_view::npos || at == 0) throw std::invalid_argument("Invalid setting: " + std::string(entry));
    return {std::string(entry.substr(0, at)), std::string(entry.substr(at + 1))};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<PublicKey> public_key_from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Each pair is read high digit first: "a1" gives 10 * 16 + 1 = 161.
        int high = hex_value(hex[2 * i]), low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

KeyTable parse_key_table(std::string_view text) {
    KeyTable table;
    for (std::string_view entry : split(text, ',')) {
        auto [id, hex] = split_entry(entry);
        auto key = public_key_from_hex(hex);
        // emplace returns false for an id already present, so a repeated id throws instead of
        // replacing the key.
        if (!key || !table.emplace(id, *key).second)
            throw std::invalid_argument("Invalid public key setting: " + std::string(entry));
    }
    return table;
}

const TrustConfig& build_trust_config() {
    // Built on the first call; if parsing throws, the exception reaches that caller and the next
    // call tries again.
    static const TrustConfig config = [] {
        TrustConfig c;
        c.public_keys = parse_key_table(KELVORA_UPDATE_PUBLIC_KEYS_TEXT);
        for (std::string_view entry : split(KELVORA_UPDATE_POLICY_URLS_TEXT, ',')) {
            auto [channel, url] = split_entry(entry);
            // A repeated channel keeps its last URL.
            c.policy_urls[channel] = url;
        }
        for (std::string_view host : split(KELVORA_UPDATE_OFFICIAL_HOSTS_TEXT, ','))
            c.official_hosts.insert(ascii_lower(host));
        c.download_instructions = KELVORA_UPDATE_DOWNLOAD_URL;
        return c;
    }();
    return config;
}

const std::string& build_support_address() {
    static const std::string address = KELVORA_SUPPORT_ADDRESS;
    return address;
}

}  // namespace kelvora
