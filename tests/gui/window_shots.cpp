// Renders the main window in one state into a PNG on a real display (a virtual X server in
// scripts/window-screenshots.sh), with the program's own services: the drives are simulated ones.
//   kelvora_window_shots OUT.png [--dark] [--maximized] [--size WxH] [--label TEXT] [--multisession] [PATH...]
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPalette>
#include <QScreen>
#include <QStringList>
#include <cstdio>

#include "gui/main_window.h"
#include "gui/theme.h"

namespace {

// What a dark desktop theme hands a Qt program before it sets anything itself.
QPalette dark_desktop_palette() {
    QPalette palette;
    const QColor dark("#2b2b2b");
    const QColor light("#e6e6e6");
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::AlternateBase})
        palette.setColor(role, dark);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) palette.setColor(role, light);
    return palette;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments().mid(1);
    if (args.isEmpty()) {
        std::fputs(
            "usage: kelvora_window_shots OUT.png [--dark] [--maximized] [--size WxH] [--label TEXT] "
            "[--multisession] [PATH...]\n",
            stderr);
        return 2;
    }
    const QString out = args.takeFirst();
    bool maximized = false;
    bool multisession = false;
    QSize size(1380, 760);
    QString label;
    QStringList paths;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == "--dark") {
            QApplication::setPalette(dark_desktop_palette());
        } else if (arg == "--maximized") {
            maximized = true;
        } else if (arg == "--multisession") {
            multisession = true;
        } else if (arg == "--size" && !args.isEmpty()) {
            const QStringList parts = args.takeFirst().split('x');
            size = QSize(parts.value(0).toInt(), parts.value(1).toInt());
        } else if (arg == "--label" && !args.isEmpty()) {
            label = args.takeFirst();
        } else {
            paths << arg;
        }
    }
    // As the program itself starts.
    kelvora::apply_application_theme();

    kelvora::MainWindow window;
    if (maximized) {
        window.setGeometry(window.screen()->availableGeometry());
        window.showMaximized();
    } else {
        window.resize(size);
        window.show();
    }
    window.wait_for_workers();
    if (multisession) window.session_list()->setCurrentIndex(1);
    if (!label.isEmpty()) window.label_field()->setText(label);
    if (!paths.isEmpty() && window.scan(paths)) window.wait_for_workers();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    if (!window.grab().save(out)) {
        std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(out));
        return 1;
    }
    std::printf("%s: %dx%d\n", qUtf8Printable(out), window.width(), window.height());
    return 0;
}
