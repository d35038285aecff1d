// One directory per burn attempt: what the system decided and observed (kelvora.log), the writing tool's
// raw output, the exact command, the manifest and, while the attempt runs, the staging image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.h"
#include "core/models.h"

namespace kelvora {

/// A logged value: absent (None), boolean, whole number, real number or text.
using LogValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

struct LogField {
    std::string name;
    LogValue value;

    LogField(std::string n, std::nullopt_t) : name(std::move(n)) {}
    LogField(std::string n, bool v) : name(std::move(n)), value(v) {}
    LogField(std::string n, int v) : name(std::move(n)), value(std::int64_t{v}) {}
    LogField(std::string n, long v) : name(std::move(n)), value(std::int64_t{v}) {}
    LogField(std::string n, long long v) : name(std::move(n)), value(std::int64_t{v}) {}
    LogField(std::string n, double v) : name(std::move(n)), value(v) {}
    LogField(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
    LogField(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    LogField(std::string n, LogValue v) : name(std::move(n)), value(std::move(v)) {}
};

/// The debugging form of a value: 'text' (or "text" when it holds a single quote and no double quote),
/// 42, 1.5, True, None.
std::string log_repr(const LogValue& value);

/// A record's text form: its type name and every field as name=value in declaration order.
std::string log_repr(const std::optional<DriveInfo>& drive);
std::string log_repr(const MediaInfo& media);

inline constexpr const char* ATTEMPT_LOG_FILE = "kelvora.log";
inline constexpr const char* RAW_LOG_FILE = "cdrskin-raw.log";
inline constexpr const char* COMMAND_FILE = "command.txt";
inline constexpr const char* MANIFEST_FILE = "source-manifest.jsonl";
inline constexpr const char* STAGING_IMAGE_FILE = "burn.iso";

class AttemptLog {
public:
    /// Creates a new attempt directory of `kind`, or uses `existing` (created if missing). Failing to create
    /// the directory or open kelvora.log throws std::system_error. While it lives it holds a shared lock on
    /// kelvora.log, which tells that the attempt is not over (staging_images.h).
    explicit AttemptLog(std::string_view kind = "burn", std::optional<std::filesystem::path> existing = std::nullopt);
    ~AttemptLog();
    /// Reopens the attempt directory a pending record names, to append to its kelvora.log. Only a folder
    /// directly under the state directory's logs folder is accepted, each step opened without following a
    /// link, and kelvora.log only as a regular file with one name, opened without following a link. Throws
    /// std::system_error saying what was refused; nothing is then written anywhere.
    static std::unique_ptr<AttemptLog> reopen_recorded(const std::filesystem::path& log_dir);
    AttemptLog(const AttemptLog&) = delete;
    AttemptLog& operator=(const AttemptLog&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path log_path() const { return dir_ / ATTEMPT_LOG_FILE; }
    std::filesystem::path raw_path() const { return dir_ / RAW_LOG_FILE; }

    void info(std::string_view message, std::initializer_list<LogField> fields = {});
    void warning(std::string_view message, std::initializer_list<LogField> fields = {});
    void error(std::string_view message, std::initializer_list<LogField> fields = {});
    /// An ERROR line followed by the type and message of the exception being handled (call from a catch).
    void exception(std::string_view message, std::initializer_list<LogField> fields = {});
    /// One WARNING line per source the scan left out, (source, why), in kelvora.log alone: the list can be
    /// long, and the command shows the first of them itself.
    void skipped_sources(const std::vector<std::pair<std::string, std::string>>& entries);

    void write_header(const std::optional<DriveInfo>& drive, const MediaInfo& media, const std::string& volume_label,
                      const std::string& builder, const std::optional<std::string>& cdrskin_version,
                      const std::string& command, const std::string& backend, int speed);
    void write_command(const std::string& command);

    void open_raw();
    /// Appends one line of tool output as received (invalid UTF-8 replaced) and flushes at once.
    void raw(std::string_view line);
    void close_raw();
    void keep() { close_raw(); }

    /// Removes the staging image, and only it, and only from a directory inside the state directory's logs
    /// folder. Never throws.
    void cleanup_staging_artifacts() noexcept;
    void cleanup_on_success() noexcept { cleanup_staging_artifacts(); }

private:
    AttemptLog(std::filesystem::path dir, std::FILE* log_file);
    void log(LogLevel level, std::string_view message, const std::vector<LogField>& fields);
    void append_line(LogLevel level, const std::string& text);

    std::filesystem::path dir_;
    Logger logger_;
    std::shared_ptr<std::mutex> file_lock_;  // shared by every attempt log open on the same directory
    std::FILE* log_file_ = nullptr;
    std::mutex raw_mutex_;
    std::FILE* raw_file_ = nullptr;
};

}  // namespace kelvora
