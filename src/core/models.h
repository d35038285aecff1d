// The vocabulary every layer shares: enumerations, the write-path error and the value records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora {

/// How strongly a completed write is verified.
enum class VerificationMode { FULL, SAMPLE, NONE };

/// Whether a readback target is eligible as the disc that was written.
enum class DiscIdentity { MATCH, MISMATCH, UNCERTAIN };

/// Whether a write closes the disc or takes part in a multisession disc.
enum class BurnMode { SINGLE_SESSION, MULTISESSION };

/// Machine-readable error identifiers; declaration order is iteration order.
enum class ErrorCode {
    OK,
    CDRSKIN_MISSING,
    FS_BUILDER_MISSING,
    DRIVE_GONE,
    DRIVE_BUSY,
    NO_MEDIUM,
    MEDIA_NOT_BLANK,
    MEDIA_UNSUPPORTED,
    SPEED_UNSUPPORTED,
    INSUFFICIENT_CAPACITY,
    INSUFFICIENT_TEMP_SPACE,
    UNREADABLE_SOURCE,
    SOURCE_CHANGED,
    IMAGE_BUILD_FAILED,
    CDRSKIN_FAILED,
    WRITE_ERROR,
    MEDIUM_ERROR,
    USB_RESET_SUSPECTED,
    CANCELLED,
    MOUNT_FAILED,
    READBACK_FAILED,
    VERIFY_MISMATCH,
    VERIFY_INCOMPLETE,
    INVALID_LABEL,
    PROJECT_EMPTY,
    PROJECT_CONFLICT,
    UNKNOWN,
};

/// All members of ErrorCode in declaration order.
const std::vector<ErrorCode>& all_error_codes();

std::string_view to_text(VerificationMode value);
std::string_view to_text(DiscIdentity value);
std::string_view to_text(BurnMode value);
std::string_view to_text(ErrorCode value);

/// Look-ups by text value; an unknown text is absent, never a guess.
std::optional<VerificationMode> verification_mode_from_text(std::string_view text);
std::optional<DiscIdentity> disc_identity_from_text(std::string_view text);
std::optional<BurnMode> burn_mode_from_text(std::string_view text);
std::optional<ErrorCode> error_code_from_text(std::string_view text);

/// The fixed user message of a code.
std::string_view user_message(ErrorCode code);

/// Every refusal on the write path. The message is also the exception's own text.
class BurnError : public std::runtime_error {
public:
    BurnError(ErrorCode code, const std::string& message);
    ErrorCode code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }

private:
    ErrorCode code_;
    std::string message_;
};

/// Turns an integer that may not name a member into a code; anything else becomes UNKNOWN.
ErrorCode error_code_from_int(long long value);

struct DriveInfo {
    std::string device;
    std::string vendor;
    std::string model;
    std::string firmware;
    std::string bus;
    std::string serial;
    bool removable = true;
    std::string source = "sysfs";

    std::string display() const;
    bool operator==(const DriveInfo&) const = default;
};

struct MediaInfo {
    std::string device;
    std::string profile;
    std::string media_type;
    std::string media_id;
    std::int64_t capacity_bytes = 0;
    std::int64_t free_bytes = 0;
    std::optional<bool> blank;
    std::optional<bool> appendable;
    std::optional<std::int64_t> sessions;
    std::optional<std::int64_t> last_session_start_lba;
    std::optional<std::int64_t> next_writable_lba;
    std::vector<std::int64_t> supported_write_speeds;
    std::optional<std::int64_t> current_write_speed;
    bool writable = false;
    std::vector<std::string> notes;
    std::vector<std::string> raw_sources;

    std::string display() const;
    bool operator==(const MediaInfo&) const = default;
};

struct MultisessionState {
    std::string device;
    std::int64_t existing_sessions = 0;
    std::int64_t last_session_start_lba = 0;
    std::int64_t next_writable_lba = 0;

    std::int64_t next_session() const { return existing_sessions + 1; }
    bool operator==(const MultisessionState&) const = default;
};

/// Where a project file lives on disk: the path's text alone. A std::filesystem::path also keeps every component
/// as a path of its own, several times the memory of the text, and a project holds one per file.
class SourcePath {
public:
    SourcePath() = default;
    SourcePath(std::string text) : text_(std::move(text)) {}
    SourcePath(const char* text) : text_(text) {}
    SourcePath(const std::filesystem::path& path) : text_(path.string()) {}

