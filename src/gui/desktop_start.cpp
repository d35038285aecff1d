#include "gui/desktop_start.h"

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QTimer>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/app.h"
#include "core/log.h"
#include "gui/desktop_services.h"
#include "gui/incident_presenter.h"
#include "gui/main_window_incidents.h"
#include "gui/theme.h"
#include "updates/handoff.h"

namespace kelvora {

namespace {

std::filesystem::path marker_folder(const DesktopOptions& options) {
    return options.marker_dir.empty() ? state_dir() : options.marker_dir;
}

}  // namespace

DesktopRun::DesktopRun(IncidentPresenter& presenter, DesktopOptions options)
    : presenter_(presenter), options_(std::move(options)), marker_(marker_folder(options_)) {}

DesktopRun::~DesktopRun() {
    // The presenter outlives the window it was given.
    presenter_.set_host({});
    if (!finished_) {
        try {
            marker_.finish(false);
        } catch (const std::exception&) {
            // Releasing without a write cannot fail in a way worth reporting on the way out.
        }
    }
}

void DesktopRun::start() {
    try {
        unclean_ = marker_.begin();
    } catch (const std::system_error&) {
        // Without the marker the run goes on; only an unclean end of this run goes unnoticed.
        program_logger("incident").warning("LIFECYCLE_MARKER_UNAVAILABLE");
        unclean_ = false;
    }
    try {
        const QIcon icon = application_icon();
        if (!icon.isNull()) QApplication::setWindowIcon(icon);
        build_window();
        complete_update_handoff();
        first_notices();
    } catch (...) {
        // The window, when its bare object exists, is already the presenter's: it is quarantined and parents
        // the reporter.
        if (!window_) presenter_.set_host({});
        presenter_.offer_exception(std::current_exception(), "startup");
    }
}

void DesktopRun::build_window() {
    // The bare window is remembered before its set-up, so that a set-up failure still has a window to
    // quarantine and to parent the reporter.
    owned_window_.reset(options_.make_window ? options_.make_window(options_.services)
                                             : new MainWindow(options_.services, nullptr, false));
    window_ = owned_window_.get();
    MainWindow* window = owned_window_.get();
    presenter_.set_host(
        {window, [window] { window->quarantine_after_exception(); },
         [window](const Incident& incident) -> QDialog* { return window->open_problem_reporter(incident); },
         [window] { window->close_when_idle(); }});
    window->set_up();
    window->show();
}

void DesktopRun::complete_update_handoff() {
    // The window has decided about update-bootstrap mode during its set-up; only now may the variables go.
    if (!std::getenv(UPDATE_READY_FD_VARIABLE)) return;
    std::optional<UpdateHandoff> handoff = take_update_handoff();
    // Neither descriptor is written or closed: the helper gives up on its own and restores the previous version.
    if (!handoff) throw std::runtime_error("The update hand-off descriptors are missing or unusable.");
    window_->update_services()->await_commit(handoff->commit.release());
    if (!acknowledge_update(*handoff))
        program_logger("update").warning("The update helper did not take the acknowledgement.");
}

void DesktopRun::first_notices() {
    MainWindow* window = window_.data();
    if (unclean_) {
        IncidentPresenter* presenter = &presenter_;
        QTimer::singleShot(0, presenter, [presenter] { presenter->offer(Incident::unclean(), false); });
    } else if (window->update_bootstrap()) {
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(window->update_services(), &DesktopServices::bootstrapCommitted, window,
                                       [window, connection] {
                                           QObject::disconnect(*connection);
                                           post_no_drive_notice(*window);
                                       });
    } else {
        post_no_drive_notice(*window);
    }
}

int DesktopRun::exec() {
    int status = 1;
    try {
        status = QApplication::exec();
    } catch (...) {
        finished_ = true;
        presenter_.shutdown();
        marker_.finish(false);
        throw;
    }
    return finish(status);
}

int DesktopRun::finish(int loop_status) {
    finished_ = true;
    try {
        marker_.finish(true);
    } catch (...) {
        presenter_.shutdown();
        throw;
    }
    presenter_.shutdown();
    return loop_status;
}

void post_no_drive_notice(MainWindow& window) {
    if (window.update_bootstrap()) return;
    const QComboBox* drives = window.drive_list();
    if (drives->count() > 0 && !drives->itemData(0).toString().isEmpty()) return;
    QPointer<MainWindow> target = &window;
    QTimer::singleShot(0, &window, [target] {
        if (!target) return;
        auto* box = new QMessageBox(QMessageBox::Information, NO_DRIVE_TITLE, NO_DRIVE_TEXT, QMessageBox::Ok, target);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

}  // namespace kelvora
