// Renders the burn flow as a user meets it into PNG files of the whole (virtual) screen, with the program's own
// services on simulated drives: the review, a dry run while writing and its result, the tray instruction of a
// real burn, a failed write, the pending dialog and the typed discard.
//   kelvora_flow_shots STATE OUT_FOLDER PATH...
// STATE: review | dry-run | real | write-failed | pending-uncertain
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <set>

#include "gui/burn_dialog.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "offline_updates.h"
#include "optical/simulated_drive.h"

namespace {

using namespace kelvora;

QString out_folder;
std::set<QString> taken;

void shoot(const QString& name) {
    if (taken.count(name)) return;
    taken.insert(name);
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const QString file = out_folder + "/" + name + ".png";
    if (QApplication::primaryScreen()->grabWindow(0).save(file))
        std::printf("%s\n", qUtf8Printable(file));
    else
        std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(file));
}

/// Every 100 ms: calls `watch` until it returns true.
void every_tick(std::function<bool()> watch) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, watch] {
        if (watch()) timer->deleteLater();
    });
    timer->start(100);
}

QWidget* top_level_titled(const QString& title) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == title) return widget;
    return nullptr;
}

/// Shoots a modal dialog titled `title` once it shows, then closes it with `close`.
void shoot_and_close(const QString& title, const QString& name, std::function<void(QWidget*)> close = {}) {
    every_tick([title, name, close] {
        QWidget* widget = top_level_titled(title);
        if (!widget) return false;
        QTimer::singleShot(400, [widget, name, close] {
            shoot(name);
            if (close)
                close(widget);
            else if (auto* dialog = qobject_cast<QDialog*>(widget))
                dialog->accept();
            else
                widget->close();
        });
        return true;
    });
}

class ShotWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    bool accept_review = true;

protected:
    std::optional<ReviewChoice> run_review(const ReviewInput& input) override {
        shoot_and_close("Review and start burn", "review", [this](QWidget* widget) {
            if (auto* dialog = qobject_cast<QDialog*>(widget)) accept_review ? dialog->accept() : dialog->reject();
        });
        return MainWindow::run_review(input);
    }
    bool ask_typed_confirmation(const QString& title, const QString& text, const QString& word) override {
        shoot_and_close(title, "discard-confirmation", [](QWidget* widget) {
            if (auto* dialog = qobject_cast<QDialog*>(widget)) dialog->reject();
        });
        return MainWindow::ask_typed_confirmation(title, text, word);
    }
};

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments().mid(1);
    if (args.size() < 2) {
        std::fputs("usage: kelvora_flow_shots STATE OUT_FOLDER PATH...\n", stderr);
        return 2;
    }
    const QString state = args.takeFirst();
    out_folder = args.takeFirst();
    apply_application_theme();

    WindowServices services;
    services.probe_interval_ms = 60'000;
    // Slow enough that the dialog shows a settled estimate while writing.
    services.simulated_speed = 6.0 * 1024 * 1024;
    services.updates = kelvora::testing::offline_updates(kelvora::state_dir());
    ShotWindow window(services);
    window.resize(1280, 720);
    window.move(0, 0);
    window.show();
    window.wait_for_workers();
    if (!args.isEmpty() && window.scan(args)) window.wait_for_workers();
    window.label_field()->setText("Holiday 2026");

    // Boxes of the result: shot, then dismissed, so the flow goes on.
    for (const char* title : {"Write failed", "Verification still pending", "Cannot start"})
        shoot_and_close(title, QString(title).toLower().replace(' ', '-'));
    every_tick([] {
        if (QWidget* result = top_level_titled("Verification result - Kelvora")) {
            QTimer::singleShot(400, [result] {
                shoot("verification-result");
                if (auto* dialog = qobject_cast<QDialog*>(result)) dialog->accept();
            });
            return true;
        }
        return false;
    });

    if (state == "review") {
        window.accept_review = false;
        window.start_burn();
        shoot("after-review-cancelled");
        return 0;
    }
    if (state == "pending-uncertain") {
        shoot("pending-at-start");
        window.show_pending_dialog();
        wait_until([&] { return window.pending_dialog() != nullptr; }, 5000);
        QTimer::singleShot(300, [] { shoot("pending-dialog"); });
        wait_until([] { return taken.count("pending-dialog") > 0; }, 5000);
        window.pending_dialog()->close();
        window.discard_pending_verification();
        return 0;
    }
    // dry-run, real, write-failed: one burn, shot at its phases.
    every_tick([&window] {
        BurnDialog* dialog = window.burn_dialog();
        if (!dialog) return false;
        const QString phase = dialog->phase_label()->text();
        if (phase.startsWith("Writing to disc") && dialog->main_bar()->value() > 450) shoot("writing");
        if (dialog->tray_label()->tray_request()) {
            shoot("close-the-tray");
            // The user closes the tray.
            if (auto folder = simulated_drive_folder(*window.current_device())) {
                SimulatedDrive drive(*folder);
                SimulatedDisc disc = drive.load();
                disc.tray_open = false;
                drive.save(disc);
            }
        }
        if (phase.startsWith("Verifying written disc")) shoot("verifying");
        return false;
    });
    window.start_burn();
    wait_until([&] { return window.burn_dialog() != nullptr; }, 30'000);
    wait_until([&] { return !window.any_worker_running(); }, 300'000);
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 50);
    shoot("after-" + state);
    return 0;
}
