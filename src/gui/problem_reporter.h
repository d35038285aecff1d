// The problem reporter: a privacy-filtered report snapshot always ready, rebuilt on every change, shown
// exactly as it would leave the machine, and sent, retried byte for byte, cancelled or saved on request only.
#pragma once

#include <QDialog>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/incident.h"
#include "diagnostics/report_snapshot.h"
#include "diagnostics/report_upload.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QToolButton;

namespace kelvora {

/// The summary's error row text for an incident error code ("Error information: ..." without the prefix).
QString report_error_text(const std::string& error_code);

/// Sends one approved snapshot; the result is read once the thread has finished.
class UploadWorker : public QThread {
    Q_OBJECT
public:
    UploadWorker(std::shared_ptr<const ReportSnapshot> snapshot, Transport transport, QObject* parent = nullptr);
    void cancel() { cancelled_ = true; }
    std::optional<UploadResult> result() const { return result_; }

protected:
    void run() override;

private:
    std::shared_ptr<const ReportSnapshot> snapshot_;
    Transport transport_;
    std::atomic<bool> cancelled_{false};
    std::optional<UploadResult> result_;
};

struct ReporterOptions {
    /// The upload; https_post to the receiver when empty.
    Transport transport;
    /// Computed from the running system when absent.
    std::optional<std::string> platform;
    SnapshotSettings settings;
    /// Asks for a destination (title, proposed name, filter); "" when none was chosen.
    std::function<QString(QWidget* parent, const QString& title, const QString& name, const QString& filter)>
        ask_save_path;
    /// Shows the warning of a failed save.
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warn;
    /// The time the retry delay counts against.
    std::function<std::chrono::steady_clock::time_point()> now;
    /// How long typing may pause before the snapshot is rebuilt off the interface thread.
    std::chrono::milliseconds rebuild_delay{150};
};

class DiagnosticDialog : public QDialog {
    Q_OBJECT
public:
    enum Page { PREPARE = 0, REVIEW, SENDING, SUCCESS, FAILURE, SAVED };

    explicit DiagnosticDialog(QWidget* parent = nullptr, std::optional<Incident> incident = std::nullopt,
                              ReporterOptions options = {});
    ~DiagnosticDialog() override;

    bool busy() const { return worker_ != nullptr; }
    void update_incident(const Incident& incident);
    const Incident& incident() const { return incident_; }
    Page page() const;

    /// The snapshot shown and offered now; absent while it is rebuilt or when it cannot be built.
    std::shared_ptr<const ReportSnapshot> preview() const { return preview_; }
    std::shared_ptr<const ReportSnapshot> approved() const { return approved_; }
    /// A rebuild is waiting or running.
    bool refreshing() const;
    /// Handles events until the preview is settled or the upload ended; false on timeout.
    bool wait_for_preview(int timeout_ms = 10000);
    bool wait_for_upload(int timeout_ms = 10000);

    void review();
    void send();
    void cancel_upload();
    void try_again();
    void save();
    void set_details_open(bool open);
    /// Recomputes "Try again" and its count-down; runs every 500 ms while waiting.
    void update_retry_state();

    // Widgets, for tests and screenshots.
    QPlainTextEdit* description_edit() const { return description_; }
    QCheckBox* diagnostics_box() const { return diagnostics_box_; }
    QPushButton* prepare_send_button() const { return prepare_send_; }
    QPushButton* review_send_button() const { return review_send_; }
    QPushButton* review_button() const { return review_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QPushButton* retry_button() const { return retry_button_; }
    QPushButton* failure_save_button() const { return failure_save_; }
    QToolButton* more_options_button() const { return more_options_; }
    QToolButton* details_toggle() const { return details_toggle_; }
    QTabWidget* entry_tabs() const { return entry_tabs_; }
    QLabel* prepare_title() const { return prepare_title_; }
    QLabel* prepare_context() const { return prepare_context_; }
    QLabel* error_label() const { return error_label_; }
    QLabel* summary_label() const { return summary_label_; }
    QLabel* filter_notice() const { return filter_notice_; }
    QLabel* failure_message() const { return failure_message_; }
    QLabel* retry_label() const { return retry_label_; }
    QLabel* reference_label() const { return reference_label_; }
    QLabel* sending_status() const { return sending_status_; }
    QLabel* saved_file_label() const { return saved_file_; }
    QPlainTextEdit* review_description() const { return review_description_; }

public slots:
    void accept() override;
    void reject() override;

signals:
    void preview_settled();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* build_prepare();
    QWidget* build_review();
    QWidget* build_sending();
    QWidget* build_success();
    QWidget* build_failure();
    QWidget* build_saved();
    void show_page(Page page);
    void refresh_preview();
    void start_build();
    void build_finished(std::uint64_t generation, std::shared_ptr<const ReportSnapshot> snapshot);
    void show_preview();
    void update_prepare_texts();
    void start_upload();
    void upload_ended();
    std::chrono::steady_clock::time_point now() const;
    bool wait_until(const std::function<bool()>& settled, int timeout_ms);

    Incident incident_;
    ReporterOptions options_;
    std::string platform_;
    std::shared_ptr<const ReportSnapshot> preview_;
    std::shared_ptr<const ReportSnapshot> approved_;
    std::uint64_t generation_ = 0;
    std::uint64_t built_generation_ = 0;
    QThread* builder_ = nullptr;
    bool rebuild_again_ = false;
    UploadWorker* worker_ = nullptr;
    std::optional<UploadResult> last_result_;
    bool close_requested_ = false;
    std::chrono::steady_clock::time_point retry_at_{};
    Page review_return_ = PREPARE;
    Page saved_return_ = REVIEW;
    QTimer* retry_timer_ = nullptr;
    QTimer* rebuild_timer_ = nullptr;

    QStackedWidget* pages_ = nullptr;
    QLabel* prepare_title_ = nullptr;
    QLabel* prepare_context_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QCheckBox* diagnostics_box_ = nullptr;
    QLabel* error_label_ = nullptr;
    QPushButton* review_button_ = nullptr;
    QPushButton* prepare_close_ = nullptr;
    QPushButton* prepare_send_ = nullptr;
    QPushButton* edit_description_ = nullptr;
    QPlainTextEdit* review_description_ = nullptr;
    QLabel* filter_notice_ = nullptr;
    QLabel* summary_label_ = nullptr;
    QToolButton* details_toggle_ = nullptr;
    QWidget* details_area_ = nullptr;
    QTabWidget* entry_tabs_ = nullptr;
    QToolButton* more_options_ = nullptr;
    QPushButton* review_send_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QLabel* sending_status_ = nullptr;
    QLabel* reference_label_ = nullptr;
    QPushButton* success_close_ = nullptr;
    QLabel* failure_message_ = nullptr;
    QLabel* retry_label_ = nullptr;
    QPushButton* failure_save_ = nullptr;
    QPushButton* retry_button_ = nullptr;
    QLabel* saved_file_ = nullptr;
    QPushButton* saved_close_ = nullptr;
};

}  // namespace kelvora
