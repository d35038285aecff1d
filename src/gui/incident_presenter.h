// The one place where the window turns a failure nothing else handled into a problem-report offer: at most
// one presentation at a time, queued behind the event loop, none once the application is closing. An
// unsafe failure quarantines the window, which closes in order once its work has ended.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "diagnostics/incident.h"
#include "gui/workers.h"

namespace kelvora {

/// "Incident evidence: {...}": operation, error code and the exception's allowlisted evidence as JSON.
std::string incident_evidence_line(const Incident& incident);

/// What the presenter uses of the main window; each member is used only when set.
struct PresenterHost {
    QPointer<QWidget> window;
    std::function<void()> quarantine;
    /// Opens the reporter for the incident, or raises and updates the open one; returns it.
    std::function<QDialog*(const Incident&)> open_reporter;
    std::function<void()> close_when_idle;
};

class IncidentPresenter : public QObject {
    Q_OBJECT
public:
    using DialogFactory = std::function<QDialog*(const Incident&, QWidget* parent)>;

    explicit IncidentPresenter(QObject* parent = nullptr);
    ~IncidentPresenter() override;

    /// Becomes the process-wide handler of failures on threads the program does not own; one at a time.
    void install();
    /// Sets closing and puts back the handler in force before `install`, if it is still this one's.
    void shutdown();
    /// From any thread.
    void offer(const Incident& incident, bool unsafe = false);
    /// For an exception caught at the top of the interface thread's event handling.
    void offer_exception(const std::exception_ptr& error, const std::string& operation = "application");

    void set_host(PresenterHost host) { host_ = std::move(host); }
    void set_dialog_factory(DialogFactory factory) { factory_ = std::move(factory); }
    bool pending() const;
    bool closing() const;
    QDialog* dialog() const { return dialog_; }

    /// The installed presenter, if any.
    static IncidentPresenter* installed();

signals:
    void requested(const kelvora::Incident& incident, bool unsafe);

private:
    void present(const Incident& incident, bool unsafe);
    void finish(bool unsafe);
    void orderly_close();

    PresenterHost host_;
    DialogFactory factory_;
    QPointer<QDialog> dialog_;
    mutable std::mutex mutex_;
    bool pending_ = false;
    bool closing_ = false;
    bool installed_ = false;
};

/// The application object: every event the interface thread dispatches passes through `notify`, so an
/// exception out of any handler reaches the presenter instead of ending the program.
class KelvoraApplication : public QApplication {
    Q_OBJECT
public:
    KelvoraApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
    void set_presenter(IncidentPresenter* presenter) { presenter_ = presenter; }

private:
    QPointer<IncidentPresenter> presenter_;
};

}  // namespace kelvora
