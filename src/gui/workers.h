// The window's background workers. Each runs one call of the layers below on a thread of its own and hands
// what the call reports to the interface thread as queued signals, in the order reported; `done` or `fail`
// always arrives before `finished`. The workers decide nothing: the call they run does.
#pragma once

#include <QMetaType>
#include <QString>
#include <QThread>
#include <QVariant>

#include <exception>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "core/task.h"
#include "diagnostics/incident.h"
#include "engine/engine_core.h"
#include "engine/task.h"
#include "filesystem/builder.h"
#include "workflows/pending.h"

Q_DECLARE_METATYPE(kelvora::Incident)
Q_DECLARE_METATYPE(kelvora::Stage)
Q_DECLARE_METATYPE(kelvora::BuildProgress)
Q_DECLARE_METATYPE(kelvora::BurnProgress)
Q_DECLARE_METATYPE(kelvora::EngineResult)
Q_DECLARE_METATYPE(kelvora::PendingRetryResult)

namespace kelvora {

/// Registers the payload types of the workers' signals with Qt's meta-type system; every worker's
/// constructor calls it, and calls after the first do nothing.
void register_worker_types();

/// Runs one operation, once.
class TaskWorker : public QThread {
    Q_OBJECT
public:
    using Operation = std::function<QVariant(std::stop_token)>;
    explicit TaskWorker(Operation operation, QObject* parent = nullptr);
    /// Asks the operation to stop through its token; safe from the interface thread.
    void cancel();

signals:
    void done(const QVariant& result);
    /// The failure's message, "\n", and where it failed.
    void fail(const QString& text);
    /// Unexpected failures only, before `fail`.
    void incident(const kelvora::Incident& incident);

protected:
    void run() override;

private:
    Operation operation_;
    std::stop_source stop_;
};

/// Runs one burn engine's run. The engine reports building from the builder's thread and writing from the
/// backend's; every callback only emits.
class BurnWorker : public QThread {
    Q_OBJECT
public:
    using Run = std::function<EngineResult(const ProgressSink&, CancelToken)>;
    explicit BurnWorker(Run run, QObject* parent = nullptr);
    void cancel();

signals:
    void stage(const kelvora::Stage& stage);
    void manifestProgress(qint64 done, qint64 total, const QString& current);
    void buildProgress(const kelvora::BuildProgress& progress);
    void burnProgress(const kelvora::BurnProgress& progress);
    void verifyProgress(qint64 done, qint64 total);
    void done(const kelvora::EngineResult& result);
    void fail(const QString& text);
    /// Any escape of the run, before `fail`: the engine reports every expected problem in its result.
    void incident(const kelvora::Incident& incident);

protected:
    void run() override;

private:
    Run run_;
    std::stop_source stop_;
};

/// Retries the verification of a pending record: readback recovery, then the verifier; the record is
/// cleared when the disc proves it.
class VerifyDiscWorker : public QThread {
    Q_OBJECT
public:
    /// The store whose root is `store_folder` (the state directory, for the real one).
    VerifyDiscWorker(std::filesystem::path store_folder, PendingVerification record, RetryServices services = {},
                     QObject* parent = nullptr);
    /// A copy of `store`, with its seams; the store takes a whole-file lock per operation, so the window may
    /// read its own store meanwhile. `services.store` is not used.
    VerifyDiscWorker(PendingVerificationStore store, PendingVerification record, RetryServices services = {},
                     QObject* parent = nullptr);
    void cancel();

signals:
    void stage(const kelvora::Stage& stage);
    void progress(qint64 done, qint64 total);
    void done(const kelvora::PendingRetryResult& result);
    /// The failure's message only.
    void fail(const QString& message);
    void incident(const kelvora::Incident& incident);

protected:
    void run() override;

private:
    PendingVerificationStore store_;
    PendingVerification record_;
    RetryServices services_;
    std::stop_source stop_;
};

}  // namespace kelvora
