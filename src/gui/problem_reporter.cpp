/*
 * Runs the modal "report a problem" dialog: it builds a privacy-filtered diagnostic snapshot from
 * the user's text and the incident, shows the exact bundle files for review, then uploads that
 * snapshot on a worker thread or saves it as a ZIP. Each edit calls refresh_preview, which drops
 * the current preview and approval and bumps generation_. The debounced rebuild_timer_ then calls
 * start_build, which builds the snapshot on a QThread, and build_finished accepts the result only
 * if no newer edit happened meanwhile. send copies preview_ into approved_ and start_upload hands
 * that shared snapshot to an UploadWorker. upload_ended then shows the success page, or the
 * failure page with a retry countdown; while busy() holds, edits, saves and closes are held back
 * or deferred.
 */
#include "gui/problem_reporter.h"

#include "core/log.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "core/json.h"
#include "gui/result_dialogs.h"
#include "gui/theme.h"

namespace kelvora {

namespace {

// Passes the byte length explicitly, so the view needs no terminating NUL and embedded NULs are
// kept.
QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

constexpr char SHARING_NOTICE[] =
    "By clicking Send report, you agree to share the information in this report with Kelvora Support.";

// Plain-text format makes report contents that contain markup characters show literally instead of
// being read as rich text.
QLabel* text_label(const QString& text, const char* object_name = nullptr) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (object_name) label->setObjectName(object_name);
    return label;
}

// Bold and three points above the label's default size; the object name lets the stylesheet target
// headings.
QLabel* heading(const QString& text) {
    QLabel* label = text_label(text, "diagnosticHeading");
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 3);
    label->setFont(font);
    return label;
}

QLabel* section(const QString& text) {
    QLabel* label = text_label(text, "diagnosticSection");
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Tries the theme icon first, then the resource fallback; if both are missing, the null icon is
// returned untinted and the button shows no icon. Primary buttons get white glyphs, others
// BUTTON_ICON_COLOR.
QIcon button_icon(const char* theme_name, bool primary, const QString& fallback = {}) {
    QIcon icon = QIcon::fromTheme(theme_name);
    if (icon.isNull() && !fallback.isEmpty()) icon = QIcon(fallback);
    if (icon.isNull()) return icon;
    return tinted_button_icon(icon, primary ? QColor(BRAND_WHITE) : QColor(BUTTON_ICON_COLOR));
}

// autoDefault is off so Enter does not press whichever button has focus; show_page sets the single
// default button for each page.
QPushButton* button(const QString& text, const char* icon = nullptr, bool primary = false,
                    const QString& fallback = {}) {
    auto* result = new QPushButton(text);
    if (primary) result->setObjectName("primaryBurn");
    if (icon) result->setIcon(button_icon(icon, primary, fallback));
    result->setAutoDefault(false);
    return result;
}

// Hands the new page back through the reference and returns its layout; margins are zero because
// the dialog's outer layout supplies them.
QVBoxLayout* new_page(QWidget*& page) {
    page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    return layout;
}

// The leading stretch pushes the widgets to the right edge, kept in the order given.
QHBoxLayout* right_aligned(std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QWidget* widget : widgets) row->addWidget(widget);
    return row;
}

// Returns a new label on each call because a widget can have only one parent, and both the prepare
// and review pages show the notice.
QLabel* sharing_notice() {
    QLabel* label = text_label(SHARING_NOTICE, "secondaryText");
    label->setToolTip(qtext(PRIVACY_NOTICE));
    label->setAccessibleDescription(qtext(PRIVACY_NOTICE));
    return label;
}

// Exact, case-sensitive matches checked first by report_error_text; codes not listed fall through
// to the generic lookup.
const std::pair<const char*, const char*> ERROR_MESSAGES[] = {
    {"CDRSKIN_MISSING", "Writing support is unavailable."},
    {"CDRSKIN_FAILED", "The disc writer could not complete the write."},
    {"FILESYSTEM_BUILDER_MISSING", "Disc preparation support is unavailable."},
    {"MEDIA_NOT_BLANK", "The disc is not blank."},
    {"WRITE_ERROR", "The drive reported a problem while writing."},
    {"MEDIUM_ERROR", "The drive reported a problem with the disc."},
    {"USB_RESET_SUSPECTED", "A USB connection interruption may have occurred."},
    {"SOURCE_CHANGED", "A source file changed after scanning."},
    {"CANCELLED", "The operation was cancelled."},
};

// Any string not listed, including an empty one, reads as "Outcome uncertain"; callers skip empty
// and "not_started" values before calling.
QString outcome_text(const std::string& result) {
    if (result == "passed") return "Completed successfully";
    if (result == "failed") return "Failed";
    if (result == "cancelled") return "Cancelled";
    if (result == "pending") return "Awaiting completion";
    return "Outcome uncertain";
}

