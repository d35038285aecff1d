/*
 * Keeps the record of one burn attempt in its own directory. Each log call formats its fields with
 * log_repr and appends a timestamped line to kelvora.log. The append runs under a mutex shared by
 * every AttemptLog open on that path in this process, and each line is then passed to the program
 * logger. Tool output goes to a separate raw file under its own mutex; that file is reopened on
 * demand after close_raw. The kelvora.log stream is held from construction to destruction, and
 * cleanup_staging_artifacts removes only the staging image.
 */
#include "diagnostics/attempt_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "core/app.h"
#include "core/posix_file.h"
#include "core/text.h"

namespace kelvora {
namespace fs = std::filesystem;
namespace {

// Integral values get ".0", so 2.0 logs as "2.0" and stays distinct from the whole number 2. Forms
// with a point or an exponent are left as they are.
std::string real_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string text = fmt::format("{}", value);  // shortest form that reads back exactly
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

/// One lock per kelvora.log file in this process, so lines from several attempt logs never interleave.
std::shared_ptr<std::mutex> lock_for(const fs::path& file) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    std::lock_guard guard(registry_mutex);
    // Keyed by the path's text and holding weak pointers, so a mutex lives only while some
    // AttemptLog on that path holds it; a later log on the path then gets a fresh one.
    auto& slot = registry[file.string()];
    if (auto existing = slot.lock()) return existing;
    auto created = std::make_shared<std::mutex>();
    slot = created;
    return created;
}

std::string local_stamp(std::chrono::system_clock::time_point when) {
    // The standard-error line is "{time} {level} {logger}: {message}"; take its time part.
    std::string line = format_log_line(when, LogLevel::INFO, "", "");
    // The cut is a fixed 23 characters, so it depends on the time part of format_log_line keeping
    // that width.
    return line.substr(0, 23);
}

// Texts are quoted the way other logged texts are, and numbers are formatted plainly: {4, 8} gives
// "[4, 8]" and an empty vector gives "[]".
template <typename T>
std::string vector_repr(const std::vector<T>& values) {
    std::vector<std::string> parts;
    for (const auto& v : values) {
        if constexpr (std::is_same_v<T, std::string>)
            parts.push_back(quote_for_log(v));
        else
            parts.push_back(fmt::format("{}", v));
    }
    return "[" + join(parts, ", ") + "]";
}

// Booleans stay booleans so they log as True/False; every other T becomes int64 first; absent
// becomes None.
template <typename T>
LogValue optional_value(const std::optional<T>& value) {
    if (!value) return std::monostate{};
    if constexpr (std::is_same_v<T, bool>)
        return *value;
    else
        return static_cast<std::int64_t>(*value);
}

}  // namespace

std::string log_repr(const LogValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "None";
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "True" : "False";
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return std::to_string(v);
            else if constexpr (std::is_same_v<T, double>)
                return real_text(v);
            else
                return quote_for_log(v);
        },
        value);
}

std::string log_repr(const std::optional<DriveInfo>& drive) {
    if (!drive) return "None";
    return fmt::format(
        "DriveInfo(device={}, vendor={}, model={}, firmware={}, bus={}, serial={}, removable={}, source={})",
        quote_for_log(drive->device), quote_for_log(drive->vendor), quote_for_log(drive->model),
        quote_for_log(drive->firmware), quote_for_log(drive->bus), quote_for_log(drive->serial),
        log_repr(drive->removable), quote_for_log(drive->source));
}

// The optional fields go through optional_value, so an unknown value logs as None and not as 0.
std::string log_repr(const MediaInfo& m) {
    return fmt::format(
        "MediaInfo(device={}, profile={}, media_type={}, media_id={}, capacity_bytes={}, free_bytes={}, blank={}, "
        "appendable={}, sessions={}, last_session_start_lba={}, next_writable_lba={}, supported_write_speeds={}, "
        "current_write_speed={}, writable={}, notes={}, raw_sources={})",
        quote_for_log(m.device), quote_for_log(m.profile), quote_for_log(m.media_type), quote_for_log(m.media_id),
        m.capacity_bytes, m.free_bytes, log_repr(optional_value(m.blank)), log_repr(optional_value(m.appendable)),
        log_repr(optional_value(m.sessions)), log_repr(optional_value(m.last_session_start_lba)),
        log_repr(optional_value(m.next_writable_lba)), vector_repr(m.supported_write_speeds),
        log_repr(optional_value(m.current_write_speed)), log_repr(m.writable), vector_repr(m.notes),
        vector_repr(m.raw_sources));
}

