// The real client against a real TLS server on loopback port 443 in the suite's own network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "net/https.h"
#include "net/request_outcome.h"
#include "support/net/tls_server.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::http_response;
using testing::PemPair;
using testing::ServerConnection;
using testing::TlsServer;
using SteadyClock = std::chrono::steady_clock;

// The host must match the localhost identity of the test certificate. The path and query must
// reach the server unchanged, as the request-line check in the first test shows.
const std::string URL = "https://localhost/updates/development.json?x=1";

class HttpsServerTest : public ::testing::Test {
protected:
    // Every test is skipped when testing::private_network_ready() reports no private namespace, so
    // no test in this fixture talks to the host's own network.
    void SetUp() override {
        if (!testing::private_network_ready()) GTEST_SKIP() << "no private network namespace available";
    }

    // This identity is the one the client accepts. The other identities used in the certificate
    // test are expected to fail the handshake.
    static const PemPair& good() { return testing::test_pki().localhost; }

    // The server answers once, and only when a request was actually read. An empty read gets no
    // reply at all. The response is captured by value, so the behaviour keeps its own copy after
    // this call returns.
    static TlsServer::Behaviour reply(std::string response) {
        return [response](ServerConnection& c) {
            if (!c.read_request().empty()) c.send(response);
        };
    }

    // Header lines go into a multiset, so their order is ignored but duplicates still count. An
    // index past the recorded requests gives an empty set, so the comparison fails instead of
    // indexing out of range.
    static std::multiset<std::string> received_fields(const TlsServer& server, std::size_t index = 0) {
        auto requests = server.requests();
        if (requests.size() <= index) return {};
        auto lines = testing::header_lines(requests[index]);
        return {lines.begin(), lines.end()};
    }

    // This is the first line of the first recorded request, up to its CRLF. It is empty when the
    // server recorded nothing.
    static std::string request_line(const TlsServer& server) {
        auto requests = server.requests();
        return requests.empty() ? "" : requests[0].substr(0, requests[0].find("\r\n"));
    }
};

using testing::outcome;

TEST_F(HttpsServerTest, JsonReplyWithExactRequestHeadersAndNoReuse) {
    // Because the suite sets a proxy variable, the exchange reaching this server shows that the
    // client connected directly.
    ASSERT_NE(std::getenv("https_proxy"), nullptr);  // set by the suite; it must be ignored
    TlsServer server(good(), reply(http_response("200 OK", {"Content-Type: application/json"}, R"({"a":1})")));
    EXPECT_EQ(request(URL, {.timeout = 3s}), R"({"a":1})");
    EXPECT_EQ(request(URL, {.timeout = 3s}), R"({"a":1})");
    // Two requests produce two TLS connections, so the client did not reuse a connection between
    // calls.
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(request_line(server), "GET /updates/development.json?x=1 HTTP/1.1");
    // The multiset must match exactly. Any extra header field the client sent, in either request,
    // would fail the comparison.
    std::multiset<std::string> expected{"Host: localhost", "Accept: application/json", "Accept-Encoding: identity"};
    EXPECT_EQ(received_fields(server, 0), expected);
    EXPECT_EQ(received_fields(server, 1), expected);
}

TEST_F(HttpsServerTest, PostSendsBodyWithItsTwoFieldsOnly) {
    TlsServer server(good(), reply(http_response("200 OK", {"Content-Type: application/json; charset=utf-8"}, "{}")));
    // The upper-case host and explicit :443 must still yield "Host: localhost". Content-Length 9
    // is the length of the 9-character body {"k":"v"}.
    EXPECT_EQ(request("https://LOCALHOST:443", {.body = R"({"k":"v"})", .limit = 128, .timeout = 3s}), "{}");
    EXPECT_EQ(request_line(server), "POST / HTTP/1.1");
    std::multiset<std::string> expected{"Host: localhost", "Accept: application/json", "Accept-Encoding: identity",
                                        "Content-Length: 9", "Content-Type: application/json"};
    EXPECT_EQ(received_fields(server), expected);
    auto raw = server.requests().at(0);
    // Everything after the first blank line must be exactly the body, with nothing appended.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), R"({"k":"v"})");
}

