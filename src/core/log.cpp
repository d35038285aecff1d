/*
 * Keeps one process-wide log state behind a mutex: whether standard error is written, an optional
 * writer that replaces the direct write, and numbered sinks. Logger::log formats a record once
 * under that lock and hands the line to the writer or standard error. It then passes the raw
 * message to every sink. add_log_sink returns the id that remove_log_sink later needs. Timestamps
 * and quoted text for log lines are also formatted here.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace kelvora {

namespace {

struct LogState {
    std::mutex mutex;
    std::map<int, LogSink> sinks;
    int next_id = 1;
    bool to_stderr = true;
    StderrWriter stderr_writer;
};

LogState& state() {
    // A function-local static exists before first use, whatever the order in which other statics
    // are initialised.
    static LogState instance;
    return instance;
}

}  // namespace

std::string_view to_text(LogLevel level) {
    switch (level) {
        case LogLevel::INFO:
            return "INFO";
        case LogLevel::WARNING:
            return "WARNING";
        case LogLevel::ERROR:
            return "ERROR";
    }
    // Reached only for a value outside the three named levels.
    return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level, std::string_view logger,
                            std::string_view message) {
    auto seconds = std::chrono::system_clock::to_time_t(when);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    // A time before the epoch leaves a negative remainder; e.g. -1 becomes 999.
    if (millis < 0) millis += 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{},{:03d} {:<7} {}: {}", stamp, millis, to_text(level), logger, message);
}

void Logger::log(LogLevel level, std::string_view message) const {
    // The time is read before taking the lock, so a stamp records when the message was logged, not
    // when the lock was won.
    auto now = std::chrono::system_clock::now();
    auto& s = state();
    // The lock is held across the writer and the sinks, which keeps lines from different threads
    // whole and in one order. This is also why neither of them may log.
    std::lock_guard lock(s.mutex);
    if (s.to_stderr) {
        std::string line = format_log_line(now, level, name_, message);
        if (s.stderr_writer) {
            try {
                s.stderr_writer(line);
            } catch (...) {
                // A failing writer must not take the caller down with it.
            }
        } else {
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    }
    std::string text(message);
    // std::map iterates in key order, and ids only grow, so sinks receive each record in the order
    // they were added.
    for (auto& [id, sink] : s.sinks) {
        try {
            sink(now, level, name_, text);
        } catch (...) {
            // A failing destination must not take the caller down with it.
        }
    }
}

Logger program_logger(std::string_view name) {
    if (name.empty()) return Logger("kelvora");
    return Logger(fmt::format("kelvora.{}", name));
}

int add_log_sink(LogSink sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Ids are not reused while the counter grows, so removing a stale id cannot drop a newer sink.
    int id = s.next_id++;
    s.sinks.emplace(id, std::move(sink));
    return id;
}

void remove_log_sink(int id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Erasing an id that is not present does nothing.
    s.sinks.erase(id);
}

void set_stderr_logging(bool enabled) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.to_stderr = enabled;
}

StderrWriter set_stderr_writer(StderrWriter writer) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // After the swap, the parameter holds the previous writer, and that is what is returned.
    std::swap(s.stderr_writer, writer);
    return writer;
}

std::string quote_for_log(std::string_view raw) {
    std::string text = printable_bytes(raw);
    // Text holding it's is quoted as "it's". Text holding both kinds of quote keeps single quotes
    // and escapes the single quotes inside it.
    char quote = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + quote;
}

}  // namespace kelvora
