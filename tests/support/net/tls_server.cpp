/*
 * Creates a throwaway certificate authority and runs an HTTPS server on loopback port 443 for
 * tests. make_test_pki makes a P-256 authority, leaves signed by it, and one leaf signed by an
 * unrelated authority. TlsServer loads one identity, binds IPv4 and IPv6 listeners, and starts a
 * thread whose run loop accepts connections and serves them one after another through a custom
 * socket BIO. serve wraps each handshaken connection in a ServerConnection and gives it to the
 * test's behaviour callback. Requests are appended under mutex_ for requests() to copy out, and
 * stopping_, set by the destructor, ends both the loop and any pause.
 */
#include "support/net/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace kelvora::testing {
namespace {

// The accept loop ends after this long even if the server object is never destroyed.
constexpr auto SERVER_LIFETIME = std::chrono::seconds(20);
// Caps how much read_request buffers, for the head and for the body: 1 MiB each.
constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;

// Appends the earliest queued OpenSSL error to the message.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + ERR_error_string(ERR_get_error(), nullptr));
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) fail("key");
    return key;
}

// Setting the context with issuer and subject lets the "hash" and "keyid:always" values draw on
// the right certificates. X509_add_ext stores its own copy, so the local extension is freed.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || X509_add_ext(cert, ext, -1) != 1) fail("extension");
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate that names itself as issuer and signs with its own
// key. The process-wide counter gives every certificate a distinct serial number. Validity runs
// from one hour back to one day ahead of now.
Cert new_cert(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuer_key, bool authority) {
    static std::atomic<long> serial{1};
    Cert cert(X509_new(), &X509_free);
    // Version value 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // An authority may sign certificates and revocation lists. A leaf may not, and it is limited
    // to server authentication for a DNS subjectAltName equal to its common name.
    if (authority) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + name).c_str());
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) fail("sign");
    return cert;
}

// The text is copied out before BIO_free, because data points into the BIO's own buffer.
std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// The key is written unencrypted, with no cipher and no passphrase.
std::string pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

PemPair leaf(const std::string& name, X509* issuer, EVP_PKEY* issuer_key) {
    Key key = new_key();
    Cert cert = new_cert(key.get(), name, issuer, issuer_key, false);
    return {pem(cert.get()), pem(key.get())};
}

// Socket I/O for the server's TLS that never raises SIGPIPE: a peer that went away is an error.
int bio_write(BIO* bio, const char* data, int length) {
    // serve stores the descriptor in the BIO's data pointer. MSG_NOSIGNAL turns a send to a closed
    // peer into a failed call instead of a signal. Only EINTR sets the retry flag, so an
    // SO_SNDTIMEO timeout reaches OpenSSL as a hard error.
    BIO_clear_retry_flags(bio);
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) BIO_set_retry_write(bio);
    return n < 0 ? -1 : static_cast<int>(n);
}

// A recv of 0 passes through as end of stream. A receive timeout returns -1 with no retry flag,
// which ends the TLS read.
int bio_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    ssize_t n = ::recv(fd, data, static_cast<std::size_t>(length), 0);
    if (n < 0 && errno == EINTR) BIO_set_retry_read(bio);
    return n < 0 ? -1 : static_cast<int>(n);
}

// Writes go straight to the socket, so a flush always succeeds; every other control command
// answers 0.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Built once on first use and kept for the rest of the process.
BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

// Returns a listening socket on the family's loopback address at port 443, or -1. IPV6_V6ONLY
// stops the IPv6 socket from also claiming the IPv4 port, so both listeners can bind.
int listen_on(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(443);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(443);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A failed bind or listen closes the socket, and the constructor then skips that family.
    if (rc != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// localhost and other_name chain to the authority returned in pki.authority. unknown_issuer
// carries the name localhost but is signed by a second self-signed authority that is not kept in
// the result.
TestPki make_test_pki() {
    TestPki pki;
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Kelvora Test Authority", nullptr, nullptr, true);
    pki.authority = pem(ca.get());
    pki.localhost = leaf("localhost", ca.get(), ca_key.get());
    pki.other_name = leaf("other.example", ca.get(), ca_key.get());
    Key stranger_key = new_key();
    Cert stranger = new_cert(stranger_key.get(), "Unknown Authority", nullptr, nullptr, true);
    pki.unknown_issuer = leaf("localhost", stranger.get(), stranger_key.get());
    return pki;
}

// Reads until the blank line that ends the head, returning empty if a read fails or the buffer
// grows past MAX_REQUEST_BYTES first. Bytes read past the head start body_, which then grows
// toward Content-Length. For example, with Content-Length: 5 and 3 body bytes arriving with the
// head, one more read brings the other 2. Head and body are recorded together, but only the head
// is returned.
std::string ServerConnection::read_request() {
    std::string data;
    char buffer[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > MAX_REQUEST_BYTES) return {};
        int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) return {};
        data.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, head_end + 4);
    body_ = data.substr(head_end + 4);
    std::size_t length = 0;
    for (const auto& line : header_lines(head)) {
        // 16 is the length of "Content-Length: ". The match is case-sensitive, so any other
        // spelling leaves length at 0.
        if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
    }
    while (body_.size() < length && body_.size() < MAX_REQUEST_BYTES) {
        int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) break;
        body_.append(buffer, static_cast<std::size_t>(n));
    }
    record_(head + body_);
    return head;
}

