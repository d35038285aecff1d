/*
 * Turns unexpected failures into incidents. Each incident is logged as a one-line JSON evidence
 * record; at most one at a time then travels through a queued signal to `present`, which shows it
 * in the host window's reporter or in a DiagnosticDialog it creates itself. An unsafe incident
 * quarantines the window first, and the application closes in order once the reporter ends or
 * cannot open. `install` registers one presenter for the whole process and chains a terminate
 * handler that only logs; `shutdown` undoes both and refuses further offers. KelvoraApplication
 * catches exceptions escaping event delivery and offers them to its presenter, or only logs them
 * when they come from inside the reporter.
 */
#include "gui/incident_presenter.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <stdexcept>

#include "core/json.h"
#include "core/log.h"
#include "gui/problem_reporter.h"

namespace kelvora {

namespace {

// The compare-exchange lets only the first `install` win, and `shutdown` clears the slot only
// while it still holds that same presenter.
std::atomic<IncidentPresenter*> installed_presenter{nullptr};
std::terminate_handler previous_terminate = nullptr;

// The dump is compact and ASCII-only, so the text comes out quoted and escaped: burn becomes
// "burn", and a"b becomes "a\"b".
std::string json_text(const std::string& text) { return nlohmann::json(text).dump(-1, ' ', true); }

// Its callers are catch blocks and the terminate handler, so a logging failure is swallowed here.
void log_evidence(const Incident& incident) noexcept {
    try {
        program_logger("incident").error("Incident evidence: " + incident_evidence_line(incident));
    } catch (...) {
    }
}

[[noreturn]] void terminate_with_evidence() {
    // Nothing can be shown any more; the evidence reaches the log, and the next start finds the unclean exit.
    if (std::exception_ptr error = std::current_exception()) {
        try {
            log_evidence(Incident::unexpected(error, "application"));
        } catch (...) {
        }
    }
    // The previous handler runs first; abort is reached only if that handler returns.
    if (previous_terminate) previous_terminate();
    std::abort();
}

}  // namespace

// An incident with operation "startup" and no exception evidence yields {"operation": "startup",
// "error_code": ..., "exception": null}.
std::string incident_evidence_line(const Incident& incident) {
    std::string line = "{\"operation\": " + json_text(incident.operation) +
                       ", \"error_code\": " + json_text(incident.error_code) + ", \"exception\": ";
    if (!incident.exception) return line + "null}";
    const ExceptionEvidence& evidence = *incident.exception;
    line += "{\"category\": " + json_text(evidence.category) + ", \"component\": " + json_text(evidence.component) +
            ", \"frames\": [";
    for (std::size_t i = 0; i < evidence.frames.size(); ++i) {
        if (i) line += ", ";
        line += "{\"component\": " + json_text(evidence.frames[i].component) +
                ", \"line\": " + std::to_string(evidence.frames[i].line) + "}";
    }
    return line + "]}}";
}

IncidentPresenter::IncidentPresenter(QObject* parent) : QObject(parent) {
    register_worker_types();
    factory_ = [](const Incident& incident, QWidget* window) { return new DiagnosticDialog(window, incident); };
    // The connection is queued, so `present` always runs later in the presenter's thread, even
    // when `offer` is called from a worker or from inside a catch block.
    connect(this, &IncidentPresenter::requested, this, &IncidentPresenter::present, Qt::QueuedConnection);
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &IncidentPresenter::shutdown);
}

IncidentPresenter::~IncidentPresenter() { shutdown(); }

IncidentPresenter* IncidentPresenter::installed() { return installed_presenter.load(); }

void IncidentPresenter::install() {
    IncidentPresenter* expected = nullptr;
    if (!installed_presenter.compare_exchange_strong(expected, this)) return;
    previous_terminate = std::set_terminate(terminate_with_evidence);
    installed_ = true;
}

void IncidentPresenter::shutdown() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    // `closing_` is set even on a presenter that was never installed, so it stops presenting all
    // the same.
    if (!installed_) return;
    // The handler is restored only while it is still ours, so a handler someone set later is not
    // replaced.
    if (std::get_terminate() == terminate_with_evidence) std::set_terminate(previous_terminate);
    IncidentPresenter* self = this;
    installed_presenter.compare_exchange_strong(self, nullptr);
    installed_ = false;
}

bool IncidentPresenter::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

bool IncidentPresenter::closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

void IncidentPresenter::offer_exception(const std::exception_ptr& error, const std::string& operation) {
    Incident incident;
    try {
        incident = Incident::unexpected(error, operation);
    } catch (...) {
        incident = Incident::manual();
        incident.operation = operation;
    }
    offer(incident, true);
}

void IncidentPresenter::offer(const Incident& incident, bool unsafe) {
    log_evidence(incident);
    {
        std::lock_guard lock(mutex_);
        // The first incident wins. Later ones, and any that arrive while closing, are only logged
        // and never presented.
        if (pending_ || closing_ || QCoreApplication::closingDown()) return;
        pending_ = true;
    }
    emit requested(incident, unsafe);
}

void IncidentPresenter::present(const Incident& incident, bool unsafe) {
    if (closing()) return;
    try {
        QWidget* window = host_.window;
        // The window is quarantined before the reporter opens, so nothing else can run beside it.
        if (unsafe && window && host_.quarantine) host_.quarantine();
        QDialog* dialog = nullptr;
        bool created = false;
        if (window && host_.open_reporter) {
            dialog = host_.open_reporter(incident);
        } else {
            dialog = factory_(incident, window);
            created = true;
        }
        // A null reporter takes the same path as a throw: the failure is logged, and an unsafe
        // incident still closes.
        if (!dialog) throw std::runtime_error("no reporter");
        dialog_ = dialog;
        connect(
            dialog, &QDialog::finished, this, [this, unsafe] { finish(unsafe); }, Qt::SingleShotConnection);
        if (created) {
            dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
            dialog->open();
        }
    } catch (...) {
        dialog_ = nullptr;
        try {
            program_logger("incident").error("PROBLEM_REPORTER_UNAVAILABLE");
        } catch (...) {
        }
        if (unsafe) orderly_close();
    }
}

void IncidentPresenter::finish(bool unsafe) {
    // The window's own report-closed handler deletes the reporters it opened.
    if (dialog_ && !(host_.window && host_.open_reporter)) dialog_->deleteLater();
    dialog_ = nullptr;
    {
        std::lock_guard lock(mutex_);
        pending_ = false;
    }
    // An unsafe incident closes the application only after its reporter has finished.
    if (unsafe) orderly_close();
}

void IncidentPresenter::orderly_close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    if (QWidget* window = host_.window) {
        // `close_when_idle` lets running work end before the window closes; with no window at all,
        // the application quits.
        if (host_.close_when_idle)
            host_.close_when_idle();
        else
            window->close();
    } else {
        QCoreApplication::quit();
    }
}

KelvoraApplication::KelvoraApplication(int& argc, char** argv) : QApplication(argc, argv) {}

namespace {

// A failure of the reporter itself would only open the reporter again: it is logged, never presented.
bool inside_reporter(const QObject* receiver) {
    for (const QObject* object = receiver; object; object = object->parent())
        if (qobject_cast<const DiagnosticDialog*>(object)) return true;
    return false;
}

}  // namespace

bool KelvoraApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (presenter_ && !inside_reporter(receiver)) {
            presenter_->offer_exception(error);
        } else {
            try {
                log_evidence(Incident::unexpected(error, "application"));
            } catch (...) {
            }
        }
        // The exception stops here and the event counts as unhandled; the event loop goes on.
        return false;
    }
}

}  // namespace kelvora
