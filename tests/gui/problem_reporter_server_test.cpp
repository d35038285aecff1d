// The problem reporter over the real HTTPS client to a TLS server on loopback port 443, in the suite's own
// network namespace: the bytes on the wire are the bytes approved.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <atomic>
#include <memory>

#include "gui/problem_reporter.h"
#include "report_fakes.h"
#include "support/net/tls_server.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::http_response;
using testing::ServerConnection;
using testing::TlsServer;

// Returns everything after the blank line that ends the HTTP headers, which is the request body
// the tests compare with the approved payload.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

class ReporterServerTest : public ::testing::Test {
protected:
    // Creates one QApplication for the whole suite, and only if none exists yet; argc and argv are
    // static because QApplication keeps referring to them for as long as it lives.
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "gui_report_server_tests";
            static char* argv[] = {name, nullptr};
            // Falls back to the offscreen platform so the dialog can be built without a display,
            // while an explicit QT_QPA_PLATFORM setting is left as it is.
            if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
            application() = std::make_unique<QApplication>(argc, argv);
        }
    }
    // Destroyed after the last test, so that the platform's resources are released before the leak check.
    static void TearDownTestSuite() { application().reset(); }
    // A function-local static gives SetUpTestSuite and TearDownTestSuite one shared holder for the
    // application.
    static std::unique_ptr<QApplication>& application() {
        static std::unique_ptr<QApplication> instance;
        return instance;
    }
    void SetUp() override {
        // Each test is skipped rather than failed when the private network namespace is
        // unavailable, since the server needs loopback port 443 to itself.
        if (!testing::private_network_ready()) GTEST_SKIP() << "no private network namespace available";
    }

    // Builds a dialog whose transport posts through https_post to the loopback server, and whose
    // clock reads the fixture's `time`, so retry delays pass only when a test advances it; it
    // waits for the first preview so the dialog can send at once.
    std::unique_ptr<DiagnosticDialog> open() {
        ReporterOptions options;
        UploadEndpoint endpoint{"https://localhost/api/v1/reports", nullptr, nullptr};
        options.transport = [endpoint](const std::string& payload, const std::atomic<bool>& cancelled) {
            return https_post(payload, cancelled, endpoint);
        };
        options.platform = "Debian 12 (Linux 6.1.0)";
        // With no rebuild delay the preview is prepared immediately after opening instead of after
        // a pause.
        options.rebuild_delay = 0ms;
        options.now = [this] { return time; };
        auto dialog = std::make_unique<DiagnosticDialog>(nullptr, std::nullopt, options);
        EXPECT_TRUE(dialog->wait_for_preview());
        return dialog;
    }

    // The server presents the test PKI's localhost certificate, matching the host in the endpoint
    // URL used by open().
    static TlsServer serve(TlsServer::Behaviour behaviour) {
        return TlsServer(testing::test_pki().localhost, std::move(behaviour));
    }

    // An arbitrary fixed starting point on the steady clock; tests add durations to it to stand
    // for waiting.
    std::chrono::steady_clock::time_point time{std::chrono::hours(1000)};
};

// Renders a scripted answer as raw HTTP text: status 200 gets "200 OK", every other status is sent
// with the 503 status line, and Retry-After appears only when the answer carries one.
std::string json_answer(const HttpResponse& answer) {
    std::vector<std::string> fields{"Content-Type: " + answer.content_type};
    if (!answer.retry_after.empty()) fields.push_back("Retry-After: " + answer.retry_after);
    return http_response(answer.status == 200 ? "200 OK" : "503 Service Unavailable", fields, answer.body);
}

TEST_F(ReporterServerTest, ARetriedSendCarriesTheApprovedBytesOnTheWireBothTimes) {
    std::atomic<int> served{0};
    // The counter advances only for connections that delivered a request, so the first real
    // request gets the busy answer with a 60 second delay and every later one gets a receipt.
    TlsServer server = serve([&](ServerConnection& c) {
        if (c.read_request().empty()) return;
        c.send(json_answer(served++ == 0 ? testing::receiver_error(503, "RECEIVER_BUSY", "60") : testing::receipt()));
    });
    auto dialog = open();
    dialog->send();
    ASSERT_TRUE(dialog->wait_for_upload(20000));
    ASSERT_EQ(dialog->page(), DiagnosticDialog::FAILURE);
    EXPECT_EQ(dialog->retry_label()->text(), "Try again in 60 seconds.");
    // Moving the fake clock by exactly the announced 60 seconds and refreshing the retry state is
    // what lets try_again send; before that the retry is refused.
    time += 60s;
    dialog->update_retry_state();
    dialog->try_again();
    ASSERT_TRUE(dialog->wait_for_upload(20000));
    EXPECT_EQ(dialog->page(), DiagnosticDialog::SUCCESS);
    // Exactly two requests reached the server, and both bodies must equal the approved payload
    // byte for byte.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(body_of(requests[0]), dialog->approved()->payload);
    EXPECT_EQ(body_of(requests[1]), dialog->approved()->payload);
}

TEST_F(ReporterServerTest, ClosingDuringASendStopsTheRequestAndThenCloses) {
    // The server reads the request and then holds the connection for ten seconds without
    // answering.
    TlsServer server = serve([](ServerConnection& c) {
        if (!c.read_request().empty()) c.pause(10s);
    });
    auto dialog = open();
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    dialog->send();
    while (server.requests().empty() && dialog->busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    dialog->reject();
    // Rejecting during a send must not finish the dialog yet; finished is emitted only once the
    // request has stopped.
    EXPECT_EQ(finished.count(), 0);
    // The receiver holds the request for ten seconds: ending within five means the close stopped it.
    ASSERT_TRUE(dialog->wait_for_upload(5000));
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

}  // namespace
}  // namespace kelvora
