/*
 * Builds what the user sees after a verification. result_wording reduces a VerifyReport to a kind,
 * a headline and a supporting sentence. VerificationDialog shows that kind through a painted
 * ResultIcon, the verified-file and verified-byte figures, a coverage line for sample runs, and a
 * collapsed details area with the summary and an issue table. The details toggle calls
 * set_details_visible, which resizes the dialog and uses wrapped_height so wrapped labels are not
 * clipped. ExpertDialog joins named sections into one text through compose and keeps it in text_,
 * so the view, the copy button and set_sections all work on the same string.
 */
#include "gui/result_dialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/theme.h"

namespace kelvora {

namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Makes the large bold number of a figure, two points above the label's default size; the object
// name lets the stylesheet or a test find each figure.
QLabel* figure_value(const QString& text, const char* object_name) {
    auto* label = new QLabel(text);
    label->setObjectName(object_name);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 2);
    label->setFont(font);
    return label;
}

// Stacks the value over its caption with no margins; the returned box has no parent until a layout
// adopts it and thereby takes ownership.
QWidget* figure(QLabel* value, const QString& caption_text) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* caption = new QLabel(caption_text);
    caption->setObjectName("secondaryText");
    column->addWidget(value);
    column->addWidget(caption);
    return box;
}

}  // namespace

namespace {

// The word, accessible name and circle colour for one ResultKind.
struct KindLook {
    const char* text;
    const char* accessible_name;
    const char* colour;
};

const KindLook& look_of(ResultKind kind) {
    // In the order of ResultKind.
    static const KindLook LOOKS[] = {{"success", "Passed", "#22834b"},
                                     {"failure", "Failed", "#b83242"},
                                     {"partial", "Partial", "#a46409"},
                                     {"inconclusive", "Inconclusive", "#5f84a3"}};
    // Indexes the table by the enum's underlying value, so the entries must stay in ResultKind
    // order and kind must be one of the four enumerators.
    return LOOKS[static_cast<int>(kind)];
}

}  // namespace

// Returns the lower-case word from the table, e.g. "partial" for ResultKind::PARTIAL.
const char* to_text(ResultKind kind) { return look_of(kind).text; }

ResultIcon::ResultIcon(ResultKind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    // 56 by 56 leaves a two-pixel margin around the 52-pixel circle drawn at offset 2, 2.
    setFixedSize(56, 56);
    set_kind(kind);
}

// Stores the kind, gives screen readers its word (e.g. "Failed"), and schedules a repaint so
// paintEvent draws the new mark.
void ResultIcon::set_kind(ResultKind kind) {
    kind_ = kind;
    setAccessibleName(look_of(kind).accessible_name);
    update();
}

QColor ResultIcon::color_of(ResultKind kind) { return QColor(look_of(kind).colour); }

// Fills the circle with no outline, then switches to a 4-pixel, round-capped white pen with no
// brush; every mark is laid out around the centre at 28, 28.
void ResultIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_of(kind_));
    painter.drawEllipse(QRectF(2, 2, 52, 52));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(BRAND_WHITE), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (kind_) {
        case ResultKind::SUCCESS: {
            // Three points joined into a tick, from lower-left down to the bottom point and up to
            // the right.
            const QPointF tick[] = {{16, 28}, {24, 36}, {40, 20}};
            painter.drawPolyline(tick, 3);
            break;
        }
        case ResultKind::FAILURE:
            // Two crossing diagonals make the cross.
            painter.drawLine(QPointF(20, 20), QPointF(36, 36));
            painter.drawLine(QPointF(36, 20), QPointF(20, 36));
            break;
        case ResultKind::PARTIAL:
            // A single horizontal bar through the centre.
            painter.drawLine(QPointF(19, 28), QPointF(37, 28));
            break;
        case ResultKind::INCONCLUSIVE:
            // A dot above a vertical bar; the wide round-capped pen makes drawPoint a visible dot.
            painter.drawPoint(QPointF(28, 18));
            painter.drawLine(QPointF(28, 26), QPointF(28, 38));
            break;
    }
}

