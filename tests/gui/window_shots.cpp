// Renders the main window in one state into a PNG on a real display (a virtual X server in
// scripts/window-screenshots.sh), with the program's own services: the drives are simulated ones.
//   kelvora_window_shots OUT.png [--dark] [--maximized] [--size WxH] [--label TEXT] [--multisession]
//                        [--dialog NAME] [--reporter PAGE] [--quarantine] [--expert] [PATH...]
// --dialog renders one of the burn's dialogs instead: review, review-multisession, burn-writing or burn-tray.
// --reporter renders the problem reporter on one of its pages (prepare, review, sending, success, failure,
// saved) against a scripted receiver; --expert the expert details once gathered.
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "gui/burn_dialog.h"
#include "gui/main_window.h"
#include "gui/main_window_incidents.h"
#include "gui/result_dialogs.h"
#include "gui/review_dialog.h"
#include "gui/theme.h"
#include "offline_updates.h"
#include "report_fakes.h"

namespace {

// What a dark desktop theme hands a Qt program before it sets anything itself.
QPalette dark_desktop_palette() {
    // Only the four background roles and the three text roles are set; every other role keeps what
    // a default-constructed QPalette gives it.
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
        // Both review names build the same dialog, differing only in the burn mode handed to it.
        const BurnMode mode = name == "review" ? BurnMode::SINGLE_SESSION : BurnMode::MULTISESSION;
        return std::make_unique<ReviewBurnDialog>("Holiday 2026", "1.2 GB (4,210 files)", "BD-R | 25.0 GB | Blank",
                                                  "/dev/sr0", 4, mode);
    }
    if (name != "burn-writing" && name != "burn-tray") return nullptr;
    // Static, so the clock is still alive after this function returns, for as long as the returned
    // dialog may refer to it.
    static ManualClock clock;
    // The clock is manual, so the elapsed time and estimate the dialog shows depend only on the
    // advances below, not on how long rendering takes.
    auto dialog = std::make_unique<BurnDialog>(nullptr, false, VerificationMode::FULL, BurnMode::SINGLE_SESSION, clock);
    dialog->set_stage(Stage{StageKind::WRITING, std::nullopt, false});
    BurnProgress progress;
    progress.fifo_percent = 97;
    progress.buffer_percent = 88;
    progress.actual_speed_x = 4.1;
    // A minute of steady writing, so that the estimate has settled.
    for (int second = 0; second <= 60; ++second) {
        // The fraction grows by 0.0075 a second, so the 61 updates run from 0 to 0.45 at second
        // 60, and the clock ends 61 seconds past its start.
        progress.fraction = 0.0075 * second;
        dialog->update_burn(progress);
        clock.advance(1.0);
    }
    // Called once the minute of updates is in, so the speed and elapsed time shown come from it.
    dialog->show_pending_speed();
    dialog->refresh_elapsed();
    if (name == "burn-tray") {
        // The tray shot starts from the writing shot and moves on: a last progress of 1.0, then
        // the close-tray stage.
        dialog->update_burn(BurnProgress{1.0});
        dialog->set_stage(Stage{StageKind::CLOSE_TRAY, 175, false});
    }
    return dialog;
}

// An incident as a failed write with an unexpected failure leaves it.
kelvora::Incident failed_write() {
    kelvora::Incident incident;
    // Thrown and caught here only so that std::current_exception has a live exception to hand to
    // Incident::unexpected, as a real failure would.
    try {
        throw std::runtime_error("shot");
    } catch (...) {
        incident = kelvora::Incident::unexpected(std::current_exception(), "write");
    }
    incident.manufacturer = "SIM";
    incident.model = "BD Writer 9";
    incident.firmware = "1.00";
    incident.medium_type = "BD-R";
    incident.write_result = "unknown";
    incident.verification_result = "unknown";
    return incident;
}

