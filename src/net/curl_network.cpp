// The real network: the system resolver for lookups and libcurl for one exchange per address. libcurl is
// driven through its multi interface so that no call blocks longer than one 50 ms step and the deadline
// and cancellation are checked on the request's own thread; it is given exactly one resolved address per
// attempt and never resolves, proxies, redirects, reuses a connection or keeps cookies itself.
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>
#include <mutex>

#include "core/text.h"
#include "net/https.h"

namespace kelvora {
namespace {

// This is the longest wait of one curl_multi_poll, so the reader's deadline is checked at least
// this often.
constexpr long POLL_MS = 50;
// A connect timeout of 0 means libcurl's default, so the remaining time is clamped to this floor:
// a deadline 3 ms ahead, or one already past, becomes 10 ms.
constexpr long MIN_CONNECT_MS = 10;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // If initialisation throws, std::call_once leaves the flag unset, so the next exchange
        // tries again.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw ConnectionFailure("HTTPS client unavailable");
    });
}

// NI_NUMERICHOST formats the address without any lookup; a failure gives empty text.
std::string numeric_host(const sockaddr* address, socklen_t length) {
    char text[NI_MAXHOST];
    if (::getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return text;
}

// Holds the state of one exchange, shared by all its callbacks through their user pointers; it
// lives on exchange's stack for the whole transfer.
struct Exchange {
    const HttpsAttempt* attempt = nullptr;
    ResponseReader* reader = nullptr;
    CURL* easy = nullptr;
    int status = 0;
    HeaderList fields;
    bool in_headers = false;    // inside a header block
    bool headers_done = false;  // the final block was handed over
    bool complete = false;      // the reader has the whole body; the abort that follows is a success
    std::exception_ptr failure;
};

// Header lines arrive one at a time: a status line, fields, a blank line; 1xx blocks come first.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t length = size * count;
    // Lines after the final block are trailers and are passed over.
    if (ex->headers_done) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
        // Each status line opens a new block and drops fields gathered from an earlier interim
        // block.
        if (starts_with(line, "HTTP/")) {
            ex->in_headers = true;
            ex->fields.clear();
        } else if (line.empty()) {
            long status = 0;
            curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
            // An interim block ends without reaching the reader; for example, 100 followed by 200
            // hands only the 200 block over.
            if (status >= 100 && status < 200) return length;
            ex->headers_done = true;
            // A reader that needs no body returns true. Returning 0 makes libcurl abort, and
            // complete marks that abort as success.
            if (ex->reader->headers(static_cast<int>(status), ex->fields)) {
                ex->complete = true;
                return 0;
            }
        } else if ((line.front() == ' ' || line.front() == '\t') && !ex->fields.empty()) {
            ex->fields.back().second += " " + std::string(strip_ascii(line));
        } else {
            auto colon = line.find(':');
            // A line without a colon is skipped.
            if (colon == std::string_view::npos) return length;
            ex->fields.emplace_back(std::string(strip_ascii(line.substr(0, colon))),
                                    std::string(strip_ascii(line.substr(colon + 1))));
        }
    } catch (...) {
        // Exceptions may not cross libcurl's C frames, so the stored one is rethrown after the
        // loop, and returning 0 stops the transfer.
        ex->failure = std::current_exception();
        return 0;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t length = size * count;
    try {
        // The reader returns true once it holds the whole body; the abort that follows counts as
        // success.
        if (ex->reader->body(std::string_view(data, length))) {
            ex->complete = true;
            return 0;
        }
    } catch (...) {
        ex->failure = std::current_exception();
        return 0;
    }
    return length;
}

// Only the attempt's own address may be connected to, whatever libcurl's caches hold.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* ex = static_cast<Exchange*>(user);
    // Only connection sockets for the attempt's family and exact numeric address are opened; any
    // other makes the connect fail.
    if (purpose != CURLSOCKTYPE_IPCXN || address->family != ex->attempt->family ||
        numeric_host(&address->addr, address->addrlen) != ex->attempt->address)
        return CURL_SOCKET_BAD;
    // The socket is close-on-exec, so programs this process starts do not inherit it.
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Names were resolved behind the request's DNS slot; libcurl itself may only turn an address literal
// into an address.
int refuse_lookup(void*, void*, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    // A nonzero return stops libcurl's own lookup. Names always come from the CURLOPT_RESOLVE
    // entry, while a host containing ':' is an IPv6 literal that libcurl may parse itself.
    return ex->attempt->host.find(':') == std::string::npos ? 1 : 0;
}

