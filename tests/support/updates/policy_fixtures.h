// Test fixtures for policies: Ed25519 key pairs made at run time (never stored), documents signed with
// them, and a table of tampered documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "core/json.h"
#include "updates/config.h"

namespace kelvora::testing {

class SigningKey {
public:
    SigningKey();
    const PublicKey& public_key() const { return public_key_; }
    /// Standard base64 of the 64-byte signature.
    std::string sign_base64(std::string_view message) const;

private:
    std::shared_ptr<EVP_PKEY> key_;
    PublicKey public_key_{};
};

std::string base64(std::string_view bytes);

inline constexpr std::int64_t TEST_NOW = 1800000000;

/// A wall time as seconds since the Unix epoch, for a ManualClock.
inline std::chrono::system_clock::time_point wall_at(std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}
inline constexpr const char* TEST_HOST = "updates.test";

/// A payload that verifies on `channel` at TEST_NOW: sequence 5, latest 1.0.0a2 (or its channel's
/// counterpart), minimum one step below, valid for a day.
Json good_payload(std::string_view channel = "development", std::string_view host = TEST_HOST);

/// {"key_id", "payload", "signature"} with the signature over the canonical payload.
std::string signed_document(const Json& payload, const SigningKey& key, std::string_view key_id = "test-1");

/// A document carrying `payload` and `signature` as given.
std::string document_with(const Json& payload, const std::string& signature, std::string_view key_id = "test-1");

/// A document that must be refused at TEST_NOW on "development" with hosts {TEST_HOST} and keys
/// {"test-1": first, "test-2": second}, with the refusal's text.
struct BadPolicy {
    std::string name;
    std::string document;
    std::string expected;
};

std::vector<BadPolicy> bad_policies(const SigningKey& first, const SigningKey& second);

}  // namespace kelvora::testing
