/*
 * Tests how a verification report turns into a result kind, a headline and support text, and how
 * the verification dialog, result icon and expert dialog present it. full builds a full-mode
 * report with fixed figures, with_issues adds mismatch issues to a failed one, and text_of reads a
 * label by object name. The wording test also builds a dialog per case, checking that the dialog
 * shows the same text and icon kind. The other tests check figures, the details toggle and its
 * resizing, the eject callback, the pixels of each painted icon and the copied expert text.
 */
#include "gui/result_dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

namespace kelvora::testing {
namespace {

// Three files and 4096 bytes in full mode; only the pass flag varies.
VerifyReport full(bool passed) {
    VerifyReport report;
    report.passed = passed;
    report.verified_files = 3;
    report.verified_bytes = 4'096;
    report.mode = VerificationMode::FULL;
    return report;
}

// Issue paths are numbered from dir/f0, so the third one is dir/f2.
VerifyReport with_issues(int count) {
    VerifyReport report = full(false);
    for (int i = 0; i < count; ++i) report.issues.push_back({"mismatch", "dir/f" + std::to_string(i), "differs"});
    return report;
}

QString text_of(const QWidget& dialog, const char* name) {
    const auto* label = dialog.findChild<QLabel*>(name);
    // A missing label gives a marker text, so a failing comparison names the label instead of
    // crashing.
    return label ? label->text() : QString("<no %1>").arg(name);
}

TEST(ResultWording, FirstMatchingRuleWins) {
    struct Case {
        const char* what;
        VerifyReport report;
        ResultKind kind;
        const char* headline;
    };
    auto change = [](VerifyReport report, auto edit) {
        edit(report);
        return report;
    };
    // Cases follow the order of the rules: issues beat cancellation, and cancellation beats
    // passing. Mode NONE is inconclusive, and a sample with an exhausted budget is inconclusive
    // unless it passed. A full run with an exhausted budget is partial even when it passed, and a
    // failure without issues is partial.
    const Case cases[] = {
        {"issues win over cancel", change(with_issues(1), [](auto& r) { r.cancelled = true; }), ResultKind::FAILURE,
         "Verification failed"},
        {"cancelled, no issues", change(full(false), [](auto& r) { r.cancelled = true; }), ResultKind::PARTIAL,
         "Verification stopped"},
        {"cancelled although passed", change(full(true), [](auto& r) { r.cancelled = true; }), ResultKind::PARTIAL,
         "Verification stopped"},
        {"no verification", change(full(true), [](auto& r) { r.mode = VerificationMode::NONE; }),
         ResultKind::INCONCLUSIVE, "Verification not performed"},
        {"sample not passed, budget exhausted",
         change(full(false),
                [](auto& r) {
                    r.mode = VerificationMode::SAMPLE;
                    r.budget_exhausted = true;
                }),
         ResultKind::INCONCLUSIVE, "Verification inconclusive"},
        {"sample passed with exhausted budget",
         change(full(true),
                [](auto& r) {
                    r.mode = VerificationMode::SAMPLE;
                    r.budget_exhausted = true;
                }),
         ResultKind::SUCCESS, "Sample verification successful!"},
        {"full passed", full(true), ResultKind::SUCCESS, "Verification successful!"},
        {"full passed with exhausted budget", change(full(true), [](auto& r) { r.budget_exhausted = true; }),
         ResultKind::PARTIAL, "Verification incomplete"},
        {"not passed without issues", full(false), ResultKind::PARTIAL, "Verification incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ResultWording wording = result_wording(c.report);
        // Kinds are compared through to_text so a failure prints their names.
        EXPECT_STREQ(to_text(wording.kind), to_text(c.kind));
        EXPECT_EQ(wording.headline, c.headline);
        // The dialog shows the same wording and mark.
        VerificationDialog dialog(c.report);
        EXPECT_EQ(text_of(dialog, "resultHeading"), c.headline);
        EXPECT_EQ(text_of(dialog, "resultSupport"), wording.support);
        ASSERT_NE(dialog.findChild<ResultIcon*>(), nullptr);
        EXPECT_EQ(dialog.findChild<ResultIcon*>()->kind(), c.kind);
    }
    EXPECT_EQ(result_wording(full(true)).support, "All SHA-256 checks passed.");
}

TEST(VerificationDialog, ShowsFiguresAndTheSampleCoverageOnlyForSamples) {
    VerifyReport sample = full(true);
    sample.mode = VerificationMode::SAMPLE;
    sample.verified_files = 12;
    sample.verified_bytes = 1'500;
    VerificationDialog unknown_totals(sample);
    // Without source totals, both totals read unknown; 1500 bytes shows as 1.5 kB.
    EXPECT_EQ(text_of(unknown_totals, "verificationScope"), "Sample coverage: 12 of unknown files; 1.5 kB of unknown.");
    EXPECT_EQ(text_of(unknown_totals, "verifiedFiles"), "12");
    EXPECT_EQ(text_of(unknown_totals, "verifiedBytes"), "1.5 kB");

    sample.source_files = 400;
    sample.source_bytes = 2'500'000;
    VerificationDialog known_totals(sample);
    // 2,500,000 bytes is 2.5 MB and 2.38 MiB, rounded to 2.4 MiB.
    EXPECT_EQ(text_of(known_totals, "verificationScope"),
              "Sample coverage: 12 of 400 files; 1.5 kB of 2.5 MB (2.4 MiB).");

    VerificationDialog whole(full(true));
    // Only sample reports get a coverage label.
    EXPECT_EQ(whole.findChild<QLabel*>("verificationScope"), nullptr);
    EXPECT_EQ(whole.windowTitle(), "Verification result - Kelvora");
    EXPECT_GE(whole.width(), 450);
    EXPECT_GE(whole.height(), 260);
}

TEST(VerificationDialog, DetailsToggleShowsIssuesAndResizesBothWays) {
    VerifyReport report = with_issues(3);
    report.issues[1].detail = "read error at byte 18874368 after four retries; the drive reported a medium error";
    // 2.04 s is rounded to one decimal: 2.0 s.
    report.duration_s = 2.04;
    VerificationDialog dialog(report);
    dialog.show();
    QToolButton* toggle = dialog.details_button();
    EXPECT_EQ(toggle->text(), "Technical details (3 issues)");
    EXPECT_EQ(toggle->arrowType(), Qt::RightArrow);
    EXPECT_FALSE(dialog.details_area()->isVisible());
    const int collapsed = dialog.height();

    toggle->click();
    EXPECT_TRUE(dialog.details_area()->isVisible());
    EXPECT_EQ(toggle->arrowType(), Qt::DownArrow);
    EXPECT_GT(dialog.height(), collapsed);
    // Opening the details grows the dialog to at least its size hint.
    EXPECT_GE(dialog.height(), dialog.sizeHint().height());
    EXPECT_EQ(text_of(dialog, "verificationSummary"),
              QString::fromStdString(report.summary()) + "\nTarget: unspecified • Duration: 2.0 s");
    auto* table = dialog.findChild<QTableWidget*>("verificationIssues");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Path");
    EXPECT_EQ(table->item(2, 1)->text(), "dir/f2");
    EXPECT_EQ(table->item(2, 2)->toolTip(), "differs");
    EXPECT_GE(table->minimumHeight(), 180);
    // Rows follow the widths the stretched columns got when shown, so a long detail is wrapped, not cut off.
    QApplication::processEvents();
    std::vector<int> shown_heights;
    for (int row = 0; row < 3; ++row) shown_heights.push_back(table->rowHeight(row));
    table->resizeRowsToContents();
    for (int row = 0; row < 3; ++row) EXPECT_EQ(shown_heights[row], table->rowHeight(row)) << row;
    // The row with the long detail is taller because its text wraps.
    EXPECT_GT(table->rowHeight(1), table->rowHeight(0));

    toggle->click();
    EXPECT_FALSE(dialog.details_area()->isVisible());
    EXPECT_EQ(toggle->arrowType(), Qt::RightArrow);
    EXPECT_GE(dialog.height(), 260);
    // Closing the details shrinks the dialog back without dropping below the minimum height.
    EXPECT_LT(dialog.height(), dialog.sizeHint().height() + 180);

    VerificationDialog clean(full(true));
    EXPECT_EQ(clean.details_button()->text(), "Technical details");
    // With no issues there is no count in the button and no table at all.
    EXPECT_EQ(clean.findChild<QTableWidget*>(), nullptr);
}

TEST(VerificationDialog, EjectButtonOnlyWithACallbackAndItEjectsThenCloses) {
    VerificationDialog without(full(true));
    EXPECT_EQ(without.findChild<QPushButton*>("ejectButton"), nullptr);
    // Without a callback, only the close button exists.
    EXPECT_EQ(without.findChildren<QPushButton*>().size(), 1);

    int ejected = 0;
    VerificationDialog with(full(true), nullptr, [&] { ++ejected; });
    with.show();
    auto* eject = with.findChild<QPushButton*>("ejectButton");
    ASSERT_NE(eject, nullptr);
    EXPECT_EQ(eject->text(), "Eject disc");
    // Close is the default button, so pressing Enter does not eject.
    EXPECT_TRUE(with.findChild<QPushButton*>("closeButton")->isDefault());
    eject->click();
    EXPECT_EQ(ejected, 1);
    // The callback runs once, and the dialog then closes as accepted.
    EXPECT_FALSE(with.isVisible());
    EXPECT_EQ(with.result(), QDialog::Accepted);
}

TEST(ResultIcon, PaintsEachKindsCircleAndMark) {
    struct Case {
        ResultKind kind;
        const char* accessible;
        const char* colour;
        // Points are in the 56-pixel icon's coordinates; the mark is painted in #fefefe.
        std::vector<QPoint> mark;    // on the white mark
        std::vector<QPoint> circle;  // inside the circle, off the mark
    };
    const Case cases[] = {
        {ResultKind::SUCCESS, "Passed", "#22834b", {{16, 28}, {24, 36}, {32, 28}, {40, 20}}, {{28, 16}, {24, 44}}},
        {ResultKind::FAILURE, "Failed", "#b83242", {{20, 20}, {28, 28}, {36, 20}, {20, 36}}, {{28, 16}, {16, 28}}},
        {ResultKind::PARTIAL, "Partial", "#a46409", {{19, 28}, {28, 28}, {37, 28}}, {{28, 20}, {28, 36}}},
        {ResultKind::INCONCLUSIVE, "Inconclusive", "#5f84a3", {{28, 18}, {28, 26}, {28, 38}}, {{28, 22}, {20, 28}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accessible);
        ResultIcon icon(c.kind);
        EXPECT_EQ(icon.size(), QSize(56, 56));
        EXPECT_EQ(icon.accessibleName(), c.accessible);
        QImage image(56, 56, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        icon.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        for (QPoint p : c.mark) EXPECT_EQ(image.pixel(p), QColor("#fefefe").rgba()) << p.x() << "," << p.y();
        for (QPoint p : c.circle) EXPECT_EQ(image.pixel(p), QColor(c.colour).rgba()) << p.x() << "," << p.y();
        // The corners lie outside the round circle and stay transparent.
        EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0) << "outside the circle";
        EXPECT_EQ(qAlpha(image.pixel(54, 54)), 0);
        // Three pixels below the top edge must already be the fill colour, with no outline.
        EXPECT_EQ(image.pixel(28, 3), QColor(c.colour).rgba()) << "circle reaches its top edge without an outline";
    }
}

TEST(ExpertDialog, ShowsSectionsInOrderAndCopiesTheWholeText) {
    ExpertDialog dialog({{"Last error", "drive vanished"}, {"Drive", "/dev/sr0\nfirmware 1.00"}});
    // Each section is its title in brackets, then its body, with a blank line between sections and
    // the given order kept.
    const QString expected = "[Last error]\ndrive vanished\n\n[Drive]\n/dev/sr0\nfirmware 1.00";
    EXPECT_EQ(dialog.windowTitle(), "Expert details - Kelvora");
    auto* view = dialog.findChild<QPlainTextEdit*>("expertText");
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(view->toPlainText(), expected);
    QApplication::clipboard()->clear();
    dialog.findChild<QPushButton*>("copyButton")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), expected);
}

}  // namespace
}  // namespace kelvora::testing
