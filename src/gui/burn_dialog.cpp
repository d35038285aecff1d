/*
 * Drives the modal burn progress display from the worker's signals. Build, manifest, verify and
 * burn progress each rewrite the phase label, the main bar and the phase estimate, while set_stage
 * records which phase the dialog is in. Stage changes also arm and release the write guard:
 * writing_ turns on at the WRITING stage or the first burn progress, and any stage past mastering
 * and the image check sets write_ended_ for good, so the guard cannot return. Recovery stages go
 * through RecoveryCountdown, whose textChanged signal feeds show_recovery_status, and
 * RecoveryLabel turns a tray request into a framed instruction.
 */
#include "gui/burn_dialog.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/result_dialogs.h"

namespace kelvora {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }
QString size_text(std::int64_t bytes) { return qtext(format_bytes(bytes)); }

constexpr int COUNTDOWN_TICK_MS = 100;
constexpr int DISPLAY_TICK_MS = 1000;
// The main bar runs from 0 to 1000 instead of 0 to 100, so long phases move in tenths of a
// percent; the "%p%" format still shows whole percent.
constexpr int BAR_STEPS = 1000;

// Any stage kind outside the four listed main-line stages counts as recovery, and set_stage hands
// such a stage to the countdown.
bool is_recovery(StageKind kind) {
    switch (kind) {
        case StageKind::MASTERING:
        case StageKind::IMAGE_CHECK:
        case StageKind::WRITING:
        case StageKind::DISC_CHECK:
            return false;
        default:
            return true;
    }
}

// "image", "disc": the verification the next progress belongs to.
bool checks_image(StageKind kind) { return kind == StageKind::MASTERING || kind == StageKind::IMAGE_CHECK; }

// A new buffer bar shows an em dash instead of 0% until the writer reports a figure.
QProgressBar* buffer_bar() {
    auto* bar = new QProgressBar;
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setFormat(QString::fromUtf8("\u2014"));
    return bar;
}

QWidget* buffer_row(const QString& caption, QProgressBar* bar) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(caption));
    layout->addWidget(bar, 1);
    return row;
}

// An absent figure puts the dash back; a present one is clamped to 0..100, so a report of 130
// shows as 100%.
void show_buffer(QProgressBar* bar, const std::optional<int>& percent) {
    if (!percent) {
        bar->setValue(0);
        bar->setFormat(QString::fromUtf8("\u2014"));
        return;
    }
    const int value = std::clamp(*percent, 0, 100);
    bar->setValue(value);
    bar->setFormat(QString("%1%").arg(value));
}

}  // namespace

// The timer is only set up here; set_status starts it when it fixes a deadline.
RecoveryCountdown::RecoveryCountdown(QObject* parent, const Clock& clock) : QObject(parent), clock_(clock) {
    timer_.setInterval(COUNTDOWN_TICK_MS);
    connect(&timer_, &QTimer::timeout, this, &RecoveryCountdown::refresh);
}

void RecoveryCountdown::set_stage(const Stage& stage) {
    // A stage without seconds is shown as it is, but a CLOSE_TRAY stage still sets asks_for_tray.
    // With seconds, they are stripped from a copy so that stage_text gives the bare message and
    // the countdown appends its own remaining text; CLOSE_TRAY spends the USER budget, every other
    // kind the MEDIA budget.
    if (!stage.seconds_remaining) return show_plain(qtext(stage_text(stage)), stage.kind == StageKind::CLOSE_TRAY);
    Stage plain = stage;
    plain.seconds_remaining.reset();
    set_status(qtext(stage_text(plain)), *stage.seconds_remaining,
               stage.kind == StageKind::CLOSE_TRAY ? RecoveryBudget::USER : RecoveryBudget::MEDIA);
}

void RecoveryCountdown::set_status(const QString& message, std::int64_t seconds, RecoveryBudget budget) {
    message_ = message;
    asks_for_tray_ = budget == RecoveryBudget::USER;
    // Example: a MEDIA stage with 30 seconds, then another MEDIA stage with 30 seconds ten seconds
    // later, keeps counting from 20 instead of restarting; a switch to USER starts a new deadline.
    // Negative seconds count as zero.
    if (!deadline_s_ || budget != budget_) {
        deadline_s_ = clock_.monotonic_s() + static_cast<double>(std::max<std::int64_t>(seconds, 0));
        budget_ = budget;
        timer_.start();
    }
    refresh();
}

void RecoveryCountdown::show_text(const QString& text) { show_plain(text, false); }

