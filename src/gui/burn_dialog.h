// The progress of a whole burn in one modal dialog, from hashing to the readback of the written disc, and the
// two pieces the pending-verification progress shares with it: the recovery countdown and the tray
// instruction.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/clock.h"
#include "core/models.h"
#include "core/task.h"
#include "filesystem/builder.h"
// The slots take the burn worker's payload types, declared to Qt there.
#include "gui/workers.h"
#include "workflows/phase_estimate.h"

class QMessageBox;
class QProgressBar;
class QPushButton;

namespace kelvora {

class ResultIcon;

/// Whose time a recovery wait spends: the user's (the tray must be closed) or the drive's and disc's.
enum class RecoveryBudget { USER, MEDIA };

/// Turns the occasional recovery stages of a worker into a display that ticks every 100 ms on the interface
/// thread. A budget's deadline is fixed when it starts: later stages of the same budget keep it, whatever
/// seconds they carry, since the worker's own count lags behind a probe that blocked.
class RecoveryCountdown : public QObject {
    Q_OBJECT
public:
    explicit RecoveryCountdown(QObject* parent, const Clock& clock = system_clock());

    /// A stage with seconds counts down; one without them is shown as it is.
    void set_stage(const Stage& stage);
    /// "{message} {seconds} seconds remaining.", counted down from now unless a budget of this kind runs.
    void set_status(const QString& message, std::int64_t seconds, RecoveryBudget budget);
    /// Stops counting and shows the text as it is.
    void show_text(const QString& text);
    void refresh();
    /// Forgets the deadline; the next counted stage starts afresh.
    void stop();

    /// The last text is the request to close the drive tray.
    bool asks_for_tray() const { return asks_for_tray_; }
    /// "{n} seconds remaining." of the last counted text; empty when the last text was not counted.
    QString remaining_text() const { return remaining_text_; }
    bool running() const { return timer_.isActive(); }

signals:
    void textChanged(const QString& text);

private:
    void show_plain(const QString& text, bool asks_for_tray);
    void emit_text(const QString& text);

    const Clock& clock_;
    QTimer timer_;
    std::optional<double> deadline_s_;
    RecoveryBudget budget_ = RecoveryBudget::MEDIA;
    QString message_;
    QString last_text_;
    QString remaining_text_;
    bool asks_for_tray_ = false;
};

/// A recovery status, or, when the user must close the drive tray, a framed instruction that cannot be missed.
class RecoveryLabel : public QLabel {
    Q_OBJECT
public:
    explicit RecoveryLabel(QWidget* parent = nullptr);

    /// The instruction to close the tray, ending "User action: {remaining}".
    void show_tray_request(const QString& remaining);
    /// A plain status line.
    void show_status(const QString& text);
    /// What the countdown says, as the one place both dialogs route it through.
    void show_countdown(const RecoveryCountdown& countdown, const QString& text);

    bool tray_request() const { return tray_request_; }
    ResultIcon* icon() const { return icon_; }

private:
    ResultIcon* icon_ = nullptr;
    bool tray_request_ = false;
};

/// Modal for the whole life of a burn. The burn flow ends it: accept() with a result, done(Rejected) when the
/// worker fails; reject() (Escape, the window's close button) is the user's cancel and never closes it.
class BurnDialog : public QDialog {
    Q_OBJECT
public:
    explicit BurnDialog(QWidget* parent = nullptr, bool dry_run = false,
                        VerificationMode verification_mode = VerificationMode::FULL,
                        BurnMode burn_mode = BurnMode::SINGLE_SESSION, const Clock& clock = system_clock());

    /// Called once, on the first cancel the user confirms; the engine decides what it means in each phase.
    void set_cancel_callback(std::function<void()> callback) { cancel_callback_ = std::move(callback); }
    bool cancelled() const { return cancelled_; }
    /// A real write runs: Escape and the close button do nothing, and the cancel button asks first.
    bool guarding_write() const { return writing_ && !dry_run_; }

    QLabel* phase_label() const { return phase_label_; }
    RecoveryLabel* tray_label() const { return tray_label_; }
    QProgressBar* main_bar() const { return main_bar_; }
    QProgressBar* fifo_bar() const { return fifo_bar_; }
    QProgressBar* drive_buffer_bar() const { return drive_buffer_bar_; }
    QWidget* fifo_row() const { return fifo_row_; }
    QWidget* drive_buffer_row() const { return drive_buffer_row_; }
    QLabel* speed_label() const { return speed_label_; }
    QLabel* elapsed_label() const { return elapsed_label_; }
    QLabel* estimate_label() const { return estimate_label_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    RecoveryCountdown* countdown() const { return countdown_; }
    const QTimer& speed_timer() const { return speed_timer_; }

public slots:
    void update_build(const kelvora::BuildProgress& progress);
    void update_manifest(qint64 done, qint64 total, const QString& current);
    void set_stage(const kelvora::Stage& stage);
    void update_verify(qint64 done, qint64 total);
    void update_burn(const kelvora::BurnProgress& progress);
    /// The cancel button: asks first while a real write runs.
    void request_cancel();
    /// Escape and the close button: the cancel button, except that they do nothing while a real write runs.
    void reject() override;
    void done(int result) override;
    /// What the speed timer does each second: shows the latest speed of that second.
    void show_pending_speed();
    void refresh_elapsed();

protected:
    /// Asks whether to stop the running write; true only when the user chose to stop it.
    virtual bool confirm_stop_writing();

private:
    void cancel();
    void set_cancel_text(const QString& text);
    void set_pre_write_cancel_text();
    void set_progress(std::int64_t done, std::int64_t total);
    void set_busy();
    void show_estimate(const char* phase, std::optional<std::int64_t> done, std::optional<std::int64_t> total,
                       bool complete);
    void show_speed(const std::optional<double>& speed);
    void show_recovery_status(const QString& text);
    void end_write_guard();

    bool dry_run_;
    VerificationMode verification_mode_;
    BurnMode burn_mode_;
    const Clock& clock_;
    double started_s_;
    StageKind stage_ = StageKind::IMAGE_CHECK;
    bool cancelled_ = false;
    bool writing_ = false;
    bool write_ended_ = false;
    std::function<void()> cancel_callback_;
    PhaseEstimate estimate_;
    std::optional<double> pending_speed_;
    std::optional<double> displayed_speed_;
    QTimer elapsed_timer_;
    QTimer speed_timer_;
    QPointer<QMessageBox> confirm_box_;

    QLabel* phase_label_ = nullptr;
    RecoveryLabel* tray_label_ = nullptr;
    QProgressBar* main_bar_ = nullptr;
    QWidget* fifo_row_ = nullptr;
    QProgressBar* fifo_bar_ = nullptr;
    QWidget* drive_buffer_row_ = nullptr;
    QProgressBar* drive_buffer_bar_ = nullptr;
    QLabel* speed_label_ = nullptr;
    QLabel* elapsed_label_ = nullptr;
    QLabel* estimate_label_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    RecoveryCountdown* countdown_ = nullptr;
};

}  // namespace kelvora
