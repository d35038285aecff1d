// Policy verification: the signature before anything in the payload is believed, then each field rule
// with its own text.
#include <gtest/gtest.h>

#include <functional>

#include "core/text.h"
#include "net/https.h"
#include "net/metadata.h"
#include "support/errors.h"
#include "support/updates/policy_fixtures.h"
#include "updates/policy.h"

namespace kelvora {
namespace {

using testing::good_payload;
using testing::signed_document;
using testing::SigningKey;
using testing::TEST_NOW;

// Only Rejection is caught, so any other exception fails the test instead of being taken as a
// refusal.
std::string outcome(const std::function<void()>& run) { return testing::error_text<Rejection>(run, "ok"); }

class PolicyTest : public ::testing::Test {
protected:
    SigningKey key, second;
    KeyTable keys{{"test-1", key.public_key()}, {"test-2", second.public_key()}};
    std::set<std::string> hosts{testing::TEST_HOST};

    // By default a document is checked on development at TEST_NOW, with expired policies refused
    // and TEST_HOST as the only host.
    std::string verdict(const std::string& document, std::string_view channel = "development",
                        std::int64_t now = TEST_NOW, bool allow_expired = false) {
        return outcome([&] { verify(document, keys, channel, now, allow_expired, hosts); });
    }

    // Applies the change before signing, so the signature stays valid and only the field rules can
    // refuse the document.
    std::string with(const std::function<void(Json&)>& change, std::string_view channel = "development") {
        Json payload = good_payload(channel);
        change(payload);
        return signed_document(payload, key);
    }
};

TEST_F(PolicyTest, ValidPolicyVerifiesAndIsKeptInCanonicalForm) {
    Json payload = good_payload();
    Policy policy = verify(signed_document(payload, key), keys, "development", TEST_NOW, false, hosts);
    EXPECT_EQ(policy.payload(), payload);
    EXPECT_EQ(policy.latest(), version("1.0.0a2"));
    // The good payload's latest is 1.0.0a2 and its minimum is one step below it, at 1.0.0a1.
    EXPECT_EQ(policy.minimum(), version("1.0.0a1"));
    EXPECT_EQ(policy.sequence(), 5);
    // The envelope uses sorted keys and no whitespace, and its signature is made over the
    // canonical payload text.
    EXPECT_EQ(policy.envelope(), R"({"key_id":"test-1","payload":)" + canonical(payload) + R"(,"signature":")" +
                                     key.sign_base64(canonical(payload)) + "\"}");
    // Verifying the envelope again yields the same bytes, so the canonical form is stable.
    EXPECT_EQ(verify(policy.envelope(), keys, "development", TEST_NOW, false, hosts).envelope(), policy.envelope());
}

TEST_F(PolicyTest, StatusAgainstMinimumAndLatest) {
    Policy policy = verify(signed_document(good_payload(), key), keys, "development", TEST_NOW, false, hosts);
    // Below the minimum the update is mandatory, from the minimum up to just below latest it is
    // optional, and at or above latest the version is current; a .devN release sorts before its
    // base version.
    EXPECT_EQ(policy.status("0.9.0"), "mandatory");
    EXPECT_EQ(policy.status("1.0.0a1.dev3"), "mandatory");
    EXPECT_EQ(policy.status("1.0.0a1"), "optional");
    EXPECT_EQ(policy.status("1.0.0a2.dev1"), "optional");
    EXPECT_EQ(policy.status("1.0.0a2"), "current");
    EXPECT_EQ(policy.status("1.0.0"), "current");
    // "1.0" is refused because it is not written in canonical form.
    EXPECT_EQ(outcome([&] { policy.status("1.0"); }), "Noncanonical version");
}

TEST_F(PolicyTest, TamperedDocumentsAreRefusedWithTheirRule) {
    for (const auto& bad : testing::bad_policies(key, second))
        EXPECT_EQ(verdict(bad.document), bad.expected) << bad.name;
}

TEST_F(PolicyTest, EveryFlippedBitOfTheSignedPayloadIsCaught) {
    Json payload = good_payload();
    std::string text = canonical(payload);
    std::string signature = key.sign_base64(text);
    int checked = 0;
    // Tries every bit of every byte of the canonical payload while keeping the original signature.
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = text;
            flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
            // Flips that break the JSON never reach the signature check; the rest must fail it.
            if (!is_valid_utf8(flipped) || outcome([&] { read_json(flipped); }) != "ok") continue;
            std::string document =
                R"({"key_id":"test-1","payload":)" + flipped + R"(,"signature":")" + signature + "\"}";
            EXPECT_EQ(verdict(document), "Untrusted policy") << "byte " << i << " bit " << bit;
            ++checked;
        }
    }
    // More than 1000 flips must reach the signature check, so the loop cannot pass without testing
    // anything.
    EXPECT_GT(checked, 1000);
}

