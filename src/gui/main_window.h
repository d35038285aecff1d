// The desktop window: choose the drive, see the disc, name it, add files, check the capacity, burn. It is a
// face only: every rule it applies lives in the application layer, every drive, file or network step runs in
// a worker, and at most one worker of each kind runs at a time.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QProgressDialog>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/models.h"
#include "core/project.h"
#include "engine/pending_retry.h"
#include "gui/burn_dialog.h"
#include "gui/desktop_services.h"
#include "optical/drives.h"
#include "verify/pending_store.h"
#include "workflows/devices.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QToolButton;

namespace kelvora {

class BurnDialog;
class BurnWorker;
class DesktopServices;
class IncidentRecorder;
struct EngineResult;
struct PendingRetryResult;
struct ProjectTree;
class ProjectTreeModel;
class ProjectTreeView;
class SourceBrowser;
class TaskWorker;
class VerifyDiscWorker;

/// What the window reaches outside itself; tests replace members, an empty member means the real one.
struct WindowServices : DeviceSeams {
    /// Opens the tray on the user's request.
    std::function<DriveAction(const std::string& device)> eject;
    /// The drive's own report of tray and medium, read on the interface thread (short, non-blocking).
    std::function<OpticalDriveStatus(const std::string& device)> drive_status;
    /// The files already on the disc in `device`, when its content can be listed (mounted, or a simulated
    /// disc); absent otherwise.
    std::function<std::optional<std::vector<ProjectItem>>(const std::string& device)> disc_content;
    /// Where the pending verification record lives; absent: the state directory.
    std::optional<std::filesystem::path> pending_root;
    /// How often the drive is probed until a medium is held.
    int probe_interval_ms = 2500;
    /// Readback recovery of a verification retry; empty members are the real ones.
    RetryServices retry;
    /// The dry run's simulated write speed, in bytes per second.
    double simulated_speed = 50331648.0;
    /// Whether the window waits for an update's commit; absent: decided by the hand-off variable.
    std::optional<bool> update_bootstrap;
    /// The update services' outside steps; empty members are the real ones.
    DesktopSeams updates;
};

/// What the user chose in the review before a real write.
struct ReviewChoice {
    VerificationMode verification = VerificationMode::FULL;
    bool keep_open = false;
    bool embed_manifest = false;
};

/// What the review shows.
struct ReviewInput {
    QString disc_name;
    QString selected_data;
    QString medium;
    QString device;
    int speed = 0;
    BurnMode burn_mode = BurnMode::SINGLE_SESSION;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    /// Without `set_up_now` the window is a bare object until `set_up`, so that a failure while setting it up
    /// still has a window to report from.
    explicit MainWindow(WindowServices services = {}, QWidget* parent = nullptr, bool set_up_now = true);
    ~MainWindow() override;
    void set_up();

    // The operations of the window, public for the menus, the tests and the screenshots.
    void refresh_drives();
    std::optional<std::string> current_device() const;
    /// An explicit refresh: a result without a medium is shown as such.
    void refresh_media();
    void poll_media();
    void eject_disc();
    /// Starts a scan of `paths` into a copy of the project; false when none was started.
    bool scan(const QStringList& paths);
    void open_project_file(const QString& file);
    bool save_project_file(const QString& file);
    void remove_selected();
    void clear_files();
    void update_summary();
    /// The burn button from the last summary and the window's own gates, without recomputing the summary.
    void update_burn_button();
    void start_burn();
    /// Verifies the pending disc again, now or once the running burn or verification has ended.
    void retry_pending_verification();
    void show_pending_dialog();
    /// Forgets the pending verification after the user typed the device (or, for damaged state, the word the
    /// store asks for); the disc's content stays unproven.
    void discard_pending_verification();

    BurnMode selected_burn_mode() const;
    int selected_speed() const;
    static bool dry_run_mode();

    const Project& project() const { return project_; }
    const std::optional<MediaInfo>& media() const { return media_; }
    const std::vector<ProjectItem>& existing_items() const { return existing_items_; }
    bool any_worker_running() const;
    /// Waits until every worker has ended, handling their results; false when `timeout_ms` passed first.
    bool wait_for_workers(int timeout_ms = 30000);