// A missing key and a non-string value both yield an empty string, so callers treat absent and
// wrongly typed fields alike.
std::string json_string(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Missing keys and non-integer values, floats included, give 0, which callers use to mean "omit
// this row".
std::int64_t json_number(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Builds the newline-joined summary shown on the review page. Version and OS rows are always
// present; drive, disc and result rows appear only for write or verify operations, and only when
// their fields carry a value.
QString technical_summary(const nlohmann::json& report) {
    QStringList rows;
    rows << "Kelvora version: " + qtext(json_string(report, "kelvora_version"));
    std::string platform;
    if (auto found = report.find("platform"); found != report.end() && found->is_object())
        platform = json_string(*found, "version");
    // The pair returned here fills the operating system and kernel rows; an absent platform object
    // leaves the version string empty.
    auto [distribution, kernel] = platform_display(platform);
    rows << "Operating system: " + qtext(distribution) << "Linux kernel: " + qtext(kernel);
    const std::string code = json_string(report, "error_code");
    // A recorded exception outranks any error code; an empty code or "NONE" adds no error row at
    // all.
    if (report.contains("exception"))
        rows << "Error information: An unexpected application error was recorded.";
    else if (code == "UNCLEAN_SHUTDOWN")
        rows << "Error information: Kelvora did not close normally.";
    else if (!code.empty() && code != "NONE")
        rows << "Error information: " + report_error_text(code);
    const std::string operation = json_string(report, "operation");
    if (operation == "write" || operation == "verify") {
        rows << QString("Operation: ") + (operation == "write" ? "Disc writing" : "Disc verification");
        // value() with an empty-object default lets the lookups below run unchanged when "drive"
        // is missing.
        nlohmann::json drive = report.value("drive", nlohmann::json::object());
        QString maker = qtext(json_string(drive, "manufacturer"));
        QString model = qtext(json_string(drive, "model"));
        if (!maker.isEmpty() || !model.isEmpty()) {
            // Joining and trimming drops the gap when one part is empty: maker "" and model "X1"
            // become "Drive: X1".
            QString line = "Drive: " + QStringList{maker, model}.join(' ').trimmed();
            QString firmware = qtext(json_string(drive, "firmware"));
            if (!firmware.isEmpty()) line += " (firmware " + firmware + ")";
            rows << line;
        }
        nlohmann::json medium = report.value("medium", nlohmann::json::object());
        const std::string type = json_string(medium, "type");
        if (!type.empty() && type != "unknown") {
            QString line = "Disc: " + qtext(type);
            // Zero or missing sessions omit the suffix; a count of 2 gives "Disc: DVD-R • 2
            // recorded session(s)".
            if (std::int64_t sessions = json_number(medium, "session_count"))
                line += QString(" • %1 recorded session(s)").arg(sessions);
            rows << line;
        }
        const std::string written = json_string(report, "write_result");
        if (!written.empty() && written != "not_started") rows << "Physical write: " + outcome_text(written);
        const std::string verified = json_string(report, "verification_result");
        if (!verified.empty() && verified != "not_started") rows << "Verification: " + outcome_text(verified);
        if (std::int64_t attempts = json_number(report, "recovery_attempts"))
            rows << QString("Recovery attempts: %1").arg(attempts);
    }
    return rows.join('\n');
}

}  // namespace

// Looks up the fixed table first, then passes the lowercased code to error_code_from_text and
// shows user_message for any match; anything else gets the generic sentence.
QString report_error_text(const std::string& error_code) {
    for (const auto& [code, message] : ERROR_MESSAGES)
        if (error_code == code) return message;
    if (auto code = error_code_from_text(QString::fromStdString(error_code).toLower().toStdString()))
        return qtext(user_message(*code));
    return "The operation could not be completed.";
}

// Shares ownership of the snapshot, so it stays valid even if the dialog resets preview_ or
// approved_ during the upload.
UploadWorker::UploadWorker(std::shared_ptr<const ReportSnapshot> snapshot, Transport transport, QObject* parent)
    : QThread(parent), snapshot_(std::move(snapshot)), transport_(std::move(transport)) {}

// Runs on the worker thread; any exception becomes a fixed CONNECTION_FAILED result, so
// upload_ended always has something to show.
void UploadWorker::run() {
    try {
        result_ = submit(*snapshot_, cancelled_, transport_);
    } catch (...) {
        result_ = UploadResult{"", "CONNECTION_FAILED", 0, true};
    }
}

// Without an incident the dialog reports a manual one. Callers can replace the file chooser, the
// warning box and the platform string through options; otherwise the defaults below are filled in.
DiagnosticDialog::DiagnosticDialog(QWidget* parent, std::optional<Incident> incident, ReporterOptions options)
    : QDialog(parent), incident_(incident ? std::move(*incident) : Incident::manual()), options_(std::move(options)) {
    platform_ = options_.platform ? *options_.platform : linux_platform_version();
    if (!options_.ask_save_path)
        options_.ask_save_path = [](QWidget* owner, const QString& title, const QString& name, const QString& filter) {
            return QFileDialog::getSaveFileName(owner, title, name, filter);
        };
    if (!options_.warn)
        options_.warn = [](QWidget* owner, const QString& title, const QString& text) {
            QMessageBox::warning(owner, title, text);
        };
    setObjectName("kelvoraRoot");
    setModal(true);
    setWindowTitle("Report a problem — Kelvora");
    const QIcon icon = application_icon();
    if (!icon.isNull()) setWindowIcon(icon);
    setStyleSheet(APP_STYLESHEET);

    // Pages are added in Page enum order; page() casts the stack index to Page and show_page uses
    // the enum as the index, so this order must match the enum.
    pages_ = new QStackedWidget;
    pages_->addWidget(build_prepare());
    pages_->addWidget(build_review());
    pages_->addWidget(build_sending());
    pages_->addWidget(build_success());
    pages_->addWidget(build_failure());
    pages_->addWidget(build_saved());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(pages_);

    // retry_timer_ refreshes the retry countdown twice a second; rebuild_timer_ is the single-shot
    // debounce that triggers start_build.
    retry_timer_ = new QTimer(this);
    retry_timer_->setInterval(500);
    connect(retry_timer_, &QTimer::timeout, this, &DiagnosticDialog::update_retry_state);
    rebuild_timer_ = new QTimer(this);
    rebuild_timer_->setSingleShot(true);
    connect(rebuild_timer_, &QTimer::timeout, this, &DiagnosticDialog::start_build);

    // refresh_preview disables the send controls and bumps the generation. Starting the timer with
    // 0 runs the first build from the event loop once construction returns.
    update_prepare_texts();
    refresh_preview();
    show_page(PREPARE);
    rebuild_timer_->start(0);
}

DiagnosticDialog::~DiagnosticDialog() {
    // The worker is cancelled and joined so its thread never outlives the dialog that receives its
    // finished signal.
    if (worker_) {
        worker_->cancel();
        worker_->wait();
    }
    // The builder's own end handler runs no more once the dialog goes: it is waited for and deleted here.
    if (builder_) {
        builder_->wait();
        delete builder_;
    }
}

// Valid only because the stack's widget order matches the Page enum.
DiagnosticDialog::Page DiagnosticDialog::page() const { return static_cast<Page>(pages_->currentIndex()); }

// Builds the first page: description, diagnostics switch and the review/close/send buttons. Its
// edits drive the refresh cycle.
QWidget* DiagnosticDialog::build_prepare() {
    QWidget* page = nullptr;
    QVBoxLayout* layout = new_page(page);
    prepare_title_ = heading("");
    prepare_context_ = text_label("");
    description_ = new QPlainTextEdit;
    description_->setTabChangesFocus(true);
    description_->setAccessibleName("Describe what happened (optional)");
    description_->setPlaceholderText("Describe what happened (optional). Avoid personal information.");
    // At least 72 px, or three text lines plus 12 px when that is taller.
    description_->setMinimumHeight(std::max(72, description_->fontMetrics().lineSpacing() * 3 + 12));
    // Every keystroke invalidates the preview at once and restarts the debounce, so typing
    // steadily keeps pushing the build back by rebuild_delay.
    connect(description_, &QPlainTextEdit::textChanged, this, [this] {
        refresh_preview();
        rebuild_timer_->start(static_cast<int>(options_.rebuild_delay.count()));
    });
    diagnostics_box_ = new QCheckBox("Include technical diagnostics");
    diagnostics_box_->setChecked(true);
    // A checkbox change rebuilds immediately, with no debounce.
    connect(diagnostics_box_, &QCheckBox::toggled, this, [this] {
        refresh_preview();
        rebuild_timer_->start(0);
    });
    // Hidden until show_preview finds that a build produced no snapshot.
    error_label_ = text_label("Kelvora could not prepare this report. Try reopening the reporter.");
    error_label_->hide();
    review_button_ = button("Review contents", "document-preview");
    prepare_close_ = button("Close");
    prepare_send_ = button("Send report", "mail-send", true, ":/resources/report-send.svg");
    connect(review_button_, &QPushButton::clicked, this, &DiagnosticDialog::review);
    connect(prepare_close_, &QPushButton::clicked, this, &DiagnosticDialog::reject);
    connect(prepare_send_, &QPushButton::clicked, this, &DiagnosticDialog::send);

    layout->addWidget(prepare_title_);
    layout->addWidget(prepare_context_);
    layout->addWidget(description_);
    layout->addWidget(diagnostics_box_);
    layout->addWidget(
        text_label("App & system versions • Error context • Operation results when available", "secondaryText"));
    layout->addWidget(text_label("A privacy-filtered diagnostic report is ready. Nothing is sent automatically."));
    layout->addWidget(error_label_);
    layout->addWidget(sharing_notice());
    layout->addLayout(right_aligned({review_button_, prepare_close_, prepare_send_}));
    QWidget::setTabOrder(description_, diagnostics_box_);
    QWidget::setTabOrder(diagnostics_box_, review_button_);
    QWidget::setTabOrder(review_button_, prepare_close_);
    QWidget::setTabOrder(prepare_close_, prepare_send_);
    return page;
}

// The review page shows the description as filtered inside the snapshot, not the raw typed text,
// plus the summary and the exact bundle files.
QWidget* DiagnosticDialog::build_review() {
    QWidget* page = nullptr;
    QVBoxLayout* layout = new_page(page);
    layout->addWidget(heading("Review your report"));
    layout->addWidget(text_label("Please check the information below before sending it to Kelvora Support."));
    auto* description_row = new QHBoxLayout;
    description_row->addWidget(section("Your description"));
    description_row->addStretch();
    edit_description_ = button("Edit description");
    // Returning to PREPARE through show_page also clears any approval.
    connect(edit_description_, &QPushButton::clicked, this, [this] { show_page(PREPARE); });
    description_row->addWidget(edit_description_);
    layout->addLayout(description_row);
    review_description_ = new QPlainTextEdit;
    review_description_->setReadOnly(true);
    review_description_->setAccessibleName("Your privacy-filtered description");
    layout->addWidget(review_description_);
    filter_notice_ = text_label("Some information was filtered or shortened for privacy.", "secondaryText");
    filter_notice_->hide();
    layout->addWidget(filter_notice_);
    layout->addWidget(section("Technical information"));
    summary_label_ = text_label("");
    summary_label_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(summary_label_);
    layout->addWidget(
        text_label("Your personal files and disc contents are not included. Kelvora filters sensitive "
                   "information where possible.",
                   "secondaryText"));
    details_toggle_ = new QToolButton;
    details_toggle_->setText("View detailed technical information");
    details_toggle_->setAccessibleName("View detailed technical information");
    details_toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    details_toggle_->setArrowType(Qt::RightArrow);
    details_toggle_->setCheckable(true);
    connect(details_toggle_, &QToolButton::toggled, this, &DiagnosticDialog::set_details_open);
    layout->addWidget(details_toggle_);
    details_area_ = new QWidget;
    auto* details = new QVBoxLayout(details_area_);
    details->setContentsMargins(0, 0, 0, 0);
    details->addWidget(text_label("These are the exact file contents in the ZIP that will be sent.", "secondaryText"));
    entry_tabs_ = new QTabWidget;
    entry_tabs_->setAccessibleName("Exact report files");
    details->addWidget(entry_tabs_);
    details_area_->hide();
    layout->addWidget(details_area_);

    auto* back = button("Back", "go-previous");
    // Returns to whichever page review() recorded in review_return_.
    connect(back, &QPushButton::clicked, this, [this] { show_page(review_return_); });
    more_options_ = new QToolButton;
    more_options_->setText("More options");
    more_options_->setAccessibleName("More report options");
    more_options_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(more_options_);
    menu->addAction("Save report…", this, &DiagnosticDialog::save);
    more_options_->setMenu(menu);
    review_send_ = button("Send report", "mail-send", true, ":/resources/report-send.svg");
    connect(review_send_, &QPushButton::clicked, this, &DiagnosticDialog::send);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(back);
    buttons->addWidget(more_options_);
    // The notice takes the spare width, with stretch factor 1, between the left buttons and Send.
    buttons->addWidget(sharing_notice(), 1);
    buttons->addWidget(review_send_);
    layout->addLayout(buttons);
    return page;
}

// A 0–0 progress range makes QProgressBar show an indeterminate busy bar.
QWidget* DiagnosticDialog::build_sending() {
    QWidget* page = nullptr;
    QVBoxLayout* layout = new_page(page);
    layout->addWidget(heading("Sending diagnostic report…"));
    layout->addWidget(text_label("Please wait. This can take up to 30 seconds."));
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setAccessibleName("Sending diagnostic report");
    layout->addWidget(bar);
    sending_status_ = text_label("");
    layout->addWidget(sending_status_);
    layout->addStretch();
    cancel_button_ = button("Cancel request");
    connect(cancel_button_, &QPushButton::clicked, this, &DiagnosticDialog::cancel_upload);
    layout->addLayout(right_aligned({cancel_button_}));
    return page;
}

QWidget* DiagnosticDialog::build_success() {
    QWidget* page = nullptr;
    QVBoxLayout* layout = new_page(page);
    layout->addWidget(new ResultIcon(ResultKind::SUCCESS), 0, Qt::AlignHCenter);
    QLabel* title = heading("Report received!");
    title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title);
    layout->addWidget(text_label("Thank you. Your diagnostic report was received successfully."));
    reference_label_ = text_label("");
    reference_label_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(reference_label_);
    layout->addStretch();
    auto* copy = button("Copy reference", "edit-copy");
    // Copies only when the last upload was received, so a stale or failed result never lands on
    // the clipboard.
    connect(copy, &QPushButton::clicked, this, [this] {
        if (last_result_ && last_result_->received())
            QApplication::clipboard()->setText(QString::fromStdString(last_result_->reference));
    });
    success_close_ = button("Close");
    connect(success_close_, &QPushButton::clicked, this, &DiagnosticDialog::accept);
    layout->addLayout(right_aligned({copy, success_close_}));
    return page;
}

