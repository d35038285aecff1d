// The program-wide log: the logger "kelvora" and its named children write one line per message to
// standard error at INFO and above; further sinks (attempt logs) can be attached.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kelvora {

enum class LogLevel { INFO, WARNING, ERROR };

/// "INFO", "WARNING" or "ERROR".
std::string_view to_text(LogLevel level);

/// "{time} {level} {logger}: {message}" with local time as YYYY-MM-DD HH:MM:SS,mmm and the level padded
/// to seven characters.
std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level, std::string_view logger,
                            std::string_view message);

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    void log(LogLevel level, std::string_view message) const;
    void info(std::string_view message) const { log(LogLevel::INFO, message); }
    void warning(std::string_view message) const { log(LogLevel::WARNING, message); }
    void error(std::string_view message) const { log(LogLevel::ERROR, message); }

private:
    std::string name_;
};

/// The logger "kelvora" for an empty name, else "kelvora.{name}".
Logger program_logger(std::string_view name = {});

/// Extra destinations get every record after the standard-error line; a sink must not log itself.
using LogSink = std::function<void(std::chrono::system_clock::time_point, LogLevel, const std::string& logger,
                                   const std::string& message)>;
int add_log_sink(LogSink sink);
void remove_log_sink(int id);

/// A text in the quoted debugging form of log lines: in single quotes, or in double quotes when it holds a
/// single quote and no double quote; the chosen quote and backslashes escaped, line feed, carriage return
/// and tab by name, other control characters as \xNN. It goes through printable_bytes first, so a byte that
/// is not UTF-8 appears as \\xNN.
std::string quote_for_log(std::string_view text);

/// Standard-error output can be silenced (tests that run many tools); sinks still receive records.
void set_stderr_logging(bool enabled);

/// Takes over writing the standard-error lines (given without their line feed) while set, so that a status
/// line drawn in place on a terminal can step aside for them; empty gives the direct write back. Called
/// with the log's lock held: it must not log. Returns the writer it replaces.
using StderrWriter = std::function<void(const std::string& line)>;
StderrWriter set_stderr_writer(StderrWriter writer);

}  // namespace kelvora
