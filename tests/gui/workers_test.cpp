// The background workers as the window receives them: every report of the call arrives on the interface
// thread, in order, exact, with `done` or `fail` before `finished`; failures are told apart into incidents
// and plain failures; a cancel reaches the running call.
#include "gui/workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/project.h"
#include "core/scanner.h"
#include "core/sha256.h"
#include "diagnostics/attempt_log.h"
#include "engine/burn_engine.h"
#include "filesystem/udf_builder.h"
#include "net/https.h"
#include "optical/dry_run_backend.h"
#include "support/engine/engine_services.h"
#include "support/stages.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"
#include "workflows/burn_setup.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::stage_of;
using ::testing::StartsWith;
using testing::TempDir;

// 6 GiB is 6442450944 bytes, past the range of a 32-bit int, so any narrowing on the way to the
// interface thread would change the counts compared below.
constexpr std::int64_t SIX_GIB = 6LL << 30;

// A worker's deliveries, recorded by name where they arrive.
struct Deliveries {
    // Compares the calling thread with the application's thread; a single note from anywhere else
    // sets the flag for good, whatever comes after it.
    void note(std::string name) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) off_interface_thread = true;
        order.push_back(std::move(name));
    }
    std::vector<std::string> order;
    bool off_interface_thread = false;
};

// Starts the worker and runs the interface thread's event loop until its `finished` has been delivered. The
// limit only keeps a broken worker from hanging the suite.
void run_to_end(QThread& worker, Deliveries& seen, int limit_ms = 60000) {
    QEventLoop loop;
    // Connected before start(), so `finished` cannot be emitted before anyone listens; it is
    // queued to this thread and delivered inside loop.exec().
    QObject::connect(&worker, &QThread::finished, &loop, [&] {
        seen.note("finished");
        loop.quit();
    });
    // If the limit passes first, the loop quits without a "finished" note and the assertion on the
    // last entry fails.
    QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
    worker.start();
    loop.exec();
    // wait() gets the limit again, so a worker that never ends costs at most twice the limit.
    ASSERT_TRUE(worker.wait(limit_ms)) << "the worker did not end";
    ASSERT_FALSE(seen.order.empty());
    ASSERT_EQ(seen.order.back(), "finished") << "finished was never delivered";
}

class WorkerTest : public ::testing::Test {
protected:
    // Logging to stderr is off for each test and turned back on in TearDown, so the failures
    // provoked on purpose do not print.
    void SetUp() override { set_stderr_logging(false); }
    void TearDown() override { set_stderr_logging(true); }

    QObject receiver;  // lives on the interface thread, so every connection to it is queued
    Deliveries seen;
};

