/*
 * Runs the update check, the update's download and hand-off to a helper program, the commit wait
 * after a bootstrap start, and the about, usage and result windows of the main window. Each
 * background step runs on one TaskWorker at a time through start_worker, whose end callback runs
 * on the interface thread and chains the next step: check to check_result to show_offer; install
 * to download_finished to hand_off, which closes the window and quits. Every outside effect goes
 * through the seams, which default to the real behaviour. cancelled_ is read by worker code,
 * close_requested_ makes each end callback close the window, and staged_ and helper_ hold what
 * abandon_install removes unless a hand-off passed them on.
 */
#include "gui/desktop_services.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "gui/update_dialogs.h"
#include "gui/workers.h"
#include "updates/config.h"
#include "updates/policy_store.h"

namespace fs = std::filesystem;

namespace kelvora {
namespace {

constexpr const char* HELPER_PROGRAM = "kelvora-update-helper";
// The usage timer reports activity to telemetry once a minute while it runs.
constexpr int USAGE_INTERVAL_MS = 60000;
constexpr int SHORT_STATUS_MS = 8000;
constexpr int FAILURE_STATUS_MS = 10000;
constexpr const char* FAILURE_TEXT = "Update could not be installed. Your current Kelvora is unchanged.";

// Real time that jumps far ahead once the worker is told to stop, so that a wait on a pipe ends within one
// poll slice instead of holding the window's close for up to 35 seconds.
class StoppableClock final : public Clock {
public:
    explicit StoppableClock(std::stop_token stop) : stop_(std::move(stop)) {}
    double monotonic_s() const override {
        return system_clock().monotonic_s() + (stop_.stop_requested() ? STOPPED_JUMP_S : 0.0);
    }
    std::chrono::system_clock::time_point wall_now() const override { return system_clock().wall_now(); }
    void sleep_s(double seconds) const override { system_clock().sleep_s(seconds); }

private:
    static constexpr double STOPPED_JUMP_S = 1e9;
    std::stop_token stop_;
};

// Closes the earlier window of the same kind before a new one takes its place; a null widget is
// skipped.
void close_later(QWidget* widget) {
    if (widget) widget->close();
}

}  // namespace

// Looks beside the executable first, then in a sibling "helper" folder: for /opt/app/bin/kelvora,
// /opt/app/bin/kelvora-update-helper, then /opt/app/helper/kelvora-update-helper. An empty path
// means neither is a regular file; an error while checking counts as absent.
fs::path find_update_helper(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    for (const fs::path& candidate : {folder / HELPER_PROGRAM, folder.parent_path() / "helper" / HELPER_PROGRAM}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return {};
}

// Fills each seam left unset with the real behaviour, so a test can replace any single one. The
// default commit read is true only for a message exactly equal to COMMIT_MESSAGE.
DesktopServices::DesktopServices(DesktopHost host, DesktopSeams seams, QObject* parent)
    : QObject(parent), host_(std::move(host)), seams_(std::move(seams)) {
    if (!seams_.check_policy)
        seams_.check_policy = [](const std::atomic<bool>* cancelled) { return PolicyStore().check({}, cancelled); };
    if (!seams_.appimage_target) seams_.appimage_target = [] { return kelvora::appimage_target(); };
    if (!seams_.stage)
        seams_.stage = [](const fs::path& target, const Policy& policy, const StageOptions& options) {
            return kelvora::stage(target, policy, options);
        };
    if (!seams_.start_helper)
        seams_.start_helper = [](const StagedUpdate& staged, const fs::path& source) {
            return start_update_helper(staged, install_helper(staged, source));
        };
    if (!seams_.helper_source)
        seams_.helper_source = [] {
            std::error_code ec;
            // A failure to resolve the running executable gives an empty path, which
            // download_finished reports as a helper that was not found.
            const fs::path executable = fs::canonical("/proc/self/exe", ec);
            return ec ? fs::path() : find_update_helper(executable);
        };
    if (!seams_.read_commit)
        seams_.read_commit = [](int fd, double timeout_s, const Clock& clock) {
            auto message = read_once(fd, COMMIT_READ_LIMIT, timeout_s, clock);
            return message && *message == COMMIT_MESSAGE;
        };
    if (!seams_.open_url) seams_.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (!seams_.quit) seams_.quit = [] { QCoreApplication::quit(); };

    // Sending counts as active only when the telemetry settings carry an endpoint.
    sending_active_ = seams_.telemetry.endpoint.has_value();
    telemetry_ = std::make_unique<Telemetry>(seams_.telemetry);
    usage_timer_ = new QTimer(this);
    usage_timer_->setInterval(USAGE_INTERVAL_MS);
    connect(usage_timer_, &QTimer::timeout, this, [this] { telemetry_->active(); });
    // Emitted on the download's thread; the receiver's thread makes the connection queued.
    connect(this, &DesktopServices::downloadProgress, this, [this](qint64 done, qint64 total) {
        // Example: 50 of 200 bytes shows 25. The value is capped at 99 so the bar never reads
        // complete while staging continues; a zero total is skipped, which also avoids dividing by
        // zero.
        if (progress_ && total > 0) progress_->setValue(static_cast<int>(std::min<qint64>(99, done * 100 / total)));
    });
}

// The worker is ended first because its abandon callback may move a staged download into staged_,
// which abandon_install then removes; after a hand-off the helper owns it.
DesktopServices::~DesktopServices() {
    end_worker();
    if (!handing_off_) abandon_install();
}

// The automatic check is not manual, so it stays silent unless an update is available.
void DesktopServices::startup() {
    check(false);
    telemetry_->started();
    usage_timer_->start();
}

bool DesktopServices::busy() const { return worker_ != nullptr || installing_; }

bool DesktopServices::critical_busy() const { return host_.critical_activity && host_.critical_activity(); }

bool DesktopServices::usage_timer_active() const { return usage_timer_->isActive(); }

// Only one worker is tracked in worker_. The serial tells the current worker from one end_worker
// has given up; on_abandon runs instead of on_end when end_worker stops it. Results travel through
// shared state captured by both callbacks, since the worker outlives this call.
void DesktopServices::start_worker(std::function<void(std::stop_token)> operation, std::function<void()> on_end,
                                   std::function<void()> on_abandon) {
    auto* worker = new TaskWorker(
        [operation = std::move(operation)](std::stop_token stop) {
            operation(std::move(stop));
            return QVariant();
        },
        this);
    const std::uint64_t serial = ++worker_serial_;
    worker_ = worker;
    abandon_worker_ = std::move(on_abandon);
    connect(worker, &QThread::finished, this, [this, worker, serial, on_end = std::move(on_end)] {
        worker->wait();
        worker->deleteLater();
        // A worker ended by stop() has already been forgotten and must not act any more.
        if (serial != worker_serial_) return;
        worker_ = nullptr;
        abandon_worker_ = nullptr;
        on_end();
    });
    worker->start();
}

// The serial is bumped first so this worker's finished handler returns early. wait() blocks the
// interface thread until the worker has ended; only then does the abandon callback run.
void DesktopServices::end_worker() {
    if (!worker_) return;
    ++worker_serial_;
    cancelled_ = true;
    worker_->cancel();
    worker_->wait();
    worker_ = nullptr;
    if (auto abandon = std::exchange(abandon_worker_, nullptr)) abandon();
}

void DesktopServices::open_url(const QUrl& url) { seams_.open_url(url); }

// A non-modal box that deletes itself when closed; only the latest result stays open.
void DesktopServices::show_result(const QString& text, bool warning) {
    close_later(result_);
    auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, "Check for updates", text,
                                QMessageBox::Ok, host_.window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    result_ = box;
    box->show();
}

// A manual check says why it cannot run; an automatic one returns silently. cancelled_ is reset
// because the policy check reads it through the flag pointer.
void DesktopServices::check(bool manual) {
    if (busy() || host_.bootstrap_mode()) {
        if (manual) show_result("An update check or installation is already in progress.", false);
        return;
    }
    cancelled_ = false;
    auto found = std::make_shared<std::optional<Policy>>();
    start_worker([check = seams_.check_policy, flag = &cancelled_, found](std::stop_token) { *found = check(flag); },
                 [this, found, manual] {
                     check_result(*found, manual);
                     if (close_requested_) host_.close_window();
                 });
}

// An empty status means no policy arrived or the comparison threw. Only "optional" and "mandatory"
// lead to an offer; any other status counts as up to date.
void DesktopServices::check_result(const std::optional<Policy>& policy, bool manual) {
    if (close_requested_) return;
    std::string status;
    if (policy) {
        try {
            status = policy->status(seams_.running_version);
        } catch (const std::exception& error) {
            program_logger("updates").error(std::string("The policy cannot be compared: ") + error.what());
        }
    }
    if (status.empty()) {
        if (manual) {
            host_.status("Update check unavailable. You can continue using Kelvora.", SHORT_STATUS_MS);
            show_result("Unable to check for updates. Please try again later.", true);
        }
        return;
    }
    if (status != "optional" && status != "mandatory") {
        if (manual) {
            host_.status("Kelvora is up to date.", SHORT_STATUS_MS);
            show_result("You have the most recent version.", false);
        }
        return;
    }
    const bool mandatory = status == "mandatory";
    QString text = QString("Kelvora %1 is available.").arg(QString::fromStdString(policy->latest().to_string()));
    if (mandatory) text += " New burns require this update; recovery and readback remain available.";
    host_.status(text, 0);
    // An optical operation is never interrupted: the status bar is the only sign until it ends.
    if (critical_busy()) return;
    show_offer(*policy, mandatory);
}

// The policy is captured by copy, so the update request works on it after this call has returned.
void DesktopServices::show_offer(const Policy& policy, bool mandatory) {
    close_later(offer_);
    auto* dialog = new UpdateDialog(QString::fromStdString(policy.latest().to_string()), mandatory, host_.window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &UpdateDialog::updateRequested, this, [this, policy] { install(policy); });
    connect(dialog, &UpdateDialog::releaseNotesRequested, this,
            [this, url = QString::fromStdString(policy.text("release_notes_url"))] { open_url(QUrl(url)); });
    offer_ = dialog;
    dialog->show();
}

// Without an AppImage target only the download instructions are opened. Otherwise media polling
// and other operations stay disabled until fail_install or the hand-off. The progress dialog
// neither closes nor resets itself, so it stays until closed here.
void DesktopServices::install(const Policy& policy) {
    if (busy() || critical_busy() || host_.bootstrap_mode()) {
        host_.status("Wait for the current operation to finish before updating.", SHORT_STATUS_MS);
        return;
    }
    const std::optional<fs::path> target = seams_.appimage_target();
    if (!target) {
        open_url(QUrl(QString::fromStdString(build_trust_config().download_instructions)));
        return;
    }
    close_later(offer_);
    offer_ = nullptr;
    staged_.reset();
    cancelled_ = false;
    installing_ = true;
    host_.set_media_polling(false);
    host_.set_operations_enabled(false);

    auto* dialog = new QProgressDialog("Downloading and authenticating Kelvora…", "Cancel", 0, 100, host_.window);
    dialog->setWindowTitle("Update Kelvora");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::NonModal);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumDuration(0);
    dialog->setValue(0);
    connect(dialog, &QProgressDialog::canceled, this, [this] { cancelled_ = true; });
    progress_ = dialog;
    dialog->show();

    auto staged = std::make_shared<std::optional<StagedUpdate>>();
    auto failure = std::make_shared<std::string>();
    // A thrown error becomes the failure text and leaves staged empty, which download_finished
    // reports.
    start_worker(
        [this, stage = seams_.stage, target = *target, policy, staged, failure](std::stop_token) {
            StageOptions options;
            options.cancelled = &cancelled_;
            options.progress = [this](std::uint64_t done, std::uint64_t total) {
                emit downloadProgress(static_cast<qint64>(done), static_cast<qint64>(total));
            };
            try {
                *staged = stage(target, policy, options);
            } catch (const std::exception& error) {
                *failure = error.what();
            }
        },
        [this, staged, failure] {
            if (*staged) staged_ = std::move(*staged);
            download_finished(*failure);
        },
        // A download that completed as the window went leaves a folder for abandon_install to remove.
        [this, staged] {
            if (*staged) staged_ = std::move(*staged);
        });
}

// The checks run in order: cancel or close first, then a missing download, then an optical
// operation that began meanwhile. Only then is the helper started, and a second worker waits for
// it to report ready.
void DesktopServices::download_finished(const std::string& failure) {
    if (close_requested_ || cancelled_) {
        fail_install("The update was cancelled");
        if (close_requested_) host_.close_window();
        return;
    }
    if (!staged_) {
        fail_install(failure.empty() ? "The download failed" : failure);
        return;
    }
    if (critical_busy()) {
        fail_install("An optical operation started during the download");
        return;
    }
    try {
        const fs::path source = seams_.helper_source();
        if (source.empty()) throw std::runtime_error("The update helper program was not found");
        helper_.emplace(seams_.start_helper(*staged_, source));
    } catch (const std::exception& error) {
        fail_install(error.what());
        return;
    }
    auto ready = std::make_shared<bool>(false);
    start_worker(
        [helper = &*helper_, timeout_s = seams_.helper_ready_timeout_s, ready](std::stop_token stop) {
            StoppableClock clock(std::move(stop));
            *ready = helper->wait_ready(timeout_s, clock);
        },
        [this, ready] { hand_off(*ready); });
}

// handing_off_ is set before the window is asked to close, so stop() and the destructor leave the
// staged update to the helper; if the window refuses, it is cleared and the install fails
// normally.
void DesktopServices::hand_off(bool ready) {
    if (close_requested_ || cancelled_) {
        fail_install("The update was cancelled");
        if (close_requested_) host_.close_window();
        return;
    }
    if (!ready) {
        fail_install("The update helper did not report ready in time");
        return;
    }
    if (critical_busy()) {
        fail_install("An optical operation started before the hand-off");
        return;
    }
    installing_ = false;
    close_later(progress_);
    progress_ = nullptr;
    handing_off_ = true;
    if (!host_.close_window()) {
        handing_off_ = false;
        fail_install("The window did not close for the update");
        return;
    }
    // From here the helper owns the staging folder and replaces the program on its own.
    helper_.reset();
    staged_.reset();
    seams_.quit();
}

// Errors from ending the helper are logged, not thrown, so this can run from the destructor. The
// staging folder is removed only after the helper has been stopped.
void DesktopServices::abandon_install() noexcept {
    if (helper_) {
        try {
            helper_->stop();
        } catch (const std::exception& error) {
            program_logger("updates").error(std::string("The update helper could not be ended: ") + error.what());
        }
        helper_.reset();
    }
    if (staged_) {
        if (!staged_->cleanup())
            program_logger("updates").error("The update's staging folder could not be removed: " +
                                            staged_->directory.string());
        staged_.reset();
    }
    installing_ = false;
}

// Undoes what install disabled: operations, pending work and media polling come back, and the
// status bar says the current version is unchanged.
void DesktopServices::fail_install(const std::string& reason) {
    program_logger("updates").warning("The update was not installed: " + reason);
    abandon_install();
    close_later(progress_);
    progress_ = nullptr;
    host_.set_operations_enabled(true);
    host_.restore_pending();
    host_.set_media_polling(true);
    host_.status(FAILURE_TEXT, FAILURE_STATUS_MS);
}

// The descriptor's ownership passes to a UniqueFd, and the worker closes it right after the read.
// On success the window leaves bootstrap mode, re-enables everything and schedules a normal
// startup, update check included, for the next turn of the event loop.
void DesktopServices::await_commit(int fd) {
    auto descriptor = std::make_shared<UniqueFd>(fd);
    auto committed = std::make_shared<bool>(false);
    start_worker(
        [read = seams_.read_commit, timeout_s = seams_.commit_timeout_s, descriptor, committed](std::stop_token stop) {
            StoppableClock clock(std::move(stop));
            *committed = read(descriptor->get(), timeout_s, clock);
            descriptor->reset();
        },
        [this, committed] {
            // Without the commit the helper restores the previous version; this program must not stay.
            if (!*committed || close_requested_) {
                host_.close_window();
                return;
            }
            host_.leave_bootstrap_mode();
            host_.set_operations_enabled(true);
            host_.restore_pending();
            host_.refresh_drives();
            emit bootstrapCommitted();
            host_.set_media_polling(true);
            QTimer::singleShot(0, this, &DesktopServices::startup);
        });
}

// With a worker running, closing is deferred: the cancel requests its stop, which makes
// StoppableClock jump so a pending wait ends, and the worker's end callback closes the window when
// it sees close_requested_.
void DesktopServices::request_close() {
    close_requested_ = true;
    cancelled_ = true;
    if (worker_)
        worker_->cancel();
    else
        host_.close_window();
}

void DesktopServices::preferences_dialog() {
    close_later(usage_);
    UsageDialogSettings settings;
    settings.support_address = QString::fromStdString(build_support_address());
    settings.sending_active = sending_active_;
    // The privacy page address is built from the telemetry settings' website host.
    settings.open_privacy = [this] {
        open_url(QUrl(QString::fromStdString("https://" + seams_.telemetry.website_host + "/privacy-policy/")));
    };
    auto* dialog = new UsageDialog(*telemetry_, std::move(settings), host_.window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    usage_ = dialog;
    dialog->show();
}

void DesktopServices::about() {
    close_later(about_);
    auto* box =
        new QMessageBox(QMessageBox::NoIcon, "About Kelvora",
                        about_text(QString::fromUtf8(APP_VERSION.data(), static_cast<qsizetype>(APP_VERSION.size())),
                                   QString::fromStdString(channel())),
                        QMessageBox::Ok, host_.window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    // The about box gets a 64-pixel icon only when the application has a window icon.
    if (!QApplication::windowIcon().isNull()) box->setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    about_ = box;
    box->show();
}

// Like the destructor, but also stops the usage timer and telemetry first.
void DesktopServices::stop() {
    usage_timer_->stop();
    telemetry_->stop();
    end_worker();
    if (!handing_off_) abandon_install();
}

}  // namespace kelvora
