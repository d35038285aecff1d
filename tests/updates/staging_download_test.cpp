// Staging downloads the artifact with the real HTTPS client from the TLS test server on loopback, as an
// ordinary user, in the suite's own network namespace.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <functional>

#include <sys/socket.h>

#include "net/https.h"
#include "net/tls_server.h"
#include "support/temp_dir.h"
#include "updates/appimage_fixture.h"
#include "updates/policy_fixtures.h"
#include "updates/staging.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::http_response;
using testing::ServerConnection;
using testing::TEST_NOW;
using testing::TlsServer;

const std::string NEW_APP = testing::with_type2_mark(std::string(200000, 'n'));

// The download runs in a child forked from this threaded process, where the system resolver is not
// dependable: it may wait on a lock another thread held at the fork and never answer. The test server
// is on loopback, so the child asks no resolver; everything else is the real client.
class LoopbackNetwork final : public Network {
public:
    std::vector<std::pair<int, std::string>> resolve(const std::string& host) override {
        if (host != "localhost") throw ConnectionFailure("Name or service not known");
        return {{AF_INET, "127.0.0.1"}};
    }
    bool exchange(const HttpsAttempt& attempt, ResponseReader& reader) override {
        return real_->exchange(attempt, reader);
    }

private:
    std::shared_ptr<Network> real_ = system_network();
};

class StagingDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::private_network_ready()) GTEST_SKIP() << "no private network namespace available";
    }

    testing::TempDir dir;
    fs::path home = testing::user_folder(dir / "home");
    fs::path app = testing::write_appimage(home / "Kelvora.AppImage", testing::with_type2_mark("old"));
    testing::SigningKey key;
    ManualClock clock{1000.0, testing::wall_at(TEST_NOW)};
    UpdateContext context = testing::test_context(key, clock, dir / "unused");
    Policy policy = context.verify_policy(testing::policy_for(NEW_APP, key));

    static TlsServer::Behaviour serve(std::string response) {
        return [response](ServerConnection& c) {
            if (!c.read_request().empty()) c.send(response);
        };
    }

    // Stages as the ordinary user; reports the outcome, the most progress seen and what is left in home.
    std::string stage_reporting(const std::function<void(StageOptions&, std::atomic<bool>&)>& adjust = {}) {
        return testing::run_unprivileged([&] {
            std::atomic<bool> cancelled{false};
            bool over = false;
            StageOptions options;
            options.context = context;
            options.cancelled = &cancelled;
            options.progress = [&](std::uint64_t received, std::uint64_t total) { over = over || received > total; };
            options.fetch = [](const std::string& url, const RequestOptions& real_options) {
                RequestOptions loopback = real_options;
                loopback.network = std::make_shared<LoopbackNetwork>();
                return request(url, loopback);
            };
            if (adjust) adjust(options, cancelled);
            std::string out;
            try {
                StagedUpdate staged = stage(app, policy, options);
                out = testing::read_all(staged.artifact) == NEW_APP ? "staged" : "staged wrong bytes";
                staged.cleanup();
            } catch (const std::exception& error) {
                out = error.what();
            }
            return out + fmt::format(" | {} | {}", over ? "over" : "within", fmt::join(testing::names_in(home), ","));
        });
    }
};

TEST_F(StagingDownloadTest, ArtifactIsStreamedCheckedAndKept) {
    TlsServer server(testing::test_pki().localhost,
                     serve(http_response("200 OK", {"Content-Type: application/octet-stream"}, NEW_APP)));
    EXPECT_EQ(stage_reporting(), "staged | within | Kelvora.AppImage");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /download/Kelvora.AppImage HTTP/1.1");
}

TEST_F(StagingDownloadTest, WrongSizesFailAndLeaveNothing) {
    const std::string unframed =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string name;
        std::string response;
        std::string expected;
    };
    const std::vector<Case> cases{
        // Without a length the client stops at the first byte over the limit; nothing beyond it is kept.
        {"one byte more, unframed", unframed + NEW_APP + "x", "Response too large | within | Kelvora.AppImage"},
        {"one byte more, announced", http_response("200 OK", {}, NEW_APP + "x"),
         "Invalid response size | within | Kelvora.AppImage"},
        {"one byte less", unframed + NEW_APP.substr(1), "Artifact integrity check failed | within | Kelvora.AppImage"},
    };
    for (const auto& c : cases) {
        TlsServer server(testing::test_pki().localhost, serve(c.response));
        EXPECT_EQ(stage_reporting(), c.expected) << c.name;
    }
}

TEST_F(StagingDownloadTest, ExpiredPolicyFailsBeforeAnyDownload) {
    TlsServer server(testing::test_pki().localhost,
                     serve(http_response("200 OK", {"Content-Type: application/octet-stream"}, NEW_APP)));
    clock.set_wall(testing::wall_at(policy.expires_at()));
    EXPECT_EQ(stage_reporting(), "Expired policy | within | Kelvora.AppImage");
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(StagingDownloadTest, CancelMidDownloadRemovesThePartialArtifact) {
    TlsServer server(testing::test_pki().localhost, [](ServerConnection& c) {
        if (c.read_request().empty()) return;
        c.send(
            http_response("200 OK", {"Content-Type: application/octet-stream"}, NEW_APP).substr(0, NEW_APP.size() / 2));
        c.pause(5s);
    });
    std::string result = stage_reporting([](StageOptions& options, std::atomic<bool>& cancelled) {
        auto progress = options.progress;
        options.progress = [progress, &cancelled](std::uint64_t received, std::uint64_t total) {
            progress(received, total);
            cancelled = true;
        };
    });
    EXPECT_TRUE(result.ends_with(" | Kelvora.AppImage")) << result;
    EXPECT_FALSE(result.starts_with("staged")) << result;
}

}  // namespace
}  // namespace kelvora