TEST_F(WorkerTest, ATaskWorkerEndsInDoneOrFailBeforeFinishedAndAnIncidentOnlyWhenUnexpected) {
    struct Case {
        const char* name;
        TaskWorker::Operation operation;
        std::vector<std::string> order;
        std::string first_line;
    };
    // A return gives only `done`; a system_error or ScanError is a plain failure with only `fail`;
    // a logic_error also raises an incident, delivered before the `fail`.
    const Case cases[] = {
        {"returns", [](std::stop_token) { return QVariant(42); }, {"done:42", "finished"}, ""},
        {"I/O error",
         [](std::stop_token) -> QVariant { throw std::system_error(EIO, std::generic_category(), "read failed"); },
         {"fail", "finished"},
         "read failed: Input/output error"},
        {"scan error",
         [](std::stop_token) -> QVariant { throw ScanError(ErrorCode::UNREADABLE_SOURCE, "Cannot read /x."); },
         {"fail", "finished"},
         "Cannot read /x."},
        {"logic error",
         [](std::stop_token) -> QVariant { throw std::logic_error("a bug"); },
         {"incident:application:std::logic_error", "fail", "finished"},
         "a bug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Deliveries got;
        QString text;
        // A fresh worker per case, each with its own operation and its own connections.
        TaskWorker worker(c.operation);
        QObject::connect(&worker, &TaskWorker::done, &receiver,
                         [&](const QVariant& result) { got.note("done:" + result.toString().toStdString()); });
        QObject::connect(&worker, &TaskWorker::fail, &receiver, [&](const QString& failure) {
            got.note("fail");
            text = failure;
        });
        QObject::connect(&worker, &TaskWorker::incident, &receiver, [&](const Incident& incident) {
            // The exception's category is recorded only when the incident carries an exception;
            // otherwise the note ends in an empty category.
            got.note("incident:" + incident.operation + ":" + (incident.exception ? incident.exception->category : ""));
        });
        run_to_end(worker, got);
        EXPECT_EQ(got.order, c.order);
        EXPECT_FALSE(got.off_interface_thread);
        if (!c.first_line.empty()) {
            // The message, then a line that says what failed where.
            const QStringList lines = text.split('\n');
            ASSERT_EQ(lines.size(), 2) << text.toStdString();
            EXPECT_EQ(lines[0].toStdString(), c.first_line);
            EXPECT_FALSE(lines[1].isEmpty());
        }
    }
}

TEST_F(WorkerTest, ATaskWorkersCancelReachesTheOperation) {
    // Polls the stop token every 5 ms for at most 30 s and returns whether a stop was requested,
    // so "stopped" shows the cancel reached it and "ran out" that it did not.
    TaskWorker worker([](std::stop_token stop) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return QVariant(stop.stop_requested());
    });
    // `started` is queued to the receiver, so the cancel is made from the interface thread while
    // the operation is already running.
    QObject::connect(&worker, &QThread::started, &receiver, [&] { worker.cancel(); });
    QObject::connect(&worker, &TaskWorker::done, &receiver,
                     [&](const QVariant& stopped) { seen.note(stopped.toBool() ? "stopped" : "ran out"); });
    run_to_end(worker, seen);
    EXPECT_THAT(seen.order, ElementsAre("stopped", "finished"));
}

TEST_F(WorkerTest, ABurnWorkerForwardsEveryReportExactlyFromAnyThread) {
    // Each kind of report is made once with distinct numbers, so a dropped, repeated, reordered or
    // swapped report shows in the order and counts checked below.
    BurnWorker worker([](const ProgressSink& sink, CancelToken) {
        sink.stage(Stage{StageKind::CLOSE_TRAY, 180, true});
        sink.on_hashing(SIX_GIB - 1, SIX_GIB, "big/\u00e4.bin");
        BuildProgress build;
        build.files_done = 1;
        build.files_total = 2;
        build.current = "(writing image)";
        build.bytes_done = SIX_GIB + 1;
        build.bytes_total = SIX_GIB + 2;
        // Builders and writers report from threads of their own.
        std::thread([&] { sink.on_building(build); }).join();
        BurnProgress written;
        written.bytes_written = SIX_GIB + 3;
        written.total_bytes = SIX_GIB + 4;
        std::thread([&] { sink.on_writing(written); }).join();
        sink.on_verifying(SIX_GIB + 5, SIX_GIB + 6);
        EngineResult result;
        result.error_code = ErrorCode::VERIFY_MISMATCH;
        result.error_message = "mismatch";
        return result;
    });
    std::optional<Stage> stage;
    std::vector<std::int64_t> counts;
    QString current;
    std::optional<EngineResult> result;
    QObject::connect(&worker, &BurnWorker::stage, &receiver, [&](const Stage& reached) {
        seen.note("stage");
        stage = reached;
    });
    QObject::connect(&worker, &BurnWorker::manifestProgress, &receiver,
                     [&](qint64 bytes, qint64 total, const QString& file) {
                         seen.note("manifest");
                         // Values are appended in pairs, bytes then total, in the order the
                         // reports arrive.
                         counts.insert(counts.end(), {bytes, total});
                         current = file;
                     });
    QObject::connect(&worker, &BurnWorker::buildProgress, &receiver, [&](const BuildProgress& build) {
        seen.note("build");
        counts.insert(counts.end(), {*build.bytes_done, *build.bytes_total});
    });
    QObject::connect(&worker, &BurnWorker::burnProgress, &receiver, [&](const BurnProgress& written) {
        seen.note("burn");
        counts.insert(counts.end(), {*written.bytes_written, *written.total_bytes});
    });
    QObject::connect(&worker, &BurnWorker::verifyProgress, &receiver, [&](qint64 bytes, qint64 total) {
        seen.note("verify");
        counts.insert(counts.end(), {bytes, total});
    });
    QObject::connect(&worker, &BurnWorker::done, &receiver, [&](const EngineResult& ended) {
        seen.note("done");
        result = ended;
    });
    run_to_end(worker, seen);

    EXPECT_THAT(seen.order, ElementsAre("stage", "manifest", "build", "burn", "verify", "done", "finished"));
    EXPECT_FALSE(seen.off_interface_thread);
    EXPECT_EQ(stage, (Stage{StageKind::CLOSE_TRAY, 180, true}));
    EXPECT_EQ(current, QString::fromUtf8("big/\u00e4.bin"));
    // Offsets -1 to +6 from 6 GiB, in report order: hashing, building, writing, verifying.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{SIX_GIB - 1, SIX_GIB, SIX_GIB + 1, SIX_GIB + 2, SIX_GIB + 3,
                                                 SIX_GIB + 4, SIX_GIB + 5, SIX_GIB + 6}));
    ASSERT_TRUE(result);
    // An error the run returns comes through `done` as a result, not through `fail`.
    EXPECT_EQ(result->error_code, ErrorCode::VERIFY_MISMATCH);
    EXPECT_EQ(result->error_message, "mismatch");
}

