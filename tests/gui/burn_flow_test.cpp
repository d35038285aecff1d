// The window's burn flow on the simulated drive, through the real engine, writer and readback: what the user is
// asked, what the progress dialog shows, what the end says, and that the pending record is the store's alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <set>

#include "core/app.h"
#include "core/project.h"
#include "diagnostics/attempt_log.h"
#include "gui/burn_dialog.h"
#include "gui/main_window.h"
#include "gui/result_dialogs.h"
#include "gui/workers.h"
#include "offline_updates.h"
#include "optical/simulated_drive.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"
#include "verify/pending_store.h"

namespace kelvora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

class FlowWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    std::vector<std::pair<QString, QString>> boxes;
    std::vector<VerifyReport> reports;
    /// Absent: the real review dialog runs.
    std::optional<std::optional<ReviewChoice>> review;
    std::function<void()> on_review;
    int reviews = 0;
    QString typed;
    QString confirmation_text;

    // Linear scan over every recorded box, so it is true if any box ever shown since the last
    // clear of `boxes` had this exact title.
    bool box_titled(const QString& title) const {
        return std::any_of(boxes.begin(), boxes.end(), [&](const auto& box) { return box.first == title; });
    }

protected:
    // Each message-box override records title and text in call order instead of opening a modal
    // box, so a flow never stops on one during a test.
    void show_critical(const QString& title, const QString& text) override { boxes.emplace_back(title, text); }
    void show_warning(const QString& title, const QString& text) override { boxes.emplace_back(title, text); }
    void show_information(const QString& title, const QString& text) override { boxes.emplace_back(title, text); }
    // Counts every review, real or canned, and runs the hook first. If `review` is set, its inner
    // value is returned as the user's answer, and an empty inner value reads as a cancelled
    // review. If `review` is unset, the real modal dialog runs, as in the Enter test.
    std::optional<ReviewChoice> run_review(const ReviewInput& input) override {
        ++reviews;
        if (on_review) on_review();
        return review ? *review : MainWindow::run_review(input);
    }
    // Case-sensitive exact match of `typed` against the required word, with the title ignored. So
    // "yes" fails when the word is "sim:d".
    bool ask_typed_confirmation(const QString&, const QString& text, const QString& word) override {
        confirmation_text = text;
        return typed == word;
    }
    // Keeps every final report in order and ignores the flag. Tests count reports to tell the
    // first burn's result from a retry's.
    void show_verification_result(const VerifyReport& report, bool) override { reports.push_back(report); }
};