// stop() clears last_text_, so the following emit_text always emits, even when the text equals the
// last one shown.
void RecoveryCountdown::show_plain(const QString& text, bool asks_for_tray) {
    stop();
    asks_for_tray_ = asks_for_tray;
    remaining_text_.clear();
    emit_text(text);
}

void RecoveryCountdown::refresh() {
    if (!deadline_s_) return;
    // Rounding up means 4.2 seconds left shows as 5, and 0 appears only once the deadline has
    // passed; the result never goes below 0.
    const double left = std::max(0.0, std::ceil(*deadline_s_ - clock_.monotonic_s()));
    const auto seconds = static_cast<std::int64_t>(left);
    remaining_text_ = QString("%1 seconds remaining.").arg(seconds);
    emit_text(QString("%1 %2").arg(message_, remaining_text_));
    // The deadline stays: a later stage of the same budget must not start it again.
    if (seconds == 0) timer_.stop();
}

void RecoveryCountdown::stop() {
    timer_.stop();
    deadline_s_.reset();
    last_text_.clear();
}

// Duplicate texts are suppressed, so although refresh runs every 100 ms, listeners are told only
// when the whole-second figure or the message changes.
void RecoveryCountdown::emit_text(const QString& text) {
    if (text == last_text_) return;
    last_text_ = text;
    emit textChanged(text);
}

// The icon sits at 16,16, inside the 84-pixel left padding that show_tray_request's style sheet
// reserves for it.
RecoveryLabel::RecoveryLabel(QWidget* parent) : QLabel(parent) {
    setWordWrap(true);
    setTextFormat(Qt::RichText);
    setAccessibleName("Verification recovery");
    icon_ = new ResultIcon(ResultKind::INCONCLUSIVE, this);
    icon_->setAccessibleName("Action required");
    icon_->move(16, 16);
    icon_->hide();
}

// The remaining text is HTML-escaped because the label renders rich text.
void RecoveryLabel::show_tray_request(const QString& remaining) {
    tray_request_ = true;
    icon_->show();
    setStyleSheet(
        "QLabel { background: #fff7f2; color: #292f38; border: 2px solid #fb6a16; border-radius: 6px; "
        "padding: 16px 16px 16px 84px; }");
    setText(QString("<p style=\"font-size: x-large; font-weight: bold;\">Close the drive tray</p>"
                    "<p><b>Please close the drive tray. Leave the disc in the tray.</b></p>"
                    "<p>Kelvora will automatically start verification when the disc is ready.</p>"
                    "<p>User action: %1</p>")
                .arg(remaining.toHtmlEscaped()));
    setAccessibleDescription(
        "Close the drive tray. Leave the disc in the tray. Verification will start automatically. " + remaining);
}

// Clears the frame and icon of a tray request; the text is escaped so that rich-text rendering
// shows it literally.
void RecoveryLabel::show_status(const QString& text) {
    tray_request_ = false;
    icon_->hide();
    setStyleSheet(QString());
    setText(text.toHtmlEscaped());
    setAccessibleDescription(text);
}

// The tray request uses only the countdown's remaining figure, since its own wording is fixed; any
// other status shows the full text.
void RecoveryLabel::show_countdown(const RecoveryCountdown& countdown, const QString& text) {
    if (countdown.asks_for_tray())
        show_tray_request(countdown.remaining_text());
    else
        show_status(text);
}

