/*
 * Implements the status line, the typed confirmation and the interrupt guard. StatusLine keeps,
 * under one mutex, which stream holds the in-place line and how wide that line was, so that log
 * lines, whole lines and progress on standard output can interleave without garbling it. While it
 * is enabled, it takes over the log's standard error writer and gives the previous writer back
 * when destroyed. InterruptGuard turns each signal into a byte on a pipe through a process-wide
 * descriptor; a watcher thread reads the bytes and runs the callbacks outside signal context, so
 * only one guard can live at a time.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace kelvora {
namespace {

constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(100);

// The write end of the live guard's signal pipe, or -1; atomic because the signal handler reads
// it.
std::atomic<int> interrupt_fd{-1};
struct sigaction previous_int {};
struct sigaction previous_term {};

// Does only async-signal-safe work: one write to the pipe, then errno restored so that the
// interrupted code sees its own value. The pipe is non-blocking, so a full pipe drops the byte
// instead of hanging the handler.
extern "C" void note_interrupt(int) {
    const int saved = errno;
    const int fd = interrupt_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// Each descriptor is set to -1 after closing, so a second call closes nothing twice.
void close_pair(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace

StatusLine::StatusLine(std::ostream& err, bool enabled, std::ostream* out, bool out_terminal)
    : err_(err), enabled_(enabled), out_(out), out_shared_(enabled && out && out_terminal) {
    if (enabled_) {
        previous_writer_ = set_stderr_writer([this](const std::string& text) { log_line(text); });
        routes_log_ = true;
    }
}

StatusLine::~StatusLine() {
    if (routes_log_) set_stderr_writer(std::move(previous_writer_));
}

void StatusLine::draw(std::ostream& stream, const std::string& text, bool pad) {
    if (open_ && open_ != &stream) {
        *open_ << '\n' << std::flush;
        shown_ = 0;
    }
    // Pads with spaces when the new text is shorter, so no characters of the previous line remain.
    // Example: 12 shown and 8 new gives 4 spaces. Progress on standard output passes pad as false.
    std::string padding(pad && shown_ > text.size() ? shown_ - text.size() : 0, ' ');
    stream << '\r' << text << padding << std::flush;
    open_ = &stream;
    text_ = text;
    shown_ = text.size();
}

void StatusLine::update(const std::string& text, bool force) {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    // The first update, and the first update after line or finish has reset last_, always draws.
    if (!force && last_ && now - *last_ < STATUS_INTERVAL) return;
    last_ = now;
    draw(err_, text, true);
}

void StatusLine::progress(const std::string& text) {
    if (!out_) return;
    std::lock_guard lock(mutex_);
    if (out_shared_) {
        draw(*out_, text, false);
    } else {
        *out_ << '\r' << text << std::flush;
    }
}

void StatusLine::log_line(const std::string& text) {
    std::lock_guard lock(mutex_);
    // Clears the open line with as many spaces as were shown, prints the log line, then redraws
    // the stored text on the now empty line below it.
    if (open_) *open_ << '\r' << std::string(shown_, ' ') << '\r' << std::flush;
    err_ << text << '\n' << std::flush;
    if (open_) *open_ << text_ << std::flush;
}

void StatusLine::line(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (open_) *open_ << '\n' << std::flush;
    open_ = nullptr;
    shown_ = 0;
    last_.reset();
    err_ << text << '\n' << std::flush;
}

void StatusLine::finish() {
    std::lock_guard lock(mutex_);
    if (open_ == &err_) err_ << '\n' << std::flush;
    open_ = nullptr;
    shown_ = 0;
    last_.reset();
}

bool typed_confirmation(Streams& streams, const Context& context, const std::string& prompt,
                        const std::string& expected) {
    streams.out << prompt << std::flush;
    std::optional<std::string> answer;
    if (context.read_line) {
        answer = context.read_line();
    } else {
        std::string line;
        if (std::getline(std::cin, line)) answer = std::move(line);
    }
    if (!answer) {
        // Nothing was typed before the input ended; the prompt's line still needs its end.
        streams.out << "\n";
        return false;
    }
    return *answer == expected;
}

InterruptGuard::InterruptGuard(std::function<void()> on_interrupt, std::function<void()> on_repeat)
    : on_interrupt_(std::move(on_interrupt)), on_repeat_(std::move(on_repeat)) {
    // The signal pipe is non-blocking for the handler's write and for the drain loop; the stop
    // pipe blocks.
    if (::pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        int error = errno;
        close_pair(signal_pipe_);
        close_pair(stop_pipe_);
        throw std::system_error(error, std::generic_category(), "Cannot watch for interrupts");
    }
    int expected = -1;
    // Claims the process-wide slot only when no other guard holds it; both pipes are closed before
    // throwing, because the destructor will not run.
    if (!interrupt_fd.compare_exchange_strong(expected, signal_pipe_[1])) {
        close_pair(signal_pipe_);
        close_pair(stop_pipe_);
        throw std::logic_error("Only one interrupt guard may be active at a time.");
    }
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESTART restarts system calls that the signal interrupts instead of letting them fail
    // with EINTR elsewhere in the program.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_int);
    ::sigaction(SIGTERM, &action, &previous_term);
    thread_ = std::thread([this] { watch(); });
}

InterruptGuard::~InterruptGuard() {
    const char byte = 1;
    // Wakes the watcher so that it returns; the previous handlers come back, and the slot is
    // freed, only after the thread is joined.
    [[maybe_unused]] ssize_t written = ::write(stop_pipe_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
    ::sigaction(SIGINT, &previous_int, nullptr);
    ::sigaction(SIGTERM, &previous_term, nullptr);
    interrupt_fd.store(-1);
    close_pair(signal_pipe_);
    close_pair(stop_pipe_);
}

void InterruptGuard::watch() {
    bool notified = false;
    pollfd fds[2] = {{signal_pipe_[0], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the stop pipe, hang-up included, ends the watcher even when signal bytes
        // are still waiting.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            // One byte per signal: two that came close together are still two.
            char drained[64];
            for (ssize_t n; (n = ::read(signal_pipe_[0], drained, sizeof drained)) > 0;) {
                for (ssize_t i = 0; i < n; ++i) {
                    // The first byte ever read calls on_interrupt_ and every later byte calls
                    // on_repeat_; a missing callback is skipped but its byte still counts.
                    auto& receiver = notified ? on_repeat_ : on_interrupt_;
                    notified = true;
                    if (!receiver) continue;
                    try {
                        receiver();
                    } catch (...) {
                        // The guard keeps the process alive whatever its receiver does.
                    }
                }
            }
        }
    }
}

}  // namespace kelvora
