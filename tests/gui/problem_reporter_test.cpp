// The problem reporter against a scripted receiver: what is approved is what leaves, byte for byte; a
// change withdraws the approval; retries wait for the receiver's delay; closing never abandons a send.
#include "gui/problem_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cstdio>

#include "core/app.h"
#include "report_fakes.h"
#include "support/temp_dir.h"

namespace kelvora::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Reads the whole file as raw bytes and returns an empty string when it cannot be opened, so a
// missing file never equals a non-empty payload.
std::string read_file(const std::filesystem::path& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
        std::fclose(file);
    }
    return text;
}

// Every dialog here talks to a FakeReceiver and reads a clock the test controls, and its save
// prompt and warning box are replaced by lambdas that record into the fields below.
class ReporterFixture : public ::testing::Test {
protected:
    ReporterOptions options() {
        ReporterOptions result;
        result.transport = receiver.transport();
        result.platform = "Debian 12 (Linux 6.1.0-13-amd64)";
        result.now = [this] { return time; };
        result.rebuild_delay = 0ms;
        // Records title, suggested file name and filter in asked_save and answers with whatever
        // save_path holds at that moment, so a test sets save_path before triggering a save.
        result.ask_save_path = [this](QWidget*, const QString& title, const QString& name, const QString& filter) {
            asked_save = {title, name, filter};
            return save_path;
        };
        // Warnings are collected as "title: text" rather than shown, so tests can compare them as
        // a list.
        result.warn = [this](QWidget*, const QString& title, const QString& text) { warnings << title + ": " + text; };
        return result;
    }

    // When `given` is present it replaces the default options entirely; tests that change one
    // option start from options() and edit the copy.
    std::unique_ptr<DiagnosticDialog> open(std::optional<Incident> incident = std::nullopt,
                                           std::optional<ReporterOptions> given = std::nullopt) {
        auto dialog = std::make_unique<DiagnosticDialog>(nullptr, std::move(incident), given ? *given : options());
        // The first preview must be ready before the dialog is returned, otherwise send and review
        // would be refused.
        EXPECT_TRUE(dialog->wait_for_preview());
        return dialog;
    }

    // An ASSERT inside this void helper aborts only the helper, so callers still check the
    // resulting page themselves.
    void send(DiagnosticDialog& dialog) {
        dialog.send();
        ASSERT_TRUE(dialog.wait_for_upload());
    }

    // In these tests, once the pushed answers are used up the next send succeeds with a receipt.
    FakeReceiver receiver;
    std::chrono::steady_clock::time_point time{std::chrono::hours(1000)};
    TempDir dir;
    QString save_path;
    QStringList asked_save;
    QStringList warnings;
};

// One busy answer makes the first send fail; editing then typing must drop the approval, and the
// second send must carry the rebuilt snapshot, not the first.
TEST_F(ReporterFixture, AKeystrokeWithdrawsTheApprovalAndTheNextSendCarriesTheNewSnapshot) {
    receiver.answers.push_back(receiver_error(503, "RECEIVER_BUSY", "1"));
    auto dialog = open();
    ASSERT_TRUE(dialog->preview());
    send(*dialog);
    ASSERT_EQ(dialog->page(), DiagnosticDialog::FAILURE);
    // After a failed send, the approved snapshot is the very one that was previewed.
    ASSERT_EQ(dialog->approved(), dialog->preview());

    // The "Edit report" button is found by its text, since the dialog offers no accessor for it.
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == "Edit report") button->click();
    ASSERT_EQ(dialog->page(), DiagnosticDialog::PREPARE);
    // Returning to the prepare page withdraws the approval before anything is typed.
    EXPECT_FALSE(dialog->approved());
    QTest::keyClicks(dialog->description_edit(), "x");
    // Before the rebuild arrives nothing can be sent: the offer went with the keystroke.
    EXPECT_FALSE(dialog->preview());
    EXPECT_FALSE(dialog->prepare_send_button()->isEnabled());
    // A send with no preview is ignored: no worker starts and the receiver sees nothing.
    dialog->send();
    EXPECT_FALSE(dialog->busy());

    ASSERT_TRUE(dialog->wait_for_preview());
    ASSERT_TRUE(dialog->prepare_send_button()->isEnabled());
    send(*dialog);
    EXPECT_EQ(dialog->page(), DiagnosticDialog::SUCCESS);
    auto payloads = receiver.received();
    ASSERT_EQ(payloads.size(), 2u);
    // The two payloads differ because the second snapshot includes the typed "x".
    EXPECT_NE(payloads[0], payloads[1]);
    EXPECT_EQ(payloads[1], dialog->preview()->payload);
    EXPECT_EQ(dialog->reference_label()->text().toStdString(), "Reference: " + RECEIPT_REFERENCE);
}

