// Start-up to first paint: the program's main window against a bare Qt main window started the same way.
// The process ends at once on the window's first paint, so timing the process from outside measures exec to
// first paint (bench.sh runs both under one virtual X server with hyperfine).
//   kelvora_startup_bench [--bare]
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <cstdlib>
#include <memory>

#include "gui/main_window.h"
#include "gui/theme.h"

namespace {

class EndOnFirstPaint : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) std::_Exit(0);
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool bare = QApplication::arguments().contains("--bare");
    std::unique_ptr<QMainWindow> window;
    if (bare) {
        window = std::make_unique<QMainWindow>();
        window->resize(1380, 760);
    } else {
        kelvora::apply_application_theme();
        window = std::make_unique<kelvora::MainWindow>();
    }
    EndOnFirstPaint filter;
    window->installEventFilter(&filter);
    window->show();
    return QApplication::exec();
}
