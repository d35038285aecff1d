// Renders the main window in one state into a PNG on a real display (a virtual X server in
// scripts/window-screenshots.sh), with the program's own services: the drives are simulated ones.
//   kelvora_window_shots OUT.png [--dark] [--maximized] [--size WxH] [--label TEXT] [--multisession] [PATH...]
// With --dialog NAME it renders one of the burn's dialogs instead: review, review-multisession,
// burn-writing or burn-tray.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPalette>
#include <QScreen>
#include <QStringList>
#include <cstdio>
#include <memory>

#include "gui/burn_dialog.h"
#include "gui/main_window.h"
#include "gui/review_dialog.h"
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

// The dialog in the state its name gives, or none for an unknown name.
std::unique_ptr<QDialog> dialog_named(const QString& name) {
    using namespace kelvora;
    if (name == "review" || name == "review-multisession") {
        const BurnMode mode = name == "review" ? BurnMode::SINGLE_SESSION : BurnMode::MULTISESSION;
        return std::make_unique<ReviewBurnDialog>("Holiday 2026", "1.2 GB (4,210 files)", "BD-R | 25.0 GB | Blank",
                                                  "/dev/sr0", 4, mode);
    }
    if (name != "burn-writing" && name != "burn-tray") return nullptr;
    static ManualClock clock;
    auto dialog = std::make_unique<BurnDialog>(nullptr, false, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    dialog->set_stage(Stage{StageKind::WRITING, std::nullopt, false});
    BurnProgress progress;
    progress.fifo_percent = 97;
    progress.buffer_percent = 88;
    progress.actual_speed_x = 4.1;
    // A minute of steady writing, so that the estimate has settled.
    for (int second = 0; second <= 60; ++second) {
        progress.fraction = 0.0075 * second;
        dialog->update_burn(progress);
        clock.advance(1.0);
    }
    dialog->show_pending_speed();
    dialog->refresh_elapsed();
    if (name == "burn-tray") {
        dialog->update_burn(BurnProgress{1.0});
        dialog->set_stage(Stage{StageKind::CLOSE_TRAY, 175, false});
    }
    return dialog;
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
    QString dialog_name;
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
        } else if (arg == "--dialog" && !args.isEmpty()) {
            dialog_name = args.takeFirst();
        } else if (arg == "--label" && !args.isEmpty()) {
            label = args.takeFirst();
        } else {
            paths << arg;
        }
    }
    // As the program itself starts.
    kelvora::apply_application_theme();

    if (!dialog_name.isEmpty()) {
        auto dialog = dialog_named(dialog_name);
        if (!dialog) {
            std::fprintf(stderr, "unknown dialog %s\n", qUtf8Printable(dialog_name));
            return 2;
        }
        dialog->show();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        if (!dialog->grab().save(out)) {
            std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(out));
            return 1;
        }
        std::printf("%s: %dx%d\n", qUtf8Printable(out), dialog->width(), dialog->height());
        return 0;
    }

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