    // Widgets, for tests and the screenshots.
    QComboBox* drive_list() const { return drive_list_; }
    QComboBox* session_list() const { return session_list_; }
    QComboBox* filesystem_list() const { return filesystem_list_; }
    QComboBox* speed_list() const { return speed_list_; }
    QLineEdit* label_field() const { return label_field_; }
    QLabel* media_label() const { return media_label_; }
    QLabel* label_hint() const { return label_hint_; }
    QLabel* fit_label() const { return fit_label_; }
    QLabel* selection_label() const { return selection_label_; }
    QProgressBar* capacity_bar() const { return capacity_bar_; }
    QPushButton* burn_button() const { return burn_button_; }
    QToolButton* eject_button() const { return eject_button_; }
    ProjectTreeView* tree_view() const { return tree_view_; }
    SourceBrowser* source_browser() const { return source_browser_; }
    QAction* verify_action() const { return verify_action_; }
    QAction* discard_action() const { return discard_action_; }
    QPushButton* verify_button() const { return verify_button_; }
    QLabel* dry_run_banner() const { return dry_run_banner_; }
    BurnDialog* burn_dialog() const { return burn_dialog_; }
    QDialog* pending_dialog() const { return pending_dialog_; }
    QProgressDialog* verification_progress() const { return verify_progress_; }
    /// The pending record the window holds, from the store only.
    const std::optional<PendingVerification>& pending_record() const { return pending_record_; }
    bool pending_state_error() const { return pending_error_.has_value(); }
    const std::filesystem::path& last_log_dir() const { return last_log_dir_; }
    QString status_text() const;

protected:
    void closeEvent(QCloseEvent* event) override;

    /// Message boxes go through these, so that tests can answer them.
    virtual void show_critical(const QString& title, const QString& text);
    virtual void show_warning(const QString& title, const QString& text);
    virtual void show_information(const QString& title, const QString& text);
    /// The user's choice for sources of an opened project that are gone or changed: true keeps the changed ones.
    virtual bool ask_keep_changed(const QString& text);
    /// The review before a real write; absent when the user cancelled it.
    virtual std::optional<ReviewChoice> run_review(const ReviewInput& input);
    /// Whether the mounted disc of a multisession burn may be unmounted.
    virtual bool ask_unmount(const QString& mountpoint);
    /// Asks the user to type `word` to confirm; true only when they typed it exactly and confirmed.
    virtual bool ask_typed_confirmation(const QString& title, const QString& text, const QString& word);
    /// The verification result of a burn or a retry; with an eject button for a retry.
    virtual void show_verification_result(const VerifyReport& report, bool with_eject);

private:
    void build_menus();
    /// Cancels every worker and waits for each to end.
    void stop_workers();
    void build_central_area();
    void restore_pending();
    void apply_media_result(const std::optional<MediaInfo>& medium, ErrorCode code, const std::string& message);
    void on_drive_changed();
    void start_probe(bool explicit_refresh);
    void load_existing_content();
    void set_existing_items(std::vector<ProjectItem> items);
    void update_drive_controls();
    void set_scan_busy(bool busy, const QString& text = {});
    /// Shows the project and the existing disc items; `tree` when a worker already built it.
    void refresh_project_view(std::shared_ptr<const ProjectTree> tree = nullptr);
    void session_mode_changed();
    void add_files();
    void add_folder();
    void save_project();
    void open_project();
    void status(const QString& text);

    // The burn flow and the pending verification.
    struct BurnPlan;
    struct BurnSession;
    void burn_after_review(std::shared_ptr<BurnPlan> plan);
    void burn_after_recheck(std::shared_ptr<BurnPlan> plan);
    void launch_burn(std::shared_ptr<BurnPlan> plan);
    void on_burn_result(const EngineResult& result);
    void on_burn_failure(const QString& text);
    void on_burn_ended();
    void record_write_progress(const BurnProgress& progress);
    void record_recovery_stage(const Stage& stage);
    void start_pending_verification();
    void on_verify_stage(const Stage& stage);
    void on_verify_progress(qint64 done, qint64 total);
    void on_verify_result(const PendingRetryResult& result);
    void on_verify_failure(const QString& text);
    void show_recovery_status(const QString& text);
    void close_verify_progress();

    /// Runs `operation` in a new worker held in `slot`, unless one runs there already.
    TaskWorker* start_task(QPointer<TaskWorker>& slot, std::function<QVariant(std::stop_token)> operation,
                           std::function<void(const QVariant&)> on_done, std::function<void(const QString&)> on_fail,
                           std::function<void()> on_end = {});

    WindowServices services_;
    std::unique_ptr<PendingVerificationStore> store_;
    Project project_;
    std::optional<MediaInfo> media_;
    std::optional<DriveInfo> drive_;
    std::vector<ProjectItem> existing_items_;
    /// Counts changes of the existing items, so that a tree built meanwhile is known to be stale.
    std::uint64_t existing_generation_ = 0;
    std::optional<std::string> eject_after_probe_;
    std::optional<std::string> pending_error_;
    /// A written disc whose verification has not passed, from the store only; a dry run never makes one.
    std::optional<PendingVerification> pending_record_;
    /// The device of `pending_record_`.
    std::optional<std::string> pending_device() const {
        return pending_record_ ? std::optional<std::string>(pending_record_->device) : std::nullopt;
    }
    /// The last verification of the pending record found files that do not match.
    bool pending_issues_ = false;
    bool refresh_after_burn_ = false;
    bool retry_requested_ = false;
    std::filesystem::path last_log_dir_;
    std::unique_ptr<BurnSession> burn_session_;
    std::string last_error_;
    bool quarantined_ = false;
    bool summary_ready_ = false;
    bool closing_ = false;

