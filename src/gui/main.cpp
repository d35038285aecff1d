// The desktop window's entry. Until the main window exists it opens the widget preview.
#include <QApplication>
#include <QStringList>
#include <cstdio>

#include "gui/preview.h"
#include "gui/theme.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Kelvora");
    QApplication::setDesktopFileName("kelvora");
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
    kelvora::PreviewWindow window;
    window.show();
    return QApplication::exec();
}