// started_s_ is taken here, so Elapsed counts from the dialog's creation. The speed timer is not
// started here: show_speed starts it with the first reported speed.
BurnDialog::BurnDialog(QWidget* parent, bool dry_run, VerificationMode verification_mode, BurnMode burn_mode,
                       const Clock& clock)
    : QDialog(parent),
      dry_run_(dry_run),
      verification_mode_(verification_mode),
      burn_mode_(burn_mode),
      clock_(clock),
      started_s_(clock.monotonic_s()) {
    setWindowTitle(dry_run ? "DRY RUN - Kelvora (nothing is being written)" : "Burning - Kelvora");
    setModal(true);
    setMinimumWidth(520);
    resize(520, 300);
    setWindowFlags(windowFlags() | Qt::CustomizeWindowHint);

    auto* layout = new QVBoxLayout(this);
    phase_label_ = new QLabel(QString::fromUtf8("Preparing\u2026"));
    phase_label_->setObjectName("phaseLabel");
    layout->addWidget(phase_label_);
    tray_label_ = new RecoveryLabel;
    tray_label_->hide();
    layout->addWidget(tray_label_);
    main_bar_ = new QProgressBar;
    main_bar_->setRange(0, BAR_STEPS);
    main_bar_->setValue(0);
    layout->addWidget(main_bar_);
    fifo_bar_ = buffer_bar();
    fifo_row_ = buffer_row("Software/FIFO buffer", fifo_bar_);
    layout->addWidget(fifo_row_);
    drive_buffer_bar_ = buffer_bar();
    drive_buffer_row_ = buffer_row("Drive buffer", drive_buffer_bar_);
    layout->addWidget(drive_buffer_row_);

    auto* figures = new QHBoxLayout;
    speed_label_ = new QLabel(QString::fromUtf8("Speed: \u2014"));
    elapsed_label_ = new QLabel("Elapsed: 0:00");
    estimate_label_ = new QLabel(QString::fromUtf8("Phase remaining: \u2014"));
    figures->addWidget(speed_label_);
    figures->addWidget(elapsed_label_);
    figures->addWidget(estimate_label_);
    layout->addLayout(figures);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_button_ = new QPushButton(dry_run ? "Stop simulation" : "Cancel");
    cancel_button_->setObjectName("cancelButton");
    // The button goes through request_cancel, which asks first while a real write runs.
    connect(cancel_button_, &QPushButton::clicked, this, &BurnDialog::request_cancel);
    buttons->addWidget(cancel_button_);
    layout->addLayout(buttons);

    countdown_ = new RecoveryCountdown(this, clock_);
    connect(countdown_, &RecoveryCountdown::textChanged, this, &BurnDialog::show_recovery_status);

    elapsed_timer_.setInterval(DISPLAY_TICK_MS);
    connect(&elapsed_timer_, &QTimer::timeout, this, &BurnDialog::refresh_elapsed);
    elapsed_timer_.start();
    speed_timer_.setInterval(DISPLAY_TICK_MS);
    connect(&speed_timer_, &QTimer::timeout, this, &BurnDialog::show_pending_speed);
}

void BurnDialog::request_cancel() {
    if (cancelled_) return;
    if (guarding_write()) {
        // The question box runs a nested event loop during which the dialog may be destroyed; self
        // is checked before any member is touched again.
        QPointer<BurnDialog> self(this);
        const bool stop = confirm_stop_writing();
        // The write may have ended while the question was open: then there is nothing left to stop, and a
        // cancel now would defer the verification instead.
        if (!self || !stop || !guarding_write()) return;
    }
    cancel();
}

void BurnDialog::reject() {
    // Does not call QDialog::reject, so neither Escape nor the close button closes the dialog;
    // closing is left to done().
    if (guarding_write()) return;
    request_cancel();
}

// Stops the timers and answers any open stop question before closing, so no confirmation box
// outlives the dialog's result.
void BurnDialog::done(int result) {
    countdown_->stop();
    elapsed_timer_.stop();
    speed_timer_.stop();
    end_write_guard();
    QDialog::done(result);
}

// The box lives on the stack; confirm_box_ lets end_write_guard reject it if the write ends while
// it is open. Keep is both default and escape button, so Enter and Escape keep writing.
bool BurnDialog::confirm_stop_writing() {
    QMessageBox box(QMessageBox::Warning, "Stop writing? - Kelvora", "Stop writing to the disc?", QMessageBox::NoButton,
                    this);
    box.setInformativeText(
        "The disc is being written now. A stopped write usually leaves the disc unusable: it cannot be finished "
        "later, and a disc that can be written only once is lost.");
    QPushButton* keep = box.addButton("Keep writing", QMessageBox::RejectRole);
    QPushButton* stop = box.addButton("Stop writing", QMessageBox::DestructiveRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    confirm_box_ = &box;
    box.exec();
    return box.clickedButton() == stop;
}

void BurnDialog::end_write_guard() {
    writing_ = false;
    // An open question about a write that has ended answers itself: keep writing.
    if (confirm_box_) confirm_box_->reject();
}

// cancelled_ makes this idempotent, so the callback runs at most once. The countdown is stopped so
// that recovery text stops replacing the phase label.
void BurnDialog::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    countdown_->stop();
    cancel_button_->setEnabled(false);
    cancel_button_->setText(QString::fromUtf8("Cancelling\u2026"));
    if (cancel_callback_) cancel_callback_();
}

// After a cancel the button keeps "Cancelling…" whatever phase follows.
void BurnDialog::set_cancel_text(const QString& text) {
    if (!cancelled_) cancel_button_->setText(text);
}

void BurnDialog::set_pre_write_cancel_text() { set_cancel_text(dry_run_ ? "Stop simulation" : "Cancel burn"); }

