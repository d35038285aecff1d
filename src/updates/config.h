// The update trust configuration: which keys may sign policies, where each channel's policy lives, which
// hosts updates may come from, and where users download by hand. The values are build settings.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kelvora {

using PublicKey = std::array<std::uint8_t, 32>;
/// Ed25519 public keys by key id.
using KeyTable = std::map<std::string, PublicKey>;

struct TrustConfig {
    KeyTable public_keys;
    std::map<std::string, std::string> policy_urls;  // by channel; "stable" has none when shipped
    std::set<std::string> official_hosts;            // lower case
    std::string download_instructions;
};

/// The values this program was built with.
const TrustConfig& build_trust_config();

/// The publisher's address for requests about usage statistics, such as their deletion.
const std::string& build_support_address();

/// 64 hexadecimal digits as 32 bytes; absent for anything else.
std::optional<PublicKey> public_key_from_hex(std::string_view hex);

/// "id=hex,id=hex" as a key table; throws std::invalid_argument naming the bad entry.
KeyTable parse_key_table(std::string_view text);

}  // namespace kelvora
