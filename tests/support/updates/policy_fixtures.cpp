/*
 * Signs update policies with an Ed25519 key made per SigningKey and builds the documents the
 * policy tests feed in. good_payload gives a well-formed payload for a channel and host.
 * signed_document signs that payload's canonical form and wraps it with a key id in an envelope.
 * bad_policies starts from one good payload and derives documents that are each broken in one way,
 * each paired with the error text expected for it.
 */
#include "support/updates/policy_fixtures.h"

#include <climits>
#include <functional>
#include <stdexcept>
#include <vector>

#include "net/metadata.h"
#include "updates/policy.h"

namespace kelvora::testing {

SigningKey::SigningKey() {
    // EVP_PKEY_Q_keygen makes a fresh key pair for each SigningKey. The shared_ptr deleter frees
    // it when the last copy sharing key_ goes.
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw) throw std::runtime_error("Ed25519 key generation failed");
    key_.reset(raw, &EVP_PKEY_free);
    std::size_t length = public_key_.size();
    // length goes in as the buffer's size and must come back unchanged; otherwise the raw key
    // would not fill public_key_ exactly.
    if (EVP_PKEY_get_raw_public_key(raw, public_key_.data(), &length) != 1 || length != public_key_.size())
        throw std::runtime_error("Ed25519 public key unavailable");
}

std::string SigningKey::sign_base64(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::vector<unsigned char> signature(64);
    std::size_t length = signature.size();
    // Ed25519 takes no separate digest, hence the null one, and signs in a single EVP_DigestSign
    // call. The 64-byte buffer fits its signature.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return base64(std::string_view(reinterpret_cast<const char*>(signature.data()), length));
}

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a NUL. For 64
    // bytes that is 4 * 22 + 1 = 89; n is 88 because it leaves the NUL out.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Json good_payload(std::string_view channel, std::string_view host) {
    // Any channel other than beta and stable gets the alpha versions. In each case latest is above
    // minimum.
    std::string latest = channel == "beta" ? "1.0.0rc2" : channel == "stable" ? "1.0.2" : "1.0.0a2";
    std::string minimum = channel == "beta" ? "1.0.0rc1" : channel == "stable" ? "1.0.1" : "1.0.0a1";
    std::string base = "https://" + std::string(host);
    // Issued 60 s before TEST_NOW and expiring 86400 s after it, with eleven members in all.
    return Json{{"schema_version", 1},
                {"sequence", 5},
                {"channel", std::string(channel)},
                {"issued_at", TEST_NOW - 60},
                {"expires_at", TEST_NOW + 86400},
                {"latest_version", latest},
                {"minimum_supported_version", minimum},
                {"artifact_url", base + "/download/Kelvora-" + latest + "-x86_64.AppImage"},
                {"artifact_size", 123456789},
                {"artifact_sha256", std::string(64, 'a')},
                {"release_notes_url", base + "/releases/" + latest + "/"}};
}

std::string document_with(const Json& payload, const std::string& signature, std::string_view key_id) {
    return Json{{"key_id", std::string(key_id)}, {"payload", payload}, {"signature", signature}}.dump();
}

std::string signed_document(const Json& payload, const SigningKey& key, std::string_view key_id) {
    // The signature covers canonical(payload), not the dumped envelope text.
    return document_with(payload, key.sign_base64(canonical(payload)), key_id);
}

namespace {

// Used to build a URL of 2000 four-byte characters, which is 8000 bytes of UTF-8.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

}  // namespace