// The range is reset because set_busy's 0..0 range turns the bar into a busy indicator. Example:
// 250 of 1000 bytes gives 250 steps, shown as 25%. The long double product keeps large byte counts
// times 1000 from overflowing; done is clamped to 0..total, and a total of zero or less shows 0.
void BurnDialog::set_progress(std::int64_t done, std::int64_t total) {
    main_bar_->setRange(0, BAR_STEPS);
    main_bar_->setTextVisible(true);
    main_bar_->setFormat("%p%");
    int value = 0;
    if (total > 0) {
        const std::int64_t clamped = std::clamp<std::int64_t>(done, 0, total);
        value = static_cast<int>(static_cast<long double>(clamped) * BAR_STEPS / static_cast<long double>(total));
    }
    main_bar_->setValue(value);
}

void BurnDialog::set_busy() {
    // A 0..0 range is Qt's indeterminate busy display.
    main_bar_->setRange(0, 0);
    main_bar_->setTextVisible(false);
}

void BurnDialog::show_estimate(const char* phase, std::optional<std::int64_t> done, std::optional<std::int64_t> total,
                               bool complete) {
    estimate_label_->setText(qtext(estimate_.update(phase, done, total, complete, clock_.monotonic_s())));
}

// current carries the markers "(writing image)" and "(finishing image)" while the image is
// finalized; any other value is a file being added. Unfinished finishing shows a busy bar; known
// totals show byte progress; otherwise a busy bar with no estimate.
void BurnDialog::update_build(const BuildProgress& progress) {
    set_pre_write_cancel_text();
    const QString finishing = burn_mode_ == BurnMode::MULTISESSION ? QString::fromUtf8("Finalizing session image\u2026")
                                                                   : QString::fromUtf8("Finalizing disc image\u2026");
    if (progress.current == "(writing image)" || progress.current == "(finishing image)") {
        const std::int64_t done = std::max<std::int64_t>(0, progress.bytes_done.value_or(0));
        const std::int64_t total = std::max<std::int64_t>(0, progress.bytes_total.value_or(0));
        if (progress.current == "(finishing image)" && !progress.complete) {
            phase_label_->setText(QString::fromUtf8("%1 %2 written \u2022 finishing filesystem structures")
                                      .arg(finishing, size_text(done)));
            set_busy();
            estimate_label_->setText(QString::fromUtf8("Phase remaining: finishing\u2026"));
        } else if (total > 0) {
            phase_label_->setText(QString("%1 %2 / ~%3").arg(finishing, size_text(done), size_text(total)));
            set_progress(done, total);
            show_estimate("image-finalize", done, total, progress.complete);
        } else {
            phase_label_->setText(finishing);
            set_busy();
            show_estimate("image-finalize", std::nullopt, std::nullopt, false);
        }
    } else {
        phase_label_->setText(
            QString::fromUtf8("Building image\u2026 %1/%2").arg(progress.files_done).arg(progress.files_total));
        set_progress(progress.files_done, progress.files_total);
        show_estimate("image-populate", progress.files_done, progress.files_total, progress.complete);
    }
    // The tooltip shows the raw current item or marker.
    phase_label_->setToolTip(qtext(progress.current));
}

// The manifest phase is never marked complete here; the phase ends with the next stage or progress
// type.
void BurnDialog::update_manifest(qint64 done, qint64 total, const QString& current) {
    set_pre_write_cancel_text();
    const QString what =
        verification_mode_ == VerificationMode::SAMPLE ? "Hashing verification sample" : "Hashing sources";
    phase_label_->setText(QString::fromUtf8("%1\u2026 %2 / %3").arg(what, size_text(done), size_text(total)));
    set_progress(done, total);
    show_estimate("manifest", done, total, false);
    phase_label_->setToolTip(current);
}

// The write state is updated before the cancel check, so the guard follows stages even after a
// cancel. WRITING arms it unless the write has already ended; MASTERING and IMAGE_CHECK leave it
// as it is; any other stage ends the write permanently. Every stage starts a new phase estimate.
void BurnDialog::set_stage(const Stage& stage) {
    stage_ = stage.kind;
    estimate_.forget_phase();
    if (stage.kind == StageKind::WRITING) {
        if (!write_ended_) writing_ = true;
    } else if (!checks_image(stage.kind)) {
        write_ended_ = true;
        end_write_guard();
    }
    if (cancelled_) return;
    if (stage.kind == StageKind::DISC_CHECK) {
        tray_label_->hide();
        countdown_->stop();
        set_cancel_text("Stop verification");
        phase_label_->setText(QString::fromUtf8("Write complete \u2014 verification running\u2026"));
    } else if (!is_recovery(stage.kind)) {
        countdown_->stop();
        set_pre_write_cancel_text();
        if (stage.kind == StageKind::WRITING) phase_label_->setText(QString::fromUtf8("Writing to disc\u2026"));
    } else {
        set_cancel_text("Verify later");
        estimate_label_->setText("Phase remaining: bounded drive recovery");
        phase_label_->setWordWrap(true);
        set_busy();
        countdown_->set_stage(stage);
    }
}