TEST_F(WorkerTest, AnyEscapeOfABurnIsAnIncidentBeforeTheFailure) {
    // The same kind of system_error that a TaskWorker turns into a plain failure is, from a burn,
    // both an incident and a failure.
    BurnWorker worker([](const ProgressSink&, CancelToken) -> EngineResult {
        throw std::system_error(ENOSPC, std::generic_category(), "write");
    });
    QString text;
    QObject::connect(&worker, &BurnWorker::incident, &receiver,
                     [&](const Incident& incident) { seen.note("incident:" + incident.operation); });
    QObject::connect(&worker, &BurnWorker::fail, &receiver, [&](const QString& failure) {
        seen.note("fail");
        text = failure;
    });
    QObject::connect(&worker, &BurnWorker::done, &receiver, [&] { seen.note("done"); });
    run_to_end(worker, seen);
    EXPECT_THAT(seen.order, ElementsAre("incident:write", "fail", "finished"));
    // The text must start with the exception's message and a line break; what follows is not
    // checked.
    EXPECT_THAT(text.toStdString(), StartsWith("write: No space left on device\n"));
}

// A real burn engine writing a tiny project through the dry-run backend.
class DryRunBurnTest : public WorkerTest, public testing::FakeEngineServices {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        // The project has a nested folder and two files of 5 and 300000 bytes.
        dir.write("src/a.txt", "alpha");
        dir.write("src/sub/b.bin", std::string(300000, 'b'));
        project.label = "TEST";
        project.add_paths({dir / "src"});
        use_fakes(services, store);
        // Cleared after use_fakes, so whatever use_fakes put there is replaced.
        services.clock = nullptr;  // the writer's outcome is awaited in real time
        request.medium = simulated_medium(project, "/dev/sr0");
        request.device = "/dev/sr0";
        request.label = "TEST";
        request.speed = SIMULATED_SPEED;
        // The engine stages its files in the attempt log's folder.
        request.staging_dir = attempt.dir();
        request.explicit_confirmation = true;
    }

    BurnWorker::Run run_on(DryRunBackend& backend) {
        // The backend is captured by reference, so it has to outlive the worker; each test
        // declares it before the worker. The engine itself is built inside the run, on the
        // worker's thread.
        return [this, &backend](const ProgressSink& sink, CancelToken cancel) {
            BurnEngine engine(builder, backend, &attempt, services);
            return engine.run(project, request, sink, std::move(cancel));
        };
    }

    void note_end(BurnWorker& worker) {
        // Both ends are recorded; the tests expect `done` alone, so any `fail` shows as a mismatch
        // in the order.
        QObject::connect(&worker, &BurnWorker::done, &receiver, [this](const EngineResult& ended) {
            seen.note("done");
            result = ended;
        });
        QObject::connect(&worker, &BurnWorker::fail, &receiver, [this] { seen.note("fail"); });
    }

    TempDir dir;
    Project project;
    UdfImageBuilder builder;
    AttemptLog attempt{"burn", dir / "attempt"};
    PendingVerificationStore store{dir / "state"};
    EngineServices services;
    BurnRequest request;
    std::optional<EngineResult> result;
};