    operator std::filesystem::path() const { return text_; }
    const std::string& string() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    bool empty() const { return text_.empty(); }
    std::filesystem::path filename() const { return std::filesystem::path(text_).filename(); }
    std::filesystem::path parent_path() const { return std::filesystem::path(text_).parent_path(); }

    bool operator==(const SourcePath&) const = default;
    bool operator==(const std::string& text) const { return text_ == text; }
    bool operator==(const char* text) const { return text_ == text; }
    /// As paths compare: "a//b" is "a/b".
    bool operator==(const std::filesystem::path& path) const { return std::filesystem::path(text_) == path; }
    friend std::ostream& operator<<(std::ostream& out, const SourcePath& path) { return out << path.text_; }

private:
    std::string text_;
};

/// One file of a disc project, addressed by its disc path.
struct ProjectItem {
    SourcePath source;
    std::string relpath;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;

    bool operator==(const ProjectItem&) const = default;
};

struct LabelIssue {
    std::string message;
    bool blocking = false;

    bool operator==(const LabelIssue&) const = default;
};

struct FitReport {
    std::int64_t data_bytes = 0;
    std::int64_t image_estimate_bytes = 0;
    std::int64_t media_capacity_bytes = 0;
    bool fits = false;
    std::int64_t margin_bytes = 0;

    std::string usage_text() const;
    bool operator==(const FitReport&) const = default;
};

/// A progress sample from a write backend; backends update it in place.
struct BurnProgress {
    std::optional<double> fraction;
    std::optional<std::int64_t> bytes_written;
    std::optional<std::int64_t> total_bytes;
    std::optional<int> fifo_percent;
    std::optional<int> buffer_percent;
    std::optional<double> actual_speed_x;
    std::string state;
    double elapsed_s = 0.0;
    std::optional<double> eta_s;

    bool operator==(const BurnProgress&) const = default;
};

struct BurnOutcome {
    bool success = false;
    std::optional<int> exit_code;
    bool cancelled = false;
    ErrorCode error_code = ErrorCode::OK;
    std::string error_detail;
    std::optional<std::filesystem::path> log_dir;
    std::optional<std::filesystem::path> raw_log;
    double duration_s = 0.0;
    std::optional<double> peak_speed_x;
    std::optional<int> min_fifo_percent;
    std::optional<int> min_buffer_percent;

    bool operator==(const BurnOutcome&) const = default;
};

struct VerifyIssue {
    std::string kind;  // "missing", "mismatch", "read_error" or "extra"
    std::string path;
    std::string detail;

    bool operator==(const VerifyIssue&) const = default;
};

struct VerifyReport {
    bool passed = false;
    std::int64_t verified_files = 0;
    std::int64_t verified_bytes = 0;
    std::vector<VerifyIssue> issues;
    std::string target_kind;
    double duration_s = 0.0;
    bool cancelled = false;
    bool budget_exhausted = false;
    std::int64_t checked_files = 0;
    std::int64_t checked_bytes = 0;
    VerificationMode mode = VerificationMode::FULL;
    std::optional<std::int64_t> source_files;
    std::optional<std::int64_t> source_bytes;

    std::string summary() const;
    bool operator==(const VerifyReport&) const = default;
};

struct ImageInfo {
    std::filesystem::path path;
    std::int64_t bytes = 0;
    std::int64_t blocks_2048 = 0;
    std::string builder;
    std::string builder_version;
    std::string volume_label;

    bool operator==(const ImageInfo&) const = default;
};

struct PreparedJob {
    std::string device;
    ImageInfo image;
    int speed = 0;
    std::optional<DriveInfo> drive;
    MediaInfo media;
    bool verify_after_write = true;
    BurnMode burn_mode = BurnMode::SINGLE_SESSION;
    std::int64_t write_lba = 0;
    bool keep_open = false;
    std::map<std::string, std::string> extra;

    bool operator==(const PreparedJob&) const = default;
};

/// Human size text: decimal units as media are sold, with the binary figure beside the larger ones.
std::string format_bytes(double value);
std::string format_bytes(std::int64_t value);

/// The parent of a disc path; "." for a top-level path.
std::string disc_parent(std::string_view relpath);

}  // namespace kelvora