// logger_ gets an empty name only so it can be constructed, and is renamed once dir_ is known. The
// "e" in the fopen mode asks for close-on-exec. The shared flock is retried only when a signal
// interrupts it.
AttemptLog::AttemptLog(std::string_view kind, std::optional<fs::path> existing)
    : dir_(existing ? *existing : new_attempt_dir(kind)), logger_("") {
    if (existing) create_private_folders(dir_);
    logger_ = program_logger("attempt." + dir_.filename().string());
    file_lock_ = lock_for(log_path());
    log_file_ = std::fopen(log_path().c_str(), "ae");
    if (!log_file_)
        throw std::system_error(errno, std::generic_category(), "Cannot open attempt log " + log_path().string());
    // Held while this lives: the attempt is running, and its staging image is not to be pruned.
    while (::flock(::fileno(log_file_), LOCK_SH) != 0 && errno == EINTR) {
    }
}

// Only reopen_recorded uses this; it takes over an already opened stream and, unlike the public
// constructor, takes no shared flock.
AttemptLog::AttemptLog(fs::path dir, std::FILE* log_file)
    : dir_(std::move(dir)), logger_(program_logger("attempt." + dir_.filename().string())), log_file_(log_file) {
    file_lock_ = lock_for(log_path());
}

std::unique_ptr<AttemptLog> AttemptLog::reopen_recorded(const fs::path& log_dir) {
    // The directory comes from a file; it may name only an attempt directory of ours, and no link on the
    // way may send the append elsewhere.
    const fs::path state = state_dir();
    const fs::path logs = state / "logs";
    const std::string name = log_dir.filename().string();
    // A purely textual check, made before anything is opened: ".../logs/burn-1" passes, while
    // ".../logs/a/b" or a name of ".." is refused.
    if (log_dir.parent_path() != logs || name.empty() || name == "." || name == "..")
        throw std::system_error(EPERM, std::generic_category(),
                                fmt::format("{} is not an attempt directory in {}", log_dir.string(), logs.string()));
    open_private_folder(state, true);
    UniqueFd logs_fd = open_private_folder(logs);
    UniqueFd dir(::openat(logs_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) throw_file_error("Cannot open attempt directory", log_dir);
    const fs::path shown = log_dir / ATTEMPT_LOG_FILE;
    // O_NONBLOCK keeps the open from hanging when a FIFO sits under that name; O_CREAT with mode
    // 0600 makes a missing log private to its owner.
    UniqueFd file(::openat(dir.get(), ATTEMPT_LOG_FILE,
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) throw_file_error("Cannot open attempt log", shown);
    struct stat st {};
    // A second hard link would raise st_nlink to 2, so only a regular file with a single name is
    // appended to.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        throw_file_error("Not a regular file with one name:", shown, EINVAL);
    std::FILE* stream = ::fdopen(file.get(), "a");
    if (!stream) throw_file_error("Cannot open attempt log", shown);
    // Once fdopen succeeds the stream owns the descriptor, and releasing it keeps UniqueFd from
    // closing it a second time; on failure, UniqueFd still closes it.
    file.release();
    return std::unique_ptr<AttemptLog>(new AttemptLog(log_dir, stream));
}

// Closing log_file_ also drops the shared flock that the public constructor took.
AttemptLog::~AttemptLog() {
    close_raw();
    if (log_file_) std::fclose(log_file_);
}

// Fields follow the message after " | " as name=value pairs: a message "burned" with speed 4 and
// label "X" becomes "burned | speed=4 label='X'".
void AttemptLog::log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) {
    std::string text(message);
    if (!fields.empty()) {
        std::vector<std::string> parts;
        for (const auto& field : fields) parts.push_back(field.name + "=" + log_repr(field.value));
        text += " | " + join(parts, " ");
    }
    append_line(level, text);
    logger_.log(level, text);
}

void AttemptLog::append_line(LogLevel level, const std::string& text) {
    // The level is padded to seven characters, the length of WARNING, so messages line up. The
    // line is built before the lock is taken, so the locked span is one write and one flush, and
    // the flush puts each line in the file at once.
    std::string line =
        fmt::format("{} {:<7} {}\n", local_stamp(std::chrono::system_clock::now()), to_text(level), text);
    std::lock_guard guard(*file_lock_);
    std::fwrite(line.data(), 1, line.size(), log_file_);
    std::fflush(log_file_);
}

// Calls append_line directly, so the list reaches kelvora.log but not the program logger.
void AttemptLog::skipped_sources(const std::vector<std::pair<std::string, std::string>>& entries) {
    for (const auto& [source, why] : entries)
        append_line(LogLevel::WARNING,
                    fmt::format("source skipped | source={} reason={}", log_repr(source), log_repr(why)));
}

void AttemptLog::info(std::string_view message, std::initializer_list<LogField> fields) {
    log(LogLevel::INFO, message, fields);
}
void AttemptLog::warning(std::string_view message, std::initializer_list<LogField> fields) {
    log(LogLevel::WARNING, message, fields);
}
void AttemptLog::error(std::string_view message, std::initializer_list<LogField> fields) {
    log(LogLevel::ERROR, message, fields);
}

void AttemptLog::exception(std::string_view message, std::initializer_list<LogField> fields) {
    std::string details = "(no exception is being handled)";
    // Rethrowing is the only way to reach the exception behind the pointer. typeid's name is
    // implementation-defined, and what() goes through printable_bytes so that invalid bytes cannot
    // break the line.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& ex) {
            details = fmt::format("{}: {}", typeid(ex).name(), printable_bytes(ex.what()));
        } catch (...) {
            details = "unknown exception";
        }
    }
    log(LogLevel::ERROR, std::string(message) + "\n" + details, fields);
}

