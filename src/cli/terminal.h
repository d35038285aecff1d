// What the long-running commands need of the terminal: a status line rewritten in place, a typed
// confirmation, and an interrupt that cancels work instead of ending the process under it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "core/log.h"

namespace kelvora {

/// A status line rewritten in place (only when enabled: standard error is a terminal), and whole lines
/// that always print and first end an open status line. While enabled, the program's log lines pass
/// through it: the line drawn in place steps aside for each and is drawn again below it. Safe to use from
/// several threads.
class StatusLine {
public:
    /// `out`, when given, is standard output, where the write's progress line goes; `out_terminal` says
    /// whether it is a terminal, taken to be the one standard error shows on.
    StatusLine(std::ostream& err, bool enabled, std::ostream* out = nullptr, bool out_terminal = false);
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    /// Rewrites the status line; updates closer together than a tenth of a second are dropped unless
    /// `force` is set.
    void update(const std::string& text, bool force = false);
    /// Rewrites the progress line on standard output: a carriage return and the text, terminal or not.
    void progress(const std::string& text);
    void line(const std::string& text);
    /// Ends an open status line; a progress line on standard output is the caller's to end.
    void finish();

private:
    void log_line(const std::string& text);
    /// Draws `text` in place on `stream`, ending an open line of the other stream first.
    void draw(std::ostream& stream, const std::string& text, bool pad);

    std::ostream& err_;
    bool enabled_;
    std::ostream* out_;
    bool out_shared_;  // standard output shows on the same terminal
    std::mutex mutex_;
    std::ostream* open_ = nullptr;  // the stream whose line is drawn in place now
    std::string text_;
    std::size_t shown_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_;
    bool routes_log_ = false;
    StderrWriter previous_writer_;
};

/// Asks the user to type `expected` after `prompt` (written to standard output); true only for exactly that
/// text (the line terminator removed). The end of input is no.
bool typed_confirmation(Streams& streams, const Context& context, const std::string& prompt,
                        const std::string& expected);

/// While it lives, SIGINT and SIGTERM no longer end the process: the first one calls `on_interrupt` once, on
/// a thread of its own; each later one calls `on_repeat` there, when given. The previous handling comes back
/// when it ends.
class InterruptGuard {
public:
    explicit InterruptGuard(std::function<void()> on_interrupt, std::function<void()> on_repeat = {});
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    void watch();

    std::function<void()> on_interrupt_;
    std::function<void()> on_repeat_;
    int signal_pipe_[2] = {-1, -1};
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace kelvora
