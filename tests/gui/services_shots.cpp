// Renders the update offer (optional and mandatory), the usage preferences and the about box into PNG files
// on a real display (a virtual X server: xvfb-run -a kelvora_services_shots OUTDIR), with fake outside steps.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <filesystem>

#include "gui/desktop_services.h"
#include "gui/theme.h"
#include "gui/update_dialogs.h"
#include "support/temp_dir.h"
#include "support/updates/policy_fixtures.h"

namespace {

using namespace kelvora;

// Shows the widget and waits 200 ms so it is painted before the grab; a null widget counts as a
// failed shot, and the result is whether the PNG could be written.
bool save(QWidget* widget, const QString& path) {
    if (!widget) return false;
    widget->show();
    QTest::qWait(200);
    return widget->grab().save(path);
}

}  // namespace

// Exits with 2 on a wrong argument count, otherwise with 1 if any wait or shot failed and with 0
// if all succeeded.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelvora_services_shots OUTDIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    apply_application_theme();
    QApplication::setWindowIcon(application_icon());

    testing::TempDir temp;
    testing::SigningKey key;
    QWidget window;
    // Every host callback is a no-op or returns a fixed value, so nothing outside the dialogs is
    // driven.
    DesktopHost host;
    host.window = &window;
    host.bootstrap_mode = [] { return false; };
    host.leave_bootstrap_mode = [] {};
    host.critical_activity = [] { return false; };
    host.set_operations_enabled = [](bool) {};
    host.restore_pending = [] {};
    host.refresh_drives = [] {};
    host.set_media_polling = [](bool) {};
    host.status = [](const QString&, int) {};
    host.close_window = [] { return true; };
    DesktopSeams seams;
    // The policy check verifies a document signed with the test key against that same key, so no
    // network is needed.
    seams.check_policy = [&](const std::atomic<bool>*) -> std::optional<Policy> {
        return verify(testing::signed_document(testing::good_payload("development", "localhost"), key),
                      {{"test-1", key.public_key()}}, "development", testing::TEST_NOW, false, {"localhost"});
    };
    seams.telemetry.root = temp.path() / "telemetry";
    seams.telemetry.endpoint = std::nullopt;
    seams.open_url = [](const QUrl&) {};

    bool ok = true;
    // Each running version gets a fresh service; 1.0.0a1 is saved as the optional offer and
    // 0.9.0b1 as the mandatory one.
    for (const char* version : {"1.0.0a1", "0.9.0b1"}) {
        seams.running_version = version;
        DesktopServices services(host, seams);
        services.check(false);
        // The wait or save is written before && ok so every step still runs after an earlier
        // failure; a check still busy after 5 seconds fails the run.
        ok = QTest::qWaitFor([&] { return !services.busy(); }, 5000) && ok;
        const QString name = std::string_view(version) == "1.0.0a1" ? "offer-optional.png" : "offer-mandatory.png";
        ok = save(services.offer_dialog(), out + "/" + name) && ok;
    }
    DesktopServices services(host, seams);
    services.telemetry().consent(true);
    services.preferences_dialog();
    ok = save(services.usage_dialog(), out + "/preferences.png") && ok;
    services.about();
    ok = save(services.about_box(), out + "/about.png") && ok;
    // Stops the services before the exit status is returned.
    services.stop();
    return ok ? 0 : 1;
}