// Each test gets a fresh temporary tree. HOME, KELVORA_HOME, the simulated-drive folder and
// QSettings all point into it, so no state, record or setting carries over between tests.
class BurnFlow : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME is read before it is overwritten so TearDown can restore it.
        old_home = qgetenv("HOME");
        qputenv("HOME", qpath(temp.path()).toUtf8());
        ::setenv("KELVORA_HOME", (temp / "home").c_str(), 1);
        ::setenv(SIMULATED_DRIVES_VARIABLE, (temp / "drives").c_str(), 1);
        ::unsetenv("KELVORA_DRYRUN");
        // Settings are redirected and then cleared, so a window never starts from choices left in
        // the user scope.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, qpath(temp / "config"));
        QSettings("Kelvora", "Kelvora").clear();
        temp.write("src/a.txt", "alpha");
        // Large enough that every phase reports more than once at the test's simulated speed.
        temp.write("src/sub/b.txt", std::string(48 << 20, 'b'));
    }
    // The window is destroyed first, while the environment it was built with still holds. Only
    // then are the variables undone.
    void TearDown() override {
        window.reset();
        ::unsetenv(SIMULATED_DRIVES_VARIABLE);
        ::unsetenv("KELVORA_DRYRUN");
        ::unsetenv("KELVORA_HOME");
        qputenv("HOME", old_home);
    }

    /// A blank BD-R that writes fast, then `change`.
    SimulatedDrive drive(const std::function<void(SimulatedDisc&)>& change = {}) {
        // The folder name `d` is what the window reports as device "sim:d".
        temp.mkdir("drives/d");
        SimulatedDrive sim(temp / "drives/d");
        SimulatedDisc disc = sim.load();
        disc.speed_scale = 400;
        disc.readback_timeout_s = 5.0;
        // `change` runs after the defaults above, so a test may override speed, timeout, tray or
        // faults.
        if (change) change(disc);
        // Saved before returning so the window's first probe finds this disc.
        sim.save(disc);
        return sim;
    }

    // Dry-run mode is set in the environment before the window is built; SetUp unsets it so other
    // tests burn for real. With `scan` false no source is loaded, for tests that only inspect
    // startup state.
    FlowWindow& open(bool dry_run = false, bool scan = true) {
        if (dry_run) ::setenv("KELVORA_DRYRUN", "1", 1);
        WindowServices services;
        // A probe interval of 60'000 ms keeps periodic drive probing from firing again in most
        // tests.
        services.probe_interval_ms = 60'000;
        // 48 * 1024 * 1024 = 50,331,648, the same byte count as b.txt's 48 << 20 in SetUp.
        services.simulated_speed = 48.0 * 1024 * 1024;
        services.updates = offline_updates(temp.path());
        window = std::make_unique<FlowWindow>(services);
        // Waiting here lets startup work finish first. Status messages from construction are
        // therefore not in `statuses`, and startup wording is checked with status_text().
        window->wait_for_workers();
        QObject::connect(window->statusBar(), &QStatusBar::messageChanged,
                         [this](const QString& text) { statuses.push_back(text); });
        if (scan) {
            // The scan runs on workers, so the second wait makes the project ready before a test
            // calls start_burn.
            window->scan({qpath(temp / "src")});
            window->wait_for_workers();
        }
        return *window;
    }

    // Searches every status message since open(), not just the latest, because later messages
    // replace the bar's text.
    bool said(const QString& text) const { return std::find(statuses.begin(), statuses.end(), text) != statuses.end(); }

    /// Calls `each` after the burn dialog has taken every report of the running burn's worker.
    void follow_burn(const std::function<void(BurnDialog&)>& each) {
        // ASSERT_NE only returns from follow_burn, so a missing worker fails the test without
        // connecting anything.
        auto* worker = window->findChild<BurnWorker*>();
        ASSERT_NE(worker, nullptr);
        // The lambda copies `each` so it outlives this call. It looks the dialog up on every
        // signal, since the dialog may already be gone.
        auto call = [this, each] {
            if (BurnDialog* dialog = window->burn_dialog()) each(*dialog);
        };
        // These connections are made after the dialog's own, which is what the doc comment relies
        // on. Using the window as context drops them when the window is destroyed.
        QObject::connect(worker, &BurnWorker::stage, window.get(), call);
        QObject::connect(worker, &BurnWorker::manifestProgress, window.get(), call);
        QObject::connect(worker, &BurnWorker::buildProgress, window.get(), call);
        QObject::connect(worker, &BurnWorker::burnProgress, window.get(), call);
        QObject::connect(worker, &BurnWorker::verifyProgress, window.get(), call);
    }

    /// Runs the event loop until `done` holds or the time is up; calls `each` on every turn.
    bool spin(const std::function<bool()>& done, int timeout_ms = 60'000, const std::function<void()>& each = {}) {
        QElapsedTimer timer;
        timer.start();
        // The deadline is checked before each turn, so `each` never runs after the timeout. Each
        // turn processes events for at most 5 ms.
        while (!done()) {
            if (timer.elapsed() > timeout_ms) return false;
            if (each) each();
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    // Returns log folders whose names start with `prefix`; rfind(prefix, 0) == 0 is a starts-with
    // test. The error_code turns a missing logs folder into an empty list instead of an exception.
    std::vector<fs::path> attempts(const std::string& prefix) const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(state_dir() / "logs", ec))
            if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
        return found;
    }

    // A new store per call, so each load() reflects the record on disk at that moment.
    PendingVerificationStore store() const { return PendingVerificationStore(state_dir()); }

    TempDir temp;
    // Declared after `temp`, so even without TearDown the window is destroyed before its temporary
    // tree.
    std::unique_ptr<FlowWindow> window;
    std::vector<QString> statuses;
    QByteArray old_home;
};

