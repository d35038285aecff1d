// The desktop window's entry.
#include <QApplication>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <optional>

#include "gui/main_window.h"
#include "gui/preview.h"
#include "gui/startup.h"
#include "gui/theme.h"

int main(int argc, char** argv) {
    if (const std::optional<int> status = kelvora::run_entry(argc, argv)) return *status;
    // A tool that exits early must not end the window with it.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Kelvora");
    QApplication::setDesktopFileName("kelvora");
    kelvora::apply_application_theme();
    const QIcon icon = kelvora::application_icon();
    if (!icon.isNull()) QApplication::setWindowIcon(icon);

    const QStringList arguments = QApplication::arguments();
    const qsizetype shots = arguments.indexOf("--preview-screenshots");
    if (shots >= 0) {
        if (shots + 1 >= arguments.size()) {
            std::fputs("usage: kelvora-gui --preview-screenshots FOLDER\n", stderr);
            return 2;
        }
        return kelvora::save_preview_screenshots(arguments[shots + 1]);
    }
    kelvora::MainWindow window;
    window.show();
    return QApplication::exec();
}
