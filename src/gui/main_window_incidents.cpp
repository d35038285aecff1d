// How the window turns failures into problem reports, closes without cutting off work in progress, shows
// the expert details and keeps the machine awake while a disc is written.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "core/log.h"
#include "gui/main_window_incidents.h"
#include "gui/result_dialogs.h"
#include "verify/pending_store.h"

namespace kelvora {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Converts each name and text pair to Qt strings in the same order, because the expert dialog
// takes its sections as QStrings.
ExpertDialog::Sections to_sections(const ExpertSections& sections) {
    ExpertDialog::Sections result;
    for (const auto& [name, text] : sections) result.emplace_back(qtext(name), qtext(text));
    return result;
}

}  // namespace

// expert_worker is a QPointer, and the worker deletes itself once its thread finishes, so it is
// null unless gathering is still running, and only then is there something to wait for.
MainWindow::ReportState::~ReportState() {
    // Gathering cannot be interrupted; the window must not be gone when it reports.
    if (expert_worker) expert_worker->wait();
}

// Defined here rather than in the window's header, where ReportState is only declared, because
// make_shared needs the complete type.
std::shared_ptr<MainWindow::ReportState> MainWindow::make_report_state() { return std::make_shared<ReportState>(); }

// Creates the status-bar button the first time only; later calls just show it again. Once added as
// a permanent widget, the status bar owns the button. Clicking it opens a report about the
// recorded operation rather than a manual one.
void MainWindow::offer_diagnostic_report() {
    ReportState& state = reports();
    if (!state.report_button) {
        state.report_button = new QPushButton("Report this problem");
        connect(state.report_button, &QPushButton::clicked, this, &MainWindow::show_contextual_report);
        statusBar()->addPermanentWidget(state.report_button);
    }
    state.report_button->setVisible(true);
}

// Always starts from a manual incident and ignores any evidence the recorder holds.
void MainWindow::show_diagnostic_report() { open_problem_reporter(Incident::manual()); }

// Prefers the recorder's evidence of the current or last operation. Without a recorder, this falls
// back to the same manual incident as show_diagnostic_report.
void MainWindow::show_contextual_report() {
    ReportState& state = reports();
    open_problem_reporter(state.recorder ? state.recorder->incident() : Incident::manual());
}

// Keeps at most one reporter open and returns it, new or reused. An application-level exception is
// first folded into the recorder, so the report carries that operation's evidence instead of a
// bare exception.
DiagnosticDialog* MainWindow::open_problem_reporter(const Incident& given) {
    ReportState& state = reports();
    Incident incident = given;
    if (incident.exception && incident.operation == "application" && state.recorder) {
        state.recorder->update({.error_code = incident.error_code, .exception = incident.exception});
        state.recorder->event("UNEXPECTED_EXCEPTION", "application", "error");
        incident = state.recorder->incident();
    }
    if (state.dialog) {
        // A manual request never replaces an incident already shown, and a busy dialog keeps its
        // incident. In both cases the existing dialog is only brought to the front.
        if (incident.operation != "manual" && !state.dialog->busy()) state.dialog->update_incident(incident);
        state.dialog->raise();
        state.dialog->activateWindow();
        return state.dialog;
    }
    auto* dialog = new DiagnosticDialog(this, incident, state.reporter_options);
    state.dialog = dialog;
    // The slot is cleared only if it still points at this dialog, so a dialog that finishes late
    // cannot clear the slot of a newer one.
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        dialog->deleteLater();
        if (reports().dialog == dialog) reports().dialog = nullptr;
    });
    dialog->open();
    return dialog;
}

// Turns a worker's failure into a report. For write or verify with a recorder, it adds the
// exception and derives the results from the stored pending record. Otherwise a fresh recorder
// replaces any earlier one. Opening the reporter is deferred to the event loop.
void MainWindow::handle_worker_incident(const Incident& incident) {
    ReportState& state = reports();
    Incident report;
    try {
        if (state.recorder && (incident.operation == "write" || incident.operation == "verify")) {
            state.recorder->update({.error_code = incident.error_code, .exception = incident.exception});
            state.recorder->event("UNEXPECTED_EXCEPTION", "application", "error");
            // restore_pending runs before the store is read. An exception from load counts as no
            // record, so the results below fall back to unknown instead of losing the report.
            restore_pending();
            std::optional<PendingVerification> record;
            try {
                record = store_->load();
            } catch (const std::exception&) {
            }
            IncidentUpdate results;
            if (record) {
                // Example: a record with status PENDING_WRITTEN gives write passed and
                // verification pending. A record with any other status gives write unknown and
                // verification pending.
                results.write_result = record->status == "PENDING_WRITTEN" ? "passed" : "unknown";
                results.verification_result = "pending";
            } else {
                // For a verify failure without a record, write_result is left unset, so this
                // update does not touch the write outcome already recorded.
                if (incident.operation == "write") results.write_result = "unknown";
                results.verification_result = "unknown";
            }
            state.recorder->update(results);
            report = state.recorder->incident();
            // The report names the worker's operation, whatever operation the recorder was created
            // with.
            report.operation = incident.operation;
        } else {
            auto recorder = std::make_unique<IncidentRecorder>(incident.operation, drive_, media_);
            recorder->update({.error_code = incident.error_code, .exception = incident.exception});
            recorder->event("UNEXPECTED_EXCEPTION", "application", "error");
            state.recorder = std::move(recorder);
            report = state.recorder->incident();
        }
    } catch (const std::exception&) {
        // Evidence outside the vocabulary must not lose the report itself.
        report = incident;
    }
    // Only category and component are logged, with fixed fallbacks when the incident carries no
    // exception.
    const std::string category = incident.exception ? incident.exception->category : "unknown";
    const std::string component = incident.exception ? incident.exception->component : "kelvora";
    program_logger("gui").error("UNEXPECTED_EXCEPTION category=" + category + " component=" + component);
    // report is captured by value, because the incident reference does not outlive this slot.
    QTimer::singleShot(0, this, [this, report] { open_problem_reporter(report); });
}