TEST_F(BurnFlow, EnterInTheReviewCancelsAndNothingStarts) {
    drive();
    FlowWindow& w = open();
    ASSERT_EQ(w.current_device(), "sim:d");
    ASSERT_TRUE(w.burn_button()->isEnabled());
    // The zero-delay timer fires once start_burn's modal review runs its own event loop. It then
    // presses Return on that dialog, which this test expects to cancel it.
    QTimer::singleShot(0, [] {
        QWidget* review = QApplication::activeModalWidget();
        ASSERT_NE(review, nullptr);
        EXPECT_EQ(review->windowTitle(), "Review and start burn");
        QTest::keyClick(review, Qt::Key_Return);
    });
    w.start_burn();
    EXPECT_EQ(w.reviews, 1);
    EXPECT_EQ(w.burn_dialog(), nullptr);
    EXPECT_FALSE(w.any_worker_running());
    EXPECT_EQ(w.status_text(), "Burn not started.");
    // No attempt folder means nothing was staged, and the disc below is still blank.
    EXPECT_TRUE(attempts("gui-burn").empty());
    EXPECT_EQ(SimulatedDrive(temp / "drives/d").load().status, SimulatedDiscStatus::BLANK);
}

TEST_F(BurnFlow, ADryRunShowsEveryPhaseEndsVerifiedAndLeavesNoPendingTarget) {
    drive();
    FlowWindow& w = open(true);
    // The window is not necessarily shown in tests, so visibility passes either way. The next
    // check uses isHidden, which ignores the parent.
    EXPECT_TRUE(w.dry_run_banner()->isVisible() || !w.isVisible());
    EXPECT_FALSE(w.dry_run_banner()->isHidden());
    std::set<QString> phases;
    bool buffers = false;
    w.start_burn();
    EXPECT_EQ(w.reviews, 0) << "a dry run has no review";
    ASSERT_NE(w.burn_dialog(), nullptr);
    EXPECT_EQ(w.burn_dialog()->windowTitle(), "DRY RUN - Kelvora (nothing is being written)");
    ASSERT_TRUE(spin([&] { return !w.any_worker_running(); }, 60'000,
                     [&] {
                         if (BurnDialog* dialog = w.burn_dialog()) {
                             const QString text = dialog->phase_label()->text();
                             // Keeps the label up to and including the first "…". For "Writing to
                             // disc… 40%" that is "Writing to disc…". With no "…", indexOf gives
                             // -1, +1 gives 0, and the empty string is stored.
                             phases.insert(text.left(text.indexOf("…") + 1));
                             // "—" is what the FIFO bar shows with no buffer data, so any other
                             // text means the writer reported buffers.
                             if (dialog->fifo_bar()->text() != "—") buffers = true;
                         }
                     }));
    EXPECT_TRUE(std::any_of(phases.begin(), phases.end(), [](const QString& p) { return p.startsWith("Hashing"); }));
    EXPECT_TRUE(phases.count("Writing to disc…"));
    EXPECT_TRUE(std::any_of(phases.begin(), phases.end(),
                            [](const QString& p) { return p.startsWith("Checking disc image before writing"); }));
    EXPECT_TRUE(std::any_of(phases.begin(), phases.end(), [](const QString& p) { return p.startsWith("Verifying"); }));
    EXPECT_TRUE(buffers) << "the simulated writer reports its buffers";
    ASSERT_EQ(w.reports.size(), 1u);
    EXPECT_TRUE(w.reports[0].passed);
    EXPECT_TRUE(said("Dry run complete: every file in the image verified. Nothing was written."));
    EXPECT_EQ(w.pending_record(), std::nullopt);
    EXPECT_FALSE(fs::exists(state_dir() / PENDING_RECORD_DIR / "record.json"));
    // A dry run gets its own prefix; its staging image is removed while its attempt log stays.
    const auto dirs = attempts("gui-burn-dry");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_FALSE(fs::exists(dirs[0] / STAGING_IMAGE_FILE));
    EXPECT_TRUE(fs::exists(dirs[0] / ATTEMPT_LOG_FILE));
    EXPECT_EQ(SimulatedDrive(temp / "drives/d").load().status, SimulatedDiscStatus::BLANK);
    EXPECT_TRUE(w.burn_button()->isEnabled());
}

