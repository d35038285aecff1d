// A policy fetched with the real HTTPS client from the TLS test server on loopback, in the suite's own
// network namespace, then accepted into the cache.
#include <gtest/gtest.h>

#include <atomic>

#include "support/net/tls_server.h"
#include "support/temp_dir.h"
#include "support/updates/policy_fixtures.h"
#include "updates/policy_store.h"

namespace kelvora {
namespace {

using testing::http_response;
using testing::ServerConnection;
using testing::SigningKey;
using testing::TEST_NOW;
using testing::TlsServer;

class PolicyFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test talks to a TLS server on loopback inside the suite's private network
        // namespace, so the test is skipped rather than failed when that namespace cannot be set
        // up.
        if (!testing::private_network_ready()) GTEST_SKIP() << "no private network namespace available";
    }

    testing::TempDir dir;
    SigningKey key;
    // The development channel's URL and the only official host are both localhost, which matches
    // the loopback server's certificate and the host that policy() puts into its payloads.
    TrustConfig trust{{{"test-1", key.public_key()}},
                      {{"development", "https://localhost/updates/development.json"}},
                      {"localhost"},
                      "https://localhost/download/"};
    // The wall time is TEST_NOW, so a payload from good_payload is valid when it is checked.
    ManualClock clock{1000.0, testing::wall_at(TEST_NOW)};
    // Members are built in declaration order, so dir, trust and clock already exist when the store
    // is given them.
    PolicyStore store{dir / "updates", trust, "development", clock};

    // Signs the good payload for host localhost with the given sequence; the store's monotonic
    // rule compares these numbers, so 4 is a rollback against a cached 5 and 6 is newer.
    std::string policy(int sequence) {
        Json payload = testing::good_payload("development", "localhost");
        payload["sequence"] = sequence;
        return testing::signed_document(payload, key);
    }

    // The response is captured by value because the behaviour runs on the server's thread after
    // this call has returned; a connection that sends no request gets no answer.
    static TlsServer::Behaviour serve(std::string response) {
        return [response](ServerConnection& c) {
            if (!c.read_request().empty()) c.send(response);
        };
    }

    static std::string json(const std::string& body) {
        return http_response("200 OK", {"Content-Type: application/json"}, body);
    }
};

TEST_F(PolicyFetchTest, FetchedPolicyIsVerifiedAndCached) {
    TlsServer server(testing::test_pki().localhost, serve(json(policy(5))));
    auto fetched = store.check();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->sequence(), 5);
    // The cache file holds exactly the verified envelope's bytes.
    EXPECT_EQ(testing::read_all(store.cache_file()), fetched->envelope());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Only the request line, up to the first CRLF, is compared, so the client's headers are left
    // free.
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /updates/development.json HTTP/1.1");
}

TEST_F(PolicyFetchTest, RefusedAnswersLeaveTheCachedPolicy) {
    // Sequence 5 is cached first so that every refused answer has a policy to fall back on.
    store.accept(policy(5));
    const std::string cached = testing::read_all(store.cache_file());
    std::string tampered = policy(6);
    // Lowercasing the first character of the first "Kelvora" changes signed bytes without breaking
    // the JSON, so only the signature check can catch it.
    tampered.replace(tampered.find("Kelvora"), 1, "k");
    // The padded answer exceeds MAX_POLICY_BYTES by the whole envelope's length, because the
    // padding alone is already the limit.
    const std::string answers[] = {
        json(policy(4)),                                                                // rollback
        json(tampered),                                                                 // bad signature
        http_response("404 Not Found", {"Content-Type: application/json"}, policy(6)),  // refused status
        http_response("200 OK", {"Content-Type: text/plain"}, policy(6)),               // wrong type
        json(policy(6) + std::string(MAX_POLICY_BYTES, ' ')),                           // over the limit
    };
    for (const auto& answer : answers) {
        TlsServer server(testing::test_pki().localhost, serve(answer));
        auto result = store.check();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->sequence(), 5);
        EXPECT_EQ(testing::read_all(store.cache_file()), cached);
        // One connection for each answer shows that the policy was fetched and then refused; the
        // fetch was not skipped.
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(PolicyFetchTest, UnreachableOrCancelledFallsBackToTheCache) {
    // With no server listening and an empty cache there is nothing to return.
    EXPECT_FALSE(store.check());  // nothing listens, nothing cached
    store.accept(policy(5));
    EXPECT_EQ(store.check()->sequence(), 5);

    {
        TlsServer server(testing::test_pki().localhost, serve(json(policy(6))));
        // The flag is already set before the call, so check returns the cache without opening a
        // connection.
        std::atomic<bool> cancelled{true};
        EXPECT_EQ(store.check({}, &cancelled)->sequence(), 5);
        EXPECT_EQ(server.connections(), 0);
    }
    // A server whose certificate names another host is never believed.
    TlsServer impostor(testing::test_pki().other_name, serve(json(policy(7))));
    EXPECT_EQ(store.check()->sequence(), 5);
    // The TLS handshake is attempted, but no HTTP request ever reaches the impostor.
    EXPECT_GE(impostor.connections(), 1);
    EXPECT_EQ(impostor.requests().size(), 0u);
}

}  // namespace
}  // namespace kelvora