std::vector<BadPolicy> bad_policies(const SigningKey& first, const SigningKey& second) {
    SigningKey stranger;
    const Json good = good_payload();
    // with copies good, applies one change and signs the result anew with first, so the signature
    // matches and only the change itself differs from good.
    auto with = [&](const std::function<void(Json&)>& change) {
        Json payload = good;
        change(payload);
        return signed_document(payload, first);
    };
    auto set = [&](const char* field, Json value) { return with([&](Json& p) { p[field] = value; }); };
    const std::string signature = first.sign_base64(canonical(good));
    // The signature of good's canonical form. raw reuses it for documents whose payload text is
    // then edited or wrapped, such as the repeated keys and the byte 0xFF.
    const std::string payload_text = canonical(good);
    // The default key_id already carries its quotes, so a caller can pass bare JSON such as 1 for
    // the key id that is not text.
    auto raw = [&](const std::string& payload, const std::string& sig, const std::string& key_id = "\"test-1\"") {
        return "{\"key_id\":" + key_id + ",\"payload\":" + payload + ",\"signature\":\"" + sig + "\"}";
    };
    auto flipped_signature = [&](std::size_t bit) {
        // A 64-byte signature is 88 base64 characters ending in "==". EVP_DecodeBlock turns these
        // into 66 bytes, the last two coming from the padding, hence the resize to 64. Only then
        // is one bit flipped; bit 511 is the top bit of byte 63.
        std::string bytes(66, '\0');
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(signature.size()));
        bytes.resize(64);
        bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
        return base64(bytes);
    };
    std::string too_large = signed_document(good, first);
    // Trailing spaces keep the JSON valid and make the document exactly one byte longer than
    // MAX_POLICY_BYTES.
    too_large.append(MAX_POLICY_BYTES + 1 - too_large.size(), ' ');
    // Too deep, but otherwise a good document with one member too many: without the depth cap the envelope
    // check, not the cap, would refuse it.
    std::string deep =
        "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "," + signed_document(good, first).substr(1);
    // 64 bytes end in "X==", where X carries two bits of the last byte and four spare bits.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string spare_bits = signature;
    // In an 88-character signature this is the character at index 85.
    char& last = spare_bits[spare_bits.size() - 3];
    // OR-ing 1 into the character's six-bit index sets the lowest spare bit and leaves the two
    // data bits as they were.
    last = alphabet[alphabet.find(last) | 1];

    // Each entry gives a name, a document and the expected error text. Some of the numbers:
    // 1209601 s is 14 days and one second after issued_at; 1073741825 is 1 GiB plus one byte; the
    // 65-character version is "1.0.0a" followed by 59 ones; the twelfth member joins good's
    // eleven. The NUL offset equals the length of any signed_document of good, since its signature
    // text is always 88 characters.
    return {
        {"payload changed after signing",
         raw(std::string(payload_text).replace(payload_text.find("Kelvora"), 1, "k"), signature), "Untrusted policy"},
        {"flipped signature bit 0", document_with(good, flipped_signature(0)), "Untrusted policy"},
        {"flipped signature bit 511", document_with(good, flipped_signature(511)), "Untrusted policy"},
        {"signed by an unknown key", signed_document(good, stranger), "Untrusted policy"},
        {"signed for another key id", signed_document(good, second, "test-1"), "Untrusted policy"},
        {"unknown key id", signed_document(good, first, "test-9"), "Untrusted key"},
        {"key id not text", raw(payload_text, signature, "1"), "Untrusted key"},
        {"repeated key in the payload",
         raw("{\"sequence\":4," + payload_text.substr(1), first.sign_base64(payload_text)), "Duplicate JSON key"},
        {"repeated key at depth three", raw("{\"x\":{\"y\":{\"z\":1,\"z\":1}}," + payload_text.substr(1), signature),
         "Duplicate JSON key"},
        {"repeated envelope key", "{\"key_id\":\"test-9\"," + raw(payload_text, signature).substr(1),
         "Duplicate JSON key"},
        {"latest with a hyphen", set("latest_version", "1.0.0-a2"), "Noncanonical version"},
        {"latest with a v", set("latest_version", "v1.0.0a2"), "Noncanonical version"},
        {"latest spelled alpha", set("latest_version", "1.0.0alpha2"), "Noncanonical version"},
        {"minimum with two numbers", set("minimum_supported_version", "1.0a1"), "Noncanonical version"},
        {"minimum with a leading zero", set("minimum_supported_version", "01.0.0a1"), "Noncanonical version"},
        {"latest with a local part", set("latest_version", "1.0.0a2+local"), "Noncanonical version"},
        {"latest not a version", set("latest_version", "latest"), "Invalid version"},
        {"latest not text", set("latest_version", 100), "Invalid version"},
        {"latest of 65 characters", set("latest_version", "1.0.0a" + std::string(59, '1')), "Invalid version"},
        {"expired", set("expires_at", TEST_NOW), "Expired policy"},
        {"issued 301 s ahead", with([](Json& p) {
             // Issued 301 s after TEST_NOW, with expires_at still after issued_at.
             p["issued_at"] = TEST_NOW + 301;
             p["expires_at"] = TEST_NOW + 1000;
         }),
         "Invalid policy time"},
        {"valid for 14 days and a second", set("expires_at", TEST_NOW - 60 + 1209601), "Invalid policy time"},
        {"valid for no time", set("expires_at", TEST_NOW - 60), "Invalid policy time"},
        {"issued before 1970", with([](Json& p) {
             // A negative issue time with an expiry 20 s later, so the span is short and both
             // times lie around 1970.
             p["issued_at"] = -10;
             p["expires_at"] = 10;
         }),
         "Invalid policy time"},
        {"span overflowing 64 bits", with([](Json& p) {
             // expires_at minus issued_at would be 2^64 - 1, which no int64 can hold.
             p["issued_at"] = INT64_MIN;
             p["expires_at"] = INT64_MAX;
         }),
         "Invalid policy time"},
        {"twelfth member", set("comment", "hello"), "Invalid payload"},
        {"member missing", with([](Json& p) { p.erase("release_notes_url"); }), "Invalid payload"},
        {"payload not an object", signed_document(Json::array({1, 2}), first), "Invalid payload"},
        {"sequence true", set("sequence", true), "Invalid integer"},
        {"size with a fraction", set("artifact_size", 1.5), "Invalid integer"},
        {"issue time as text", set("issued_at", std::to_string(TEST_NOW)), "Invalid integer"},
        {"schema version 2", set("schema_version", 2), "Unsupported schema/sequence"},
        {"sequence 0", set("sequence", 0), "Unsupported schema/sequence"},
        {"another channel", set("channel", "beta"), "Wrong channel"},
        {"stable latest on development", set("latest_version", "1.0.0"), "Invalid version policy"},
        {"minimum above latest", set("minimum_supported_version", "1.0.0a3"), "Invalid version policy"},
        {"artifact on another host", set("artifact_url", "https://mirror.test/Kelvora.AppImage"), "Invalid HTTPS URL"},
        {"artifact over plain HTTP", set("artifact_url", "http://updates.test/Kelvora.AppImage"), "Invalid HTTPS URL"},
        {"release notes on port 8443", set("release_notes_url", "https://updates.test:8443/notes"),
         "Invalid HTTPS URL"},
        {"release notes not text", set("release_notes_url", Json::object()), "Invalid HTTPS URL"},
        {"digest in capitals", set("artifact_sha256", std::string(64, 'A')), "Invalid SHA-256"},
        {"digest of 63 digits", set("artifact_sha256", std::string(63, 'a')), "Invalid SHA-256"},
        {"size 0", set("artifact_size", 0), "Invalid artifact size"},
        {"size over 1 GiB", set("artifact_size", 1073741825), "Invalid artifact size"},
        {"document over the limit", too_large, "Policy too large"},
        {"canonical form over the limit", set("artifact_url", "https://updates.test/" + repeated("\U0001F600", 2000)),
         "Policy too large"},
        {"extra envelope member", "{\"extra\":1," + signed_document(good, first).substr(1), "Invalid envelope"},
        {"signature missing", Json{{"key_id", "test-1"}, {"payload", good}}.dump(), "Invalid envelope"},
        {"envelope an array", "[" + signed_document(good, first) + "]", "Invalid envelope"},
        {"signature not text", raw(payload_text, "x").replace(raw(payload_text, "x").find("\"x\""), 3, "7"),
         "Untrusted policy"},
        {"signature without padding", raw(payload_text, signature.substr(0, signature.size() - 2)), "Untrusted policy"},
        {"signature with a line break", raw(payload_text, signature.substr(0, 40) + "\\n" + signature.substr(40)),
         "Untrusted policy"},
        {"signature with spare bits set", raw(payload_text, spare_bits), "Untrusted policy"},
        {"signature of 63 bytes", raw(payload_text, base64(std::string(63, 'x'))), "Untrusted policy"},
        {"text that is not UTF-8",
         raw(std::string(payload_text).replace(payload_text.find("Kelvora"), 1, "\xff"), signature),
         "Untrusted policy"},
        {"nesting too deep", deep, "Untrusted policy"},
        // The signed document stays intact; what follows or precedes it must still be refused.
        {"NUL and more after the document", signed_document(good, first) + std::string(1, '\0') + "{}",
         "NUL byte at offset " + std::to_string(signed_document(good, first).size())},
        {"byte-order mark first", "\xEF\xBB\xBF" + signed_document(good, first), "byte-order mark before the document"},
    };
}

}  // namespace kelvora::testing