// Edit report returns to PREPARE, which drops approved_; Try again then stays disabled until the
// user sends again.
QWidget* DiagnosticDialog::build_failure() {
    QWidget* page = nullptr;
    QVBoxLayout* layout = new_page(page);
    layout->addWidget(heading("We couldn't send your diagnostic report."));
    failure_message_ = text_label("");
    layout->addWidget(failure_message_);
    retry_label_ = text_label("");
    layout->addWidget(retry_label_);
    layout->addStretch();
    auto* edit = button("Edit report");
    connect(edit, &QPushButton::clicked, this, [this] { show_page(PREPARE); });
    failure_save_ = button("Save report…", "document-save");
    connect(failure_save_, &QPushButton::clicked, this, &DiagnosticDialog::save);
    auto* close = button("Close");
    connect(close, &QPushButton::clicked, this, &DiagnosticDialog::reject);
    retry_button_ = button("Try again", "view-refresh", true);
    connect(retry_button_, &QPushButton::clicked, this, &DiagnosticDialog::try_again);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(edit);
    buttons->addStretch();
    buttons->addWidget(failure_save_);
    buttons->addWidget(close);
    buttons->addWidget(retry_button_);
    layout->addLayout(buttons);
    return page;
}

// Back returns to the page save() was called from, kept in saved_return_.
QWidget* DiagnosticDialog::build_saved() {
    QWidget* page = nullptr;
    QVBoxLayout* layout = new_page(page);
    layout->addWidget(heading("Report saved"));
    saved_file_ = text_label("");
    saved_file_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(saved_file_);
    layout->addWidget(text_label("The ZIP was saved locally. This does not confirm receipt by support."));
    layout->addStretch();
    auto* back = button("Back");
    connect(back, &QPushButton::clicked, this, [this] { show_page(saved_return_); });
    saved_close_ = button("Close");
    connect(saved_close_, &QPushButton::clicked, this, &DiagnosticDialog::accept);
    layout->addLayout(right_aligned({back, saved_close_}));
    return page;
}