// The rules are checked in a fixed order and the first match wins, so a stronger warning always
// hides a weaker one. Example: a cancelled report with one issue reads "Verification failed", not
// "Verification stopped".
ResultWording result_wording(const VerifyReport& report) {
    if (!report.issues.empty())
        return {ResultKind::FAILURE, "Verification failed",
                "Some files could not be verified. Review the details below."};
    // Reached only when there are no issues, so a cancelled run is merely incomplete, never
    // failed.
    if (report.cancelled)
        return {ResultKind::PARTIAL, "Verification stopped",
                "Only completed files were checked. Verification is incomplete."};
    if (report.mode == VerificationMode::NONE)
        return {ResultKind::INCONCLUSIVE, "Verification not performed", "No SHA-256 verification was performed."};
    // A run that did not pass and ran out of budget proves nothing either way, so it is
    // inconclusive rather than failed.
    if (!report.passed && report.budget_exhausted)
        return {ResultKind::INCONCLUSIVE, "Verification inconclusive",
                "No complete sample file was verified. Retry or use full verification."};
    // A passing sample run is a success, but its supporting sentence says it is not a full
    // verification.
    if (report.passed && report.mode == VerificationMode::SAMPLE)
        return {ResultKind::SUCCESS, "Sample verification successful!",
                "The selected SHA-256 sample passed. This is not a full verification."};
    // Full success needs passed with the budget not exhausted; a passing FULL run whose budget ran
    // out falls through to the catch-all.
    if (report.passed && !report.budget_exhausted)
        return {ResultKind::SUCCESS, "Verification successful!", "All SHA-256 checks passed."};
    // Catch-all: e.g. a passing FULL run with budget_exhausted set, or a run that neither passed
    // nor has issues or an exhausted budget.
    return {ResultKind::PARTIAL, "Verification incomplete",
            "A complete verification result is unavailable. Retry verification."};
}

QString sample_coverage_text(const VerifyReport& report) {
    // Either source total may be absent; each then reads "unknown". Example: 3 verified files of
    // 40 with unknown source bytes reads "Sample coverage: 3 of 40 files; <verified bytes> of
    // unknown."
    QString files = report.source_files ? QString::number(*report.source_files) : QString("unknown");
    QString bytes = report.source_bytes ? qtext(format_bytes(*report.source_bytes)) : QString("unknown");
    return QString("Sample coverage: %1 of %2 files; %3 of %4.")
        .arg(QString::number(report.verified_files), files, qtext(format_bytes(report.verified_bytes)), bytes);
}

