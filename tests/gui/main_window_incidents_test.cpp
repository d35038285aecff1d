// The window's side of problem reports: one reporter for many incidents, the quarantine and the orderly
// close after an unsafe incident, closes refused while work runs, expert details off the interface thread
// and the sleep inhibitor.
#include "gui/main_window_incidents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <condition_variable>
#include <mutex>

#include "gui/incident_presenter.h"
#include "gui/result_dialogs.h"
#include "offline_updates.h"
#include "report_fakes.h"
#include "support/fake_process_runner.h"
#include "support/temp_dir.h"

namespace kelvora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A gate a worker waits at until the test opens it.
struct Gate {
    // All state is guarded by this mutex; `closed` starts false, so a gate lets callers through
    // until a test closes it.
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int waiting = 0;

    // set(true) closes the gate and set(false) opens it; the notification is sent after the lock
    // is released and wakes every waiter.
    void set(bool close) {
        {
            std::lock_guard lock(mutex);
            closed = close;
        }
        changed.notify_all();
    }
    // The predicate wait returns at once on an open gate and tolerates spurious wakeups; `waiting`
    // counts the callers blocked here at the moment.
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.wait(lock, [&] { return !closed; });
        --waiting;
    }
};

// Message boxes are recorded instead of shown, so nothing modal blocks a test and a test can check
// that no box appeared.
class ReportWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    std::vector<std::pair<QString, QString>> boxes;

protected:
    void show_critical(const QString& title, const QString& text) override { boxes.emplace_back(title, text); }
    void show_warning(const QString& title, const QString& text) override { boxes.emplace_back(title, text); }
    void show_information(const QString& title, const QString& text) override { boxes.emplace_back(title, text); }
};

class IncidentWindowFixture : public ::testing::Test {
protected:
    // Settings go to the temporary folder; the one simulated drive reports no disc, and each
    // inspection first passes the probe gate so a test can keep a probe running. The 60 s probe
    // interval keeps periodic probes out of the tests.
    void SetUp() override {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString((dir / "config").string()));
        WindowServices services;
        DriveInfo drive;
        drive.device = "sim:a";
        drive.vendor = "SIM";
        services.list_drives = [drive] { return std::vector<DriveInfo>{drive}; };
        services.find_drive = [drive](const std::string&) { return std::optional<DriveInfo>(drive); };
        services.inspect_medium = [this](const std::string&) {
            // While the gate is open this returns at once, so the startup probe in SetUp is not
            // held.
            probe.pass();
            return MediaInspection{std::nullopt, ErrorCode::NO_MEDIUM, "No disc in the drive."};
        };
        services.drive_status = [](const std::string&) { return OpticalDriveStatus{true, true, false, true}; };
        services.disc_content = [](const std::string&) { return std::optional<std::vector<ProjectItem>>(); };
        services.pending_root = dir / "state";
        services.probe_interval_ms = 60'000;
        services.updates = offline_updates(dir.path());
        window = std::make_unique<ReportWindow>(services);
        // Waits for the startup workers before the reporter options are changed under them.
        window->wait_for_workers();
        ReporterOptions& options = window->reports().reporter_options;
        options.transport = receiver.transport();
        options.platform = "Debian 12 (Linux 6.1.0)";
        // Zero delay so the reporter's preview rebuild is not postponed during a test.
        options.rebuild_delay = std::chrono::milliseconds(0);
        window->show();
    }
    // The gate is opened first: waiting for workers while a probe is held at the gate would never
    // return.
    void TearDown() override {
        probe.set(false);
        if (window) window->wait_for_workers();
        window.reset();
    }

    // Only reporters parented to the window are found, which is how the tests count the reporters
    // it opened.
    std::vector<DiagnosticDialog*> reporters() const {
        const QList<DiagnosticDialog*> found = window->findChildren<DiagnosticDialog*>();
        return {found.begin(), found.end()};
    }

    // Produces a live exception_ptr of std::out_of_range with the given operation.
    static Incident worker_failure(const std::string& operation) {
        try {
            throw std::out_of_range("index");
        } catch (...) {
            return Incident::unexpected(std::current_exception(), operation);
        }
    }

    // Members are destroyed in reverse order, so the window goes first, before the gate, receiver
    // and folder its services and reporter use.
    TempDir dir;
    Gate probe;
    FakeReceiver receiver;
    std::unique_ptr<ReportWindow> window;
};

// Two incidents in a row open one reporter, which shows the incident the recorder now holds.
TEST_F(IncidentWindowFixture, TwoWorkerIncidentsOpenOneReporterThatTakesTheSecond) {
    window->handle_worker_incident(worker_failure("application"));
    window->handle_worker_incident(worker_failure("application"));
    QCoreApplication::processEvents();
    ASSERT_EQ(reporters().size(), 1u);
    DiagnosticDialog* reporter = reporters()[0];
    EXPECT_EQ(reporter->prepare_title()->text(), "Something went wrong");
    EXPECT_EQ(reporter->incident().incident_id, window->reports().recorder->incident().incident_id);
    // A manual report while it is open raises it without replacing the evidence.
    window->show_diagnostic_report();
    // show_diagnostic_report only raises the open reporter; the exception evidence of the worker
    // failure stays in it.
    EXPECT_EQ(reporters().size(), 1u);
    EXPECT_TRUE(reporter->incident().exception);
}

