// A scripted HTTPS server on loopback port 443 for the client's tests, with an authority and certificates
// made at test time. Every loop is bounded: it serves for a limited time and stops by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace kelvora::testing {

struct PemPair {
    std::string certificate;
    std::string key;
};

struct TestPki {
    std::string authority;   // the trusted authority's certificate
    PemPair localhost;       // "localhost", signed by the authority
    PemPair other_name;      // "other.example", signed by the authority
    PemPair unknown_issuer;  // "localhost", signed by an authority nobody trusts
};

TestPki make_test_pki();

/// The server's side of one accepted TLS connection.
class ServerConnection {
public:
    ServerConnection(SSL* ssl, int fd, const std::atomic<bool>& stopping,
                     std::function<void(const std::string&)> record)
        : ssl_(ssl), fd_(fd), stopping_(stopping), record_(std::move(record)) {}

    /// Reads the request head and, when it declares one, its body (bounded). Empty when it never came.
    std::string read_request();
    const std::string& request_body() const { return body_; }
    bool send(std::string_view bytes);
    /// Sleeps unless the server is stopping; false when it is.
    bool pause(std::chrono::milliseconds time);
    /// Ends the connection without a TLS close.
    void drop();
    bool dropped() const { return dropped_; }

private:
    SSL* ssl_;
    int fd_;
    const std::atomic<bool>& stopping_;
    std::function<void(const std::string&)> record_;
    std::string body_;
    bool dropped_ = false;
};

class TlsServer {
public:
    using Behaviour = std::function<void(ServerConnection&)>;

    /// Listens on 127.0.0.1:443 and [::1]:443 and serves each connection with `behaviour`, one at a time.
    TlsServer(const PemPair& identity, Behaviour behaviour, int max_tls_version = 0);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    /// Every request received, head and body, in order.
    std::vector<std::string> requests() const;
    int connections() const { return connections_.load(); }
    int handshakes() const { return handshakes_.load(); }

private:
    void run();
    void serve(int fd);

    SSL_CTX* ctx_ = nullptr;
    std::vector<int> listeners_;
    Behaviour behaviour_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> handshakes_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

/// One HTTP response with the given status line, fields and body ("Content-Length" added unless
/// `fields` names its own framing).
std::string http_response(std::string_view status, std::vector<std::string> fields, std::string_view body);

/// The request head's field lines (without the request line), in order.
std::vector<std::string> header_lines(const std::string& head);

/// Set up by the suite's main: a private network namespace with loopback up, trusting the test authority.
bool private_network_ready();
const TestPki& test_pki();

}  // namespace kelvora::testing