// An exception incident uses its own wording and ignores the error code; otherwise only
// UNCLEAN_SHUTDOWN changes the context line.
void DiagnosticDialog::update_prepare_texts() {
    if (incident_.exception) {
        prepare_title_->setText("Something went wrong");
        prepare_context_->setText(
            "Kelvora encountered an unexpected error. You can send a diagnostic report to help us investigate.");
        return;
    }
    prepare_title_->setText("Report a problem");
    prepare_context_->setText(incident_.error_code == "UNCLEAN_SHUTDOWN"
                                  ? "Kelvora did not close normally last time. Would you like to report the problem?"
                                  : "Tell us what happened so we can investigate.");
}

// Ignored while busy, so an upload in progress keeps its incident. Otherwise it replaces the
// incident and schedules an immediate rebuild.
void DiagnosticDialog::update_incident(const Incident& incident) {
    if (busy()) return;
    incident_ = incident;
    update_prepare_texts();
    refresh_preview();
    show_page(PREPARE);
    rebuild_timer_->start(0);
}

// True while a debounce is pending, a build thread exists, or a rerun is queued; send() refuses
// while this holds.
bool DiagnosticDialog::refreshing() const { return rebuild_timer_->isActive() || builder_ || rebuild_again_; }

// The part of a refresh that runs on every keystroke: the approval and the offer go at once, so nothing is
// ever offered for text other than what is typed; the snapshot itself is built later, off this thread.
void DiagnosticDialog::refresh_preview() {
    // Skipped while busy so an upload's approved snapshot and its SENDING page are left alone.
    if (busy()) return;
    // Bumping the generation makes build_finished discard any build already running for older
    // text.
    ++generation_;
    approved_.reset();
    preview_.reset();
    prepare_send_->setEnabled(false);
    review_send_->setEnabled(false);
    review_button_->setEnabled(false);
    more_options_->setEnabled(false);
    set_details_open(false);
    // Tabs are detached first and deleted later, because their views may still be in use during
    // the current event.
    while (entry_tabs_->count()) {
        QWidget* tab = entry_tabs_->widget(0);
        entry_tabs_->removeTab(0);
        tab->deleteLater();
    }
    if (page() != PREPARE) show_page(PREPARE);
}

