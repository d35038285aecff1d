// Streaming SHA-256 with progress reports and stop requests: shared by the manifest, the image readers and
// the verifier, which all hash large files in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvora {

inline constexpr std::size_t HASH_CHUNK_BYTES = 1048576;

/// A hashing loop was told to stop; not a reading error.
class HashingStopped : public std::runtime_error {
public:
    explicit HashingStopped(std::string reason, std::int64_t bytes_done = 0);
    const std::string& reason() const noexcept { return reason_; }
    std::int64_t bytes_done() const noexcept { return bytes_done_; }

private:
    std::string reason_;
    std::int64_t bytes_done_;
};

using HashProgress = std::function<void(std::int64_t bytes_hashed)>;
/// Returns a stop reason, or nothing to go on.
using StopCheck = std::function<std::optional<std::string>()>;

/// Incremental SHA-256 (OpenSSL), lower-case hexadecimal digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    std::string hex_digest();

private:
    void* ctx_;
};

std::string sha256_hex(std::string_view data);

/// Hashes a file in 1 MiB chunks, asking `stop` before every read. Reading errors throw std::system_error.
std::string sha256_file(const std::filesystem::path& file, const HashProgress& progress = {},
                        const StopCheck& stop = {});

/// Called between two reads with the bytes read so far.
using BetweenReads = std::function<void(std::int64_t offset)>;

/// The same for a file already open, from its current position to its end; `shown` names it in errors.
std::string sha256_descriptor(int fd, const std::filesystem::path& shown, const HashProgress& progress = {},
                              const StopCheck& stop = {}, const BetweenReads& between = {});

}  // namespace kelvora