// The countdown is checked at 59.5 seconds, where the remaining 0.5 seconds shows as "1 seconds",
// and at exactly 60, where the label empties and the button turns on.
TEST_F(ReporterFixture, ARetryAfterTheReceiversDelaySendsTheIdenticalBytes) {
    receiver.answers.push_back(receiver_error(503, "RECEIVER_BUSY", "60"));
    auto dialog = open();
    send(*dialog);
    ASSERT_EQ(dialog->page(), DiagnosticDialog::FAILURE);
    EXPECT_FALSE(dialog->retry_button()->isEnabled());
    EXPECT_EQ(dialog->retry_label()->text(), "Try again in 60 seconds.");
    // Trying again before the delay has passed sends nothing, so the receiver still holds one
    // payload.
    dialog->try_again();
    EXPECT_EQ(receiver.received().size(), 1u);

    time += 59'500ms;
    dialog->update_retry_state();
    EXPECT_EQ(dialog->retry_label()->text(), "Try again in 1 seconds.");
    EXPECT_FALSE(dialog->retry_button()->isEnabled());
    time += 500ms;
    dialog->update_retry_state();
    EXPECT_EQ(dialog->retry_label()->text(), "");
    ASSERT_TRUE(dialog->retry_button()->isEnabled());
    dialog->retry_button()->click();
    ASSERT_TRUE(dialog->wait_for_upload());
    EXPECT_EQ(dialog->page(), DiagnosticDialog::SUCCESS);
    auto payloads = receiver.received();
    ASSERT_EQ(payloads.size(), 2u);
    // The retry resent the approved bytes unchanged.
    EXPECT_EQ(payloads[0], payloads[1]);
}

TEST_F(ReporterFixture, ANonRetryableResultNeverOffersTryAgain) {
    // A 422 answer carries a Retry-After of 30, yet must never offer a retry at 0, 30 or 3600
    // seconds later; saving stays available.
    receiver.answers.push_back(receiver_error(422, "SENSITIVE_CONTENT", "30"));
    auto dialog = open();
    send(*dialog);
    ASSERT_EQ(dialog->page(), DiagnosticDialog::FAILURE);
    for (auto step : {0s, 30s, 3600s}) {
        time += step;
        dialog->update_retry_state();
        EXPECT_FALSE(dialog->retry_button()->isEnabled()) << step.count();
        EXPECT_EQ(dialog->retry_label()->text(), "");
    }
    dialog->try_again();
    EXPECT_EQ(receiver.received().size(), 1u);
    EXPECT_TRUE(dialog->failure_save_button()->isEnabled());
}

TEST_F(ReporterFixture, ClosingDuringASendCancelsItAndClosesOnlyWhenTheWorkerHasEnded) {
    // The fake receiver holds the request open, keeping the worker busy until the send is
    // cancelled.
    receiver.hold = true;
    auto dialog = open();
    dialog->show();
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    dialog->send();
    ASSERT_EQ(dialog->page(), DiagnosticDialog::SENDING);
    ASSERT_TRUE(dialog->busy());
    // Accepting during a send does not close the dialog.
    dialog->accept();
    EXPECT_TRUE(dialog->isVisible());
    // Passes if close() is refused, or if the dialog is still busy after the close attempt.
    EXPECT_TRUE(dialog->close() == false || dialog->busy());
    // Rejecting cancels the send: the cancel button is disabled, the status says to wait, and
    // finished is not yet emitted.
    dialog->reject();
    EXPECT_TRUE(dialog->busy());
    EXPECT_FALSE(dialog->cancel_button()->isEnabled());
    EXPECT_EQ(dialog->sending_status()->text(), "Cancelling safely… Please wait for the request to stop.");
    EXPECT_EQ(finished.count(), 0);
    // Only after the worker ends does the dialog finish once, rejected and hidden.
    ASSERT_TRUE(dialog->wait_for_upload());
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(ReporterFixture, SavingFromFailureWritesTheApprovedBytes) {
    receiver.answers.push_back(receiver_error(503, "RECEIVER_BUSY", "60"));
    auto dialog = open();
    send(*dialog);
    ASSERT_EQ(dialog->page(), DiagnosticDialog::FAILURE);
    // The path the save prompt will answer with.
    save_path = QString::fromStdString((dir / "report.zip").string());
    dialog->failure_save_button()->click();
    ASSERT_EQ(dialog->page(), DiagnosticDialog::SAVED);
    // The prompt suggests the approved report's incident id with a .zip extension.
    EXPECT_EQ(asked_save,
              (QStringList{"Save diagnostic report", QString::fromStdString(dialog->approved()->incident_id) + ".zip",
                           "ZIP files (*.zip)"}));
    EXPECT_EQ(read_file(dir / "report.zip"), dialog->approved()->payload);
    EXPECT_EQ(read_file(dir / "report.zip"), receiver.received().at(0));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "report.zip").c_str(), &info), 0);
    // The saved file is readable and writable by the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The label gives the file name and its destination folder on separate lines.
    EXPECT_EQ(dialog->saved_file_label()->text(),
              "File: report.zip\nDestination: " + QString::fromStdString(dir.path().string()));

    // An unwritable place warns and keeps the page.
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == "Back" && button->isVisibleTo(dialog.get())) button->click();
    // Back leads from the saved page to the failure page.
    ASSERT_EQ(dialog->page(), DiagnosticDialog::FAILURE);
    // A path inside a folder that does not exist cannot be written.
    save_path = QString::fromStdString((dir / "missing" / "report.zip").string());
    dialog->save();
    EXPECT_EQ(dialog->page(), DiagnosticDialog::FAILURE);
    EXPECT_EQ(warnings, QStringList{"Cannot save report: Choose a writable location and try again."});
}