// Only one build thread runs at a time; a request made during a build sets rebuild_again_ and is
// replayed when that build ends.
void DiagnosticDialog::start_build() {
    if (busy()) return;
    if (builder_) {
        rebuild_again_ = true;
        return;
    }
    const std::uint64_t generation = generation_;
    // The thread writes into storage shared by both lambdas; it stays null if the build throws.
    auto result = std::make_shared<std::shared_ptr<const ReportSnapshot>>();
    // Inputs are captured by value, so the thread never touches widgets or dialog members.
    builder_ = QThread::create([result, incident = incident_, text = description_->toPlainText().toStdString(),
                                diagnostics = diagnostics_box_->isChecked(), platform = platform_,
                                settings = options_.settings] {
        try {
            *result =
                std::make_shared<const ReportSnapshot>(build_snapshot(incident, text, diagnostics, platform, settings));
        } catch (const std::exception& error) {
            // A refused report or an unreadable schema leaves no preview; the page says so, the log says why.
            Logger("gui").warning(std::string("report preview not built: ") + error.what());
        } catch (...) {
            Logger("gui").warning("report preview not built");
        }
    });
    // The handler runs on the dialog's thread because `this` is the receiver context. It clears
    // builder_ before build_finished, so a rerun can start a new builder.
    connect(builder_, &QThread::finished, this, [this, generation, result] {
        builder_->deleteLater();
        builder_ = nullptr;
        build_finished(generation, *result);
    });
    builder_->start();
}

