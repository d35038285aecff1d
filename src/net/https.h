// The bounded HTTPS client: one URL form, one total deadline, a byte limit, status 200 only, no redirects,
// proxies, cookies or identifying headers, and no connection kept between requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace kelvora {

/// The peer or its answer is not acceptable (bad URL, status, size, type, body).
class Rejection : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// No usable exchange with the peer: resolver, connection, TLS or protocol failure.
class ConnectionFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A deadline passed or the caller cancelled during the exchange.
class TimeoutFailure : public ConnectionFailure {
public:
    using ConnectionFailure::ConnectionFailure;
};

/// The caller had cancelled before the request started.
class Interrupted : public ConnectionFailure {
public:
    using ConnectionFailure::ConnectionFailure;
};

/// One lookup at a time per slot. The permit is returned by the lookup itself, so a stalled resolver
/// keeps its slot busy (and further requests on it failing fast) until it returns.
class DnsSlot {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) noexcept = default;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() {
            if (busy_) busy_->store(false);
        }

    private:
        std::shared_ptr<std::atomic<bool>> busy_;
    };

    DnsSlot() : busy_(std::make_shared<std::atomic<bool>>(false)) {}

    /// Takes the permit without waiting; absent when it is taken.
    std::optional<Permit> try_take() {
        bool expected = false;
        if (!busy_->compare_exchange_strong(expected, true)) return std::nullopt;
        return Permit(busy_);
    }

private:
    std::shared_ptr<std::atomic<bool>> busy_;
};

DnsSlot& default_dns_slot();
DnsSlot& update_dns_slot();
DnsSlot& usage_dns_slot();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// What one connection attempt is asked to send, to one resolved address.
struct HttpsAttempt {
    std::string host;                               // the URL's host name, without IPv6 brackets
    std::string address;                            // numeric address from the resolver
    int family = 0;                                 // AF_INET or AF_INET6
    std::string target;                             // path and query
    std::string accept;                             // "application/json" or "application/octet-stream"
    const std::string* body = nullptr;              // present for a POST
    std::string content_type = "application/json";  // of the body
    std::chrono::steady_clock::time_point connect_deadline;
    const Clock* clock = &system_clock();  // the clock the deadline is on
};

/// Receives one response while it arrives; every method may throw to end the exchange.
class ResponseReader {
public:
    virtual ~ResponseReader() = default;
    /// The final status and header fields in arrival order; true when the body is already complete.
    virtual bool headers(int status, const HeaderList& fields) = 0;
    /// One body chunk (transfer coding removed); true when the body is complete.
    virtual bool body(std::string_view chunk) = 0;
    /// The transport saw the exchange break after the headers began; throws the matching failure.
    [[noreturn]] virtual void broken() = 0;
    /// The total deadline has passed or the caller cancelled.
    virtual bool expired() const = 0;
};

/// Where a request meets the network; a fake replaces it in unit tests.
class Network {
public:
    virtual ~Network() = default;
    /// Blocking name lookup for port 443 and stream sockets, addresses in the resolver's order. Runs on a
    /// detached thread that may outlive the request. Throws ConnectionFailure with the resolver's text.
    virtual std::vector<std::pair<int, std::string>> resolve(const std::string& host) = 0;
    /// Connects to the attempt's address (TCP and TLS before its connect deadline), sends the request and
    /// streams the answer into `reader`. Returns false when no connection could be made. Checks
    /// `reader.expired()` at least every 50 ms and then throws TimeoutFailure; failures thrown by the
    /// reader pass through unchanged.
    virtual bool exchange(const HttpsAttempt& attempt, ResponseReader& reader) = 0;
};

/// libcurl over the system resolver and the system's trusted authorities.
std::shared_ptr<Network> system_network();

/// Returns `value` when it is an acceptable HTTPS URL (and its host is in `allowed_hosts`, when given);
/// throws Rejection("Invalid HTTPS URL").
std::string https_url(std::string_view value, const std::optional<std::set<std::string>>& allowed_hosts = {});

inline constexpr std::uint64_t DEFAULT_RESPONSE_LIMIT = 32768;

struct RequestOptions {
    std::optional<std::string> body;                // present: POST
    std::string content_type = "application/json";  // of the body
    std::uint64_t limit = DEFAULT_RESPONSE_LIMIT;
    std::chrono::milliseconds timeout{5000};
    /// Receives the body in chunks of at most 64 KiB instead of it being returned.
    std::function<void(std::string_view)> sink;
    const std::atomic<bool>* cancelled = nullptr;
    DnsSlot* dns_slot = nullptr;       // default slot when absent
    std::shared_ptr<Network> network;  // system network when absent
    const Clock* clock = nullptr;      // system clock when absent
    /// For name lookup and connecting together; min(timeout, 5 s) when absent.
    std::optional<std::chrono::milliseconds> connect_timeout;
};

/// One bounded HTTPS exchange. Returns the body, or "" with a sink. Throws Rejection, ConnectionFailure
/// (TimeoutFailure, Interrupted), or whatever the sink throws.
std::string request(std::string_view url, const RequestOptions& options = {});

/// A whole answer of any status, for exchanges whose peer reports errors in the body.
struct HttpReply {
    int status = 0;
    HeaderList fields;  // in arrival order
    std::string body;   // at most `limit` + 1 bytes
};

/// One bounded exchange like `request` that accepts every status and content type and, instead of failing on
/// a long body, stops reading after `limit` + 1 bytes; `sink` is not used. Throws ConnectionFailure
/// (TimeoutFailure, Interrupted) and Rejection for a malformed or unmet Content-Length.
HttpReply request_reply(std::string_view url, const RequestOptions& options = {});

/// An HTTP date (RFC 5322 syntax, IMF-fixdate included; no zone means UTC) as read by libcurl; absent when
/// it is not one.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace kelvora