TEST_F(ReporterFixture, AMissingSchemaDisablesSendingReviewingAndSaving) {
    ReporterOptions given = options();
    // Pointing the schemas at a folder that does not exist leaves the dialog unable to build any
    // snapshot.
    given.settings.schema_dir = dir / "no-schemas";
    auto dialog = open(std::nullopt, given);
    EXPECT_FALSE(dialog->preview());
    EXPECT_FALSE(dialog->error_label()->isHidden());
    EXPECT_EQ(dialog->error_label()->text(), "Kelvora could not prepare this report. Try reopening the reporter.");
    EXPECT_FALSE(dialog->prepare_send_button()->isEnabled());
    EXPECT_FALSE(dialog->review_button()->isEnabled());
    EXPECT_FALSE(dialog->more_options_button()->isEnabled());
    // Both calls are ignored: the page stays on prepare and nothing reaches the receiver.
    dialog->send();
    dialog->review();
    EXPECT_EQ(dialog->page(), DiagnosticDialog::PREPARE);
    EXPECT_TRUE(receiver.received().empty());
}

// Builds a write incident whose drive, medium and result fields feed the summary rows checked in
// the review test.
Incident write_incident() {
    IncidentRecorder recorder("write");
    recorder.update({.write_result = "passed",
                     .verification_result = "pending",
                     .error_code = "WRITE_ERROR",
                     .recovery_attempts = 2});
    // A report carries at least one event; an incident without any is refused before anything is shown.
    recorder.event("WRITE_FAILED", "write", "error");
    Incident incident = recorder.incident();
    incident.manufacturer = "SIM";
    incident.model = "Writer 9";
    incident.firmware = "1.00";
    incident.medium_type = "BD-R";
    incident.session_count = 1;
    return incident;
}

TEST_F(ReporterFixture, ReviewShowsTheSummaryTheFilterNoticeAndTheExactEntries) {
    auto dialog = open(write_incident());
    // The typed path must not appear in the reviewed description, and the filter notice must be
    // shown.
    QTest::keyClicks(dialog->description_edit(), "My files are in /home/alice/secret.txt");
    ASSERT_TRUE(dialog->wait_for_preview());
    dialog->review();
    ASSERT_EQ(dialog->page(), DiagnosticDialog::REVIEW);
    // rows.value returns an empty string for a missing row, so a short summary fails the
    // comparison rather than crashing; row 2 is not checked.
    QStringList rows = dialog->summary_label()->text().split('\n');
    EXPECT_EQ(rows.value(0), "Kelvora version: " + QString::fromUtf8(std::string(APP_VERSION).c_str()));
    EXPECT_EQ(rows.value(1), "Operating system: Debian 12");
    EXPECT_EQ(rows.mid(3), (QStringList{"Error information: The drive reported a problem while writing.",
                                        "Operation: Disc writing", "Drive: SIM Writer 9 (firmware 1.00)",
                                        "Disc: BD-R • 1 recorded session(s)", "Physical write: Completed successfully",
                                        "Verification: Awaiting completion", "Recovery attempts: 2"}));
    EXPECT_TRUE(dialog->filter_notice()->isVisibleTo(dialog.get()));
    EXPECT_THAT(dialog->review_description()->toPlainText().toStdString(), ::testing::Not(HasSubstr("alice")));
    // Each of the three tabs must show its entry's name and exact text from the preview.
    ASSERT_EQ(dialog->entry_tabs()->count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dialog->entry_tabs()->tabText(i).toStdString(), dialog->preview()->entries[i].name);
        auto* view = qobject_cast<QPlainTextEdit*>(dialog->entry_tabs()->widget(i));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->toPlainText().toStdString(), dialog->preview()->entries[i].text);
    }

    // Without diagnostics only the version and system rows remain.
    dialog->diagnostics_box()->setChecked(false);
    ASSERT_TRUE(dialog->wait_for_preview());
    EXPECT_EQ(dialog->page(), DiagnosticDialog::PREPARE);
    dialog->review();
    EXPECT_EQ(dialog->summary_label()->text().split('\n').size(), 3);
}