// Accepts a build only if nothing newer is pending. For example, a build for generation 4 is
// running when a keystroke makes generation 5 and restarts the timer; when it finishes, 4 ≠ 5 and
// the result is dropped. A queued rerun is started here unless the timer will start it.
void DiagnosticDialog::build_finished(std::uint64_t generation, std::shared_ptr<const ReportSnapshot> snapshot) {
    if (rebuild_again_) {
        rebuild_again_ = false;
        if (!rebuild_timer_->isActive()) start_build();
        return;
    }
    if (generation != generation_ || busy() || rebuild_timer_->isActive()) return;
    // A null snapshot is accepted too; show_preview then shows the error label instead of the
    // review controls.
    built_generation_ = generation;
    preview_ = std::move(snapshot);
    show_preview();
    emit preview_settled();
}

// Enables the send and review controls only when a snapshot exists. It then fills one read-only
// tab per bundle entry and derives the review texts from the first entry's JSON.
void DiagnosticDialog::show_preview() {
    const bool ready = preview_ != nullptr;
    prepare_send_->setEnabled(ready);
    review_send_->setEnabled(ready);
    review_button_->setEnabled(ready);
    more_options_->setEnabled(ready);
    error_label_->setVisible(!ready);
    if (page() == PREPARE) prepare_send_->setDefault(ready);
    if (!ready) return;
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const BundleEntry& entry : preview_->entries) {
        auto* view = new QPlainTextEdit;
        view->setReadOnly(true);
        view->setLineWrapMode(QPlainTextEdit::NoWrap);
        view->setFont(fixed);
        view->setPlainText(qtext(entry.text));
        entry_tabs_->addTab(view, qtext(entry.name));
    }
    // Parsing without exceptions yields a discarded value on bad input; the check below turns
    // that, or any non-object, into an empty object.
    nlohmann::json report = nlohmann::json::parse(preview_->entries.front().text, nullptr, false);
    if (!report.is_object()) report = nlohmann::json::object();
    const std::string explanation = json_string(report, "explanation");
    review_description_->setPlainText(explanation.empty() ? QString("No description added.") : qtext(explanation));
    // Shown when the stored explanation differs from the typed text, such as after filtering or
    // shortening. With no text typed, both are empty and it stays hidden.
    filter_notice_->setVisible(qtext(explanation) != description_->toPlainText());
    // Sized for 1 to 4 lines, plus 12 px of frame.
    const int lines = std::min(4, std::max(1, review_description_->document()->lineCount()));
    review_description_->setFixedHeight(review_description_->fontMetrics().lineSpacing() * lines + 12);
    summary_label_->setText(technical_summary(report));
}

