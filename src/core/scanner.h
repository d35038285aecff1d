// Turns user-picked files and folders into project items, read-only.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"

namespace kelvora {

/// Failure of a scan or of reading a project file. `code_text` is an ErrorCode's text, or "badformat"
/// for a project file of the wrong format.
class ScanError : public std::runtime_error {
public:
    ScanError(ErrorCode code, const std::string& message);
    ScanError(std::string code_text, const std::string& message);

    const std::string& code_text() const noexcept { return code_text_; }
    /// The code when the text names one; "badformat" has none.
    std::optional<ErrorCode> code() const { return error_code_from_text(code_text_); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string code_text_;
    std::string message_;
};

using SkipEntry = std::pair<std::string, std::string>;  // (source text, reason)

inline constexpr const char* SKIP_SYMLINK = "symlink skipped";
inline constexpr const char* SKIP_SPECIAL = "special file skipped";
inline constexpr const char* SKIP_DIR_SYMLINK = "directory symlink skipped";
/// A folder without entries: the image holds folders only as the parents of files.
inline constexpr const char* SKIP_EMPTY_DIR = "empty folder skipped";

struct ScanReport {
    std::vector<ProjectItem> items;
    std::vector<SkipEntry> skipped;
    std::int64_t total_bytes = 0;
};

/// Scans one file or folder; a folder's files appear under the folder's own name.
ScanReport scan_path(const std::filesystem::path& root);

/// Scans a mounted disc for display: paths relative to the mount point, sorted.
ScanReport scan_disc_contents(const std::filesystem::path& mount_point);

/// Merges reports in order; the first item of a repeated source wins, a different source on the same disc
/// path is a PROJECT_CONFLICT. The result's items are sorted by disc path.
ScanReport merge_reports(const std::vector<ScanReport>& reports);
/// The same, moving the kept items out of the reports.
ScanReport merge_reports(std::vector<ScanReport>&& reports);

/// Items whose file vanished or changed since the scan, with a description each.
std::vector<std::pair<ProjectItem, std::string>> check_sources_unchanged(const std::vector<ProjectItem>& items);

/// Orders items by the code points of their disc path (byte order of the UTF-8 text).
void sort_by_disc_path(std::vector<ProjectItem>& items);

/// True for a relative "/"-separated path without empty, "." or ".." components and without NUL.
bool is_valid_disc_path(std::string_view relpath);

}  // namespace kelvora