TEST_F(PolicyTest, BoundariesThatStillVerify) {
    std::string padded = signed_document(good_payload(), key);
    // The signed document is padded with spaces to exactly MAX_POLICY_BYTES.
    padded.append(MAX_POLICY_BYTES - padded.size(), ' ');
    struct Case {
        const char* name;
        std::string document;
        std::string channel = "development";
    };
    const Case cases[] = {
        {"exactly the size limit", padded},
        {"issued 300 s ahead", with([](Json& p) {
             // An issued_at 300 s in the future is still accepted.
             p["issued_at"] = TEST_NOW + 300;
             p["expires_at"] = TEST_NOW + 1000;
         })},
        {"valid for exactly 14 days", with([](Json& p) { p["expires_at"] = TEST_NOW - 60 + 1209600; })},
        {"expires a second from now", with([](Json& p) { p["expires_at"] = TEST_NOW + 1; })},
        {"size of 1 GiB", with([](Json& p) { p["artifact_size"] = 1073741824; })},
        {"size of one byte", with([](Json& p) { p["artifact_size"] = 1; })},
        {"minimum equal to latest", with([](Json& p) { p["minimum_supported_version"] = "1.0.0a2"; })},
        {"development release on development", with([](Json& p) { p["latest_version"] = "1.1.0.dev1"; })},
        {"release candidate on beta", with([](Json& p) { p["latest_version"] = "1.0.0rc1"; }, "beta"), "beta"},
        {"final release on stable", with([](Json&) {}, "stable"), "stable"},
        {"second trusted key", signed_document(good_payload(), second, "test-2")},
        {"URL with explicit port and capital scheme",
         with([](Json& p) { p["artifact_url"] = "HTTPS://updates.test:443/Kelvora.AppImage"; })},
    };
    // Each boundary case must verify on its own channel.
    for (const auto& c : cases) EXPECT_EQ(verdict(c.document, c.channel), "ok") << c.name;
}

TEST_F(PolicyTest, ChannelRulesAndExpiry) {
    // The beta channel refuses a final release as latest.
    EXPECT_EQ(verdict(with([](Json& p) { p["latest_version"] = "1.0.0"; }, "beta"), "beta"), "Invalid version policy");
    EXPECT_EQ(verdict(with([](Json& p) { p["channel"] = "nightly"; }), "nightly"), "Wrong channel");
    // A development policy checked for beta is refused as the wrong channel.
    EXPECT_EQ(verdict(signed_document(good_payload(), key), "beta"), "Wrong channel");

    std::string policy = with([](Json& p) { p["expires_at"] = TEST_NOW; });
    // A policy whose expires_at equals now is already expired; one second earlier it is still
    // valid.
    EXPECT_EQ(verdict(policy), "Expired policy");
    EXPECT_EQ(verdict(policy, "development", TEST_NOW, true), "ok");
    EXPECT_EQ(verdict(policy, "development", TEST_NOW - 1), "ok");
    // Time rules hold even when expired policies are allowed.
    EXPECT_EQ(verdict(with([](Json& p) { p["expires_at"] = TEST_NOW + 1209600; }), "development", TEST_NOW, true),
              "Invalid policy time");
}

TEST_F(PolicyTest, EmptyKeyTableTrustsNothing) {
    EXPECT_EQ(outcome([&] { verify(signed_document(good_payload(), key), {}, "development", TEST_NOW, false, hosts); }),
              "Untrusted key");
}

// Each built-in policy URL and the download address must come back unchanged from https_url with
// the official hosts, so each one is an HTTPS URL on an official host.
TEST(TrustConfig, BuildSettingsHoldOnlyWellFormedPublicValues) {
    const TrustConfig& config = build_trust_config();
    EXPECT_EQ(config.public_keys.size(), 1u);
    EXPECT_TRUE(config.public_keys.contains("development-2026-10"));
    EXPECT_FALSE(config.policy_urls.contains("stable"));
    ASSERT_TRUE(config.policy_urls.contains("development"));
    ASSERT_TRUE(config.policy_urls.contains("beta"));
    EXPECT_EQ(config.official_hosts.size(), 1u);
    for (const auto& [channel, url] : config.policy_urls) {
        EXPECT_EQ(https_url(url, config.official_hosts), url);
        EXPECT_TRUE(url.ends_with("/updates/" + channel + ".json")) << url;
    }
    EXPECT_EQ(https_url(config.download_instructions, config.official_hosts), config.download_instructions);
    EXPECT_TRUE(config.download_instructions.ends_with("/download/"));
}

// A key table is a comma-separated list of name=64 hex digits, giving 32 bytes per key; both
// letter cases are read, so 64 'a' gives 0xaa and 64 'B' gives 0xbb.
TEST(TrustConfig, KeyTableText) {
    std::string hex(64, 'a');
    auto table = parse_key_table("one=" + hex + ",two=" + std::string(64, 'B'));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("one")[0], 0xaa);
    EXPECT_EQ(table.at("two")[31], 0xbb);
    // Refused inputs: 63 digits, 65 digits, an empty name, no '=', a repeated name, and a non-hex
    // digit.
    for (const std::string& bad :
         std::vector<std::string>{"one=" + hex.substr(1), "one=" + hex + "0", "=" + hex, std::string("one"),
                                  "one=" + hex + ",one=" + hex, "one=" + std::string(63, 'a') + "g"})
        EXPECT_THROW(parse_key_table(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace kelvora