// SSL_write may take fewer bytes than offered, so the rest is sent in a loop; a failed write
// returns false.
bool ServerConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sleeps in 10 ms steps so that a stopping server cuts the wait short. The result is false when
// stopping, so a behaviour can return early.
bool ServerConnection::pause(std::chrono::milliseconds time) {
    auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stopping_;
}

// SO_LINGER with a zero timeout makes the close in run send a reset. dropped_ tells serve to skip
// the TLS shutdown, and any later call returns at once.
void ServerConnection::drop() {
    if (dropped_) return;
    dropped_ = true;
    linger hard{1, 0};  // reset instead of an orderly close
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(fd_, SHUT_RDWR);
}

// The context takes its own references to the certificate and key, so the parsed copies are freed.
// A nonzero max_tls_version drops the security level to 0 and removes the minimum, so protocols up
// to that maximum can be negotiated.
TlsServer::TlsServer(const PemPair& identity, Behaviour behaviour, int max_tls_version)
    : behaviour_(std::move(behaviour)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) fail("context");
    BIO* cert_bio = BIO_new_mem_buf(identity.certificate.data(), static_cast<int>(identity.certificate.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(identity.key.data(), static_cast<int>(identity.key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    if (!cert || !key || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
        fail("identity");
    X509_free(cert);
    EVP_PKEY_free(key);
    if (max_tls_version) {
        SSL_CTX_set_security_level(ctx_, 0);
        SSL_CTX_set_min_proto_version(ctx_, 0);
        SSL_CTX_set_max_proto_version(ctx_, max_tls_version);
    }
    for (int family : {AF_INET, AF_INET6}) {
        int fd = listen_on(family);
        if (fd >= 0) listeners_.push_back(fd);
    }
    // One listening family is enough; only with none does the constructor free the context and
    // throw.
    if (listeners_.empty()) {
        SSL_CTX_free(ctx_);
        throw std::runtime_error("cannot listen on port 443");
    }
    // The thread starts last because run reads ctx_ and listeners_ without a lock.
    thread_ = std::thread([this] { run(); });
}

// The listeners and the context are freed only after join, once the thread can no longer use them.
TlsServer::~TlsServer() {
    stopping_ = true;
    thread_.join();
    for (int fd : listeners_) ::close(fd);
    SSL_CTX_free(ctx_);
}

// Returns a copy taken under the lock, because the server thread appends while tests read.
std::vector<std::string> TlsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The 50 ms poll timeout makes the loop recheck stopping_ and the deadline regularly. Each
// connection is served on this thread before the next accept, so a second client waits in the
// backlog. connections_ also counts connections whose handshake fails.
void TlsServer::run() {
    auto end = std::chrono::steady_clock::now() + SERVER_LIFETIME;
    std::vector<pollfd> fds;
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (auto& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            serve(fd);
            ::close(fd);
        }
    }
}

// Two-second send and receive timeouts limit how long a silent client can hold the single server
// thread. The BIO serves as both read and write side, and SSL_free releases it together with ssl.
void TlsServer::serve(int fd) {
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    BIO* bio = BIO_new(socket_method());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    // handshakes_ counts only completed handshakes. A behaviour that throws simply ends its
    // connection.
    if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        ServerConnection connection(ssl, fd, stopping_, [this](const std::string& request) {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        });
        try {
            behaviour_(connection);
        } catch (const std::exception&) {
        }
        if (!connection.dropped()) SSL_shutdown(ssl);
    }
    // Clears this thread's error queue after a failed handshake or I/O, so the next connection
    // starts with an empty queue.
    ERR_clear_error();
    SSL_free(ssl);
}

// Adds Content-Length from the body size unless a field already starts with Content-Length: or
// Transfer-Encoding:. For example, status "200 OK", no fields and body "hi" give "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nhi".
std::string http_response(std::string_view status, std::vector<std::string> fields, std::string_view body) {
    bool framed = false;
    for (const auto& f : fields)
        if (f.rfind("Content-Length:", 0) == 0 || f.rfind("Transfer-Encoding:", 0) == 0) framed = true;
    if (!framed) fields.push_back("Content-Length: " + std::to_string(body.size()));
    std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
    for (const auto& f : fields) out += f + "\r\n";
    return out + "\r\n" + std::string(body);
}

// Skips the first line and collects each following line until an empty one or the end. For
// example, "GET / HTTP/1.1\r\nHost: a\r\n\r\n" yields only "Host: a", and a head with no CRLF
// yields nothing.
std::vector<std::string> header_lines(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        auto end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        lines.push_back(head.substr(start, end - start));
        start = end;
    }
    return lines;
}

}  // namespace kelvora::testing
