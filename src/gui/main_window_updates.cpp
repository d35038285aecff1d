// The window's side of updates and usage statistics: the update-bootstrap mode of a program just started by
// the update helper, and what the update services may see and switch of the window.
#include <QAction>
#include <QStatusBar>
#include <QTimer>

#include "gui/desktop_services.h"
#include "gui/main_window.h"
#include "gui/main_window_incidents.h"
#include "gui/problem_reporter.h"
#include "gui/workers.h"

namespace kelvora {

bool MainWindow::update_blocked() const { return update_bootstrap_ || (updates_ && updates_->installing()); }

bool MainWindow::critical_activity() const {
    const DiagnosticDialog* reporter = reports_->dialog;
    return quarantined_ || any_worker_running() || (reporter && reporter->busy());
}

void MainWindow::create_update_services() {
    DesktopHost host;
    host.window = this;
    host.bootstrap_mode = [this] { return update_bootstrap_; };
    host.leave_bootstrap_mode = [this] { leave_update_bootstrap(); };
    host.critical_activity = [this] { return critical_activity(); };
    host.set_operations_enabled = [this](bool enabled) { set_update_operations_enabled(enabled); };
    host.restore_pending = [this] {
        restore_pending();
        update_drive_controls();
    };
    host.refresh_drives = [this] { refresh_drives(); };
    host.set_media_polling = [this](bool on) {
        if (!probe_timer_) return;
        if (on && !closing_ && !quarantined_)
            probe_timer_->start();
        else
            probe_timer_->stop();
    };
    host.status = [this](const QString& text, int timeout_ms) { statusBar()->showMessage(text, timeout_ms); };
    host.close_window = [this] { return close(); };
    updates_ = new DesktopServices(std::move(host), services_.updates, this);
}

void MainWindow::set_update_operations_enabled(bool enabled) {
    // Quarantine outranks the update: a quarantined window stays disabled whatever the update does.
    const bool on = enabled && !quarantined_;
    if (centralWidget()) centralWidget()->setEnabled(on);
    const bool scanning = scan_worker_ || open_worker_;
    for (QAction* action : {add_files_action_, add_folder_action_, open_action_, save_action_})
        if (action) action->setEnabled(on && !scanning);
    if (!enabled && verify_action_) verify_action_->setEnabled(false);
}

void MainWindow::leave_update_bootstrap() {
    update_bootstrap_ = false;
    show_ready_status();
}

}  // namespace kelvora