// Pumps the event loop in 10 ms slices with a 1 ms sleep until the predicate holds. Event
// processing is needed because build_finished and upload_ended arrive as queued events. Returns
// false once timeout_ms passes.
bool DiagnosticDialog::wait_until(const std::function<bool()>& settled, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!settled()) {
        if (timer.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

bool DiagnosticDialog::wait_for_preview(int timeout_ms) {
    return wait_until([this] { return !refreshing(); }, timeout_ms);
}

bool DiagnosticDialog::wait_for_upload(int timeout_ms) {
    return wait_until([this] { return !busy(); }, timeout_ms);
}

// Switching to PREPARE clears the approval, so anything sent later must go through send() again.
void DiagnosticDialog::show_page(Page target) {
    if (target == PREPARE) approved_.reset();
    pages_->setCurrentIndex(target);
    QPushButton* default_button = nullptr;
    QWidget* focus = nullptr;
    switch (target) {
        case PREPARE:
            default_button = preview_ ? prepare_send_ : nullptr;
            focus = description_;
            break;
        case REVIEW:
            default_button = preview_ ? review_send_ : nullptr;
            focus = edit_description_;
            break;
        case SENDING:
            focus = cancel_button_;
            break;
        case SUCCESS:
            default_button = success_close_;
            focus = success_close_;
            break;
        case FAILURE:
            focus = failure_save_;
            break;
        case SAVED:
            default_button = saved_close_;
            focus = saved_close_;
            break;
    }
    // autoDefault is off everywhere, so exactly one button, or none, is made default for each
    // page.
    for (QPushButton* candidate : findChildren<QPushButton*>()) candidate->setDefault(candidate == default_button);
    if (focus) focus->setFocus();
    // Width is 720 px on the review page with details open, 590 px otherwise, never below
    // minimumWidth. Height is the page's size hint plus 40, raised to 275 for success/saved and to
    // 420 for sending/failure.
    const bool wide = target == REVIEW && details_area_->isVisible();
    int height = pages_->currentWidget()->sizeHint().height() + 40;
    if (target == SUCCESS || target == SAVED) height = std::max(height, 275);
    if (target == SENDING || target == FAILURE) height = std::max(height, 420);
    resize(std::max(minimumWidth(), wide ? 720 : 590), height);
}

// Keeps the toggle's check state, arrow and details area in step. When opening, it also fits the
// file tabs on screen.
void DiagnosticDialog::set_details_open(bool open) {
    if (!details_toggle_) return;
    // A mismatched state is fixed through setChecked, whose toggled signal re-enters with matching
    // state; returning here avoids doing the work twice.
    if (details_toggle_->isChecked() != open) {
        details_toggle_->setChecked(open);  // comes back here through toggled
        return;
    }
    details_toggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    details_area_->setVisible(open);
    if (open) {
        // Tries page spacing 12, 8, then 4. For each, the tab height shrinks from 10 lines to 3
        // until the review page fits the screen height minus three lines. With 16 px lines, 10
        // lines gives 200 px tabs. Without a screen the limit is 100000, so the first try fits.
        const int line = QFontMetrics(QFontDatabase::systemFont(QFontDatabase::FixedFont)).lineSpacing();
        int lines = 10;
        const QScreen* screen = this->screen();
        const int available = screen ? screen->availableGeometry().height() - 3 * line : 100000;
        auto* layout = static_cast<QVBoxLayout*>(pages_->widget(REVIEW)->layout());
        for (int spacing : {12, 8, 4}) {
            layout->setSpacing(spacing);
            for (lines = 10; lines >= 3; --lines) {
                entry_tabs_->setFixedHeight(line * lines + 40);
                if (pages_->widget(REVIEW)->sizeHint().height() + 40 <= available) break;
            }
            if (lines >= 3) break;
        }
    }
    if (page() == REVIEW) show_page(REVIEW);
}

// Records the return page for Back and always opens review with the details collapsed.
void DiagnosticDialog::review() {
    if (!preview_ || busy()) return;
    review_return_ = page();
    set_details_open(false);
    show_page(REVIEW);
}

// Sends only from PREPARE or REVIEW, with a settled preview and no refresh pending. approved_
// becomes the very snapshot the user could inspect.
void DiagnosticDialog::send() {
    if ((page() != PREPARE && page() != REVIEW) || !preview_ || busy() || refreshing()) return;
    approved_ = preview_;
    start_upload();
}

void DiagnosticDialog::start_upload() {
    // Requires the approval to still be the current preview; an edit after approving resets
    // preview_ and blocks the upload.
    if (!approved_ || approved_ != preview_ || busy()) return;
    last_result_.reset();
    retry_timer_->stop();
    sending_status_->setText("You can cancel the request. A cancelled request may already have reached support.");
    cancel_button_->setEnabled(true);
    worker_ = new UploadWorker(approved_, options_.transport, this);
    connect(worker_, &QThread::finished, this, &DiagnosticDialog::upload_ended);
    show_page(SENDING);
    worker_->start();
}

// Only flags the worker; the request may already have reached the server, and upload_ended runs
// when the thread actually stops.
void DiagnosticDialog::cancel_upload() {
    if (!worker_) return;
    worker_->cancel();
    cancel_button_->setEnabled(false);
    sending_status_->setText("Cancelling safely… Please wait for the request to stop.");
}

// Clears worker_ first, then reads the result, treating none as CONNECTION_FAILED. A close
// requested during the upload is honoured only now, after the thread has ended.
void DiagnosticDialog::upload_ended() {
    UploadWorker* worker = worker_;
    worker_ = nullptr;
    last_result_ = worker->result().value_or(UploadResult{"", "CONNECTION_FAILED", 0, true});
    worker->deleteLater();
    if (close_requested_) {
        close_requested_ = false;
        QDialog::reject();
        return;
    }
    if (last_result_->received()) {
        reference_label_->setText("Reference: " + QString::fromStdString(last_result_->reference));
        show_page(SUCCESS);
        return;
    }
    failure_message_->setText(qtext(last_result_->message()));
    // The countdown runs only when the result asks for a wait and update_retry_state left a
    // countdown text.
    retry_at_ = now() + std::chrono::seconds(last_result_->retry_seconds);
    show_page(FAILURE);
    update_retry_state();
    if (last_result_->retry_seconds != 0 && retry_label_->text().size()) retry_timer_->start();
}

// Callers can inject a clock through options; otherwise the steady clock is used.
std::chrono::steady_clock::time_point DiagnosticDialog::now() const {
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

// Rounds the time left up: 2.3 s left shows "Try again in 3 seconds", and a past deadline gives 0.
// The button needs a retryable result, an expired countdown and a surviving approval. The timer
// stops once the label is cleared.
void DiagnosticDialog::update_retry_state() {
    const auto left = std::chrono::duration<double>(retry_at_ - now()).count();
    const long remaining = std::max(0L, static_cast<long>(std::ceil(left)));
    const bool retryable = last_result_ && last_result_->retryable;
    retry_button_->setEnabled(retryable && remaining == 0 && approved_ != nullptr);
    if (remaining > 0 && retryable) {
        retry_label_->setText(QString("Try again in %1 seconds.").arg(remaining));
    } else {
        retry_label_->setText("");
        retry_timer_->stop();
    }
}

// Repeats the button's conditions in case the slot is reached while they no longer hold.
void DiagnosticDialog::try_again() {
    if (page() != FAILURE || !last_result_ || !last_result_->retryable || !approved_ || now() < retry_at_) return;
    start_upload();
}

// Saves from REVIEW using the preview, or from FAILURE using the approved snapshot. The file
// chooser runs its own event loop, so the snapshot and page are checked again afterwards.
void DiagnosticDialog::save() {
    if (busy()) return;
    const Page from = page();
    std::shared_ptr<const ReportSnapshot> snapshot;
    if (from == REVIEW)
        snapshot = preview_;
    else if (from == FAILURE)
        snapshot = approved_;
    if (!snapshot) return;
    const QString path = options_.ask_save_path(
        this, "Save diagnostic report", QString::fromStdString(snapshot->incident_id) + ".zip", "ZIP files (*.zip)");
    // An empty path means the chooser was cancelled; a changed preview or page means the user's
    // choice no longer matches what is shown.
    if (path.isEmpty() || snapshot != preview_ || page() != from) return;
    try {
        save_snapshot(*snapshot, path.toStdString());
    } catch (const std::exception&) {
        // A failed write leaves the current page in place after the warning.
        options_.warn(this, "Cannot save report", "Choose a writable location and try again.");
        return;
    }
    saved_return_ = from;
    const QFileInfo file(path);
    saved_file_->setText("File: " + file.fileName() + "\nDestination: " + file.absolutePath());
    show_page(SAVED);
}

// Closing is held back during an upload.
void DiagnosticDialog::accept() {
    if (busy()) return;
    QDialog::accept();
}

// During an upload, closing becomes a cancel plus a deferred close that upload_ended performs.
void DiagnosticDialog::reject() {
    if (busy()) {
        close_requested_ = true;
        cancel_upload();
        return;
    }
    QDialog::reject();
}

// The window's close button is routed through reject so an upload is cancelled, not abandoned.
void DiagnosticDialog::closeEvent(QCloseEvent* event) {
    if (busy()) {
        event->ignore();
        reject();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace kelvora
