// Staging downloads the artifact with the real HTTPS client from the TLS test server on loopback, as an
// ordinary user, in the suite's own network namespace.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <functional>

#include <unistd.h>

#include "support/net/tls_server.h"
#include "support/temp_dir.h"
#include "support/updates/appimage_fixture.h"
#include "support/updates/policy_fixtures.h"
#include "updates/staging.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::http_response;
using testing::ServerConnection;
using testing::TEST_NOW;
using testing::TlsServer;

// The artifact the server sends: 200000 'n' bytes with the type-2 mark added.
const std::string NEW_APP = testing::with_type2_mark(std::string(200000, 'n'));

class StagingDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::private_network_ready()) GTEST_SKIP() << "no private network namespace available";
        testing::test_pki();  // made once here rather than in every child
    }

    testing::TempDir dir;
    fs::path home = testing::user_folder(dir / "home");
    // An existing AppImage in the user's home, with different content, stands for the installed
    // app.
    fs::path app = testing::write_appimage(home / "Kelvora.AppImage", testing::with_type2_mark("old"));
    testing::SigningKey key;
    ManualClock clock{1000.0, testing::wall_at(TEST_NOW)};
    UpdateContext context = testing::test_context(key, clock, dir / "unused");
    // The policy is made from NEW_APP with the fixture key, so only those exact bytes pass the
    // artifact check.
    Policy policy = context.verify_policy(testing::policy_for(NEW_APP, key));

    static TlsServer::Behaviour serve(std::string response) {
        return [response](ServerConnection& c) {
            if (!c.read_request().empty()) c.send(response);
        };
    }

    using Adjust = std::function<void(StageOptions&, std::atomic<bool>&)>;
    using AboutServer = std::function<std::string(const TlsServer&)>;

    // Serves on loopback and stages as the ordinary user, both in one child: this process never forks
    // while a server thread runs. Reports the outcome, the most progress seen, what is left in home and,
    // when asked, what the server saw.
    std::string stage_reporting(const TlsServer::Behaviour& behaviour, const Adjust& adjust = {},
                                const AboutServer& about_server = {}) {
        // Runs the server and the staging together, then reports "outcome | within or over | home
        // entries", plus the server report when asked.
        auto body = [&]() -> std::string {
            std::string out;
            bool over = false;
            {
                TlsServer server(testing::test_pki().localhost, behaviour);
                // When running as root, the child drops to the ordinary user before staging; if
                // that fails the test gets a clear message.
                if (::geteuid() == 0 && !testing::drop_privileges()) return "child failed: cannot drop privileges";
                std::atomic<bool> cancelled{false};
                StageOptions options;
                options.context = context;
                options.cancelled = &cancelled;
                options.progress = [&](std::uint64_t received, std::uint64_t total) {
                    // Set once any progress call reports more bytes received than the stated
                    // total, and never cleared.
                    over = over || received > total;
                };
                // Runs after the defaults are set, so an adjustment can wrap the progress callback
                // or keep the cancel flag.
                if (adjust) adjust(options, cancelled);
                try {
                    StagedUpdate staged = stage(app, policy, options);
                    out = testing::read_all(staged.artifact) == NEW_APP ? "staged" : "staged wrong bytes";
                    // Removing the staged artifact lets the home listing show only what stays
                    // behind.
                    staged.cleanup();
                } catch (const std::exception& error) {
                    out = error.what();
                }
                out += fmt::format(" | {} | {}", over ? "over" : "within", fmt::join(testing::names_in(home), ","));
                // The server is still alive inside this scope, so its counts are read before it is
                // destroyed.
                if (about_server) out += " | " + about_server(server);
            }
            return out;
        };
        // As root the body runs in a child process, so privileges are dropped only there;
        // otherwise it runs here.
        return ::geteuid() == 0 ? testing::run_in_child_process(body) : body();
    }
};

TEST_F(StagingDownloadTest, ArtifactIsStreamedCheckedAndKept) {
    auto first_request_line = [](const TlsServer& server) {
        auto requests = server.requests();
        return fmt::format("{} request(s), {}", requests.size(),
                           requests.empty() ? "" : requests[0].substr(0, requests[0].find("\r\n")));
    };
    // Exactly one GET for the artifact's path, with only the installed app left in home
    // afterwards.
    EXPECT_EQ(stage_reporting(serve(http_response("200 OK", {"Content-Type: application/octet-stream"}, NEW_APP)), {},
                              first_request_line),
              "staged | within | Kelvora.AppImage | 1 request(s), GET /download/Kelvora.AppImage HTTP/1.1");
}

TEST_F(StagingDownloadTest, WrongSizesFailAndLeaveNothing) {
    // With no Content-Length the body lasts until the server closes the connection.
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
    // Each wrong size fails with its own text and leaves only the installed app in home.
    for (const auto& c : cases) EXPECT_EQ(stage_reporting(serve(c.response)), c.expected) << c.name;
}

TEST_F(StagingDownloadTest, ExpiredPolicyFailsBeforeAnyDownload) {
    // Setting the wall time to expires_at makes the policy expired, because expiry includes that
    // second.
    clock.set_wall(testing::wall_at(policy.expires_at()));
    auto connections = [](const TlsServer& server) { return fmt::format("{} connection(s)", server.connections()); };
    // Zero connections shows that expiry is checked before any network access.
    EXPECT_EQ(stage_reporting(serve(http_response("200 OK", {"Content-Type: application/octet-stream"}, NEW_APP)), {},
                              connections),
              "Expired policy | within | Kelvora.AppImage | 0 connection(s)");
}

TEST_F(StagingDownloadTest, CancelMidDownloadRemovesThePartialArtifact) {
    auto half_then_stall = [](ServerConnection& c) {
        if (c.read_request().empty()) return;
        // Half of the whole response, headers included, is sent, so less than half of the body
        // arrives before the server stalls.
        c.send(
            http_response("200 OK", {"Content-Type: application/octet-stream"}, NEW_APP).substr(0, NEW_APP.size() / 2));
        c.pause(5s);
    };
    // The wrapper sets the cancel flag at the first progress report, so the stalled download is
    // cancelled.
    std::string result = stage_reporting(half_then_stall, [](StageOptions& options, std::atomic<bool>& cancelled) {
        auto progress = options.progress;
        options.progress = [progress, &cancelled](std::uint64_t received, std::uint64_t total) {
            progress(received, total);
            cancelled = true;
        };
    });
    // Only the installed app is left in home, and the outcome is not a staged artifact.
    EXPECT_TRUE(result.ends_with(" | Kelvora.AppImage")) << result;
    EXPECT_FALSE(result.starts_with("staged")) << result;
}

}  // namespace
}  // namespace kelvora