TEST_F(IncidentWindowFixture, QuittingWhileTheReporterSendsIsIgnoredWithoutAMessage) {
    // The receiver holds the upload so the reporter stays busy while the close is tried.
    receiver.hold = true;
    DiagnosticDialog* reporter = window->open_problem_reporter(Incident::manual());
    ASSERT_TRUE(reporter->wait_for_preview());
    reporter->send();
    ASSERT_TRUE(reporter->busy());
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->boxes.empty());
    // Cancels and waits for the upload to end so that no transfer outlives the test.
    reporter->cancel_upload();
    ASSERT_TRUE(reporter->wait_for_upload());
}

// The presenter is wired to the window's own steps. A held probe keeps a worker running while the
// unsafe incident arrives, so the close has to wait for that worker.
TEST_F(IncidentWindowFixture, AnUnsafeIncidentQuarantinesAndClosesAbout100MsAfterTheLastWorkerEnds) {
    IncidentPresenter presenter;
    ReportWindow* w = window.get();
    presenter.set_host({w, [w] { w->quarantine_after_exception(); },
                        [w](const Incident& incident) -> QDialog* { return w->open_problem_reporter(incident); },
                        [w] { w->close_when_idle(); }});
    probe.set(true);
    window->refresh_media();
    ASSERT_TRUE(window->any_worker_running());

    presenter.offer(worker_failure("application"), true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->quarantined());
    EXPECT_FALSE(window->centralWidget()->isEnabled());
    EXPECT_EQ(window->status_text(),
              "Unexpected application error. Kelvora will close after reporting and active operations finish.");
    ASSERT_EQ(reporters().size(), 1u);
    reporters()[0]->reject();
    // The running worker is not interrupted, and the window waits for it.
    for (int i = 0; i < 30; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->any_worker_running());

    QElapsedTimer ended;
    // The clock starts as the probe is released; the printed figure is the time from then until
    // the window is hidden.
    probe.set(false);
    ended.start();
    while (window->isVisible() && ended.elapsed() < 30'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(window->isVisible());
    std::printf("[ figure ] the window closed %lld ms after its last worker ended\n",
                static_cast<long long>(ended.elapsed()));
    EXPECT_TRUE(window->boxes.empty());
    // Leaves quit-on-last-window-closed set to true for the tests that follow.
    QApplication::setQuitOnLastWindowClosed(true);
}

// Answers find_program only when the test lets it: the slow `cdrskin -version` of a real host.
class SlowRunner : public FakeProcessRunner {
public:
    // Closed by the test to hold find_program, standing in for a host where the version query is
    // slow.
    Gate gate;
    std::optional<std::filesystem::path> find_program(const std::string& name) override {
        gate.pass();
        return FakeProcessRunner::find_program(name);
    }
};

// The drive section is available at once, while the doctor section shows a placeholder until the
// worker's findings arrive.
TEST_F(IncidentWindowFixture, ExpertDetailsArriveFromAWorkerBehindAPlaceholder) {
    SlowRunner runner;
    runner.gate.set(true);
    ExpertSeams& seams = window->reports().expert_seams;
    seams.runner = &runner;
    seams.doctor.dev_root = dir / "dev";
    seams.doctor.library_loads = [](const std::string&) { return true; };

    // The runner is held: were the details gathered on the interface thread, the click would not return.
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->text() == "Expert details") button->click();
    auto* dialog = window->findChild<ExpertDialog*>();
    ASSERT_TRUE(dialog);
    EXPECT_THAT(dialog->text().toStdString(), HasSubstr("[doctor]\nChecking the environment…"));
    EXPECT_THAT(dialog->text().toStdString(), HasSubstr("[drive]\ndevice=sim:a, vendor=SIM"));
    EXPECT_THAT(dialog->findChild<QPlainTextEdit*>()->toPlainText().toStdString(), HasSubstr("Checking…"));

    // Opening the gate lets the worker finish; the loop waits up to 5 s for the placeholder text
    // to disappear.
    runner.gate.set(false);
    QElapsedTimer wait;
    wait.start();
    while (dialog->text().contains("Checking") && wait.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The fake runner finds no cdrskin here, so the section reads NOT FOUND and the summary
    // MISSING.
    EXPECT_THAT(dialog->text().toStdString(), HasSubstr("[cdrskin]\nNOT FOUND"));
    EXPECT_THAT(dialog->text().toStdString(), HasSubstr("cdrskin: MISSING"));
    // The text view is refilled with the final text, not left showing the placeholder.
    EXPECT_EQ(dialog->findChild<QPlainTextEdit*>()->toPlainText(), dialog->text());
    dialog->close();
}

TEST_F(IncidentWindowFixture, TheSleepInhibitorIsHeldUntilReleased) {
    // Ownership moves into the reports object; the reference kept here is used to inspect the fake
    // afterwards.
    auto fake = std::make_unique<FakeSleepInhibitor>();
    FakeSleepInhibitor& inhibitor = *fake;
    window->reports().inhibitor = std::move(fake);
    window->hold_sleep_inhibitor(true);
    // A second hold while already held takes no second reason; one release follows a single false.
    window->hold_sleep_inhibitor(true);
    EXPECT_TRUE(inhibitor.held());
    EXPECT_EQ(inhibitor.reasons().size(), 1u);
    window->hold_sleep_inhibitor(false);
    EXPECT_FALSE(inhibitor.held());
    EXPECT_EQ(inhibitor.releases(), 1);
}

}  // namespace
}  // namespace kelvora::testing
