// Outside input to policy verification. The first byte picks the channel, whether expired policies are
// allowed, and whether the rest is a whole document or a payload that the harness signs with a key made
// at start-up, so that the field rules behind the signature are reached too. Whatever verifies must
// verify again from its cached form, unchanged, and respect every limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "net/https.h"
#include "net/metadata.h"
#include "updates/policy.h"

namespace {

using namespace kelvora;
using namespace kelvora;

// A fixed clock makes expiry checks repeat exactly across runs; issued_at may lie at most 300
// seconds ahead of it.
constexpr std::int64_t NOW = 1800000000;
// Four entries, indexed by bits 1 and 2 of the mode byte.
const char* const CHANNELS[] = {"development", "beta", "stable", "nightly"};

void check(bool condition) {
    if (!condition) std::abort();
}

// Holds one Ed25519 key pair, made once per process, and a key table that maps the id "fuzz" to
// its raw public key; verify checks against that table the signatures sign produces.
struct Signer {
    std::shared_ptr<EVP_PKEY> key;
    KeyTable keys;

    Signer() {
        // EVP_PKEY_Q_keygen allocates a fresh key, and the shared_ptr frees it with EVP_PKEY_free.
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
        check(key != nullptr);
        PublicKey pub{};
        std::size_t length = pub.size();
        check(EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) == 1);
        keys["fuzz"] = pub;
    }

    // The 64 signature bytes encode to 88 base64 characters, and the 89-byte buffer leaves room
    // for the NUL that EVP_EncodeBlock writes; the string is then cut to the returned length.
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        // There is no digest here because Ed25519 hashes the message itself, in one EVP_DigestSign
        // call.
        check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1);
        check(EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1);
        std::string out(89, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), signature, 64);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
};

// True only when every byte is printable ASCII in 32..126; empty text passes.
bool ascii(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer;
    static const std::set<std::string> hosts{"updates.test"};
    // An empty input has no mode byte.
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // Bit 0 chooses signing, bits 1-2 the channel and bit 3 whether expired policies pass; for
    // example 0x0B signs, picks "beta" and allows expiry.
    const std::string channel = CHANNELS[(mode >> 1) & 3];
    const bool allow_expired = (mode & 8) != 0;

    std::string document = rest;
    if (mode & 1) {
        std::string signature;
        // When rest is not valid JSON, the Rejection is swallowed and the signature stays empty,
        // so the wrapped document still reaches verify.
        try {
            signature = signer.sign(canonical(read_json(rest)));
        } catch (const Rejection&) {
        }
        // The raw payload text is spliced between fixed JSON pieces; the signature was made over
        // its canonical form, not over these bytes.
        document = R"({"key_id":"fuzz","payload":)" + rest + R"(,"signature":")" + signature + "\"}";
    }

    std::optional<Policy> policy;
    try {
        // A Rejection ends the run as a normal outcome, so only accepted policies are checked
        // further.
        policy = verify(document, signer.keys, channel, NOW, allow_expired, hosts);
    } catch (const Rejection&) {
        return 0;
    }
    check(ascii(policy->envelope()));
    check(policy->envelope().size() <= MAX_POLICY_BYTES);
    try {
        // Verifying the stored envelope again must succeed and give the same envelope and payload.
        Policy again = verify(policy->envelope(), signer.keys, channel, NOW, allow_expired, hosts);
        check(again.envelope() == policy->envelope());
        check(again.payload() == policy->payload());
    } catch (const Rejection&) {
        std::abort();  // what was accepted must load back from the cache
    }
    check(policy->sequence() >= 1);
    // The validity window must be positive and no longer than MAX_VALIDITY.
    std::int64_t span = policy->expires_at() - policy->issued_at();
    check(span > 0 && span <= MAX_VALIDITY && policy->issued_at() >= 0 && policy->issued_at() <= NOW + 300);
    check(allow_expired || NOW < policy->expires_at());
    check(policy->minimum() <= policy->latest());
    // latest_version must belong to the requested channel and report as current, and the minimum
    // supported version must never be mandatory.
    check(channel_for(policy->text("latest_version")) == channel);
    check(policy->status(policy->text("latest_version")) == "current");
    check(policy->status(policy->text("minimum_supported_version")) != "mandatory");
    std::int64_t artifact = policy->payload().at("artifact_size").get<std::int64_t>();
    check(artifact >= 1 && artifact <= MAX_ARTIFACT_BYTES);
    check(https_url(policy->text("artifact_url"), hosts) == policy->text("artifact_url"));
    return 0;
}