    QPointer<TaskWorker> probe_worker_;
    QPointer<TaskWorker> eject_worker_;
    QPointer<TaskWorker> scan_worker_;
    QPointer<TaskWorker> content_worker_;
    QPointer<TaskWorker> unmount_worker_;
    QPointer<TaskWorker> open_worker_;
    QPointer<BurnWorker> burn_worker_;
    QPointer<VerifyDiscWorker> verify_worker_;
    /// The fresh look at the disc after the review, before anything is written.
    QPointer<TaskWorker> recheck_worker_;
    QPointer<BurnDialog> burn_dialog_;
    QPointer<QDialog> pending_dialog_;
    QPointer<QProgressDialog> verify_progress_;
    QPointer<RecoveryLabel> verify_label_;
    QPointer<RecoveryCountdown> verify_countdown_;

    QTimer* probe_timer_ = nullptr;
    QComboBox* drive_list_ = nullptr;
    QToolButton* eject_button_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QLabel* media_label_ = nullptr;
    QLineEdit* label_field_ = nullptr;
    QComboBox* session_list_ = nullptr;
    QComboBox* filesystem_list_ = nullptr;
    QLabel* label_hint_ = nullptr;
    QLabel* selection_label_ = nullptr;
    ProjectTreeModel* tree_model_ = nullptr;
    ProjectTreeView* tree_view_ = nullptr;
    QLabel* scan_label_ = nullptr;
    QProgressBar* scan_bar_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    SourceBrowser* source_browser_ = nullptr;
    QLabel* fit_label_ = nullptr;
    QProgressBar* capacity_bar_ = nullptr;
    QComboBox* speed_list_ = nullptr;
    QPushButton* verify_button_ = nullptr;
    QPushButton* expert_button_ = nullptr;
    QPushButton* burn_button_ = nullptr;
    QAction* add_files_action_ = nullptr;
    QAction* add_folder_action_ = nullptr;
    QAction* save_action_ = nullptr;
    QAction* open_action_ = nullptr;
    QAction* verify_action_ = nullptr;
    QAction* discard_action_ = nullptr;
    QAction* refresh_action_ = nullptr;
    QLabel* dry_run_banner_ = nullptr;

    // ---- Updates and usage statistics: main_window_updates.cpp ----
public:
    DesktopServices* update_services() const { return updates_; }
    /// A program just started by the update helper, until the helper commits the update.
    bool update_bootstrap() const { return update_bootstrap_; }
    /// No new operation while the window waits for a commit or an update is being installed.
    bool update_blocked() const;
    /// A burn, verification or other drive or file work, an upload, or quarantine: no update may interrupt it.
    bool critical_activity() const;

private:
    void create_update_services();
    /// The central widget and the project actions; verify last burn follows the pending state.
    void set_update_operations_enabled(bool enabled);
    void leave_update_bootstrap();
    /// The pending record's text, the damaged state's, or "Ready.".
    void show_ready_status();
    DesktopServices* updates_ = nullptr;
    bool update_bootstrap_ = false;

    // ---- Problem reports, orderly close, expert details, sleep inhibitor: main_window_incidents.cpp ----
public:
    /// Defined in gui/main_window_incidents.h.
    struct ReportState;
    ReportState& reports() { return *reports_; }
    /// Shows the permanent "Report this problem" status-bar button.
    void offer_diagnostic_report();
    /// Help > "Report a problem…": a manual report.
    void show_diagnostic_report();
    /// The status-bar button: the current incident, else a manual one.
    void show_contextual_report();
    /// Opens the one reporter for the incident, or raises (and, unless busy or manual, updates) the open one.
    class DiagnosticDialog* open_problem_reporter(const struct Incident& incident);
    /// Connected to every worker's `incident`: merges the evidence and posts the reporter.
    void handle_worker_incident(const struct Incident& incident);
    /// No new operation from now on; running ones finish and report as usual.
    void quarantine_after_exception();
    /// Quarantines and closes the window once no worker runs.
    void close_when_idle();
    bool quarantined() const { return quarantined_; }
    /// Gathers the expert details in a worker and shows them; a placeholder until they arrive.
    void show_expert_details();
    /// Keeps the machine from sleeping or shutting down while `hold` (a write, a readback).
    void hold_sleep_inhibitor(bool hold);

private:
    /// closeEvent's decision: false refuses the close (and says why when a worker runs).
    bool close_allowed();
    void orderly_close_check();
    static std::shared_ptr<ReportState> make_report_state();
    std::shared_ptr<ReportState> reports_ = make_report_state();
};

}  // namespace kelvora