void BurnDialog::show_recovery_status(const QString& text) {
    const bool tray = countdown_->asks_for_tray();
    // True when the tray label's visibility is about to flip; only then is the layout redone and
    // the dialog resized to fit the framed instruction or shrink back.
    const bool layout_changed = tray == tray_label_->isHidden();
    if (tray) {
        phase_label_->setText(QString::fromUtf8("Writing completed \u2014 verification not yet performed"));
        tray_label_->show_countdown(*countdown_, text);
        estimate_label_->setText("Waiting for you to close the tray");
    } else {
        phase_label_->setText(text);
    }
    tray_label_->setVisible(tray);
    // The writer's figures mean nothing once it has ended.
    fifo_row_->hide();
    drive_buffer_row_->hide();
    speed_label_->hide();
    if (layout_changed) {
        layout()->activate();
        adjustSize();
    }
}

// The wording follows the last stage: MASTERING or IMAGE_CHECK means the image before writing,
// anything else the written disc. stage_ starts as IMAGE_CHECK, so verify progress before any
// stage counts as an image check.
void BurnDialog::update_verify(qint64 done, qint64 total) {
    done = std::max<qint64>(0, done);
    total = std::max<qint64>(0, total);
    const bool sample = verification_mode_ == VerificationMode::SAMPLE;
    const bool image = checks_image(stage_);
    const QString what = image
                             ? (sample ? "Checking image sample before writing" : "Checking disc image before writing")
                             : (sample ? "Verifying written-disc sample" : "Verifying written disc");
    phase_label_->setText(QString::fromUtf8("%1\u2026 %2 / %3").arg(what, size_text(done), size_text(total)));
    set_progress(done, total);
    show_estimate(image ? "verify-image" : "verify-disc", done, total, false);
}

// An absent or non-finite fraction gives a busy bar. Example: 0.4567 gives 456 steps, shown as
// 45%. At 0.999 or more the estimate reads finishing; otherwise the writer's own ETA replaces the
// estimate when it is non-negative.
void BurnDialog::update_burn(const BurnProgress& progress) {
    if (!write_ended_) writing_ = true;
    set_pre_write_cancel_text();
    phase_label_->setText(QString::fromUtf8("Writing to disc\u2026"));
    std::optional<double> fraction;
    if (progress.fraction && std::isfinite(*progress.fraction)) fraction = std::clamp(*progress.fraction, 0.0, 1.0);
    if (!fraction) {
        set_busy();
        show_estimate("burn", std::nullopt, std::nullopt, false);
    } else {
        const auto steps = static_cast<std::int64_t>(BAR_STEPS * *fraction);
        set_progress(steps, BAR_STEPS);
        show_estimate("burn", steps, BAR_STEPS, false);
    }
    show_buffer(fifo_bar_, progress.fifo_percent);
    show_buffer(drive_buffer_bar_, progress.buffer_percent);
    show_speed(progress.actual_speed_x);
    if (fraction && *fraction >= 0.999)
        estimate_label_->setText(QString::fromUtf8("Phase remaining: finishing\u2026"));
    else if (progress.eta_s && *progress.eta_s >= 0)
        estimate_label_->setText(qtext("Phase remaining: " + remaining_seconds_text(*progress.eta_s)));
}

// Speed is shown at most once a second: the first value appears at once, later ones wait in
// pending_speed_ for the next speed timer tick, which shows the latest of that second. Negative
// speeds show as 0.
void BurnDialog::show_speed(const std::optional<double>& speed) {
    if (!speed || !std::isfinite(*speed)) return;
    pending_speed_ = std::max(0.0, *speed);
    if (!displayed_speed_) show_pending_speed();
    if (!speed_timer_.isActive()) speed_timer_.start();
}

void BurnDialog::show_pending_speed() {
    // A second with no new report leaves the last speed on screen.
    if (!pending_speed_) return;
    displayed_speed_ = pending_speed_;
    pending_speed_.reset();
    speed_label_->setText(QString("Speed: %1x").arg(*displayed_speed_, 0, 'f', 1));
}

void BurnDialog::refresh_elapsed() {
    elapsed_label_->setText(qtext("Elapsed: " + time_text(clock_.monotonic_s() - started_s_)));
}

}  // namespace kelvora
