// What the backends that write on a thread of their own share: one write at a time, a stop request, a wait
// for the end, and receivers whose failures never end the write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace kelvora {

class WriteThread {
public:
    WriteThread() = default;
    /// Asks a running write to stop and waits for its thread.
    ~WriteThread();
    WriteThread(const WriteThread&) = delete;
    WriteThread& operator=(const WriteThread&) = delete;

    /// BurnError "A write is already running." while one runs.
    void refuse_if_running();
    /// Runs `body` on a new thread, after the same refusal; the write counts as running until `body` returns.
    void start(std::function<void()> body);
    void request_stop() { stop_.store(true); }
    bool stop_requested() const { return stop_.load(); }
    /// Waits for the write to end (at most `timeout_s` seconds when given); true when it has. Not from the write's
    /// own thread.
    bool wait(std::optional<double> timeout_s = std::nullopt);

private:
    void join_finished_thread(std::unique_lock<std::mutex>& lock);

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::thread thread_;
};

/// Calls `callback` (when set) with `value`; a receiver that throws is logged to `logger`, never passed on.
void deliver_safely(const std::function<void()>& call, std::string_view logger, std::string_view what);

template <typename Callback, typename Value>
void deliver(const Callback& callback, const Value& value, std::string_view logger, std::string_view what) {
    if (callback) deliver_safely([&] { callback(value); }, logger, what);
}

}  // namespace kelvora