// In sink mode the text/plain reply is still accepted, and the request asks for octet-stream
// instead of JSON.
TEST_F(HttpsServerTest, SinkGetsOctetStreamWithoutTypeCheck) {
    std::string body(200000, 'x');
    TlsServer server(good(), reply(http_response("200 OK", {"Content-Type: text/plain"}, body)));
    std::string got;
    std::size_t largest = 0;
    auto sink = [&](std::string_view chunk) {
        got += chunk;
        largest = std::max(largest, chunk.size());
    };
    // The limit equals the 200000-byte body, so the full body is allowed. With a sink, the
    // returned string is empty because the content went to the sink.
    EXPECT_EQ(request(URL, {.limit = body.size(), .timeout = 3s, .sink = sink}), "");
    EXPECT_EQ(got, body);
    // No chunk handed to the sink may exceed 64 KiB, so a 200000-byte body needs at least four
    // calls.
    EXPECT_LE(largest, 65536u);
    EXPECT_EQ(received_fields(server).count("Accept: application/octet-stream"), 1u);
}

// One scripted response per row, each with its expected end.
struct ScriptCase {
    const char* name;
    std::string response;
    // This is passed as .limit, the most body bytes the request may accept.
    std::uint64_t limit;
    // The expected text is in outcome() form, kind then message, or "ok:" followed by the body.
    std::string expected;
};