void AttemptLog::write_header(const std::optional<DriveInfo>& drive, const MediaInfo& media,
                              const std::string& volume_label, const std::string& builder,
                              const std::optional<std::string>& cdrskin_version, const std::string& command,
                              const std::string& backend, int speed) {
    info("attempt started", {{"version", std::string(APP_VERSION)}, {"backend", backend}});
    // Value-initialised and the result of uname is not checked, so if the call fails the fields
    // log as empty texts.
    utsname system{};
    ::uname(&system);
    info("environment", {{"system", std::string(system.sysname)},
                         {"release", std::string(system.release)},
                         {"machine", std::string(system.machine)},
                         {"runtime", std::string("C++ ") + __VERSION__}});
    info("drive", {{"value", log_repr(drive)}});
    info("media", {{"value", log_repr(media)}});
    info("volume_label", {{"value", volume_label}});
    info("filesystem", {{"value", builder}});
    info("cdrskin_version", {{"value", cdrskin_version.value_or("not available")}});
    info("selected_speed_x", {{"value", speed}});
    write_command(command);
}

void AttemptLog::write_command(const std::string& command) {
    // Mode "we" truncates, so a later call replaces the saved command. If command.txt cannot be
    // opened, the command is still logged to kelvora.log.
    std::FILE* file = std::fopen((dir_ / COMMAND_FILE).c_str(), "we");
    if (file) {
        std::string text = command + "\n";
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    info("command", {{"argv", command}});
}

// Starts the raw file afresh by truncating it, and replaces any stream already open.
void AttemptLog::open_raw() {
    std::lock_guard guard(raw_mutex_);
    if (raw_file_) std::fclose(raw_file_);
    raw_file_ = std::fopen(raw_path().c_str(), "we");
}

void AttemptLog::raw(std::string_view line) {
    std::lock_guard guard(raw_mutex_);
    // Before open_raw, or after close_raw, lines are appended to what the file already holds; if
    // it cannot be opened, the line is dropped.
    if (!raw_file_) raw_file_ = std::fopen(raw_path().c_str(), "ae");
    if (!raw_file_) return;
    // Odd bytes from a tool become U+FFFD, never a broken log.
    std::string text = replace_invalid_utf8(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), raw_file_);
    std::fflush(raw_file_);
}

void AttemptLog::close_raw() {
    std::lock_guard guard(raw_mutex_);
    if (raw_file_) std::fclose(raw_file_);
    raw_file_ = nullptr;
}

void AttemptLog::cleanup_staging_artifacts() noexcept {
    close_raw();
    try {
        std::error_code ec;
        // canonical resolves links in dir_, and the result must sit directly under the resolved
        // logs folder; any error or mismatch leaves every file in place.
        fs::path attempt = fs::canonical(dir_, ec);
        if (ec) return;
        fs::path logs = fs::weakly_canonical(state_dir() / "logs", ec);
        if (ec || attempt.parent_path() != logs) return;
        fs::path image = attempt / STAGING_IMAGE_FILE;
        struct stat st {};
        // lstat examines the name itself, so a link called burn.iso is not followed and only a
        // regular file is unlinked; a failed unlink is ignored.
        if (::lstat(image.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(image.c_str());
    } catch (...) {
        // Cleanup must never turn a finished attempt into a failure.
    }
}

}  // namespace kelvora
