// Uploads through the real client to a real TLS server on loopback port 443, in the suite's own network
// namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "diagnostics/report_upload.h"
#include "support/net/tls_server.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::http_response;
using testing::ServerConnection;
using testing::TlsServer;
using SteadyClock = std::chrono::steady_clock;

// A receipt whose reference the tests expect back unchanged; it is also padded out to make an
// over-long receipt.
const std::string RECEIPT =
    R"({"status":"received","schema_version":1,"reference":"KV-20261001-0123456789ABCDEF0123456789ABCDEF"})";

// Lower-case hex without a prefix, as the size line of a chunked body needs.
std::string hex(std::size_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", number);
    return text;
}

class UploadServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::private_network_ready()) GTEST_SKIP() << "no private network namespace available";
    }

    // Sends the canned response only after a non-empty request has been read, so a client that
    // sent nothing gets no answer.
    static TlsServer::Behaviour reply(std::string response) {
        return [response](ServerConnection& c) {
            if (!c.read_request().empty()) c.send(response);
        };
    }

    static TlsServer serve(TlsServer::Behaviour behaviour) {
        return TlsServer(testing::test_pki().localhost, std::move(behaviour));
    }

    // Wraps raw bytes in a snapshot with id "id" and no entries, since only the payload is posted.
    UploadResult upload(const std::string& payload, const Clock* clock = nullptr) {
        return submit(ReportSnapshot{"id", {}, payload}, cancelled, transport(clock));
    }

    // The endpoint names localhost so the test PKI's localhost certificate matches; a given clock
    // lets a test drive the upload's deadline.
    Transport transport(const Clock* clock = nullptr) {
        UploadEndpoint endpoint{"https://localhost/api/v1/reports", nullptr, clock};
        return [endpoint](const std::string& payload, const std::atomic<bool>& flag) {
            return https_post(payload, flag, endpoint);
        };
    }

    std::atomic<bool> cancelled{false};
};

TEST_F(UploadServerTest, SendsExactlyTheReviewedBytesWithFiveHeaders) {
    std::string payload("PK\x03\x04 reviewed bytes \x00\xff", 23);
    TlsServer server = serve(reply(http_response("200 OK", {"Content-Type: application/json"}, RECEIPT)));
    UploadResult result = upload(payload);
    EXPECT_TRUE(result.received());
    EXPECT_EQ(result.reference, "KV-20261001-0123456789ABCDEF0123456789ABCDEF");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string raw = server.requests().at(0);
    // head ends just after the blank line, so what follows is the body exactly as posted,
    // including the NUL and 0xff bytes.
    std::string head = raw.substr(0, raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /api/v1/reports HTTP/1.1");
    auto lines = testing::header_lines(head);
    // Compared as a multiset, so header order is free, but any extra or repeated header fails.
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
              (std::multiset<std::string>{"Host: localhost", "Accept: application/json", "Accept-Encoding: identity",
                                          "Content-Length: 23", "Content-Type: application/zip"}));
    EXPECT_EQ(raw.substr(head.size()), payload);
}

TEST_F(UploadServerTest, AnswersAsTheyArriveOnTheWire) {
    struct Case {
        const char* what;
        std::string response;
        UploadResult expected;
    };
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
        hex(RECEIPT.size()) + "\r\n" + RECEIPT + "\r\n0\r\n\r\n";
    // Only the chunked 200 yields a reference. The 404 HTML page, the redirect and the 8,193-byte
    // receipt all count as invalid acknowledgements, and a body shorter than its declared 500
    // bytes counts as a connection failure.
    const std::vector<Case> cases = {
        {"chunked receipt", chunked, {"KV-20261001-0123456789ABCDEF0123456789ABCDEF", "", 0, false}},
        {"busy",
         http_response("503 Service Unavailable", {"Content-Type: application/json; charset=utf-8", "Retry-After: 120"},
                       R"({"status":"error","error":{"code":"RECEIVER_BUSY"}})"),
         {"", "RECEIVER_BUSY", 120, true}},
        {"HTML not-found page",
         http_response("404 Not Found", {"Content-Type: text/html"}, "<h1>Not Found</h1>"),
         {"", "INVALID_ACKNOWLEDGEMENT", 0, true}},
        {"redirect, not followed",
         http_response("301 Moved", {"Location: https://localhost/elsewhere", "Content-Type: application/json"},
                       RECEIPT),
         {"", "INVALID_ACKNOWLEDGEMENT", 0, true}},
        {"8,193-byte receipt",
         http_response("200 OK", {"Content-Type: application/json"}, RECEIPT + std::string(8193 - RECEIPT.size(), ' ')),
         {"", "INVALID_ACKNOWLEDGEMENT", 0, true}},
        {"body ends early",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n" + RECEIPT,
         {"", "CONNECTION_FAILED", 0, true}},
    };
    for (const auto& c : cases) {
        TlsServer server = serve(reply(c.response));
        EXPECT_EQ(upload("payload"), c.expected) << c.what;
        // One connection per case shows the client neither retries nor follows the redirect.
        EXPECT_EQ(server.connections(), 1) << c.what;
    }
}