TEST_F(HttpsServerTest, ScriptedResponses) {
    const std::string json = "Content-Type: application/json";
    // With a 128-byte limit, a declared Content-Length above it gives "Invalid response size"
    // before the body is read. A body that exceeds it without a length gives "Response too large",
    // as does a chunk of hex 81, which is 129 bytes. The media type match is case-sensitive, but
    // parameters after a semicolon are allowed. A malformed chunk size or a non-HTTP status line
    // counts as a connection failure.
    const std::vector<ScriptCase> cases = {
        {"redirect", http_response("301 Moved Permanently", {"Location: https://localhost/other", json}, "{}"), 128,
         "rejection:HTTPS response refused"},
        {"not found", http_response("404 Not Found", {json}, "{}"), 128, "rejection:HTTPS response refused"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 128, "rejection:HTTPS response refused"},
        {"html", http_response("200 OK", {"Content-Type: text/html"}, "{}"), 128, "rejection:Invalid response type"},
        {"capitals", http_response("200 OK", {"Content-Type: Application/JSON"}, "{}"), 128,
         "rejection:Invalid response type"},
        {"no type", http_response("200 OK", {}, "{}"), 128, "rejection:Invalid response type"},
        {"charset", http_response("200 OK", {"Content-Type: application/json ; charset=utf-8"}, "[1]"), 128, "ok:[1]"},
        {"chunked", http_response("200 OK", {json, "Transfer-Encoding: chunked"}, "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n"),
         128, "ok:[1,2]"},
        {"chunked too large",
         http_response("200 OK", {json, "Transfer-Encoding: chunked"},
                       "81\r\n" + std::string(129, ' ') + "\r\n0\r\n\r\n"),
         128, "rejection:Response too large"},
        {"broken chunking", http_response("200 OK", {json, "Transfer-Encoding: chunked"}, "zz\r\n[]\r\n0\r\n\r\n"), 128,
         "connection:HTTPS response unavailable"},
        {"oversize without length", "HTTP/1.1 200 OK\r\n" + json + "\r\n\r\n" + std::string(129, ' '), 128,
         "rejection:Response too large"},
        {"length above limit", http_response("200 OK", {json, "Content-Length: 129"}, std::string(129, ' ')), 128,
         "rejection:Invalid response size"},
        {"signed length", http_response("200 OK", {json, "Content-Length: +2"}, "{}"), 128,
         "rejection:Invalid response size"},
        {"spaced length", http_response("200 OK", {json, "Content-Length: 1 2"}, "{}"), 128,
         "rejection:Invalid response size"},
        {"length says less", http_response("200 OK", {json, "Content-Length: 2"}, "{}  "), 128,
         "rejection:Incomplete response"},
        {"length says more", http_response("200 OK", {json, "Content-Length: 10"}, "{}"), 128,
         "rejection:Incomplete response"},
        {"exact limit", http_response("200 OK", {json}, std::string(128, ' ')), 128, "ok:" + std::string(128, ' ')},
        {"not http", "SSH-2.0-nonsense\r\n\r\n", 128, "connection:HTTPS response unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(good(), reply(c.response));
        auto start = SteadyClock::now();
        // The 2.5 s bound shows that each case ends on what the response says, not by waiting out
        // the 2 s timeout.
        EXPECT_EQ(outcome([&] { return request(URL, {.limit = c.limit, .timeout = 2s}); }), c.expected);
        EXPECT_LT(SteadyClock::now() - start, 2500ms);
        // Exactly one connection per case shows that no refusal leads to a retry.
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(HttpsServerTest, DripAndStallEndAtTheDeadline) {
    // The server moves the request's clock on, a second per byte while dripping or five at once while
    // stalling; the request must end at its deadline either way, although bytes keep coming.
    ManualClock clock;
    auto drip = [&clock](ServerConnection& c) {
        if (c.read_request().empty()) return;
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n");
        // The loop stops as soon as a send or pause fails because the client has gone. The clock
        // passes the 1.2 s deadline once two of the ten promised bytes have been sent.
        for (int i = 0; i < 10 && c.send(" ") && c.pause(10ms); ++i) clock.advance(1.0);
    };
    auto stall = [&clock](ServerConnection& c) {
        if (c.read_request().empty()) return;
        // The clock jump alone is past the 1.2 s deadline, while the server then stays silent and
        // keeps the connection open.
        clock.advance(5.0);
        c.pause(5000ms);
    };
    for (const auto& behaviour : {TlsServer::Behaviour(drip), TlsServer::Behaviour(stall)}) {
        TlsServer server(good(), behaviour);
        // A timeout reports an empty message, so the outcome is just "timeout:".
        EXPECT_EQ(outcome([&] { return request(URL, {.timeout = 1200ms, .clock = &clock}); }), "timeout:");
    }
}

TEST_F(HttpsServerTest, EarlyCloseIsAFailureNotAnEmptyBody) {
    {
        TlsServer closes_after_request(good(), [](ServerConnection& c) {
            // Here the connection drops after the request with no response at all, which must not
            // read as an empty success.
            if (!c.read_request().empty()) c.drop();
        });
        EXPECT_EQ(outcome([&] { return request(URL, {.timeout = 2s}); }), "connection:HTTPS response unavailable");
    }
    {
        TlsServer closes_mid_headers(good(), [](ServerConnection& c) {
            // The drop comes only if the partial header was sent, which cuts the response inside
            // the Content-Type line.
            if (!c.read_request().empty() && c.send("HTTP/1.1 200 OK\r\nContent-Type: appl")) c.drop();
        });
        EXPECT_EQ(outcome([&] { return request(URL, {.timeout = 2s}); }), "connection:HTTPS response unavailable");
    }
    for (bool orderly : {false, true}) {
        SCOPED_TRACE(orderly ? "TLS close" : "reset");
        TlsServer closes_in_body(good(), [orderly](ServerConnection& c) {
            if (c.read_request().empty()) return;
            // The headers are complete and promise 100 bytes, but only five follow. So both a
            // reset and an orderly close must count as an incomplete body, not a connection
            // failure.
            c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
            if (!orderly) c.drop();
        });
        EXPECT_EQ(outcome([&] { return request(URL, {.timeout = 2s}); }), "rejection:Incomplete response");
    }
}

TEST_F(HttpsServerTest, UntrustedCertificatesAndOldTlsNeverReachTheRequest) {
    struct Case {
        const char* name;
        PemPair identity;
        int max_version;
    };
    for (const auto& c :
         {Case{"other name", testing::test_pki().other_name, 0},
          Case{"unknown authority", testing::test_pki().unknown_issuer, 0}, Case{"TLS 1.1", good(), TLS1_1_VERSION}}) {
        SCOPED_TRACE(c.name);
        TlsServer server(c.identity, reply(http_response("200 OK", {"Content-Type: application/json"}, "{}")),
                         c.max_version);
        EXPECT_EQ(outcome([&] { return request(URL, {.timeout = 2s}); }), "connection:HTTPS connection unavailable");
        // The server recorded no request, so the handshake failed before the client sent anything.
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(HttpsServerTest, CancellationWhileStreamingStopsTheSink) {
    TlsServer server(good(), [](ServerConnection& c) {
        if (c.read_request().empty()) return;
        // No Content-Type is sent, and the sink path does not check it. The 100 bytes then trickle
        // out one byte every 20 ms.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        for (int i = 0; i < 100 && c.send("x") && c.pause(20ms); ++i) {
        }
    });
    // The flag is atomic because the request reads it while the sink sets it.
    std::atomic<bool> cancelled{false};
    int chunks = 0, chunks_after_cancel = 0;
    // The sink cancels on the fourth chunk; the request runs on the sink's thread, so the flag is seen
    // before another chunk could be passed on.
    auto sink = [&](std::string_view) {
        if (cancelled) ++chunks_after_cancel;
        if (++chunks == 4) cancelled = true;
    };
    ManualClock clock;
    // Nothing advances this manual clock, so the 5 s deadline cannot pass. The "timeout:" outcome
    // therefore comes from the cancel flag.
    EXPECT_EQ(outcome([&] {
                  return request(URL,
                                 {.limit = 100, .timeout = 5s, .sink = sink, .cancelled = &cancelled, .clock = &clock});
              }),
              "timeout:");
    // Exactly four chunks arrived, and none arrived after the flag was set.
    EXPECT_EQ(chunks, 4);
    EXPECT_EQ(chunks_after_cancel, 0);
}

TEST_F(HttpsServerTest, PeerResetDuringUploadIsAnOrdinaryError) {
    // SIGPIPE keeps its default action here: a write to a reset socket must still come back as an error.
    TlsServer server(good(), [](ServerConnection& c) { c.drop(); });
    // The 8 MiB body keeps the client writing after the server has already dropped the connection.
    std::string body(8 << 20, ' ');
    auto result = outcome([&] { return request(URL, {.body = body, .timeout = 3s}); });
    // Only the kind is checked. The message depends on where the reset is noticed.
    EXPECT_TRUE(result.rfind("connection:", 0) == 0) << result;
}

TEST_F(HttpsServerTest, AddressLiteralsAreConnectedToDirectly) {
    // Both address literals below must reach this one localhost server.
    TlsServer server(good(), reply(http_response("200 OK", {"Content-Type: application/json"}, "{}")));
    // The certificate names "localhost" only, so no request follows, but the connection went there.
    EXPECT_EQ(outcome([&] { return request("https://127.0.0.1/", {.timeout = 2s}); }),
              "connection:HTTPS connection unavailable");
    EXPECT_EQ(outcome([&] { return request("https://[::1]/", {.timeout = 2s}); }),
              "connection:HTTPS connection unavailable");
    // Two connections arrived, one over IPv4 and one over IPv6, yet neither got as far as sending
    // a request.
    EXPECT_EQ(server.connections(), 2);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsServerTest, NothingListeningIsConnectionUnavailable) {
    auto start = SteadyClock::now();
    // With nothing listening, the refusal must be reported as a connection failure.
    EXPECT_EQ(outcome([&] { return request(URL, {.timeout = 2s}); }), "connection:HTTPS connection unavailable");
    // The 1.5 s bound is under the 2 s timeout, so the refusal is reported at once rather than
    // waited out.
    EXPECT_LT(SteadyClock::now() - start, 1500ms);
}

}  // namespace
}  // namespace kelvora
