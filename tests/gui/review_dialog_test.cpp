// The review before a real write: Enter never starts it, multisession always verifies everything, and the
// results read after closing follow what the user ticked.
#include "gui/review_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace kelvora::testing {
namespace {

// Builds a dialog with fixed summary values; the 4 is the write speed, which the summary shows as
// "4x", and only the disc name and burn mode vary between tests.
std::unique_ptr<ReviewBurnDialog> review(BurnMode mode, const QString& name = "Holiday 2026") {
    return std::make_unique<ReviewBurnDialog>(name, "1.2 GB (42 files)", "BD-R | 25.0 GB | Blank", "/dev/sr0", 4, mode);
}

// Runs once with the initial focus and once with Start burn focused; in both cases Return must
// close the dialog as Rejected, and afterwards only a mouse click on Start burn gives Accepted.
TEST(ReviewBurnDialogTest, EnterRightAfterOpeningRejects) {
    for (bool on_start_button : {false, true}) {
        SCOPED_TRACE(on_start_button ? "focus on Start burn" : "initial focus");
        auto dialog = review(BurnMode::SINGLE_SESSION);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        if (on_start_button) dialog->start_button()->setFocus();
        // If nothing holds focus, the key goes to the dialog itself so that Return still reaches
        // it.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : dialog.get();
        QTest::keyClick(target, Qt::Key_Return);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
    }
    auto dialog = review(BurnMode::SINGLE_SESSION);
    dialog->show();
    QTest::mouseClick(dialog->start_button(), Qt::LeftButton);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(dialog->start_button()->text(), "Start burn");
}

// Ids 1 and 2 are the sample and no-verification choices, as the single-session test maps them; in
// multisession both are disabled, and even when checked by code verification_mode() still answers
// FULL. The manifest box is disabled too, and embed_manifest() stays false when it is checked.
TEST(ReviewBurnDialogTest, MultisessionVerifiesEverythingAndMayKeepTheDiscOpen) {
    auto dialog = review(BurnMode::MULTISESSION);
    for (int id : {1, 2}) {
        QAbstractButton* choice = dialog->verification_choices()->button(id);
        EXPECT_FALSE(choice->isEnabled());
        EXPECT_EQ(choice->toolTip(), "Multisession requires full SHA-256 verification.");
        choice->setChecked(true);  // even if a choice were forced
        EXPECT_EQ(dialog->verification_mode(), VerificationMode::FULL);
    }
    EXPECT_FALSE(dialog->keep_open_box()->isHidden());
    // The keep-open box is shown here and starts checked, so keep_open() is true until it is
    // unticked.
    EXPECT_TRUE(dialog->keep_open());
    dialog->keep_open_box()->setChecked(false);
    EXPECT_FALSE(dialog->keep_open());

    EXPECT_FALSE(dialog->embed_box()->isEnabled());
    EXPECT_FALSE(dialog->embed_box()->toolTip().isEmpty());
    dialog->embed_box()->setChecked(true);
    EXPECT_FALSE(dialog->embed_manifest());
    EXPECT_THAT(dialog->summary_text().toStdString(), ::testing::HasSubstr("<b>Session mode:</b> Multisession"));
}

// Single session starts at FULL and hides the keep-open box; the box is still checked, yet
// keep_open() is false, so the answer depends on the mode and not on the box alone.
TEST(ReviewBurnDialogTest, SingleSessionResultsFollowTheChoices) {
    auto dialog = review(BurnMode::SINGLE_SESSION);
    EXPECT_EQ(dialog->verification_mode(), VerificationMode::FULL);
    EXPECT_TRUE(dialog->keep_open_box()->isChecked());
    EXPECT_TRUE(dialog->keep_open_box()->isHidden());
    EXPECT_FALSE(dialog->keep_open());

    // Ids map 0 to FULL, 1 to SAMPLE and 2 to NONE; the list ends on 0, so the dialog is back at
    // FULL before the manifest checks.
    const std::pair<int, VerificationMode> choices[] = {
        {1, VerificationMode::SAMPLE}, {2, VerificationMode::NONE}, {0, VerificationMode::FULL}};
    for (const auto& [id, mode] : choices) {
        dialog->verification_choices()->button(id)->click();
        EXPECT_EQ(dialog->verification_mode(), mode) << id;
    }
    EXPECT_EQ(dialog->embed_box()->text(), "Write a self-proving copy of the manifest on the disc (KELVORA-PROOF)");
    EXPECT_FALSE(dialog->embed_manifest());
    dialog->verification_choices()->button(2)->click();
    // Skipping the verification still lets the disc carry its proof: the engine hashes every source for it.
    ASSERT_TRUE(dialog->embed_box()->isEnabled());
    dialog->embed_box()->click();
    EXPECT_TRUE(dialog->embed_manifest());
}

// An empty or blank disc name shows the default; a real name is trimmed and HTML-escaped, and the
// six lines are joined with <br>, so " <Tax & Co> " becomes "&lt;Tax &amp; Co&gt;".
TEST(ReviewBurnDialogTest, SummaryShowsEveryLineEscaped) {
    for (const QString& empty : {QString(), QString("   ")}) {
        auto dialog = review(BurnMode::SINGLE_SESSION, empty);
        EXPECT_THAT(dialog->summary_text().toStdString(), ::testing::HasSubstr("<b>Disc name:</b> (default: CDROM)"));
    }
    auto dialog = review(BurnMode::SINGLE_SESSION, " <Tax & Co> ");
    EXPECT_EQ(dialog->summary_text().toStdString(),
              "<b>Disc name:</b> &lt;Tax &amp; Co&gt;<br><b>Selected data:</b> 1.2 GB (42 files)<br>"
              "<b>Medium:</b> BD-R | 25.0 GB | Blank<br><b>Drive:</b> /dev/sr0<br>"
              "<b>Session mode:</b> Single session<br><b>Write speed:</b> 4x");
    EXPECT_EQ(dialog->windowTitle(), "Review and start burn");
}

}  // namespace
}  // namespace kelvora::testing
