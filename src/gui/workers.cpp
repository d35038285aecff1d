/*
 * Runs each worker's single call inside a guard on the worker's own thread and turns every outcome
 * into queued signals. A result becomes `done`; an escaped exception becomes an optional
 * `incident` followed by `fail`. Progress callbacks handed to the engine only emit, so they may
 * fire from whichever thread the engine uses. Stopping goes through a std::stop_source whose token
 * the call receives: cancel only requests, and the call decides when to return.
 */
#include "gui/workers.h"

#include "workflows/failures.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

namespace kelvora {
namespace {

// Runs `body`; a failure goes to `on_failure`. Nothing may leave a thread's run(): Qt ends the process then.
template <typename Body, typename OnFailure>
void guarded(Body&& body, OnFailure&& on_failure) noexcept {
    // The exception is captured and the handler runs outside the catch block, so a throw from the
    // handler is caught by its own separate guard below.
    std::exception_ptr error;
    try {
        body();
        return;
    } catch (...) {
        error = std::current_exception();
    }
    try {
        on_failure(error);
    } catch (...) {
        // Not even the failure could be reported; `finished` still tells the window the worker ended.
    }
}

}  // namespace

void register_worker_types() {
    // A function-local static is initialised once even when workers are built on several threads
    // at the same time, so the registrations run exactly once.
    static const bool registered = [] {
        qRegisterMetaType<kelvora::Incident>();
        qRegisterMetaType<kelvora::Stage>();
        qRegisterMetaType<kelvora::BuildProgress>();
        qRegisterMetaType<kelvora::BurnProgress>();
        qRegisterMetaType<kelvora::EngineResult>();
        qRegisterMetaType<kelvora::PendingRetryResult>();
        return true;
    }();
    (void)registered;
}

TaskWorker::TaskWorker(Operation operation, QObject* parent) : QThread(parent), operation_(std::move(operation)) {
    register_worker_types();
}

void TaskWorker::cancel() { stop_.request_stop(); }

void TaskWorker::run() {
    guarded([this] { emit done(operation_(stop_.get_token())); },
            [this](const std::exception_ptr& error) {
                // Failures the workflows classify as expected get no incident, only the message
                // for the user; anything else is recorded as an application incident first.
                if (!is_expected_failure(error)) emit incident(Incident::unexpected(error, "application"));
                emit fail(QString::fromStdString(failure_message(error) + "\n" + failure_trace(error)));
            });
}

BurnWorker::BurnWorker(Run run, QObject* parent) : QThread(parent), run_(std::move(run)) { register_worker_types(); }

void BurnWorker::cancel() { stop_.request_stop(); }

void BurnWorker::run() {
    guarded(
        [this] {
            ProgressSink sink;
            sink.on_stage = [this](const Stage& reached) { emit stage(reached); };
            sink.on_hashing = [this](std::int64_t bytes, std::int64_t total, const std::string& current) {
                emit manifestProgress(bytes, total, QString::fromStdString(current));
            };
            sink.on_building = [this](const BuildProgress& progress) { emit buildProgress(progress); };
            sink.on_writing = [this](const BurnProgress& progress) { emit burnProgress(progress); };
            sink.on_verifying = [this](std::int64_t bytes, std::int64_t total) { emit verifyProgress(bytes, total); };
            // The sink is a local of this call, so the run must not keep its callbacks after it
            // returns.
            emit done(run_(sink, stop_.get_token()));
        },
        [this](const std::exception_ptr& error) {
            // Unlike the other two workers, every escape becomes an incident, since expected
            // problems arrive inside the EngineResult.
            emit incident(Incident::unexpected(error, "write"));
            emit fail(QString::fromStdString(failure_message(error) + "\n" + failure_trace(error)));
        });
}

// Builds a store rooted at the folder and delegates to the store constructor.
VerifyDiscWorker::VerifyDiscWorker(std::filesystem::path store_folder, PendingVerification record,
                                   RetryServices services, QObject* parent)
    : VerifyDiscWorker(PendingVerificationStore(std::move(store_folder)), std::move(record), std::move(services),
                       parent) {}

VerifyDiscWorker::VerifyDiscWorker(PendingVerificationStore store, PendingVerification record, RetryServices services,
                                   QObject* parent)
    : QThread(parent), store_(std::move(store)), record_(std::move(record)), services_(std::move(services)) {
    register_worker_types();
}

void VerifyDiscWorker::cancel() { stop_.request_stop(); }

void VerifyDiscWorker::run() {
    guarded(
        [this] {
            ProgressSink sink;
            sink.on_stage = [this](const Stage& reached) { emit stage(reached); };
            sink.on_verifying = [this](std::int64_t bytes, std::int64_t total) { emit progress(bytes, total); };
            emit done(retry_pending(store_, record_, sink, stop_.get_token(), services_));
        },
        [this](const std::exception_ptr& error) {
            if (!is_expected_failure(error)) emit incident(Incident::unexpected(error, "verify"));
            // Only the message is sent here, without the trace the other workers append.
            emit fail(QString::fromStdString(failure_message(error)));
        });
}

}  // namespace kelvora
