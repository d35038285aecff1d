// An attempt's structured record (attempt.json, written when the attempt ends) and the verification
// certificate made from it: the record, the manifest and the folder cross-checked into one set of facts,
// rendered as a self-contained HTML page or as JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/models.h"
#include "engine/engine_core.h"

namespace kelvora {

inline constexpr const char* ATTEMPT_RECORD_FILE = "attempt.json";
inline constexpr const char* ATTEMPT_RECORD_FORMAT = "kelvora-attempt/1";

/// Writes the attempt's record into `dir` (durably, private). Never throws: an attempt whose record cannot be
/// written simply has no certificate; false then.
bool write_attempt_record(const EngineResult& result, const std::filesystem::path& dir) noexcept;

struct CertificateFile {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
    /// "ok", an issue kind ("mismatch", "missing", "read_error"), or "not checked".
    std::string result;
};

struct Certificate {
    std::filesystem::path folder;
    std::string version;
    std::string label;
    std::string started_utc;
    std::string finished_utc;
    std::string device;
    std::optional<DriveInfo> drive;
    std::optional<MediaInfo> medium;
    int speed = 0;
    bool dry_run = false;
    std::string mode;
    std::string manifest_fingerprint;  // "sha256:<hex>" of the manifest file's bytes; empty without one
    std::int64_t manifest_files = 0;
    std::int64_t manifest_bytes = 0;
    std::optional<std::int64_t> source_files;  // the whole project, when the manifest is a sample
    std::optional<std::int64_t> source_bytes;
    bool written = false;
    std::int64_t bytes_written = 0;
    std::optional<VerifyReport> image_check;
    std::optional<VerifyReport> readback;
    std::vector<PhaseTime> phases;
    ErrorCode error_code = ErrorCode::OK;
    std::string error_message;
    bool success = false;
    std::vector<CertificateFile> files;
};

/// A certificate, or the one line saying why the folder gives none.
struct CertificateLoad {
    std::optional<Certificate> certificate;
    std::string refusal;
};

/// Reads an attempt folder and cross-checks its record with its manifest. Refuses a missing folder, one that
/// is not an attempt folder, an attempt without a final record, and files that disagree. Never throws.
CertificateLoad load_certificate(const std::filesystem::path& folder);

/// Above this many files the page's file list starts collapsed.
inline constexpr std::size_t COLLAPSED_FILE_LIST = 200;

std::string certificate_html(const Certificate& certificate);
Json certificate_json(const Certificate& certificate);

}  // namespace kelvora
