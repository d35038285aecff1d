#include "gui/workers.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "core/scanner.h"
#include "core/sha256.h"
#include "core/source_read.h"
#include "discimage/sector_reader.h"
#include "engine/engine_support.h"
#include "net/https.h"
#include "verify/manifest.h"

namespace kelvora {
namespace {

std::string message_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Unknown failure.";
    }
}

std::string type_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (!type) return "unknown exception";
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
        return status == 0 && name ? std::string(name.get()) : std::string(type->name());
    }
}

// The exception's type and the program's own frames it passed, innermost first.
std::string where_of(const std::exception_ptr& error) {
    std::string text = type_of(error);
    const ExceptionEvidence evidence = exception_evidence(error);
    const char* separator = " at ";
    for (auto frame = evidence.frames.rbegin(); frame != evidence.frames.rend(); ++frame) {
        text += separator + frame->component + ":" + std::to_string(frame->line);
        separator = " < ";
    }
    return text;
}

// Runs `body`; a failure goes to `on_failure`. Nothing may leave a thread's run(): Qt ends the process then.
template <typename Body, typename OnFailure>
void guarded(Body&& body, OnFailure&& on_failure) noexcept {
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

bool is_expected_failure(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const BurnError& failure) {
        return failure.code() != ErrorCode::UNKNOWN;
    } catch (const FilesystemBuildError& failure) {
        return failure.code() != ErrorCode::UNKNOWN;
    } catch (const ScanError&) {
        return true;
    } catch (const HashingStopped&) {
        return true;
    } catch (const SourceChangedError&) {
        return true;
    } catch (const ManifestError&) {
        return true;
    } catch (const discimage::ImageReadError&) {
        return true;
    } catch (const ConnectionFailure&) {  // time-outs and interruptions among them
        return true;
    } catch (const Rejection&) {
        return true;
    } catch (const std::exception& failure) {
        return is_expected_readback_failure(failure);
    } catch (...) {
        return false;
    }
}

void register_worker_types() {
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
                if (!is_expected_failure(error)) emit incident(Incident::unexpected(error, "application"));
                emit fail(QString::fromStdString(message_of(error) + "\n" + where_of(error)));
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
            emit done(run_(sink, stop_.get_token()));
        },
        [this](const std::exception_ptr& error) {
            emit incident(Incident::unexpected(error, "write"));
            emit fail(QString::fromStdString(message_of(error) + "\n" + where_of(error)));
        });
}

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
            emit fail(QString::fromStdString(message_of(error)));
        });
}

}  // namespace kelvora
