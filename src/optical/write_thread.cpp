/*
 * Runs one write body at a time on a thread of its own. `running_`, guarded by `mutex_`, is set by
 * start and cleared by that thread when the body returns, which then notifies `ended_` for wait.
 * The body polls the atomic stop flag that request_stop and the destructor set. A finished thread
 * is joined by the next start or by wait before thread_ is replaced.
 */
#include "optical/write_thread.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "core/models.h"

namespace kelvora {

WriteThread::~WriteThread() {
    stop_.store(true);
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        // Joined without the mutex held, because the thread must take the mutex to clear running_
        // before it can end.
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

void WriteThread::refuse_if_running() {
    std::lock_guard lock(mutex_);
    if (running_) throw BurnError(ErrorCode::UNKNOWN, "A write is already running.");
}

void WriteThread::start(std::function<void()> body) {
    std::unique_lock lock(mutex_);
    if (running_) throw BurnError(ErrorCode::UNKNOWN, "A write is already running.");
    // Assigning over a joinable std::thread calls std::terminate, so the previous, finished thread
    // is joined first.
    join_finished_thread(lock);
    stop_.store(false);
    running_ = true;
    try {
        thread_ = std::thread([this, body = std::move(body)] {
            body();
            {
                std::lock_guard ended(mutex_);
                running_ = false;
            }
            ended_.notify_all();
        });
    } catch (...) {
        running_ = false;
        throw;
    }
}

bool WriteThread::wait(std::optional<double> timeout_s) {
    std::unique_lock lock(mutex_);
    auto ended = [this] { return !running_; };
    if (timeout_s) {
        // A negative time-out becomes zero, which checks once without waiting.
        if (!ended_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, *timeout_s)), ended)) return false;
    } else {
        ended_.wait(lock, ended);
    }
    join_finished_thread(lock);
    return true;
}

void WriteThread::join_finished_thread(std::unique_lock<std::mutex>& lock) {
    // Joining from the write's own thread would throw, so that case is left alone; the lock is
    // released during the join so other callers are not held up.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    auto thread = std::move(thread_);
    lock.unlock();
    thread.join();
    lock.lock();
}

void deliver_safely(const std::function<void()>& call, std::string_view logger, std::string_view what) {
    try {
        call();
    } catch (const std::exception& error) {
        program_logger(std::string(logger)).warning(fmt::format("{} receiver failed: {}", what, error.what()));
    } catch (...) {
        program_logger(std::string(logger)).warning(fmt::format("{} receiver failed", what));
    }
}

}  // namespace kelvora