VerificationDialog::VerificationDialog(const VerifyReport& report, QWidget* parent,
                                       std::function<void()> eject_callback)
    : QDialog(parent), eject_callback_(std::move(eject_callback)) {
    // Computed once; the icon kind, the headline and the support line all come from it.
    const ResultWording wording = result_wording(report);
    setWindowTitle("Verification result - Kelvora");
    setWindowIcon(application_icon());
    // Applies the stylesheet to the dialog itself, so its widgets are styled whatever the parent
    // is.
    setStyleSheet(APP_STYLESHEET);
    setModal(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 16);
    outer->setSpacing(16);

    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    // Top-aligned so the icon stays level with the headline when the wrapped text grows taller
    // than the icon.
    top->addWidget(new ResultIcon(wording.kind), 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(6);
    auto* heading = new QLabel(wording.headline);
    heading->setObjectName("resultHeading");
    heading->setWordWrap(true);
    QFont heading_font = heading->font();
    heading_font.setBold(true);
    // Three points above the default size, one more than the figures below.
    heading_font.setPointSizeF(heading_font.pointSizeF() + 3);
    heading->setFont(heading_font);
    auto* support = new QLabel(wording.support);
    support->setObjectName("resultSupport");
    support->setWordWrap(true);
    words->addWidget(heading);
    words->addWidget(support);
    top->addLayout(words, 1);
    outer->addLayout(top);

    auto* figures = new QHBoxLayout;
    // Both figures get stretch 1, so they share the row's width equally.
    figures->addWidget(figure(figure_value(QString::number(report.verified_files), "verifiedFiles"), "Files verified"),
                       1);
    figures->addWidget(
        figure(figure_value(qtext(format_bytes(report.verified_bytes)), "verifiedBytes"), "Data verified"), 1);
    outer->addLayout(figures);

    // Only a sample run shows the coverage sentence.
    if (report.mode == VerificationMode::SAMPLE) {
        auto* scope = new QLabel(sample_coverage_text(report));
        scope->setObjectName("verificationScope");
        scope->setWordWrap(true);
        outer->addWidget(scope);
    }

    details_button_ = new QToolButton;
    QString toggle_text = "Technical details";
    // The count is added only when there are issues, e.g. "Technical details (2 issues)".
    if (!report.issues.empty()) toggle_text += QString(" (%1 issues)").arg(report.issues.size());
    details_button_->setText(toggle_text);
    details_button_->setCheckable(true);
    details_button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The right arrow marks the collapsed state; set_details_visible switches it to a down arrow
    // while the area is shown.
    details_button_->setArrowType(Qt::RightArrow);
    outer->addWidget(details_button_, 0, Qt::AlignLeft);

    details_area_ = new QWidget;
    auto* details = new QVBoxLayout(details_area_);
    details->setContentsMargins(0, 0, 0, 0);
    auto* lines = new QLabel;
    // Plain text, so paths or details containing '<' or '&' show literally instead of being read
    // as rich text.
    lines->setTextFormat(Qt::PlainText);
    lines->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->setWordWrap(true);
    // An empty target kind reads "unspecified".
    const QString target = report.target_kind.empty() ? QString("unspecified") : qtext(report.target_kind);
    lines->setText(qtext(report.summary()) + "\n" +
                   QString("Target: %1 • Duration: %2 s").arg(target).arg(report.duration_s, 0, 'f', 1));
    lines->setObjectName("verificationSummary");
    details->addWidget(lines);
    if (!report.issues.empty()) {
        // One row per issue, with three columns in the order kind, path, detail.
        auto* table = new QTableWidget(static_cast<int>(report.issues.size()), 3);
        table->setObjectName("verificationIssues");
        table->setHorizontalHeaderLabels({"Kind", "Path", "Detail"});
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
        table->verticalHeader()->setVisible(false);
        // Rows follow the widths the stretched columns get once shown, so long details wrap instead of being cut.
        table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setMinimumHeight(180);
        int row = 0;
        for (const auto& issue : report.issues) {
            int column = 0;
            // Walks the three fields in column order; each cell's tooltip repeats its text, so a
            // cut-off value can be read by hovering.
            for (const std::string* field : {&issue.kind, &issue.path, &issue.detail}) {
                auto* cell = new QTableWidgetItem(qtext(*field));
                cell->setToolTip(cell->text());
                table->setItem(row, column++, cell);
            }
            ++row;
        }
        details->addWidget(table);
    }
    // Hidden before the first sizing, so the initial height leaves out the summary and the table.
    details_area_->setVisible(false);
    outer->addWidget(details_area_);
    // Each toggle shows or hides the area and resizes the dialog.
    connect(details_button_, &QToolButton::toggled, this, &VerificationDialog::set_details_visible);

    outer->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // The eject button exists only when a callback was passed.
    if (eject_callback_) {
        auto* eject = new QPushButton("Eject disc");
        eject->setObjectName("ejectButton");
        // The icon is added only when the icon theme provides one; otherwise the button shows text
        // only.
        if (QIcon::hasThemeIcon("media-eject")) eject->setIcon(tinted_button_icon(QIcon::fromTheme("media-eject")));
        // Runs the callback first and then accepts, so the dialog closes only after the eject
        // request has been made.
        connect(eject, &QPushButton::clicked, this, [this] {
            eject_callback_();
            accept();
        });
        buttons->addWidget(eject);
    }
    auto* close = new QPushButton("Close");
    close->setObjectName("closeButton");
    // Close is the default button, so Enter closes the dialog.
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    outer->addLayout(buttons);
    // Starts 450 wide and at least 260 tall, or taller when the wrapped text needs more height at
    // that width.
    resize(450, std::max(260, wrapped_height(450)));
}

int VerificationDialog::wrapped_height(int width) const {
    // Word-wrapped labels need more height at a given width than the minimum size hint admits; without this
    // floor the supporting sentence and the coverage line are clipped.
    return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : 0;
}

void VerificationDialog::set_details_visible(bool visible) {
    details_area_->setVisible(visible);
    details_button_->setArrowType(visible ? Qt::DownArrow : Qt::RightArrow);
    // Recomputes the layout immediately, so the size hints read below already reflect the shown or
    // hidden area.
    layout()->activate();
    const int width = std::max(450, minimumSizeHint().width());
    // Opening grows to sizeHint, which includes the table; closing shrinks to minimumSizeHint, so
    // the dialog collapses back. Either way it keeps at least 450 by 260 and the height the
    // wrapped text needs at that width.
    const int height = visible ? std::max(260, sizeHint().height()) : std::max(260, minimumSizeHint().height());
    resize(width, std::max(height, wrapped_height(width)));
}

QString ExpertDialog::compose(const Sections& sections) {
    QStringList blocks;
    // Example: sections ("Drive", "x") and ("Disc", "y") give "[Drive]\nx\n\n[Disc]\ny"; no
    // sections give an empty string.
    for (const auto& [name, text] : sections) blocks << QString("[%1]\n%2").arg(name, text);
    return blocks.join("\n\n");
}

// text_ is composed in the initializer list, so it is ready before the view and the copy button
// use it.
ExpertDialog::ExpertDialog(const Sections& sections, QWidget* parent) : QDialog(parent), text_(compose(sections)) {
    setWindowTitle("Expert details - Kelvora");
    setModal(true);
    resize(720, 520);
    auto* layout = new QVBoxLayout(this);
    auto* view = new QPlainTextEdit;
    view->setObjectName("expertText");
    view->setReadOnly(true);
    view->setPlainText(text_);
    layout->addWidget(view);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* copy = new QPushButton("Copy to clipboard");
    copy->setObjectName("copyButton");
    // Copies text_, not what the view shows; the two stay equal because set_sections updates both.
    connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(text_); });
    auto* close = new QPushButton("Close");
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(copy);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}

void ExpertDialog::set_sections(const Sections& sections) {
    text_ = compose(sections);
    // Finds the view by its object name; without it only text_ changes.
    if (auto* view = findChild<QPlainTextEdit*>("expertText")) view->setPlainText(text_);
}

}  // namespace kelvora
