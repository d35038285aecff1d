// The SHA-256 manifest of a project: the reference for every later check of an image or a disc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"
#include "core/sha256.h"
#include "core/source_read.h"

namespace kelvora {

inline constexpr const char* MANIFEST_FORMAT = "kelvora-manifest/1";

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
    /// The same text in pieces of some 64 KiB, each handed to `write`.
    void write_text(const std::function<void(std::string_view)>& write) const;
    std::string entries_jsonl() const;
    std::string content_fingerprint() const;

    bool operator==(const Manifest&) const = default;
};

/// A manifest text or file that cannot be used; the message says why.
class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using ManifestProgress = std::function<void(std::int64_t done, std::int64_t total, const std::string& relpath)>;
/// One entry as soon as it is complete, in manifest order.
using ManifestEntryHashed = std::function<void(const ManifestEntry& entry)>;

/// Hashes every item's source as one version of the scanned file: SourceChangedError names an item that is
/// no longer as scanned or changed while it was read, HashingStopped("cancelled") ends a build that
/// `control` stopped, and other reading errors throw std::system_error.
Manifest build_manifest(const std::vector<ProjectItem>& items, const ManifestProgress& progress = {},
                        VerificationMode mode = VerificationMode::FULL,
                        std::optional<std::int64_t> source_files = std::nullopt,
                        std::optional<std::int64_t> source_bytes = std::nullopt, const SourceReadControl& control = {},
                        const ManifestEntryHashed& on_entry = {});

/// Creates missing parent folders and replaces the file atomically.
void write_manifest(const Manifest& manifest, const std::filesystem::path& file);
/// Throws ManifestError for anything unusable, whole; never returns part of a manifest. Reads no more than
/// read_manifest_text does.
Manifest load_manifest(const std::filesystem::path& file);
/// The text of a manifest file from the open descriptor's position, never more than the file count its
/// header states can need; a text that fits in the header's room needs no count. Throws ManifestError for a
/// text that is larger or states no usable count, std::system_error when reading fails; whether the text is
/// a manifest is for parse_manifest to say.
std::string read_manifest_text(int fd, const std::filesystem::path& shown);
Manifest parse_manifest(const std::string& text);

/// The current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_timestamp();

}  // namespace kelvora
