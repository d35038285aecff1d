/*
 * Verifies a signed update policy document and builds the Policy it describes. `verify` checks in
 * a fixed order: size and UTF-8 first, then JSON parsing, the envelope's exact fields, the key id
 * and the strictly decoded signature. Next comes an Ed25519 check over the canonical form of the
 * payload, and only then the payload's own fields, versions, URLs, digest, size and time window.
 * The whole envelope is then re-canonicalized into the string the Policy carries for caching. The
 * helpers in the anonymous namespace serve `verify`, and `Policy::status` later compares a running
 * version with the two versions captured at that point.
 */
#include "updates/policy.h"

#include <chrono>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "core/text.h"
#include "net/https.h"
#include "net/metadata.h"

namespace kelvora {
namespace {

// The requested channel must be one of these names and must also equal the payload's channel
// string.
const std::set<std::string> CHANNELS{"development", "beta", "stable"};
// The envelope must have these three keys and no others.
const std::set<std::string> ENVELOPE_FIELDS{"key_id", "payload", "signature"};
// The payload must carry exactly these keys; an extra or missing key fails `has_exactly` and gives
// "Invalid payload".
const std::set<std::string> FIELDS{"schema_version",
                                   "sequence",
                                   "channel",
                                   "issued_at",
                                   "expires_at",
                                   "latest_version",
                                   "minimum_supported_version",
                                   "artifact_url",
                                   "artifact_size",
                                   "artifact_sha256",
                                   "release_notes_url"};
// Length of an Ed25519 signature. Its strict base64 spelling is 88 characters ending in two '='.
constexpr std::size_t SIGNATURE_BYTES = 64;

// Every failed rule leaves `verify` through this throw, and the text is the rule's message.
[[noreturn]] void reject(const char* text) { throw Rejection(text); }

// Equal sizes plus every name present means the object's keys are exactly `names`, because JSON
// object keys are unique. A non-object fails at once.
bool has_exactly(const Json& object, const std::set<std::string>& names) {
    if (!object.is_object() || object.size() != names.size()) return false;
    for (const auto& name : names)
        if (!object.contains(name)) return false;
    return true;
}

// Maps one character of the standard alphabet to its 6-bit value. '=', '-', '_', whitespace and
// any other character give -1.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet with padding and nothing else. Unused bits of the last group must be zero, so that one
// signature has exactly one spelling.
std::optional<std::vector<std::uint8_t>> strict_base64(std::string_view text) {
    // Unpadded or truncated text such as "QQ" is refused here, as is empty text.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Padding is counted only at the end. An '=' anywhere else reaches `base64_value` and is
    // refused, so "====" fails on its first character.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int value;
            // Positions reserved for padding must hold '=' and add zero bits to the 24-bit group.
            if (last && j >= 4 - padding) {
                if (c != '=') return std::nullopt;
                value = 0;
            } else {
                value = base64_value(c);
                if (value < 0) return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // A full group yields 3 bytes, while the last group yields 2 with one '=' or 1 with two.
        std::size_t bytes = last ? 3 - padding : 3;
        // The mask covers the padded bits plus the unused data bits: 0xFF for one '=' and 0xFFFF
        // for two. So "QQ==" decodes to one byte, but "QR==" sets bit 12 and is refused.
        if (last && padding > 0 && (group & ((1u << (8 * padding)) - 1)) != 0) return std::nullopt;
        // Bytes are taken from the top of the group, shifting by 16, 8 and 0.
        for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
    }
    return out;
}

// Any OpenSSL failure gives false rather than an exception, and the unique_ptrs free the key and
// context on every path.
bool ed25519_valid(const PublicKey& key, const std::vector<std::uint8_t>& signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 is verified one-shot: no digest is named, and the whole message goes to a single
    // EVP_DigestVerify call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Only JSON integers pass, so a number written as 1.0 is refused.
bool is_integer(const Json& value) { return value.is_number_integer(); }

std::int64_t integer(const Json& value) { return value.get<std::int64_t>(); }

// Exactly 64 lowercase hex digits are accepted; uppercase is refused, so each digest has one
// spelling.
bool is_sha256_text(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A non-string is refused here, and `https_url` judges the text against the official hosts. Its
// result is discarded and the call serves only as a check.
void check_official_url(const Json& value, const std::set<std::string>& hosts) {
    if (!value.is_string()) reject("Invalid HTTPS URL");
    https_url(value.get_ref<const std::string&>(), hosts);
}

}  // namespace

// Flooring to seconds drops the sub-second part and rounds times before the epoch downward.
std::int64_t wall_clock_seconds(const Clock& clock) {
    return std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

Policy verify(std::string_view document, const KeyTable& keys, std::string_view channel,
              std::optional<std::int64_t> now, bool allow_expired, const std::set<std::string>& official_hosts) {
    // The size bound comes before any parsing, so oversized input costs no JSON work.
    if (document.size() > MAX_POLICY_BYTES) reject("Policy too large");
    if (!is_valid_utf8(document)) reject("Untrusted policy");
    Json envelope;
    try {
        envelope = read_json(document);
    } catch (const Rejection& e) {
        // Only the deep-nesting failure is renamed; other parse Rejections propagate with their
        // own text.
        if (std::string_view(e.what()) == "JSON nested too deeply") reject("Untrusted policy");
        throw;
    }
    if (!has_exactly(envelope, ENVELOPE_FIELDS)) reject("Invalid envelope");

    const Json& key_id = envelope.at("key_id");
    if (!key_id.is_string()) reject("Untrusted key");
    // An unknown key id is refused before any signature work.
    auto key = keys.find(key_id.get<std::string>());
    if (key == keys.end()) reject("Untrusted key");

    const Json& signature_text = envelope.at("signature");
    if (!signature_text.is_string()) reject("Untrusted policy");
    auto signature = strict_base64(signature_text.get_ref<const std::string&>());
    // A bad spelling and a wrong decoded length give the same message.
    if (!signature || signature->size() != SIGNATURE_BYTES) reject("Untrusted policy");
    const Json& payload = envelope.at("payload");
    std::string signed_bytes;
    try {
        // The signature covers the canonical payload, not the document's bytes, so whitespace and
        // key order in the document do not affect it.
        signed_bytes = canonical(payload);
    } catch (const Rejection&) {
        reject("Untrusted policy");
    }
    // Every check after this one reads fields that passed the signature check.
    if (!ed25519_valid(key->second, *signature, signed_bytes)) reject("Untrusted policy");

    // From here on the payload is what the key holder signed.
    if (!has_exactly(payload, FIELDS)) reject("Invalid payload");
    // All integer fields are type-checked here before any `integer()` call reads them.
    for (const char* name : {"schema_version", "sequence", "issued_at", "expires_at", "artifact_size"})
        if (!is_integer(payload.at(name))) reject("Invalid integer");
    // The schema version must be exactly 1, and the sequence must be 1 or more.
    if (integer(payload.at("schema_version")) != 1 || integer(payload.at("sequence")) < 1)
        reject("Unsupported schema/sequence");
    const Json& policy_channel = payload.at("channel");
    // This refuses a caller channel outside CHANNELS as well as a payload channel that differs
    // from it.
    if (!CHANNELS.contains(std::string(channel)) || !policy_channel.is_string() ||
        policy_channel.get_ref<const std::string&>() != channel)
        reject("Wrong channel");

    Version latest = version(payload.at("latest_version"));
    Version minimum = version(payload.at("minimum_supported_version"));
    // The latest version's own channel must be the requested one. Minimum equal to latest is
    // allowed.
    if (channel_for(payload.at("latest_version").get<std::string>()) != channel || minimum > latest)
        reject("Invalid version policy");

    check_official_url(payload.at("artifact_url"), official_hosts);
    check_official_url(payload.at("release_notes_url"), official_hosts);
    if (!is_sha256_text(payload.at("artifact_sha256"))) reject("Invalid SHA-256");
    std::int64_t size = integer(payload.at("artifact_size"));
    // The artifact size must be between 1 and MAX_ARTIFACT_BYTES inclusive.
    if (size <= 0 || size > MAX_ARTIFACT_BYTES) reject("Invalid artifact size");

    std::int64_t issued = integer(payload.at("issued_at"));
    std::int64_t expires = integer(payload.at("expires_at"));
    // An explicit `now` replaces the wall clock; the store passes its own clock's reading.
    std::int64_t current = now ? *now : wall_clock_seconds();
    // The span from issue to expiry must be between 1 and MAX_VALIDITY seconds, and the issue time
    // must not be negative. The issue time may lead `current` by at most MAX_CLOCK_SKEW: with
    // current 1000, an issue time of 1300 passes and 1301 fails. The skew test is skipped when
    // adding the skew to `current` would overflow.
    std::int64_t span = 0;
    // Overflow checks: every integer of the document is attacker-sized up to 64 bits.
    if (__builtin_sub_overflow(expires, issued, &span) || span <= 0 || span > MAX_VALIDITY || issued < 0 ||
        (current <= INT64_MAX - MAX_CLOCK_SKEW && issued > current + MAX_CLOCK_SKEW))
        reject("Invalid policy time");
    // Expiry is exclusive, since `current == expires` already counts as expired. `allow_expired`
    // skips only this test.
    if (!allow_expired && current >= expires) reject("Expired policy");

    std::string cached;
    try {
        // The canonical envelope becomes the cached bytes, so two equal envelopes give equal
        // strings for the rollback comparison.
        cached = canonical(envelope);
    } catch (const Rejection&) {
        reject("Untrusted policy");
    }
    // Escapes can make the canonical form longer than the document; a cache that could not be read back
    // would silently stop constraining rollbacks.
    if (cached.size() > MAX_POLICY_BYTES) reject("Policy too large");
    // The payload is copied into the Policy, and the cached string and both versions are moved in.
    return Policy(payload, std::move(cached), std::move(latest), std::move(minimum));
}

// Comparisons are strict. With minimum 2 and latest 3, running 1 is "mandatory", 2 is "optional",
// and 3 or 4 is "current".
std::string Policy::status(std::string_view running) const {
    Version current = version(running);
    if (current < minimum_) return "mandatory";
    if (current < latest_) return "optional";
    return "current";
}

}  // namespace kelvora