TEST_F(DryRunBurnTest, ABurnDeliversItsStagesProgressAndResult) {
    DryRunBackend backend;
    BurnWorker worker(run_on(backend));
    std::vector<StageKind> stages;
    std::optional<BuildProgress> last_build;
    std::optional<std::pair<qint64, qint64>> last_verify;
    int hashed = 0;
    int written = 0;
    QObject::connect(&worker, &BurnWorker::stage, &receiver, [&](const Stage& s) { stages.push_back(s.kind); });
    QObject::connect(&worker, &BurnWorker::manifestProgress, &receiver, [&] { ++hashed; });
    QObject::connect(&worker, &BurnWorker::buildProgress, &receiver,
                     [&](const BuildProgress& build) { last_build = build; });
    QObject::connect(&worker, &BurnWorker::burnProgress, &receiver, [&] { ++written; });
    QObject::connect(&worker, &BurnWorker::verifyProgress, &receiver,
                     [&](qint64 bytes, qint64 total) { last_verify.emplace(bytes, total); });
    note_end(worker);
    run_to_end(worker, seen);

    EXPECT_THAT(seen.order, ElementsAre("done", "finished"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error_code, ErrorCode::OK) << result->error_message;
    EXPECT_TRUE(result->success());
    // A superset check, so it passes whatever further stages the engine reports, in any order or
    // number.
    EXPECT_THAT(stages, ::testing::IsSupersetOf(
                            {StageKind::MASTERING, StageKind::IMAGE_CHECK, StageKind::WRITING, StageKind::DISC_CHECK}));
    EXPECT_GT(hashed, 0);
    EXPECT_GT(written, 0);
    ASSERT_TRUE(last_build);
    EXPECT_TRUE(last_build->complete);
    ASSERT_TRUE(last_verify);
    // The verified total covers at least the 300000-byte file, and the last report has reached
    // that total.
    EXPECT_GT(last_verify->second, 300000);
    EXPECT_EQ(last_verify->first, last_verify->second);
}

TEST_F(DryRunBurnTest, ACancelDuringTheWriteEndsTheRunWithTheCancelledResult) {
    // About ten minutes of writing, were it not cancelled.
    DryRunBackend backend(512.0);
    BurnWorker worker(run_on(backend));
    // Cancels on every written progress delivered; the first is enough, and later ones call cancel
    // again.
    QObject::connect(&worker, &BurnWorker::burnProgress, &receiver, [&] { worker.cancel(); });
    note_end(worker);
    run_to_end(worker, seen);

    // A cancel ends in `done` with a CANCELLED result, not in `fail`.
    EXPECT_THAT(seen.order, ElementsAre("done", "finished"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error_code, ErrorCode::CANCELLED);
    ASSERT_TRUE(result->outcome);
    EXPECT_TRUE(result->outcome->cancelled);
}

// A written disc whose verification is pending, and a recovery that finds it readable.
class VerifyDiscTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        // Source and disc copy hold the same 5 bytes, so the disc matches the manifest and the
        // verified count ends at 5/5.
        temp.write("src/a.txt", "alpha");
        temp.write("disc/src/a.txt", "alpha");
        Project project;
        project.add_paths({temp / "src"});
        // Created for the source manifest and marked written, so the record is pending
        // verification when each test starts.
        record = store.mark_written(store.create(build_manifest(project.items), "/dev/sr1", "ARCHIVE", 4194304,
                                                 BurnMode::SINGLE_SESSION, MediaInfo{"/dev/sr1", "DVD+R"}, 0, 1));
        // Stands in for recovery: it reports the "preparing" stage with 120 and hands back the
        // disc folder as the place to read from.
        services.recover = [this](const std::string&, std::int64_t, const RecoveryOptions& options) {
            options.stage_cb(stage_of("preparing", 120));
            if (until_cancelled) {
                // Waits for the user as recovery does; a cancel that never arrives ends in a readable disc.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!options.cancel_cb() && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // A cancel surfaces as RecoveryDeferred, which the cancel test expects to end in a
                // cancelled `done` rather than a `fail`.
                if (options.cancel_cb()) throw RecoveryDeferred();
            }
            return temp / "disc";
        };
    }

    void connect(VerifyDiscWorker& worker) {
        QObject::connect(&worker, &VerifyDiscWorker::stage, &receiver,
                         [&](const Stage& stage) { seen.note(stage_key(stage)); });
        // Progress is noted once, and with the count it ended at.
        QObject::connect(&worker, &VerifyDiscWorker::progress, &receiver, [&](qint64 bytes, qint64 total) {
            // rfind(..., 0) == 0 tests for the "verified" prefix; the previous progress note is
            // replaced, so 1/5 then 5/5 leaves only "verified 5/5".
            if (!seen.order.empty() && seen.order.back().rfind("verified", 0) == 0) seen.order.pop_back();
            seen.note("verified " + std::to_string(bytes) + "/" + std::to_string(total));
        });
        QObject::connect(&worker, &VerifyDiscWorker::done, &receiver, [&](const PendingRetryResult& ended) {
            seen.note("done");
            result = ended;
        });
        QObject::connect(&worker, &VerifyDiscWorker::fail, &receiver, [&] { seen.note("fail"); });
        QObject::connect(&worker, &VerifyDiscWorker::incident, &receiver, [&] { seen.note("incident"); });
    }

    TempDir temp;
    PendingVerificationStore store{temp / "state"};
    PendingVerification record;
    RetryServices services;
    bool until_cancelled = false;
    std::optional<PendingRetryResult> result;
};

