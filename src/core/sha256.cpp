#include "core/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

// The digest functions of OpenSSL's own SHA-256, not the provider lookup behind EVP: that lookup loads the
// configuration file, the engine table and the error strings at the first hash, which cost a short command
// (`verify` of a small disc) more than its hashing. The functions are deprecated in OpenSSL 3 but kept, and use
// the same processor extensions; a library built without them falls back to EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/opensslconf.h>
#ifdef OPENSSL_NO_DEPRECATED_3_0
#include <openssl/evp.h>
#else
#include <openssl/sha.h>
#endif

#include "core/posix_file.h"

namespace kelvora {
namespace fs = std::filesystem;

HashingStopped::HashingStopped(std::string reason, std::int64_t bytes_done)
    : std::runtime_error("hashing stopped: " + reason), reason_(std::move(reason)), bytes_done_(bytes_done) {}

#ifdef OPENSSL_NO_DEPRECATED_3_0
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available from OpenSSL");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

namespace {
unsigned int final_digest(void* ctx, unsigned char* digest) {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), digest, &length) != 1)
        throw std::runtime_error("SHA-256 final failed");
    return length;
}
}  // namespace
#else
Sha256::Sha256() : ctx_(new SHA256_CTX) {
    if (SHA256_Init(static_cast<SHA256_CTX*>(ctx_)) != 1) {
        delete static_cast<SHA256_CTX*>(ctx_);
        throw std::runtime_error("SHA-256 is not available from OpenSSL");
    }
}

Sha256::~Sha256() { delete static_cast<SHA256_CTX*>(ctx_); }

void Sha256::update(const void* data, std::size_t size) {
    if (SHA256_Update(static_cast<SHA256_CTX*>(ctx_), data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

namespace {
unsigned int final_digest(void* ctx, unsigned char* digest) {
    if (SHA256_Final(digest, static_cast<SHA256_CTX*>(ctx)) != 1) throw std::runtime_error("SHA-256 final failed");
    return SHA256_DIGEST_LENGTH;
}
}  // namespace
#endif

std::string Sha256::hex_digest() {
    unsigned char digest[64];
    const unsigned int length = final_digest(ctx_, digest);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = HEX[digest[i] >> 4];
        out[2 * i + 1] = HEX[digest[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hex_digest();
}

std::string sha256_file(const fs::path& file, const HashProgress& progress, const StopCheck& stop) {
    // Non-blocking open: a source that became a FIFO must fail, not hang.
    UniqueFd owned(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!owned) throw_file_error("Cannot open", file);
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) throw_file_error("Cannot stat", file);
    if (!S_ISREG(st.st_mode))
        throw std::system_error(EINVAL, std::generic_category(), "Not a regular file: " + file.string());
    return sha256_descriptor(owned.get(), file, progress, stop);
}

std::string sha256_descriptor(int fd, const fs::path& shown, const HashProgress& progress, const StopCheck& stop,
                              const BetweenReads& between) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // One buffer per thread: hashing many small files must not allocate a megabyte each time.
    thread_local std::unique_ptr<char[]> buffer(new char[HASH_CHUNK_BYTES]);
    Sha256 hash;
    std::int64_t done = 0;
    for (;;) {
        if (stop) {
            if (auto reason = stop()) throw HashingStopped(*reason, done);
        }
        if (between && done > 0) between(done);
        std::size_t filled = 0;
        // Fill the whole chunk so progress and stop checks come once per chunk, as promised.
        while (filled < HASH_CHUNK_BYTES) {
            ssize_t n = ::read(fd, buffer.get() + filled, HASH_CHUNK_BYTES - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_file_error("Cannot read", shown);
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (filled == 0) break;
        hash.update(buffer.get(), filled);
        done += static_cast<std::int64_t>(filled);
        if (progress) progress(done);
        if (filled < HASH_CHUNK_BYTES) {
            // Short chunk: end of file. Still ask once more before the read that would find it.
            if (stop) {
                if (auto reason = stop()) throw HashingStopped(*reason, done);
            }
            break;
        }
    }
    return hash.hex_digest();
}

}  // namespace kelvora