// Drives the reporter to `page`; the dialog to grab, or null for an unknown page.
QWidget* reporter_on(kelvora::MainWindow& window, const QString& page, kelvora::testing::FakeReceiver& receiver,
                     const QString& folder) {
    using kelvora::DiagnosticDialog;
    // Set before the reporter opens, so the dialog works with the fake receiver, the fixed
    // platform text and no rebuild delay.
    kelvora::ReporterOptions& options = window.reports().reporter_options;
    options.transport = receiver.transport();
    options.platform = "Debian 12 (Linux 6.1.0-13-amd64)";
    options.rebuild_delay = std::chrono::milliseconds(0);
    // Saving never asks: the file goes into `folder` under the suggested name, and main passes the
    // output PNG's folder.
    options.ask_save_path = [folder](QWidget*, const QString&, const QString& name, const QString&) {
        return folder + "/" + name;
    };
    DiagnosticDialog* dialog = window.open_problem_reporter(failed_write());
    // Waited on twice: once for the preview of the incident, and again after the description below
    // changes it.
    dialog->wait_for_preview();
    dialog->description_edit()->setPlainText("The burn stopped at 80 % and the tray opened by itself.");
    dialog->wait_for_preview();
    if (page == "prepare") return dialog;
    if (page == "review" || page == "saved") {
        dialog->review();
        dialog->set_details_open(true);
        if (page == "saved") dialog->save();
        return dialog;
    }
    if (page == "sending") {
        // Holding the receiver keeps the upload open, so the dialog stays on its sending page for
        // the grab; main releases it after grabbing.
        receiver.hold = true;
        dialog->send();
        return dialog;
    }
    // Queued before sending, so the upload gets this error as its answer and the dialog ends on
    // its failure page.
    if (page == "failure") receiver.answers.push_back(kelvora::testing::receiver_error(503, "RECEIVER_BUSY", "60"));
    if (page == "success" || page == "failure") {
        dialog->send();
        dialog->wait_for_upload();
        return dialog;
    }
    // Any page not handled above, such as a misspelled name, reaches here, and main reports it
    // with exit code 2.
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // mid(1) drops the program name, so the first remaining argument is the output path.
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
    // Used unless --size replaces it; --maximized takes the screen's area instead.
    QSize size(1380, 760);
    QString label;
    QString dialog_name;
    QString reporter_page;
    bool quarantine = false;
    bool expert = false;
    QStringList paths;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == "--dark") {
            // Set while parsing, before apply_application_theme runs below, so the theme starts
            // from a dark desktop palette as the program would on such a desktop.
            QApplication::setPalette(dark_desktop_palette());
        } else if (arg == "--maximized") {
            maximized = true;
        } else if (arg == "--multisession") {
            multisession = true;
        } else if (arg == "--size" && !args.isEmpty()) {
            // "1024x600" gives 1024 by 600; a missing or non-numeric part becomes 0, since value()
            // yields an empty string and toInt() gives 0 for it.
            const QStringList parts = args.takeFirst().split('x');
            size = QSize(parts.value(0).toInt(), parts.value(1).toInt());
        } else if (arg == "--dialog" && !args.isEmpty()) {
            dialog_name = args.takeFirst();
        } else if (arg == "--reporter" && !args.isEmpty()) {
            reporter_page = args.takeFirst();
        } else if (arg == "--quarantine") {
            quarantine = true;
        } else if (arg == "--expert") {
            expert = true;
        } else if (arg == "--label" && !args.isEmpty()) {
            label = args.takeFirst();
        } else {
            // Anything not recognised is a path to scan, including an option such as --label given
            // last with no value after it.
            paths << arg;
        }
    }
    // As the program itself starts.
    kelvora::apply_application_theme();

    // A named dialog is rendered alone: no window or services are created, and the window options
    // are not used.
    if (!dialog_name.isEmpty()) {
        auto dialog = dialog_named(dialog_name);
        if (!dialog) {
            std::fprintf(stderr, "unknown dialog %s\n", qUtf8Printable(dialog_name));
            return 2;
        }
        dialog->show();
        // Five passes of the event loop let pending layout and paint events run before the widget
        // is grabbed.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        if (!dialog->grab().save(out)) {
            std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(out));
            return 1;
        }
        std::printf("%s: %dx%d\n", qUtf8Printable(out), dialog->width(), dialog->height());
        return 0;
    }

    kelvora::WindowServices services;
    // The window's update service comes from the test helper offline_updates, rooted in
    // kelvora::state_dir().
    services.updates = kelvora::testing::offline_updates(kelvora::state_dir());
    kelvora::MainWindow window(services);
    if (maximized) {
        // The geometry is set to the screen's available area as well as asking for the maximized
        // state.
        window.setGeometry(window.screen()->availableGeometry());
        window.showMaximized();
    } else {
        window.resize(size);
        window.show();
    }
    // Waits for the work the window starts once shown, so that the changes below and the shot do
    // not catch it half done.
    window.wait_for_workers();
    if (multisession) window.session_list()->setCurrentIndex(1);
    if (!label.isEmpty()) window.label_field()->setText(label);
    // Waits again only when scan reports that it started.
    if (!paths.isEmpty() && window.scan(paths)) window.wait_for_workers();
    QWidget* target = &window;
    kelvora::testing::FakeReceiver receiver;
    if (quarantine) window.quarantine_after_exception();
    if (!reporter_page.isEmpty()) {
        // The absolute folder of OUT.png, where the saved page writes its report.
        target = reporter_on(window, reporter_page, receiver, QFileInfo(out).absolutePath());
        if (!target) {
            std::fprintf(stderr, "unknown reporter page %s\n", qUtf8Printable(reporter_page));
            return 2;
        }
    }
    if (expert) {
        window.show_expert_details();
        auto* dialog = window.findChild<kelvora::ExpertDialog*>();
        while (dialog && dialog->text().contains("Checking")) QApplication::processEvents(QEventLoop::AllEvents, 20);
        target = dialog;
    }
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    if (!target->grab().save(out)) {
        std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(out));
        return 1;
    }
    std::printf("%s: %dx%d\n", qUtf8Printable(out), target->width(), target->height());
    // Released only after the grab; the cancel and wait below let a held upload end before the
    // receiver, declared after the window, is destroyed at return.
    receiver.hold = false;
    if (auto* dialog = qobject_cast<kelvora::DiagnosticDialog*>(target)) {
        dialog->cancel_upload();
        dialog->wait_for_upload();
    }
    return 0;
}