// The system's trusted authorities as the TLS library finds them by default (SSL_CERT_FILE and
// SSL_CERT_DIR included), never a bundle path compiled into libcurl.
CURLcode setup_tls(CURL*, void* context, void*) {
    auto* ctx = static_cast<SSL_CTX*>(context);
    // Loads the default locations, since CURLOPT_CAINFO and CURLOPT_CAPATH are set to null in
    // exchange; a failure reports a bad CA file.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return CURLE_SSL_CACERT_BADFILE;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CONNECT_ERROR;
    SSL_CTX_set_keylog_callback(ctx, nullptr);  // no session secrets to a file named by the environment
    return CURLE_OK;
}

// Owns libcurl's handles and lists for one exchange. Whatever path leaves exchange, the destructor
// detaches the easy handle from the multi handle before either is freed.
struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    bool added = false;

    ~Handles() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
};

// Any option libcurl refuses becomes the same ConnectionFailure as a missing handle.
template <typename T>
void set(CURL* easy, CURLoption option, T value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw ConnectionFailure("HTTPS client unavailable");
}

class CurlNetwork final : public Network {
public:
    // Looks up port 443 with stream sockets. Entries that are not IPv4 or IPv6, or that cannot be
    // formatted, are dropped, and getaddrinfo's order is kept. EAI_SYSTEM reports errno's text,
    // and an empty result throws.
    std::vector<std::pair<int, std::string>> resolve(const std::string& host) override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int rc = ::getaddrinfo(host.c_str(), "443", &hints, &list);
        if (rc != 0) {
            std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
            throw ConnectionFailure(text);
        }
        std::vector<std::pair<int, std::string>> out;
        for (addrinfo* it = list; it; it = it->ai_next) {
            if (it->ai_family != AF_INET && it->ai_family != AF_INET6) continue;
            std::string text = numeric_host(it->ai_addr, it->ai_addrlen);
            if (!text.empty()) out.emplace_back(it->ai_family, std::move(text));
        }
        ::freeaddrinfo(list);
        if (out.empty()) throw ConnectionFailure("No address associated with hostname");
        return out;
    }

    // Returns true when the response completed, and false when it failed before the TLS handshake
    // finished and before any header line. It throws in every other case.
    bool exchange(const HttpsAttempt& attempt, ResponseReader& reader) override {
        global_init();
        Exchange ex;
        ex.attempt = &attempt;
        ex.reader = &reader;
        Handles h;
        h.easy = ex.easy = curl_easy_init();
        h.multi = curl_multi_init();
        if (!h.easy || !h.multi) throw ConnectionFailure("HTTPS client unavailable");

        bool literal = attempt.host.find(':') != std::string::npos;
        std::string url = "https://" + (literal ? "[" + attempt.host + "]" : attempt.host) + attempt.target;
        if (!literal) {
            // Pins a name to the attempt's address: "example.org" with AF_INET6 and "2001:db8::5"
            // gives "example.org:443:[2001:db8::5]".
            std::string entry =
                attempt.host + ":443:" + (attempt.family == AF_INET6 ? "[" + attempt.address + "]" : attempt.address);
            h.resolve = curl_slist_append(nullptr, entry.c_str());
        }
        // An empty Expect: stops libcurl asking for 100 Continue before a body, and identity asks
        // for an unencoded body.
        for (std::string line :
             {"Accept: " + attempt.accept, std::string("Accept-Encoding: identity"), std::string("Expect:")}) {
            h.headers = curl_slist_append(h.headers, line.c_str());
        }
        if (attempt.body) h.headers = curl_slist_append(h.headers, ("Content-Type: " + attempt.content_type).c_str());
        // curl_slist_append returns null when it fails, so either list missing ends the exchange
        // before any option is set.
        if (!h.headers || (!literal && !h.resolve)) throw ConnectionFailure("HTTPS client unavailable");

        // The options below allow only HTTPS, with no redirects, no proxies (environment ones
        // included) and no netrc. They fix HTTP/1.1 and TLS 1.2 or later with peer and host
        // checks, leave the authorities to setup_tls, and open a fresh, unshared connection that
        // uses no signals.
        CURL* e = h.easy;
        set(e, CURLOPT_URL, url.c_str());
        set(e, CURLOPT_PATH_AS_IS, 1L);
        set(e, CURLOPT_PROTOCOLS_STR, "https");
        set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(e, CURLOPT_FOLLOWLOCATION, 0L);
        set(e, CURLOPT_PROXY, "");
        set(e, CURLOPT_NOPROXY, "*");
        set(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        set(e, CURLOPT_SSL_VERIFYPEER, 1L);
        set(e, CURLOPT_SSL_VERIFYHOST, 2L);
        set(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(e, CURLOPT_SSL_CTX_FUNCTION, &setup_tls);
        set(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        set(e, CURLOPT_FRESH_CONNECT, 1L);
        set(e, CURLOPT_FORBID_REUSE, 1L);
        set(e, CURLOPT_NOSIGNAL, 1L);
        // Framing by Content-Length is the reader's: it checks the field's form itself and ends the
        // exchange when the declared length has arrived.
        set(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        set(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        set(e, CURLOPT_HTTPHEADER, h.headers);
        if (h.resolve) set(e, CURLOPT_RESOLVE, h.resolve);
        set(e, CURLOPT_RESOLVER_START_FUNCTION, &refuse_lookup);
        set(e, CURLOPT_RESOLVER_START_DATA, &ex);
        set(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        set(e, CURLOPT_OPENSOCKETDATA, &ex);
        set(e, CURLOPT_HEADERFUNCTION, &on_header);
        set(e, CURLOPT_HEADERDATA, &ex);
        set(e, CURLOPT_WRITEFUNCTION, &on_body);
        set(e, CURLOPT_WRITEDATA, &ex);
        set(e, CURLOPT_BUFFERSIZE, 65536L);
        // The connect timeout is the time left until connect_deadline on the attempt's own clock,
        // floored at MIN_CONNECT_MS.
        auto connect_left = std::chrono::duration_cast<std::chrono::milliseconds>(attempt.connect_deadline -
                                                                                  attempt.clock->steady_now());
        set(e, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(MIN_CONNECT_MS, static_cast<long>(connect_left.count())));
        // libcurl does not copy POSTFIELDS, so the body must outlive the transfer; the explicit
        // size lets it hold any bytes.
        if (attempt.body) {
            set(e, CURLOPT_POST, 1L);
            set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(attempt.body->size()));
            set(e, CURLOPT_POSTFIELDS, attempt.body->data());
        } else {
            set(e, CURLOPT_HTTPGET, 1L);
        }

        if (curl_multi_add_handle(h.multi, e) != CURLM_OK) throw ConnectionFailure("HTTPS client unavailable");
        // Set only after a successful add, so the destructor removes exactly what was added.
        h.added = true;
        CURLcode code = CURLE_OK;
        bool done = false;
        while (!done) {
            // The deadline is checked before each step, so an expired reader ends the loop within
            // about one poll interval.
            if (reader.expired()) throw TimeoutFailure("");
            int running = 0;
            if (curl_multi_perform(h.multi, &running) != CURLM_OK)
                throw ConnectionFailure("HTTPS response unavailable");
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    code = msg->data.result;
                    done = true;
                }
            }
            // The transfer ends on its DONE message, or when no transfer is running any more.
            if (done || running == 0) break;
            curl_multi_poll(h.multi, nullptr, 0, POLL_MS, nullptr);
        }

        // An exception from a callback takes precedence over libcurl's result code.
        if (ex.failure) std::rethrow_exception(ex.failure);
        // complete covers the aborts the callbacks made on purpose, whose code is not CURLE_OK.
        if (ex.complete || code == CURLE_OK) return true;
        if (reader.expired()) throw TimeoutFailure("");
        curl_off_t handshake = 0;
        curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &handshake);
        // An APPCONNECT time of 0 means the TLS handshake never completed; with no header seen
        // either, false reports that nothing of the response arrived.
        if (handshake <= 0 && !ex.in_headers) return false;
        // Otherwise the reader is told the response broke off, and then the failure is thrown.
        reader.broken();
        throw ConnectionFailure("HTTPS response unavailable");
    }
};

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    std::string copy(text);
    // An embedded NUL would silently cut the text libcurl sees, so such text is refused.
    if (copy.find('\0') != std::string::npos) return std::nullopt;
    // curl_getdate returns -1 for text it cannot parse.
    time_t seconds = curl_getdate(copy.c_str(), nullptr);
    if (seconds == -1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

std::shared_ptr<Network> system_network() {
    // One instance serves the whole process and is created on first use; static initialisation is
    // thread-safe.
    static const std::shared_ptr<Network> network = std::make_shared<CurlNetwork>();
    return network;
}

}  // namespace kelvora