TEST_F(BurnFlow, StoppingADryRunsVerificationSaysStoppedAndLeavesBurnsAllowed) {
    drive();
    FlowWindow& w = open(true);
    bool stopped = false;
    w.start_burn();
    ASSERT_TRUE(spin([&] { return !w.any_worker_running(); }, 60'000,
                     [&] {
                         BurnDialog* dialog = w.burn_dialog();
                         // The button text changing to "Stop verification" marks the verification
                         // phase. `stopped` makes the click happen only once.
                         if (!stopped && dialog && dialog->cancel_button()->text() == "Stop verification") {
                             stopped = true;
                             dialog->cancel_button()->click();
                         }
                     }));
    ASSERT_TRUE(stopped);
    ASSERT_EQ(w.reports.size(), 1u);
    EXPECT_TRUE(w.reports[0].cancelled);
    EXPECT_EQ(result_wording(w.reports[0]).headline, "Verification stopped");
    // The mend: a simulation never becomes a pending disc that blocks real burns.
    EXPECT_EQ(w.pending_record(), std::nullopt);
    // With no pending record there is nothing to retry, so verify is disabled while burning stays
    // allowed.
    EXPECT_FALSE(w.verify_action()->isEnabled());
    EXPECT_TRUE(w.burn_button()->isEnabled());
    EXPECT_FALSE(w.box_titled("Verification still pending"));
    for (const auto& box : w.boxes)
        EXPECT_THAT(box.second.toStdString(), ::testing::Not(HasSubstr("written successfully")));
}

TEST_F(BurnFlow, ARealBurnAsksForTheTrayCreatesTheRecordAndClearsItOnceVerified) {
    // With the tray not closing on its own and a reload needed, the flow must ask the user to
    // close the tray before it reads back.
    SimulatedDrive sim = drive([](SimulatedDisc& disc) {
        disc.auto_close_tray = false;
        disc.reload_needed = true;
    });
    FlowWindow& w = open();
    w.review = ReviewChoice{VerificationMode::FULL, false, false};
    bool tray_shown = false, record_seen = false, escape_tried = false;
    w.start_burn();
    ASSERT_EQ(w.reviews, 1);
    // The burn starts once the disc has been looked at again.
    ASSERT_TRUE(spin([&] { return w.burn_dialog() != nullptr; }));
    follow_burn([&](BurnDialog& dialog) {
        // The Escape key is sent once, during the guarded write, and the dialog must stay open and
        // not count as cancelled.
        if (!escape_tried && dialog.guarding_write()) {
            // One stray key during the write must not stop it.
            escape_tried = true;
            QTest::keyClick(&dialog, Qt::Key_Escape);
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_FALSE(dialog.cancelled());
        }
    });
    ASSERT_TRUE(spin([&] { return !w.any_worker_running(); }, 90'000,
                     [&] {
                         BurnDialog* dialog = w.burn_dialog();
                         if (!dialog) return;
                         // The record is read from disk on each turn to prove it existed at some
                         // point between write and verify.
                         if (!record_seen && store().load()) record_seen = true;
                         // When the dialog asks for the tray, the test plays the user: it marks
                         // the tray closed on the simulated disc, which lets readback continue.
                         if (!tray_shown && dialog->tray_label()->tray_request()) {
                             tray_shown = true;
                             EXPECT_EQ(dialog->phase_label()->text(),
                                       "Writing completed — verification not yet performed");
                             SimulatedDisc disc = sim.load();
                             disc.tray_open = false;
                             sim.save(disc);
                         }
                     }));
    EXPECT_TRUE(escape_tried);
    EXPECT_TRUE(record_seen) << "the record exists while the disc is unproven";
    EXPECT_TRUE(tray_shown) << "the user was asked to close the tray";
    ASSERT_EQ(w.reports.size(), 1u);
    EXPECT_TRUE(w.reports[0].passed);
    EXPECT_TRUE(said("Success: all files verified."));
    EXPECT_EQ(store().load(), std::nullopt);
    EXPECT_EQ(w.pending_record(), std::nullopt);
    // Here "gui-burn-" matches only the real burn's folder, since no dry run ran in this test.
    const auto dirs = attempts("gui-burn-");
    ASSERT_EQ(dirs.size(), 1u);
    for (const char* file : {ATTEMPT_LOG_FILE, COMMAND_FILE, "source-manifest.jsonl"})
        EXPECT_TRUE(fs::exists(dirs[0] / file)) << file;
    EXPECT_FALSE(fs::exists(dirs[0] / STAGING_IMAGE_FILE));
    EXPECT_EQ(sim.load().status, SimulatedDiscStatus::CLOSED);
}

