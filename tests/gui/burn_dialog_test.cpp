// The burn progress dialog on a fake clock: the recovery countdown and the tray instruction, the throttled
// speed, the estimate, and what Escape, the close button and the cancel button do before, during and after
// the write.
#include "gui/burn_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "gui/result_dialogs.h"

namespace kelvora::testing {
namespace {

// Full text for a tray request with a 175 s budget, used at the start and again once a stage
// without seconds has cleared the budget.
const QString TRAY_175 = "Close the drive tray to continue verification. User action: 175 seconds remaining.";

// Every stage built here has its third field false.
Stage stage(StageKind kind, std::optional<std::int64_t> seconds = std::nullopt) { return Stage{kind, seconds, false}; }

BurnProgress writing(double fraction, std::optional<double> speed = std::nullopt) {
    BurnProgress progress;
    progress.fraction = fraction;
    // A fixed 1 MiB written, so only fraction and speed vary between reports.
    progress.bytes_written = 1 << 20;
    progress.actual_speed_x = speed;
    return progress;
}

// Answers the question about stopping a running write as a test says.
class AnsweredBurnDialog : public BurnDialog {
public:
    using BurnDialog::BurnDialog;
    bool answer = false;
    int asked = 0;
    std::function<void()> while_asking;

protected:
    // Counts each question and runs `while_asking` while the question is open, so a test can
    // change the stage before the answer is returned.
    bool confirm_stop_writing() override {
        ++asked;
        if (while_asking) while_asking();
        return answer;
    }
};

struct Fixture : ::testing::Test {
    ManualClock clock;
    int cancels = 0;