TEST_F(VerifyDiscTest, ADiscThatPassesClearsTheRecord) {
    VerifyDiscWorker worker(temp / "state", record, services);
    connect(worker);
    run_to_end(worker, seen);

    EXPECT_THAT(seen.order, ElementsAre("preparing:120", "disc", "verified 5/5", "done", "finished"));
    EXPECT_FALSE(seen.off_interface_thread);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end, PendingRetryResult::End::PASSED) << result->message;
    // A passed check removes the record from the store.
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST_F(VerifyDiscTest, ACancelDuringRecoveryEndsWithTheCancelledResultAndKeepsTheRecord) {
    until_cancelled = true;
    VerifyDiscWorker worker(store, record, services);
    connect(worker);
    // The first stage, "preparing", triggers the cancel while the recovery is waiting for one.
    QObject::connect(&worker, &VerifyDiscWorker::stage, &receiver, [&] { worker.cancel(); });
    run_to_end(worker, seen);

    EXPECT_THAT(seen.order, ElementsAre("preparing:120", "done", "finished"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end, PendingRetryResult::End::CANCELLED);
    ASSERT_TRUE(result->report);
    EXPECT_TRUE(result->report->cancelled);
    // The report still counts the one source file, though no disc was read.
    EXPECT_EQ(result->report->source_files, 1);
    // A cancelled check leaves the record in the store.
    EXPECT_TRUE(store.load());
}

}  // namespace
}  // namespace kelvora