TEST_F(BurnFlow, AStoppedVerificationLeavesTheDiscPendingUntilARetryProvesIt) {
    drive();
    FlowWindow& w = open();
    // The default ReviewChoice is returned as the user's answer without showing a dialog.
    w.review = ReviewChoice{};
    bool stopped = false;
    w.start_burn();
    ASSERT_TRUE(spin([&] { return w.burn_dialog() != nullptr; }));
    // Stopping from a worker signal clicks right after the dialog has taken a report, instead of
    // waiting for a spin turn.
    follow_burn([&](BurnDialog& dialog) {
        if (!stopped && dialog.cancel_button()->text() == "Stop verification") {
            stopped = true;
            dialog.cancel_button()->click();
        }
    });
    // After the stop, the pending record must remain, the pending dialog opens, and new burns are
    // blocked.
    ASSERT_TRUE(spin([&] { return !w.any_worker_running(); }));
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(w.pending_record()) << "a written disc whose verification was stopped stays pending";
    EXPECT_TRUE(said("Write complete — verification pending."));
    ASSERT_NE(w.pending_dialog(), nullptr);
    EXPECT_EQ(w.pending_dialog()->windowTitle(), "Write complete — verification pending");
    EXPECT_FALSE(w.burn_button()->isEnabled());

    // Retry from the dialog: the disc is recovered, verified, and the record cleared.
    auto* retry = w.pending_dialog()->findChild<QPushButton*>("retryVerification");
    // Buttons are found by object name, so these lookups depend on the dialog keeping those names.
    ASSERT_NE(retry, nullptr);
    retry->click();
    // Progress exists as soon as the click returns, and a second retry is refused until it ends.
    EXPECT_NE(w.verification_progress(), nullptr);
    EXPECT_FALSE(w.verify_action()->isEnabled()) << "one retry at a time";
    ASSERT_TRUE(spin([&] { return !w.any_worker_running(); }));
    // Two reports: the stopped verification and the retry, which must pass and clear the record.
    ASSERT_EQ(w.reports.size(), 2u);
    EXPECT_TRUE(w.reports.back().passed);
    EXPECT_TRUE(said("Success: all files verified."));
    EXPECT_EQ(store().load(), std::nullopt);
    EXPECT_EQ(w.pending_record(), std::nullopt);
    EXPECT_EQ(w.verification_progress(), nullptr);
    EXPECT_TRUE(w.verify_button()->isHidden());
}