    // Waits until the window is exposed, so visibility checks and key clicks reach a shown dialog.
    void attach(BurnDialog& dialog) {
        dialog.set_cancel_callback([this] { ++cancels; });
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }
};

using RecoveryCountdownTest = Fixture;
using BurnDialogTest = Fixture;

TEST_F(RecoveryCountdownTest, DeadlinesFollowTheBudgetNotEachText) {
    QObject owner;
    RecoveryCountdown countdown(&owner, clock);
    QStringList shown;
    QObject::connect(&countdown, &RecoveryCountdown::textChanged, [&shown](const QString& text) { shown << text; });
    struct Step {
        const char* what;
        double advance_s;
        std::optional<Stage> stage;  // none: the 100 ms timer's refresh
        QString expected;
    };
    const QString media = "Waiting for the disc to become available.";
    const QString drive = "Waiting for the drive to become available.";
    // Times relative to the first step: 175 at 0 s; 165 at 10 s; 164.5 s left at 10.5 s still
    // reads 165; the same tray text at 40 s keeps the deadline, giving 135. WAITING_MEDIA sets a
    // 90 s deadline that WAITING_DRIVE then keeps: 90 - 20 = 70. A return to CLOSE_TRAY restarts
    // at 120, which is clamped at 0 after 500 s and stays 0 for a later 180.
    const Step steps[] = {
        {"a tray request starts the user's budget", 0, stage(StageKind::CLOSE_TRAY, 175), TRAY_175},
        {"it ticks down without new texts", 10.0, std::nullopt,
         "Close the drive tray to continue verification. User action: 165 seconds remaining."},
        {"rounded up: 164.5 s left still read 165", 0.5, std::nullopt,
         "Close the drive tray to continue verification. User action: 165 seconds remaining."},
        {"the same text 30 s after the last tick does not reset it", 29.5, stage(StageKind::CLOSE_TRAY, 175),
         "Close the drive tray to continue verification. User action: 135 seconds remaining."},
        {"a drive wait starts the media budget from its number", 5, stage(StageKind::WAITING_MEDIA, 90),
         media + " 90 seconds remaining."},
        {"another media text keeps the deadline but shows its message", 20, stage(StageKind::WAITING_DRIVE, 90),
         drive + " 70 seconds remaining."},
        {"back to a tray request: the user's budget starts again from its number", 1, stage(StageKind::CLOSE_TRAY, 120),
         "Close the drive tray to continue verification. User action: 120 seconds remaining."},
        {"at zero it stops", 500, std::nullopt,
         "Close the drive tray to continue verification. User action: 0 seconds remaining."},
        {"and the spent deadline stays for the same budget", 1, stage(StageKind::CLOSE_TRAY, 180),
         "Close the drive tray to continue verification. User action: 0 seconds remaining."},
        {"a stage without seconds is shown as it is", 0, stage(StageKind::READBACK_READY),
         QString::fromUtf8("Verifying disc\u2026")},
        {"after which a budget starts afresh", 0, stage(StageKind::CLOSE_TRAY, 175), TRAY_175},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        clock.advance(step.advance_s);
        if (step.stage)
            countdown.set_stage(*step.stage);
        else
            countdown.refresh();
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(shown.last().toStdString(), step.expected.toStdString());
    }
    // Each text is emitted once, however often the timer refreshes it.
    EXPECT_EQ(shown.size(), static_cast<int>(std::size(steps)) - 2);
    EXPECT_TRUE(countdown.running());
    EXPECT_TRUE(countdown.asks_for_tray());
    countdown.stop();
    EXPECT_FALSE(countdown.running());
}

TEST_F(BurnDialogTest, TrayRequestShowsTheFramedInstructionAndTicksDownLocally) {
    BurnDialog dialog(nullptr, false, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    attach(dialog);
    // The write reaches 100 % before the readback stages begin.
    dialog.update_burn(writing(1.0, 8.0));
    dialog.set_stage(stage(StageKind::READBACK_PREPARING, 60));
    EXPECT_FALSE(dialog.tray_label()->isVisible());
    EXPECT_EQ(dialog.phase_label()->text(),
              QString::fromUtf8("Write complete. Preparing verification\u2026 60 seconds remaining."));
    dialog.set_stage(stage(StageKind::CLOSE_TRAY, 175));

    RecoveryLabel* tray = dialog.tray_label();
    ASSERT_TRUE(tray->isVisible());
    // The left padding of 84 px leaves room for the icon placed at (16, 16).
    EXPECT_EQ(tray->styleSheet(),
              "QLabel { background: #fff7f2; color: #292f38; border: 2px solid #fb6a16; border-radius: 6px; "
              "padding: 16px 16px 16px 84px; }");
    EXPECT_THAT(
        tray->text().toStdString(),
        ::testing::AllOf(::testing::HasSubstr("Close the drive tray</p>"),
                         ::testing::HasSubstr("<b>Please close the drive tray. Leave the disc in the tray.</b>"),
                         ::testing::HasSubstr("Kelvora will automatically start verification when the disc "
                                              "is ready."),
                         ::testing::EndsWith("<p>User action: 175 seconds remaining.</p>")));
    // The accessible description is plain text without the label's HTML, for screen readers.
    EXPECT_EQ(tray->accessibleDescription(),
              "Close the drive tray. Leave the disc in the tray. Verification will start automatically. 175 seconds "
              "remaining.");
    EXPECT_EQ(tray->accessibleName(), "Verification recovery");
    ASSERT_TRUE(tray->icon()->isVisible());
    EXPECT_EQ(tray->icon()->kind(), ResultKind::INCONCLUSIVE);
    EXPECT_EQ(tray->icon()->pos(), QPoint(16, 16));
    EXPECT_EQ(tray->icon()->accessibleName(), "Action required");
    EXPECT_EQ(dialog.phase_label()->text(),
              QString::fromUtf8("Writing completed \u2014 verification not yet performed"));
    EXPECT_EQ(dialog.estimate_label()->text(), "Waiting for you to close the tray");
    EXPECT_EQ(dialog.cancel_button()->text(), "Verify later");
    // While the tray request is shown, the FIFO row, drive-buffer row and speed are hidden.
    EXPECT_FALSE(dialog.fifo_row()->isVisible());
    EXPECT_FALSE(dialog.drive_buffer_row()->isVisible());
    EXPECT_FALSE(dialog.speed_label()->isVisible());

    clock.advance(12.0);
    dialog.countdown()->refresh();
    // 175 - 12 = 163; the countdown ticks on the dialog's fake clock and needs no new stage.
    EXPECT_THAT(tray->text().toStdString(), ::testing::EndsWith("<p>User action: 163 seconds remaining.</p>"));

    dialog.set_stage(stage(StageKind::DISC_CHECK));
    // DISC_CHECK hides the instruction and stops the countdown.
    EXPECT_FALSE(tray->isVisible());
    EXPECT_FALSE(dialog.countdown()->running());
    EXPECT_EQ(dialog.cancel_button()->text(), "Stop verification");
    EXPECT_EQ(dialog.phase_label()->text(), QString::fromUtf8("Write complete \u2014 verification running\u2026"));

    dialog.set_stage(stage(StageKind::CLOSE_TRAY, 175));
    // Accepting the dialog stops a running countdown even during a tray request.
    dialog.accept();
    EXPECT_FALSE(dialog.countdown()->running());
}

TEST(RecoveryLabelTest, PlainStatusIsEscapedAndUnframed) {
    RecoveryLabel label;
    // A tray request comes first, so `show_status` must remove its frame and icon.
    label.show_tray_request("10 seconds remaining.");
    label.show_status("Drive <sr0> & disc");
    // The label text is HTML-escaped, while the accessible description keeps the raw characters.
    EXPECT_EQ(label.text(), "Drive &lt;sr0&gt; &amp; disc");
    EXPECT_EQ(label.accessibleDescription(), "Drive <sr0> & disc");
    EXPECT_TRUE(label.styleSheet().isEmpty());
    EXPECT_TRUE(label.icon()->isHidden());
    EXPECT_FALSE(label.tray_request());
}

TEST_F(BurnDialogTest, SpeedChangesOncePerSecondWithTheLatestValue) {
    BurnDialog dialog(nullptr, false, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    EXPECT_EQ(dialog.speed_label()->text(), QString::fromUtf8("Speed: \u2014"));
    // The throttling timer starts only with the first speed sample.
    EXPECT_FALSE(dialog.speed_timer().isActive());
    QStringList shown;
    auto sample = [&](double speed) {
        dialog.update_burn(writing(0.3, speed));
        if (shown.isEmpty() || shown.last() != dialog.speed_label()->text()) shown << dialog.speed_label()->text();
    };
    // Three seconds of samples ten times a second, the timer ticking after each second.
    for (int second = 0; second < 3; ++second) {
        for (int tenth = 0; tenth < 10; ++tenth) sample(4.0 + second + tenth / 10.0);
        dialog.show_pending_speed();
        if (shown.last() != dialog.speed_label()->text()) shown << dialog.speed_label()->text();
    }
    EXPECT_THAT(shown, ::testing::ElementsAre("Speed: 4.0x", "Speed: 4.9x", "Speed: 5.9x", "Speed: 6.9x"));
    EXPECT_TRUE(dialog.speed_timer().isActive());
    EXPECT_EQ(dialog.speed_timer().interval(), 1000);

    // A tick without news changes nothing; an unknown speed is no news; a negative one reads 0.
    dialog.show_pending_speed();
    dialog.update_burn(writing(0.4));
    dialog.show_pending_speed();
    EXPECT_EQ(dialog.speed_label()->text(), "Speed: 6.9x");
    dialog.update_burn(writing(0.4, -2.0));
    dialog.show_pending_speed();
    // A negative speed is clamped to 0.
    EXPECT_EQ(dialog.speed_label()->text(), "Speed: 0.0x");
}

TEST_F(BurnDialogTest, WriteProgressBarsAndEstimate) {
    BurnDialog dialog(nullptr, false, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    BurnProgress unknown;
    dialog.update_burn(unknown);
    // A maximum of 0 puts the bar in busy mode while the fraction is unknown.
    EXPECT_EQ(dialog.main_bar()->maximum(), 0);
    EXPECT_EQ(dialog.estimate_label()->text(), QString::fromUtf8("Phase remaining: estimating\u2026"));
    EXPECT_EQ(dialog.fifo_bar()->format(), QString::fromUtf8("\u2014"));

    // The estimate of the dialog's own clock: steady progress over ten seconds.
    for (int i = 1; i <= 10; ++i) {
        clock.advance(1.0);
        dialog.update_burn(writing(i * 0.01));
    }
    // The bar runs from 0 to 1000: 10 × 0.01 = 0.1 of the work gives 100.
    EXPECT_EQ(dialog.main_bar()->value(), 100);
    EXPECT_THAT(dialog.estimate_label()->text().toStdString(), ::testing::StartsWith("Phase remaining: ~"));

    BurnProgress reported = writing(0.5);
    // A reported ETA replaces the dialog's own estimate, and 62 s reads "~1:00", so the display
    // does not show it to the second.
    reported.eta_s = 62;
    reported.fifo_percent = 130;
    reported.buffer_percent = -4;
    dialog.update_burn(reported);
    EXPECT_EQ(dialog.estimate_label()->text(), "Phase remaining: ~1:00");
    // FIFO 130 % is clamped to 100 % and a drive buffer of -4 % to 0 %.
    EXPECT_EQ(dialog.fifo_bar()->format(), "100%");
    EXPECT_EQ(dialog.drive_buffer_bar()->format(), "0%");

    reported.fraction = 0.9995;
    // Once the fraction rounds to complete, the estimate reads "finishing" instead of a time.
    dialog.update_burn(reported);
    EXPECT_EQ(dialog.estimate_label()->text(), QString::fromUtf8("Phase remaining: finishing\u2026"));
    reported.fraction = 1.7;
    dialog.update_burn(reported);
    // A fraction above 1 is clamped to the bar's maximum of 1000.
    EXPECT_EQ(dialog.main_bar()->value(), 1000);
    EXPECT_EQ(dialog.phase_label()->text(), QString::fromUtf8("Writing to disc\u2026"));
}

TEST_F(BurnDialogTest, PhaseTextsFollowTheStage) {
    BurnDialog dialog(nullptr, false, VerificationMode::SAMPLE, BurnMode::MULTISESSION, clock);
    dialog.update_manifest(512, 2048, "photos/a.jpg");
    EXPECT_EQ(dialog.phase_label()->text(), QString::fromUtf8("Hashing verification sample\u2026 %1 / %2")
                                                .arg(QString::fromStdString(format_bytes(std::int64_t{512})),
                                                     QString::fromStdString(format_bytes(std::int64_t{2048}))));
    EXPECT_EQ(dialog.phase_label()->toolTip(), "photos/a.jpg");
    // 512 of 2048 bytes hashed is 0.25 of the work, shown as 250.
    EXPECT_EQ(dialog.main_bar()->value(), 250);
    EXPECT_EQ(dialog.cancel_button()->text(), "Cancel burn");

    BuildProgress finishing{10, 10, "(finishing image)", 4096, std::nullopt, false};
    // A build report with no known total switches the bar to busy mode and shows the bytes written
    // so far.
    dialog.update_build(finishing);
    EXPECT_EQ(dialog.phase_label()->text(),
              QString::fromUtf8("Finalizing session image\u2026 %1 written \u2022 finishing filesystem structures")
                  .arg(QString::fromStdString(format_bytes(std::int64_t{4096}))));
    EXPECT_EQ(dialog.main_bar()->maximum(), 0);

    dialog.set_stage(stage(StageKind::IMAGE_CHECK));
    dialog.update_verify(10, 40);
    EXPECT_THAT(dialog.phase_label()->text().toStdString(),
                ::testing::StartsWith("Checking image sample before writing\u2026 "));
    dialog.set_stage(stage(StageKind::DISC_CHECK));
    // A negative done count is clamped to 0 on the bar.
    dialog.update_verify(-5, 40);
    EXPECT_THAT(dialog.phase_label()->text().toStdString(),
                ::testing::StartsWith("Verifying written-disc sample\u2026 "));
    EXPECT_EQ(dialog.main_bar()->value(), 0);
}

TEST_F(BurnDialogTest, TitlesAndFirstCancelTexts) {
    BurnDialog real(nullptr, false, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    BurnDialog dry(nullptr, true, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    EXPECT_EQ(real.windowTitle(), "Burning - Kelvora");
    EXPECT_EQ(real.cancel_button()->text(), "Cancel");
    EXPECT_EQ(dry.windowTitle(), "DRY RUN - Kelvora (nothing is being written)");
    EXPECT_EQ(dry.cancel_button()->text(), "Stop simulation");
    // In a dry run, write progress does not replace "Stop simulation" with "Cancel burn".
    dry.update_burn(writing(0.2));
    EXPECT_EQ(dry.cancel_button()->text(), "Stop simulation");
    // Both dialogs share one clock, so 62 s elapse for each; `refresh_elapsed` formats this as
    // 1:02.
    clock.advance(62.0);
    real.refresh_elapsed();
    EXPECT_EQ(real.elapsed_label()->text(), "Elapsed: 1:02");
}

TEST_F(BurnDialogTest, EscapeAndCloseDoNothingWhileWriting) {
    AnsweredBurnDialog dialog(nullptr, false, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    attach(dialog);
    dialog.set_stage(stage(StageKind::WRITING));
    // A real write in progress: neither Escape nor closing the window may cancel it or ask about
    // stopping.
    dialog.update_burn(writing(0.4));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    dialog.close();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.asked, 0);
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(dialog.cancelled());
    EXPECT_TRUE(dialog.cancel_button()->isEnabled());
    EXPECT_EQ(dialog.cancel_button()->text(), "Cancel burn");
}

TEST_F(BurnDialogTest, CancelWhileWritingAsksAndOnlyAConfirmedStopCancels) {
    AnsweredBurnDialog dialog(nullptr, false, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    attach(dialog);
    dialog.update_burn(writing(0.4));
    // The first question is declined, so nothing is cancelled and the button keeps its text.
    dialog.answer = false;
    QTest::mouseClick(dialog.cancel_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.asked, 1);
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(dialog.cancelled());
    EXPECT_EQ(dialog.cancel_button()->text(), "Cancel burn");

    // The write ends while the question is open: nothing is left to stop, and a cancel now would defer the
    // verification instead.
    dialog.answer = true;
    // Runs while the question is open: the write finishes, so the later "yes" has nothing left to
    // stop.
    dialog.while_asking = [&dialog] { dialog.set_stage(stage(StageKind::READBACK_PREPARING, 60)); };
    QTest::mouseClick(dialog.cancel_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.asked, 2);
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(dialog.cancelled());
    // A progress report that arrives late does not bring the guard back.
    dialog.update_burn(writing(1.0));
    EXPECT_FALSE(dialog.guarding_write());

    AnsweredBurnDialog confirmed(nullptr, false, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    attach(confirmed);
    confirmed.set_stage(stage(StageKind::WRITING));
    confirmed.answer = true;
    // The stop is confirmed during WRITING: the cancel callback runs once and the button is
    // disabled, while the dialog stays open until the burn ends.
    QTest::mouseClick(confirmed.cancel_button(), Qt::LeftButton);
    EXPECT_EQ(confirmed.asked, 1);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(confirmed.cancelled());
    EXPECT_TRUE(confirmed.isVisible());
    EXPECT_EQ(confirmed.cancel_button()->text(), QString::fromUtf8("Cancelling\u2026"));
    EXPECT_FALSE(confirmed.cancel_button()->isEnabled());
}

TEST_F(BurnDialogTest, TheQuestionDefaultsToKeepWriting) {
    BurnDialog dialog(nullptr, false, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    attach(dialog);
    dialog.update_burn(writing(0.4));
    QStringList buttons;
    QString default_button;
    // Answers the open question: Enter, which takes its default button, or a click on "Stop writing".
    auto answer_with = [&](bool stop) {
        // `request_cancel` opens a real modal box; a zero-delay timer runs inside that box's event
        // loop to inspect and answer it.
        QTimer::singleShot(0, [&, stop] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            buttons.clear();
            for (auto* button : box->buttons()) buttons << button->text();
            default_button = box->defaultButton() ? box->defaultButton()->text() : QString();
            // Return picks the box's default button, so keeping the write must be the default.
            if (!stop) return QTest::keyClick(box, Qt::Key_Return);
            for (auto* button : box->buttons())
                if (button->text() == "Stop writing") button->click();
        });
    };
    answer_with(false);
    dialog.request_cancel();
    EXPECT_THAT(buttons, ::testing::UnorderedElementsAre("Keep writing", "Stop writing"));
    EXPECT_EQ(default_button, "Keep writing");
    EXPECT_EQ(cancels, 0);

    answer_with(true);
    dialog.request_cancel();
    // Clicking "Stop writing" cancels, yet the dialog stays open.
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(dialog.isVisible());
}

TEST_F(BurnDialogTest, EscapeOutsideARealWriteIsCancelAndKeepsTheDialogOpen) {
    struct Case {
        const char* what;
        bool dry_run;
        std::function<void(BurnDialog&)> arrange;
        const char* before;
    };
    const Case cases[] = {
        {"hashing", false, [](BurnDialog& d) { d.update_manifest(10, 100, "a"); }, "Cancel burn"},
        {"image check", false, [](BurnDialog& d) { d.set_stage(stage(StageKind::IMAGE_CHECK)); }, "Cancel burn"},
        {"recovery after the write", false,
         [](BurnDialog& d) {
             d.update_burn(writing(1.0));
             d.set_stage(stage(StageKind::CLOSE_TRAY, 175));
         },
         "Verify later"},
        {"verification after the write", false,
         [](BurnDialog& d) {
             d.update_burn(writing(1.0));
             d.set_stage(stage(StageKind::DISC_CHECK));
         },
         "Stop verification"},
        {"a simulated write", true, [](BurnDialog& d) { d.update_burn(writing(0.5)); }, "Stop simulation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cancels = 0;
        AnsweredBurnDialog dialog(nullptr, c.dry_run, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
        attach(dialog);
        c.arrange(dialog);
        EXPECT_EQ(dialog.cancel_button()->text(), c.before);
        // Two Escapes and a close must still produce a single cancel without asking, since no real
        // write is running.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        dialog.close();
        EXPECT_EQ(cancels, 1);
        EXPECT_EQ(dialog.asked, 0);
        EXPECT_TRUE(dialog.cancelled());
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_FALSE(dialog.countdown()->running());
        EXPECT_EQ(dialog.cancel_button()->text(), QString::fromUtf8("Cancelling\u2026"));
        EXPECT_FALSE(dialog.cancel_button()->isEnabled());
        // Later stages change nothing the user sees about the cancel.
        dialog.set_stage(stage(StageKind::CLOSE_TRAY, 100));
        EXPECT_EQ(dialog.cancel_button()->text(), QString::fromUtf8("Cancelling\u2026"));
        EXPECT_FALSE(dialog.countdown()->running());
    }
}

}  // namespace
}  // namespace kelvora::testing
