// Everything of the desktop program that talks to the website: the update check, the offer and the
// installation up to the hand-off to the update helper, the wait for the commit after an update, the usage
// statistics with their preferences, and the about box. Updates never interrupt an optical operation.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QUrl>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/update_dialogs.h"
#include "updates/handoff.h"
#include "updates/policy.h"
#include "updates/staging.h"
#include "updates/telemetry.h"

class QTimer;
class QWidget;

namespace kelvora {

class TaskWorker;

/// What the services need of the main window. Every member must be set; each is called on the interface
/// thread only.
struct DesktopHost {
    /// Parent of the dialogs and message boxes.
    QWidget* window = nullptr;
    /// True while the program, just started by the update helper, waits for the commit.
    std::function<bool()> bootstrap_mode;
    /// Ends update-bootstrap mode once the commit arrived.
    std::function<void()> leave_bootstrap_mode;
    /// True while the problem reporter uploads, the window is quarantined after an unexpected failure, or
    /// any of the window's background operations runs (burn, verification, source scan, eject, media
    /// probe, disc-content load, unmount).
    std::function<bool()> critical_activity;
    /// false: disables the central widget and the actions add files, add folder, open project, save project
    /// and verify last burn. true: enables the central widget and the first four actions only; verify last
    /// burn is left to `restore_pending`.
    std::function<void(bool enabled)> set_operations_enabled;
    /// The window's restore of its pending-verification state, which decides about verify last burn.
    std::function<void()> restore_pending;
    std::function<void()> refresh_drives;
    /// Stops or restarts the window's media probe timer.
    std::function<void(bool on)> set_media_polling;
    /// Shows a status-bar message for `timeout_ms`, or until replaced when it is 0.
    std::function<void(const QString& text, int timeout_ms)> status;
    /// Asks the window to close; false when it refused.
    std::function<bool()> close_window;
};

/// The outside steps, each replaceable in tests; an empty member means the real one.
struct DesktopSeams {
    /// The signed-policy check (the default PolicyStore's `check`).
    std::function<std::optional<Policy>(const std::atomic<bool>* cancelled)> check_policy;
    /// The running AppImage when it may replace itself.
    std::function<std::optional<std::filesystem::path>()> appimage_target;
    /// Downloads and authenticates the update beside the target.
    std::function<StagedUpdate(const std::filesystem::path& target, const Policy& policy, const StageOptions& options)>
        stage;
    /// Copies the helper into the staging folder and starts it with the readiness pipe.
    std::function<StartedHelper(const StagedUpdate& staged, const std::filesystem::path& helper_source)> start_helper;
    /// The helper executable shipped with the program; empty when it cannot be found.
    std::function<std::filesystem::path()> helper_source;
    /// Reads the commit descriptor once within the time; true for exactly "COMMIT\n".
    std::function<bool(int fd, double timeout_s, const Clock& clock)> read_commit;
    /// Opens a web page in the desktop's browser.
    std::function<void(const QUrl& url)> open_url;
    /// Ends the application after the hand-off.
    std::function<void()> quit;
    /// The usage statistics' folder, sending and endpoint.
    TelemetryOptions telemetry;
    /// The version policies are compared with.
    std::string running_version{APP_VERSION};
    double helper_ready_timeout_s = HELPER_READY_TIMEOUT_S;
    double commit_timeout_s = UPDATE_COMMIT_TIMEOUT_S;
};

/// The update helper beside the program at `executable`: in its own folder (the package's bin folder), else
/// in the build tree's helper folder next to the program's. Empty when neither holds it.
std::filesystem::path find_update_helper(const std::filesystem::path& executable);

class DesktopServices : public QObject {
    Q_OBJECT
public:
    DesktopServices(DesktopHost host, DesktopSeams seams = {}, QObject* parent = nullptr);
    /// Cancels and joins the worker; an installation not handed off yet is abandoned and its staging
    /// folder removed.
    ~DesktopServices() override;

    /// A silent update check, then the launch count, then the usage timer. The window posts it once after
    /// its set-up, unless in update-bootstrap mode.
    void startup();
    /// "Check for updates", and a burn refused by the write gate (both manual).
    void check(bool manual = true);
    /// Reached from the offer dialog.
    void install(const Policy& policy);
    /// Takes ownership of the commit descriptor of a program started by the helper.
    void await_commit(int fd);
    /// A close of the window while `busy`: cancels the work and closes the window once it ended.
    void request_close();
    void preferences_dialog();
    void about();
    /// At the window's close: stops the usage timer and statistics and joins the worker.
    void stop();

    bool busy() const;
    bool installing() const { return installing_; }
    bool critical_busy() const;

    UpdateDialog* offer_dialog() const { return offer_; }
    QMessageBox* result_box() const { return result_; }
    QProgressDialog* progress_dialog() const { return progress_; }
    UsageDialog* usage_dialog() const { return usage_; }
    QMessageBox* about_box() const { return about_; }
    Telemetry& telemetry() { return *telemetry_; }
    bool usage_timer_active() const;
    const std::optional<StagedUpdate>& staged() const { return staged_; }

signals:
    void downloadProgress(qint64 done, qint64 total);
    void bootstrapCommitted();

private:
    /// `on_end` runs on the interface thread when the worker ended by itself; `on_abandon`, when stop() or
    /// the destructor ended it, only collects what it left behind.
    void start_worker(std::function<void(std::stop_token)> operation, std::function<void()> on_end,
                      std::function<void()> on_abandon = {});
    void end_worker();
    void show_result(const QString& text, bool warning);
    void check_result(const std::optional<Policy>& policy, bool manual);
    void show_offer(const Policy& policy, bool mandatory);
    void download_finished(const std::string& failure);
    void hand_off(bool ready);
    void fail_install(const std::string& reason);
    void abandon_install() noexcept;
    void open_url(const QUrl& url);

    DesktopHost host_;
    DesktopSeams seams_;
    bool sending_active_;
    std::unique_ptr<Telemetry> telemetry_;
    QTimer* usage_timer_;
    QPointer<TaskWorker> worker_;
    std::uint64_t worker_serial_ = 0;
    std::function<void()> abandon_worker_;
    bool installing_ = false;
    std::atomic<bool> cancelled_{false};
    bool close_requested_ = false;
    bool handing_off_ = false;
    QPointer<UpdateDialog> offer_;
    QPointer<QMessageBox> result_;
    QPointer<QProgressDialog> progress_;
    QPointer<UsageDialog> usage_;
    QPointer<QMessageBox> about_;
    std::optional<StagedUpdate> staged_;
    std::optional<StartedHelper> helper_;
};

}  // namespace kelvora