// Quitting on the last closed window is switched off, so the application ends only through the
// explicit quit in orderly_close_check. quarantined_ also keeps the burn gates, scan actions and
// update service from re-enabling anything.
void MainWindow::quarantine_after_exception() {
    QApplication::setQuitOnLastWindowClosed(false);
    quarantined_ = true;
    if (probe_timer_) probe_timer_->stop();
    if (centralWidget()) centralWidget()->setEnabled(false);
    for (QAction* action : {add_files_action_, add_folder_action_, open_action_, save_action_})
        if (action) action->setEnabled(false);
    // Re-evaluates the burn gates now that quarantined_ is set.
    update_burn_button();
    status("Unexpected application error. Kelvora will close after reporting and active operations finish.");
}

// Quarantines the window, then polls every 100 ms until no work is running. The timer is created
// once and reused on later calls. The immediate check closes an already idle window without
// waiting for the first tick.
void MainWindow::close_when_idle() {
    quarantine_after_exception();
    ReportState& state = reports();
    if (!state.close_timer) {
        state.close_timer = new QTimer(this);
        state.close_timer->setInterval(100);
        connect(state.close_timer, &QTimer::timeout, this, &MainWindow::orderly_close_check);
    }
    state.close_timer->start();
    orderly_close_check();
}

void MainWindow::orderly_close_check() {
    if (any_worker_running() || updates_->busy()) return;
    // The timer stops before close(), so no further tick re-enters while the close is being
    // decided.
    reports().close_timer->stop();
    if (close()) QApplication::quit();
}

// Checked in order. A busy reporter refuses silently, and a running worker refuses with a message.
// A busy update task is asked to close and the close is refused. Only when all three are idle are
// media polling and the update service stopped.
bool MainWindow::close_allowed() {
    ReportState& state = reports();
    if (state.dialog && state.dialog->busy()) return false;
    if (any_worker_running()) {
        show_information("Operation in progress",
                         "Wait for the current operation to finish, or stop verification, before closing Kelvora.");
        return false;
    }
    // The update task is cancelled and the window closed again once it has ended.
    if (updates_->busy()) {
        updates_->request_close();
        return false;
    }
    if (probe_timer_) probe_timer_->stop();
    updates_->stop();
    return true;
}

// Shows quick facts at once, with placeholders for the slow checks, and then fills in the dialog
// from a single background gathering. Facts are read here on the GUI thread and copied into the
// worker, so the worker never reads window members.
void MainWindow::show_expert_details() {
    ReportState& state = reports();
    ExpertFacts facts;
    facts.last_error = last_error_;
    facts.drive = drive_;
    facts.media = media_;
    const QString builder = filesystem_list_ ? filesystem_list_->currentData().toString() : QString();
    if (!builder.isEmpty()) facts.builder = builder.toStdString();
    facts.dry_run = dry_run_mode();

    ExpertSections placeholder = immediate_expert_sections(facts);
    // Inserting at begin() + 4 needs immediate_expert_sections to return at least four sections.
    placeholder.insert(placeholder.begin() + 4, {{"filesystem", "Checking…"}, {"cdrskin", "Checking…"}});
    placeholder.emplace_back("doctor", "Checking the environment…");
    if (!state.expert_dialog) {
        auto* dialog = new ExpertDialog(to_sections(placeholder), this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        state.expert_dialog = dialog;
        dialog->open();
    } else {
        state.expert_dialog->raise();
        state.expert_dialog->activateWindow();
    }
    // While a gathering is still running, the raised dialog simply waits for its result; no second
    // worker starts.
    if (state.expert_worker) return;
    auto* worker = new TaskWorker(
        [facts, seams = state.expert_seams](std::stop_token) {
            return QVariant::fromValue(to_sections(gather_expert_sections(facts, seams)));
        },
        this);
    state.expert_worker = worker;
    connect(worker, &TaskWorker::done, this, [this](const QVariant& value) {
        // reports().expert_dialog is read again here, because the dialog deletes itself on close
        // and the QPointer is then null, which drops the result.
        if (reports().expert_dialog) reports().expert_dialog->set_sections(value.value<ExpertDialog::Sections>());
    });
    connect(worker, &TaskWorker::fail, this, [this](const QString& text) {
        // Only the first line of the failure text is shown.
        if (reports().expert_dialog) reports().expert_dialog->set_sections({{"error", text.section('\n', 0, 0)}});
    });
    connect(worker, &TaskWorker::incident, this, &MainWindow::handle_worker_incident);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// The login manager's inhibitor is created on the first call, even when that call is a release,
// and is kept for later holds.
void MainWindow::hold_sleep_inhibitor(bool hold) {
    ReportState& state = reports();
    if (!state.inhibitor) state.inhibitor = login_manager_sleep_inhibitor();
    if (hold)
        state.inhibitor->acquire("Writing or verifying a disc");
    else
        state.inhibitor->release();
}

}  // namespace kelvora
