// The desktop window's entry.
#include <malloc.h>

#include <QStringList>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "gui/desktop_start.h"
#include "gui/incident_presenter.h"
#include "gui/main_window.h"
#include "gui/main_window_incidents.h"
#include "gui/preview.h"
#include "gui/startup.h"
#include "gui/termination.h"
#include "gui/theme.h"

int main(int argc, char** argv) {
    if (const std::optional<int> status = kelvora::run_entry(argc, argv)) return *status;
    // A tool that exits early must not end the window with it.
    std::signal(SIGPIPE, SIG_IGN);
    // The window runs the same burn threads as the command: one pool of freed memory per thread would cost a
    // large project its peak memory, not speed.
    mallopt(M_ARENA_MAX, 2);
    kelvora::KelvoraApplication app(argc, argv);
    QApplication::setApplicationName("Kelvora");
    QApplication::setDesktopFileName("kelvora");
    // Created before anything else of the interface, so that a failure while building the window is caught.
    auto* presenter = new kelvora::IncidentPresenter(&app);
    presenter->install();
    app.set_presenter(presenter);
    kelvora::apply_application_theme();

    const QStringList arguments = QApplication::arguments();
    const qsizetype shots = arguments.indexOf("--preview-screenshots");
    if (shots >= 0) {
        if (shots + 1 >= arguments.size()) {
            std::fputs("usage: kelvora-gui --preview-screenshots FOLDER\n", stderr);
            return 2;
        }
        return kelvora::save_preview_screenshots(arguments[shots + 1]);
    }
    kelvora::DesktopRun run(*presenter, {});
    run.start();

    // A termination request is a press of the close button: refused, with the reason, while work runs.
    kelvora::TerminationRelay relay;
    bool asking = false;
    QObject::connect(&relay, &kelvora::TerminationRelay::requested, &app, [&run, &asking] {
        kelvora::MainWindow* window = run.window();
        if (asking || !window) return;
        asking = true;
        if (window->close()) QApplication::quit();
        asking = false;
    });
    return run.exec();
}