TEST_F(ReporterFixture, UpdatingTheIncidentRetitlesAndRebuildsUnlessBusy) {
    auto dialog = open();
    EXPECT_EQ(dialog->prepare_title()->text(), "Report a problem");
    Incident unclean = Incident::unclean();
    // A new incident while idle retitles the prompt and rebuilds the preview with the new incident
    // id.
    dialog->update_incident(unclean);
    ASSERT_TRUE(dialog->wait_for_preview());
    EXPECT_EQ(dialog->prepare_context()->text(),
              "Kelvora did not close normally last time. Would you like to report the problem?");
    EXPECT_EQ(dialog->preview()->incident_id, unclean.incident_id);

    receiver.hold = true;
    dialog->send();
    ASSERT_TRUE(dialog->busy());
    // While a send is running, a new incident is ignored and the current incident id stays.
    dialog->update_incident(write_incident());
    EXPECT_EQ(dialog->incident().incident_id, unclean.incident_id);
    // Cancelling lets the held request end, so the worker has stopped before the dialog is
    // destroyed.
    dialog->cancel_upload();
    ASSERT_TRUE(dialog->wait_for_upload());
}

// A keystroke on the largest report the limits allow only withdraws the approval: the snapshot is rebuilt
// off the interface thread once typing pauses. The times are printed as a figure, never asserted.
TEST_F(ReporterFixture, AKeystrokeOnTheLargestReportDefersTheRebuildAndTheNextPreviewHasTheTypedText) {
    IncidentRecorder recorder("write");
    // Adds MAX_INCIDENT_EVENTS minus one events, since the loop starts at one.
    for (std::size_t i = 1; i < MAX_INCIDENT_EVENTS; ++i)
        recorder.event("UNEXPECTED_EXCEPTION", "application", "error");
    Incident incident = recorder.incident();
    std::string text;
    while (text.size() < MAX_TEXT_BYTES / 4) text += "the disc stopped spinning ";

    QElapsedTimer build;
    build.start();
    // The snapshot is built directly and timed, so the figure can set the rebuild cost beside the
    // per-keystroke cost.
    ReportSnapshot largest = build_snapshot(incident, text, true, "Debian 12 (Linux 6.1.0)");
    const qint64 build_ms = build.elapsed();

    ReporterOptions given = options();
    // A 150 ms delay lets the twenty quick key clicks fall within one pause, so the rebuild is
    // still pending when typing ends.
    given.rebuild_delay = 150ms;
    auto dialog = open(incident, given);
    dialog->description_edit()->setPlainText(QString::fromStdString(text));
    ASSERT_TRUE(dialog->wait_for_preview());
    std::vector<qint64> keystrokes;
    // Each key click is timed on its own.
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer key;
        key.start();
        QTest::keyClick(dialog->description_edit(), Qt::Key_B);
        keystrokes.push_back(key.elapsed());
    }
    // Right after the last keystroke the rebuild must still be waiting.
    EXPECT_TRUE(dialog->refreshing()) << "the rebuild waits for a pause in typing";
    ASSERT_TRUE(dialog->wait_for_preview());
    std::sort(keystrokes.begin(), keystrokes.end());
    std::printf(
        "[ figure ] snapshot rebuild (off the interface thread) %lld ms for %zu payload bytes; "
        "interface thread per keystroke median %lld ms, max %lld ms\n",
        static_cast<long long>(build_ms), largest.payload.size(), static_cast<long long>(keystrokes[10]),
        static_cast<long long>(keystrokes.back()));
    ASSERT_TRUE(dialog->preview());
    // The twenty b's land before the description, where the cursor sits after setPlainText, and
    // the rebuilt first entry must contain them.
    EXPECT_THAT(dialog->preview()->entries[0].text, HasSubstr("bbbbbbbbbbbbbbbbbbbbthe disc"));
}

}  // namespace
}  // namespace kelvora::testing
