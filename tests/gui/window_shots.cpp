// Renders the main window in one state into a PNG on a real display (a virtual X server in
// scripts/window-screenshots.sh), with the program's own services: the drives are simulated ones.
//   kelvora_window_shots OUT.png [--dark] [--maximized] [--size WxH] [--label TEXT] [--multisession]
//                        [--reporter PAGE] [--quarantine] [--expert] [PATH...]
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
#include <stdexcept>

#include "gui/main_window.h"
#include "gui/main_window_incidents.h"
#include "gui/result_dialogs.h"
#include "gui/theme.h"
#include "report_fakes.h"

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

// An incident as a failed write with an unexpected failure leaves it.
kelvora::Incident failed_write() {
    kelvora::Incident incident;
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
    kelvora::ReporterOptions& options = window.reports().reporter_options;
    options.transport = receiver.transport();
    options.platform = "Debian 12 (Linux 6.1.0-13-amd64)";
    options.rebuild_delay = std::chrono::milliseconds(0);
    options.ask_save_path = [folder](QWidget*, const QString&, const QString& name, const QString&) {
        return folder + "/" + name;
    };
    DiagnosticDialog* dialog = window.open_problem_reporter(failed_write());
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
        receiver.hold = true;
        dialog->send();
        return dialog;
    }
    if (page == "failure") receiver.answers.push_back(kelvora::testing::receiver_error(503, "RECEIVER_BUSY", "60"));
    if (page == "success" || page == "failure") {
        dialog->send();
        dialog->wait_for_upload();
        return dialog;
    }
    return nullptr;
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
    QString reporter_page;
    bool quarantine = false;
    bool expert = false;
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
        } else if (arg == "--reporter" && !args.isEmpty()) {
            reporter_page = args.takeFirst();
        } else if (arg == "--quarantine") {
            quarantine = true;
        } else if (arg == "--expert") {
            expert = true;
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
    QWidget* target = &window;
    kelvora::testing::FakeReceiver receiver;
    if (quarantine) window.quarantine_after_exception();
    if (!reporter_page.isEmpty()) {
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
    receiver.hold = false;
    if (auto* dialog = qobject_cast<kelvora::DiagnosticDialog*>(target)) {
        dialog->cancel_upload();
        dialog->wait_for_upload();
    }
    return 0;
}
