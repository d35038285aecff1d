// The SHA-256 manifest of a project: the reference for every later check of an image or a disc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/models.h"

namespace kelvora {

inline constexpr const char* MANIFEST_FORMAT = "kelvora-manifest/1";
inline constexpr std::size_t HASH_CHUNK_BYTES = 1048576;

struct ManifestEntry {
    std::string relpath;
    std::int64_t size = 0;
    std::string sha256;

    bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
    std::string created_utc;
    std::vector<ManifestEntry> entries;  // sorted by disc path
    VerificationMode mode = VerificationMode::FULL;
    std::optional<std::int64_t> source_files;
    std::optional<std::int64_t> source_bytes;

    std::int64_t total_bytes() const;
    std::size_t file_count() const { return entries.size(); }

    std::string to_text() const;
    std::string entries_jsonl() const;
    std::string content_fingerprint() const;

    bool operator==(const Manifest&) const = default;
};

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

/// A manifest text or file that cannot be used; the message says why.
class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using HashProgress = std::function<void(std::int64_t bytes_hashed)>;
/// Returns a stop reason, or nothing to go on.
using StopCheck = std::function<std::optional<std::string>()>;
using ManifestProgress = std::function<void(std::int64_t done, std::int64_t total, const std::string& relpath)>;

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

Manifest build_manifest(std::vector<ProjectItem> items, const ManifestProgress& progress = {},
                        VerificationMode mode = VerificationMode::FULL,
                        std::optional<std::int64_t> source_files = std::nullopt,
                        std::optional<std::int64_t> source_bytes = std::nullopt);

/// Creates missing parent folders and replaces the file atomically.
void write_manifest(const Manifest& manifest, const std::filesystem::path& file);
/// Throws ManifestError for anything unusable, whole; never returns part of a manifest.
Manifest load_manifest(const std::filesystem::path& file);
Manifest parse_manifest(const std::string& text);

/// The current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_timestamp();

}  // namespace kelvora