TEST_F(BurnFlow, AFailedWriteKeepsTheRecordBlocksBurnsAndIsDiscardedOnlyWithTheTypedDevice) {
    // The fault fails the write after 64 * 1024 = 65,536 bytes, yet the record stays on disk.
    drive([](SimulatedDisc& disc) { disc.faults.write_error_after_bytes = 64 * 1024; });
    FlowWindow& w = open();
    w.review = ReviewChoice{};
    w.start_burn();
    ASSERT_TRUE(spin([&] { return !w.any_worker_running(); }));
    EXPECT_TRUE(w.box_titled("Write failed"));
    EXPECT_EQ(w.status_text(), "Write did not complete — diagnostic logs kept.");
    ASSERT_TRUE(w.pending_record());
    EXPECT_TRUE(store().load());
    EXPECT_TRUE(w.verify_action()->isEnabled());
    EXPECT_FALSE(w.verify_button()->isHidden());
    EXPECT_FALSE(w.burn_button()->isEnabled());

    // Boxes are cleared so the next check sees only what the second attempt showed.
    w.boxes.clear();
    w.start_burn();
    EXPECT_TRUE(w.box_titled("Verification still pending"));
    EXPECT_EQ(w.status_text(), "New burn blocked: verify the previously written session first.");
    // The count is still 1 because the blocked attempt never reached the review.
    EXPECT_EQ(w.reviews, 1);

    // A wrong word keeps the record; the device discards it, and says the disc stays unproven.
    w.typed = "yes";
    // The first attempt uses the wrong word, so the record must survive it. The prompt text it saw
    // names the device and says the content stays unproven.
    w.discard_pending_verification();
    EXPECT_TRUE(store().load());
    EXPECT_THAT(w.confirmation_text.toStdString(), HasSubstr("remain unproven"));
    EXPECT_THAT(w.confirmation_text.toStdString(), HasSubstr("Type sim:d"));
    w.typed = "sim:d";
    // Only the exact device id discards the record, turns verify off and sets the closing status.
    w.discard_pending_verification();
    EXPECT_EQ(store().load(), std::nullopt);
    EXPECT_EQ(w.pending_record(), std::nullopt);
    EXPECT_FALSE(w.verify_action()->isEnabled());
    EXPECT_EQ(w.status_text(), "Pending verification discarded. The disc's content remains unproven.");
}

TEST_F(BurnFlow, AnInterruptedWriteFoundAtStartIsWordedAsUncertainAndBlocksBurns) {
    drive();
    temp.write("m/a.txt", "alpha");
    Project project;
    project.add_paths({temp / "m"});
    // Writing a record before any window exists stands for a write that was interrupted. The
    // window must find it at startup.
    PendingVerificationStore(state_dir())
        .create(build_manifest(project.items), "sim:d", "ARCHIVE", 4 * 1024 * 1024, BurnMode::SINGLE_SESSION,
                MediaInfo{"sim:d", "BD-R sequential recording"}, 0, 1);
    // No scan, so the state checked comes only from the saved record.
    FlowWindow& w = open(false, false);
    EXPECT_EQ(w.status_text(), "Interrupted write — outcome uncertain. Verification is required.");
    EXPECT_FALSE(w.verify_button()->isHidden());
    EXPECT_FALSE(w.burn_button()->isEnabled());
    w.show_pending_dialog();
    ASSERT_NE(w.pending_dialog(), nullptr);
    EXPECT_EQ(w.pending_dialog()->windowTitle(), "Interrupted write — outcome uncertain");
    auto* text = w.pending_dialog()->findChild<QLabel*>("pendingText");
    ASSERT_NE(text, nullptr);
    EXPECT_THAT(text->text().toStdString(), ::testing::Not(HasSubstr("successfully")));
    EXPECT_FALSE(w.pending_dialog()->findChild<QPushButton*>("retryVerification")->isHidden());
}

TEST_F(BurnFlow, UnreadableSavedStateOffersOnlyDiscardWithItsPathAndCause) {
    drive();
    fs::create_directories(state_dir() / PENDING_RECORD_DIR);
    // The record path is made relative to the temp root because temp.write is given paths under
    // it, as in SetUp. "{not json" cannot be parsed.
    temp.write(fs::relative(state_dir() / PENDING_RECORD_DIR / "record.json", temp.path()).string(), "{not json");
    FlowWindow& w = open();
    EXPECT_TRUE(w.pending_state_error());
    EXPECT_FALSE(w.burn_button()->isEnabled());
    w.show_pending_dialog();
    ASSERT_NE(w.pending_dialog(), nullptr);
    EXPECT_EQ(w.pending_dialog()->windowTitle(), "Saved verification state needs attention");
    // With no readable record there is nothing to verify, so only discard is offered. The text
    // names the record's folder.
    EXPECT_TRUE(w.pending_dialog()->findChild<QPushButton*>("retryVerification")->isHidden());
    EXPECT_FALSE(w.pending_dialog()->findChild<QPushButton*>("discardPending")->isHidden());
    EXPECT_THAT(w.pending_dialog()->findChild<QLabel*>("pendingText")->text().toStdString(),
                HasSubstr((state_dir() / PENDING_RECORD_DIR).string()));
}

}  // namespace
}  // namespace kelvora::testing