TEST_F(UploadServerTest, ReadsAtMost8193BytesOfAnyBody) {
    for (bool declared : {true, false}) {
        std::string body(20000, 'x');
        std::string response = declared ? http_response("200 OK", {"Content-Type: application/json"}, body)
                                        : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
        TlsServer server = serve(reply(response));
        HttpResponse answer = transport()("payload", cancelled);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.content_type, "application/json");
        // Whether the length is declared or the body runs until the connection closes, reading
        // stops at 8,193 bytes. That is enough to tell an 8,193-byte receipt, which is refused
        // above, from a shorter one.
        EXPECT_EQ(answer.body, std::string(8193, 'x')) << declared;
    }
}

TEST_F(UploadServerTest, DripAndStallEndAtTheOverallDeadline) {
    // The server moves the upload's clock on, two seconds per byte while dripping or 31 at once while
    // stalling; either way the exchange ends as a time-out although bytes keep coming.
    ManualClock clock;
    // Sends up to 100 single spaces, advancing the clock by 2 s after each. The loop ends early
    // once a send or a pause fails, as when the client has hung up.
    auto drip = [&clock](ServerConnection& c) {
        if (c.read_request().empty()) return;
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
        for (int i = 0; i < 100 && c.send(" ") && c.pause(10ms); ++i) clock.advance(2.0);
    };
    auto stall = [&clock](ServerConnection& c) {
        if (c.read_request().empty()) return;
        clock.advance(31.0);
        c.pause(5000ms);
    };
    for (const auto& behaviour : {TlsServer::Behaviour(drip), TlsServer::Behaviour(stall)}) {
        TlsServer server = serve(behaviour);
        auto start = SteadyClock::now();
        EXPECT_EQ(upload("payload", &clock), (UploadResult{"", "TIMEOUT", 0, true}));
        // The test clock, not wall time, ends the exchange, so each behaviour must finish in under
        // 3 s of real time.
        EXPECT_LT(SteadyClock::now() - start, 3s);
    }
}

TEST_F(UploadServerTest, CancelWhileWaitingForTheAnswerEndsAtOnce) {
    TlsServer server = serve([](ServerConnection& c) {
        if (c.read_request().empty()) return;
        c.pause(5000ms);
    });
    SteadyClock::time_point set_at;
    // Waits until the request has reached the server, so the cancel lands while the client awaits
    // the answer.
    std::thread canceller([&] {
        while (server.requests().empty()) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        set_at = SteadyClock::now();
        cancelled = true;
    });
    UploadResult result = upload("payload");
    auto ended = SteadyClock::now();
    canceller.join();
    EXPECT_EQ(result, (UploadResult{"", "CANCELLED", 0, true}));
    EXPECT_LT(ended - set_at, 1000ms);  // one 50 ms polling step, with room for a loaded machine; the stall is 5 s
}

TEST_F(UploadServerTest, NobodyListeningIsAConnectionFailure) {
    // No server is created here, so the connection attempt finds no listener.
    EXPECT_EQ(upload("payload"), (UploadResult{"", "CONNECTION_FAILED", 0, true}));
}

}  // namespace
}  // namespace kelvora
