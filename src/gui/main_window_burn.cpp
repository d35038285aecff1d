// The window's burn flow and its pending verification: the refusals before anything starts, the review, a fresh
// look at the disc, the run under the progress dialog, what its end says, and the retry or the discard of a
// written disc whose verification has not passed. The rules are the application layer's; this file words them
// and keeps the order in which the user meets them.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/app.h"
#include "core/log.h"
#include "diagnostics/attempt_log.h"
#include "diagnostics/incident.h"
#include "filesystem/builder.h"
#include "gui/burn_dialog.h"
#include "gui/burn_session.h"
#include "gui/main_window.h"
#include "gui/main_window_incidents.h"
#include "gui/result_dialogs.h"
#include "gui/review_dialog.h"
#include "gui/window_types.h"
#include "gui/workers.h"
#include "optical/cdrskin_backend.h"
#include "optical/media_inspection.h"
#include "workflows/burn_ending.h"
#include "workflows/burn_setup.h"
#include "workflows/pending.h"
#include "workflows/session_burn.h"

namespace kelvora {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

// Problems that name the tools or the image library say nothing a user can act on; they read one sentence.
QString preflight_line(const std::string& problem) {
    // Lowercases a copy, so the match ignores case and the problem text shown on other paths keeps
    // its own spelling.
    std::string lower = problem;
    // Each byte goes through unsigned char because std::tolower on a negative char value is
    // undefined.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // A plain substring test on the lowercased text: "Image exceeds LBA range" matches "lba" and
    // becomes the setup sentence, while "Label too long" is returned unchanged. Several tool
    // problems therefore turn into the same sentence, which start_burn later deduplicates.
    for (const char* word : {"cdrskin", "xorrisofs", "lba", "iso9660", "discimage"})
        if (lower.find(word) != std::string::npos)
            return "Kelvora is not ready to write. See Expert details for setup information.";
    // No tool or image-library word was found, so the problem reads as the engine worded it.
    return qtext(problem);
}

}  // namespace

// ---- Start ----

void MainWindow::start_burn() {
    // The refusals run from the quietest to the most visible. Update, closing and quarantine gates
    // return with no message at all.
    if (update_blocked()) return;
    if (closing_ || quarantined_) return;
    // One burn flow at a time. A running burn, verification, unmount or pre-write recheck makes a
    // second start do nothing, silently.
    if (burn_worker_ || verify_worker_ || unmount_worker_ || recheck_worker_) return;
    // The tray may be opening or the disc being read: a burn started now would meet a drive in motion after its
    // record exists.
    if (probe_worker_ || eject_worker_ || content_worker_) {
        // Only these drive-moving workers get a status line, because the user can simply wait and
        // press Burn again.
        status("The drive is busy. Start the burn again when the disc check or eject has finished.");
        return;
    }
    // A dry run skips the write gate, may proceed without a detected medium and, further down,
    // skips the review and the recheck.
    const bool dry_run = dry_run_mode();
    if (!dry_run) {
        try {
            // The gate is a callable built from default engine services. It refuses by throwing,
            // and the thrown text becomes both the status line and the expert detail.
            write_gate_of(EngineServices{})();
        } catch (const std::exception& error) {
            last_error_ = error.what();
            status(qtext(error.what()));
            // The refusal names an update that is required or a policy that is missing: look for it now.
            updates_->check(true);
            return;
        }
    }
    // The store is read again right before deciding. Either a pending record or an unreadable
    // store blocks every new burn, including a dry run, until it is verified or discarded.
    restore_pending();
    if (pending_record_ || pending_error_) {
        show_warning("Verification still pending",
                     "The previous session was written but has not yet passed SHA-256 readback. Close the drive tray "
                     "and choose 'Retry verification' before starting another session.");
        status("New burn blocked: verify the previously written session first.");
        // The controls are updated so that the verify and discard entries reflect the state just
        // loaded.
        update_drive_controls();
        return;
    }
    // The plan is always tied to the currently selected drive. Without one there is nothing to
    // plan.
    const std::optional<std::string> device = current_device();
    if (!device) {
        show_warning("No drive", "Select a drive first.");
        return;
    }
    // The record of a disc seen in another drive must never reach this one.
    if (media_ && media_->device != *device) {
        // A fresh probe of the selected drive replaces the stale medium before the user tries
        // again.
        show_warning("Disc changed", "The disc information belongs to another drive. Check the disc and try again.");
        refresh_media();
        return;
    }
    // A real write needs a detected medium. A dry run instead gets a simulated medium built from
    // the project below.
    if (!dry_run && !media_) {
        show_warning("No disc", "Insert a blank or appendable disc, then try again.");
        return;
    }

    // The plan is shared because it is captured by the recheck and unmount callbacks and must
    // outlive this call until launch_burn.
    auto plan = std::make_shared<BurnPlan>();
    plan->dry_run = dry_run;
    plan->device = *device;
    // Only single-session burns name a filesystem builder. Multisession plans leave the builder
    // name empty, and the builder is null later.
    plan->session.multisession = selected_burn_mode() == BurnMode::MULTISESSION;
    if (!plan->session.multisession) plan->builder_name = filesystem_list_->currentData().toString().toStdString();
    plan->project = project_;
    // The label is the field's text as typed. Only the review's display string below is trimmed.
    plan->project.label = label_field_->text().toStdString();
    plan->medium = media_ ? *media_ : simulated_medium(plan->project, *device);
    // A selected speed of zero or less falls back to SIMULATED_SPEED. For example, a list entry
    // whose data is 0 plans with SIMULATED_SPEED.
    plan->speed = selected_speed() > 0 ? selected_speed() : SIMULATED_SPEED;
    // Multisession burns default to keeping the disc open. A dry run never reaches the review, so
    // it keeps this default.
    plan->choice.keep_open = plan->session.multisession;

    // The writer kind is asked for a real write only. A missing cdrskin stops here, before any
    // preflight object is built.
    if (!dry_run && writer_kind(false, *device) == WriterKind::CDRSKIN && !find_cdrskin()) {
        show_critical("Writing support unavailable",
                      "Kelvora cannot find its disc writer. See Expert details for setup information.");
        return;
    }
    // Preflight builds a throwaway BurnRun with no attempt log, prepared the same way launch_burn
    // does it, just to collect the problems it reports.
    std::vector<std::string> problems;
    try {
        std::unique_ptr<FilesystemBuilder> builder =
            plan->session.multisession ? nullptr : get_builder(plan->builder_name);
        WriterSetup writer = prepare_writer(dry_run, *device, services_.simulated_speed, EngineServices{});
        BurnRun check(plan->session, std::move(builder), *writer.backend, nullptr, writer.services);
        problems = check.preflight(plan->project, plan->medium, plan->project.label, plan->speed);
    } catch (const std::exception& error) {
        // A throw while preparing counts as one more problem, so preparation failures and
        // preflight refusals share the same box.
        problems.push_back(error.what());
    }
    // last_error_ keeps every raw problem joined by newlines for Expert details. The box shows the
    // mapped lines with duplicates removed, so two tool problems appear as a single sentence.
    if (!problems.empty()) {
        QStringList lines;
        last_error_.clear();
        for (const auto& problem : problems) {
            last_error_ += (last_error_.empty() ? "" : "\n") + problem;
            lines << preflight_line(problem);
        }
        lines.removeDuplicates();
        show_critical("Cannot start", lines.join("\n"));
        return;
    }
    // A dry run goes straight to launch: it writes nothing, so there is nothing to review and no
    // disc to recheck.
    if (dry_run) {
        launch_burn(plan);
        return;
    }
    // An empty or whitespace-only name is shown as the default name in the review. The plan's
    // label stays whatever the field holds.
    const QString name = label_field_->text().trimmed();
    // The selected data reads as total size plus item count. For example, 3 items totalling 1.5 MB
    // show as "<formatted 1.5 MB> (3 files)".
    const auto choice = run_review(ReviewInput{
        name.isEmpty() ? QString("(default: CDROM)") : name,
        qtext(fmt::format("{} ({} files)", format_bytes(plan->project.total_bytes()), plan->project.items.size())),
        qtext(plan->medium.display()), qtext(*device), plan->speed, selected_burn_mode()});
    // Cancelling the review leaves the project and the disc untouched.
    if (!choice) {
        status("Burn not started.");
        return;
    }
    plan->choice = *choice;
    // A single-session burn always closes the disc, whatever the review's keep-open box says.
    if (!plan->session.multisession) plan->choice.keep_open = false;
    burn_after_review(plan);
}

void MainWindow::burn_after_review(std::shared_ptr<BurnPlan> plan) {
    // The probe idles while a disc is held, so a disc swapped with the drive's own button would still show in
    // the review: look again before anything is written, and write only to what was reviewed.
    auto seams = static_cast<const DeviceSeams&>(services_);
    const std::string device = plan->device;
    // start_task returns null when a recheck is already running. In that case nothing is started
    // and no status is shown.
    TaskWorker* worker = start_task(
        recheck_worker_,
        [seams, device](std::stop_token) {
            // The result carries the device it probed, so the handler can tell whether the user
            // switched drives meanwhile.
            return QVariant::fromValue(MediaProbe{device, inspect_medium(seams, device)});
        },
        [this, plan](const QVariant& result) {
            // A closing window or an unexpected result type drops the plan silently. Nothing has
            // been written.
            if (closing_ || !result.canConvert<MediaProbe>()) return;
            const auto probe = result.value<MediaProbe>();
            // A non-empty description from medium_change means the disc now differs from the
            // reviewed one. The burn stops, and the user must review again.
            if (auto change = medium_change(plan->medium, probe.inspection)) {
                last_error_ = *change;
                show_warning("Disc changed",
                             qtext("Nothing was written. " + *change + " Check the disc and review the burn again."));
                status("Burn not started: the disc changed.");
                // The fresh inspection is shown only if its drive is still the selected one, so
                // another drive's disc is never displayed.
                if (probe.device == current_device())
                    apply_media_result(probe.inspection.media, probe.inspection.code, probe.inspection.message);
                return;
            }
            // The just-inspected medium replaces the reviewed one in both the plan and the window,
            // so the write targets what was seen last.
            plan->medium = *probe.inspection.media;
            media_ = plan->medium;
            burn_after_recheck(plan);
        },
        [this](const QString& text) {
            // A failed recheck never falls back to the reviewed medium. The burn simply does not
            // start.
            last_error_ = text.toStdString();
            show_warning("Disc check failed",
                         "Kelvora could not check the disc again before writing. Nothing was "
                         "written. See Expert details.");
            status("Burn not started: the disc could not be checked.");
        });
    if (worker) status("Checking the disc before writing…");
}

// Only a multisession burn on a mounted disc needs an extra step. Every other case launches at
// once.
void MainWindow::burn_after_recheck(std::shared_ptr<BurnPlan> plan) {
    if (!plan->session.multisession) {
        launch_burn(plan);
        return;
    }
    const auto mountpoint = mounted_path_for_device(plan->device);
    if (!mountpoint) {
        launch_burn(plan);
        return;
    }
    // Declining the unmount ends the flow here. Nothing is unmounted or written.
    if (!ask_unmount(qtext(mountpoint->string()))) {
        status("Burn not started: disc is still mounted.");
        return;
    }
    // The range 0..0 makes this a busy indicator, and the null cancel text shows no cancel button,
    // so the unmount cannot be interrupted from here.
    auto* progress = new QProgressDialog("Preparing the drive for writing…", QString(), 0, 0, this);
    progress->setWindowModality(Qt::ApplicationModal);
    progress->setMinimumDuration(0);
    progress->show();
    const std::string device = plan->device;
    TaskWorker* worker = start_task(
        unmount_worker_,
        [device](std::stop_token) {
            const DriveAction action = unmount_optical_device(device);
            return QVariant::fromValue(EjectResult{action.success, action.message});
        },
        [this, plan](const QVariant& result) {
            // A result of an unexpected type counts as a failed unmount.
            const auto action = result.canConvert<EjectResult>()
                                    ? result.value<EjectResult>()
                                    : EjectResult{false, "The drive could not be prepared."};
            // A reported success still counts as failure if the disc is mounted afterwards, since
            // the mount table is checked again here.
            if (!action.ok || mounted_path_for_device(plan->device)) {
                last_error_ = action.detail;
                show_warning(
                    "Cannot safely unmount disc",
                    "Nothing has been written. Close open files or unmount the disc manually before retrying.");
                status("Burn not started; unmount failed.");
                return;
            }
            status("Disc unmounted. Rechecking the disc before writing…");
            // After unmounting, the flow returns to the recheck, because the disc is looked at
            // again before writing. The next pass finds no mountpoint and launches.
            burn_after_review(plan);
        },
        [this](const QString& text) {
            last_error_ = text.toStdString();
            show_warning("Cannot safely unmount disc",
                         "Nothing has been written. Close open files or unmount the disc manually before retrying.");
            status("Burn not started; unmount failed.");
        },
        [progress] { progress->deleteLater(); });
    // If a worker is already in the slot, no end callback will ever run, so the dialog is removed
    // here.
    if (!worker) progress->deleteLater();
}

// ---- Launch ----

void MainWindow::launch_burn(std::shared_ptr<BurnPlan> plan) {
    // A closing window or a burn already in the slot makes the launch a no-op. This covers a
    // launch reached twice through the asynchronous paths.
    if (closing_ || burn_worker_) return;
    ensure_dirs();
    auto session = std::make_unique<BurnSession>();
    session->dry_run = plan->dry_run;
    session->burn_mode = plan->session.multisession ? BurnMode::MULTISESSION : BurnMode::SINGLE_SESSION;
    session->device = plan->device;
    // The attempt kind records the mode. For example, a multisession dry run is logged as
    // "gui-burn-multi-dry".
    std::string kind = "gui-burn";
    if (plan->session.multisession) kind += "-multi";
    if (plan->dry_run) kind += "-dry";
    // Every piece that can throw is built before the worker exists. A failure leaves burn_worker_
    // unset, and nothing runs.
    try {
        session->log = std::make_unique<AttemptLog>(kind);
        session->store = *store_;
        EngineServices services;
        // The engine's pending store points into the session. The session lives in burn_session_
        // until on_burn_ended, after the thread has finished.
        services.pending_store = &session->store;
        session->writer = prepare_writer(plan->dry_run, plan->device, services_.simulated_speed, services);
        std::unique_ptr<FilesystemBuilder> builder =
            plan->session.multisession ? nullptr : get_builder(plan->builder_name);
        // Only a multisession burn whose user chose not to keep it open closes the disc.
        plan->session.close = plan->session.multisession && !plan->choice.keep_open;
        session->run = std::make_unique<BurnRun>(plan->session, std::move(builder), *session->writer.backend,
                                                 session->log.get(), session->writer.services);
    } catch (const std::exception& error) {
        last_error_ = error.what();
        show_critical("Cannot start", "Kelvora could not prepare the burn. See Expert details.");
        return;
    }
    last_log_dir_ = session->log->dir();
    session->project = plan->project;
    BurnRequest& request = session->request;
    request.medium = plan->medium;
    request.device = plan->device;
    request.drive = drive_;
    request.label = plan->project.label;
    request.speed = plan->speed;
    request.staging_dir = session->log->dir();
    request.verification = plan->choice.verification;
    // Explicit confirmation is claimed only for a real write, which is the only path that passed
    // the review.
    request.explicit_confirmation = !plan->dry_run;
    request.embed_manifest = plan->choice.embed_manifest;

    // Each burn starts a fresh incident recorder, replacing the one from any earlier operation.
    reports().recorder = std::make_unique<IncidentRecorder>("write", drive_, media_);
    reports().recorder->event("MEDIA_INSPECTION_STARTED", "inspection");

    burn_dialog_ = new BurnDialog(this, plan->dry_run, plan->choice.verification, session->burn_mode);
    // The worker gets raw pointers into the session. They stay valid because burn_session_ takes
    // over the same heap object below and is reset only after the thread finishes.
    BurnRun* run = session->run.get();
    const Project* project = &session->project;
    const BurnRequest* run_request = &session->request;
    auto* worker = new BurnWorker(
        [run, project, run_request](const ProgressSink& sink, CancelToken cancel) {
            return run->run(*project, *run_request, sink, std::move(cancel));
        },
        this);
    // The cancel callback holds a guarded pointer, so a cancel arriving after the worker was
    // deleted does nothing.
    burn_dialog_->set_cancel_callback([worker = QPointer<BurnWorker>(worker)] {
        if (worker) worker->cancel();
    });
    connect(worker, &BurnWorker::stage, burn_dialog_, &BurnDialog::set_stage);
    // Stages go both to the dialog and to the recorder, which turns recovery stages into incident
    // events.
    connect(worker, &BurnWorker::stage, this, &MainWindow::record_recovery_stage);
    connect(worker, &BurnWorker::manifestProgress, burn_dialog_, &BurnDialog::update_manifest);
    connect(worker, &BurnWorker::buildProgress, burn_dialog_, &BurnDialog::update_build);
    connect(worker, &BurnWorker::burnProgress, burn_dialog_, &BurnDialog::update_burn);
    connect(worker, &BurnWorker::burnProgress, this, &MainWindow::record_write_progress);
    connect(worker, &BurnWorker::verifyProgress, burn_dialog_, &BurnDialog::update_verify);
    connect(worker, &BurnWorker::done, this, &MainWindow::on_burn_result);
    connect(worker, &BurnWorker::fail, this, &MainWindow::on_burn_failure);
    connect(worker, &BurnWorker::incident, this, &MainWindow::handle_worker_incident);
    // on_burn_ended is connected before deleteLater, so it runs first when the thread finishes.
    connect(worker, &QThread::finished, this, &MainWindow::on_burn_ended);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Sleep or shutdown during the write or the readback would cut the writer's pipe and leave an unusable disc.
    if (!plan->dry_run) hold_sleep_inhibitor(true);
    // The session and worker are stored, and the controls disabled, before start, so the first
    // signal finds burn_worker_ set.
    burn_session_ = std::move(session);
    burn_worker_ = worker;
    burn_button_->setEnabled(false);
    update_drive_controls();
    status(plan->dry_run ? "Dry run running — nothing is written." : "Burn running…");
    worker->start();
    // Modal to the whole application without a nested event loop: the result handler ends it.
    burn_dialog_->setWindowModality(Qt::ApplicationModal);
    // The dialog is shown after the thread starts. show() returns at once; on_burn_result accepts
    // it and on_burn_ended removes it.
    burn_dialog_->show();
}

void MainWindow::record_write_progress(const BurnProgress& progress) {
    auto& recorder = reports().recorder;
    // Only progress with a positive byte count marks the write as started. Earlier progress
    // reports, such as building, are ignored.
    if (!recorder || !progress.bytes_written || *progress.bytes_written <= 0) return;
    const Incident incident = recorder->incident();
    // The event list is scanned every time, so WRITE_STARTED is recorded once per recorder, on the
    // first qualifying report.
    for (const auto& event : incident.events)
        if (event.code == "WRITE_STARTED") return;
    recorder->update(IncidentUpdate{.write_result = "unknown"});
    recorder->event("WRITE_STARTED", "write", "info",
                    {{"bytes_processed", std::min<std::int64_t>(*progress.bytes_written, MAX_SAFE_INTEGER)}});
}

void MainWindow::record_recovery_stage(const Stage& stage) {
    auto& recorder = reports().recorder;
    if (!recorder) return;
    switch (stage.kind) {
        case StageKind::TRAY_CYCLE: {
            // Each tray cycle raises the attempt count by one, capped at 1000. For example, 999
            // becomes 1000, and 1000 stays 1000.
            const std::int64_t attempts = std::min<std::int64_t>(recorder->incident().recovery_attempts + 1, 1000);
            recorder->update(IncidentUpdate{.recovery_attempts = attempts});
            recorder->event("TRAY_RECOVERY_STARTED", "tray_recovery", "info", {{"attempt", attempts}});
            break;
        }
        case StageKind::WAITING_DRIVE:
        case StageKind::WAITING_MEDIA:
        case StageKind::WAITING_MOUNT: {
            const Incident incident = recorder->incident();
            // Consecutive waiting stages make one READBACK_WAITING event. Once another event comes
            // after it, the next wait records a new one.
            if (incident.events.empty() || incident.events.back().code != "READBACK_WAITING")
                recorder->event("READBACK_WAITING", "readback_wait");
            break;
        }
        case StageKind::READBACK_READY:
        case StageKind::DISC_CHECK:
            // Every readback-ready or disc-check stage adds an event, with no check for
            // duplicates.
            recorder->event("VERIFICATION_STARTED", "verification");
            break;
        default:
            break;
    }
}

// ---- The end of a burn ----

void MainWindow::on_burn_result(const EngineResult& result) {
    auto& recorder = reports().recorder;
    // accept() ends the modal burn dialog. The dialog itself is deleted later, in on_burn_ended.
    if (burn_dialog_ && burn_dialog_->isVisible()) burn_dialog_->accept();
    // The dry-run flag is read here because the session is reset in on_burn_ended.
    const bool dry_run = burn_session_ && burn_session_->dry_run;
    last_error_ = result.error_message;
    // The engine's log directory wins. Otherwise the session's own log directory is used.
    if (result.log_dir)
        last_log_dir_ = *result.log_dir;
    else if (burn_session_)
        last_log_dir_ = burn_session_->log->dir();
    // The engine keeps the durable record; the window only reads it, so a dry run can never leave one.
    restore_pending();

    // A recorder is created if none exists, so every ending is recorded.
    if (!recorder) recorder = std::make_unique<IncidentRecorder>("write", drive_, media_);
    const bool written = result.outcome && result.outcome->success;
    const bool cancelled = result.outcome && result.outcome->cancelled;
    IncidentUpdate update;
    // For example, no outcome gives "not_started"; an outcome that is neither successful nor
    // cancelled gives "failed".
    update.write_result = !result.outcome ? "not_started" : written ? "passed" : cancelled ? "cancelled" : "failed";
    if (result.verification)
        update.verification_result = result.verification->cancelled ? "cancelled"
                                     : result.verification->passed  ? "passed"
                                                                    : "failed";
    else
        update.verification_result = pending_record_ ? "pending" : "not_started";
    update.error_code = incident_error_code(result.error_code);
    if (result.exception_evidence) update.exception = result.exception_evidence;
    recorder->update(update);
    if (result.outcome)
        recorder->event(written     ? "WRITE_COMPLETED"
                        : cancelled ? "OPERATION_CANCELLED"
                                    : "WRITE_FAILED",
                        "write",
                        written     ? "info"
                        : cancelled ? "warning"
                                    : "error");
    else if (result.error_code != ErrorCode::OK)
        recorder->event(result.error_code == ErrorCode::CANCELLED ? "OPERATION_CANCELLED" : "OPERATION_FAILED",
                        "inspection", "warning");
    if (result.verification) {
        const VerifyReport& report = *result.verification;
        recorder->event(report.cancelled ? "OPERATION_CANCELLED"
                        : report.passed  ? "VERIFICATION_PASSED"
                                         : "VERIFICATION_FAILED",
                        "verification",
                        report.passed      ? "info"
                        : report.cancelled ? "warning"
                                           : "error");
    } else if (pending_record_) {
        // A written disc left pending is logged as waiting for readback.
        recorder->event("READBACK_WAITING", "readback_wait");
    }
    if (result.exception_evidence) {
        recorder->event("UNEXPECTED_EXCEPTION", "application", "error");
        // The reporter opens on the next event loop turn, with a copy of the incident taken now.
        QTimer::singleShot(0, this, [this, incident = recorder->incident()] { open_problem_reporter(incident); });
    }

    if (burn_session_) {
        // finish_attempt closes the attempt log, and then the staging artifacts are removed.
        finish_attempt(result, *burn_session_->log);
        // The window keeps no image: the logs and the manifest are what a retry and a report need.
        burn_session_->log->cleanup_staging_artifacts();
    }
    // The issues flag is set only when a record remains and the report lists mismatched files. It
    // decides which pending wording is shown.
    pending_issues_ = pending_record_ && result.verification && !result.verification->issues.empty();
    update_summary();
    update_drive_controls();

    // burn_ending maps the result, the dry-run flag and any blocking pending state to a box, a
    // status line, a report offer and a follow-up kind.
    const BurnEnding ending = burn_ending(result, dry_run, pending_record_ || pending_error_);
    // The verification dialog runs modally before the ending box, so the user sees the file
    // results first.
    if (result.verification) show_verification_result(*result.verification, false);
    switch (ending.box) {
        case BurnEnding::Box::INFORMATION:
            show_information(qtext(ending.title), qtext(ending.text));
            break;
        case BurnEnding::Box::WARNING:
            show_warning(qtext(ending.title), qtext(ending.text));
            break;
        case BurnEnding::Box::CRITICAL:
            show_critical(qtext(ending.title), qtext(ending.text));
            break;
        case BurnEnding::Box::NONE:
            break;
    }
    status(qtext(ending.status));
    if (ending.offer_report) offer_diagnostic_report();
    switch (ending.kind) {
        case BurnEnding::Kind::VERIFIED:
            // A simulation changed nothing on the disc: there is nothing to look at again.
            if (dry_run) break;
            // The refresh waits for the worker thread to finish. If the thread has already
            // finished, on_burn_ended has run, so the refresh is posted here instead.
            refresh_after_burn_ = true;
            if (!burn_worker_) {
                refresh_after_burn_ = false;
                QTimer::singleShot(0, this, &MainWindow::refresh_media);
            }
            break;
        case BurnEnding::Kind::PENDING:
            // A pending ending opens the dialog offering retry, tray or discard.
            show_pending_dialog();
            break;
        default:
            break;
    }
    if (ending.drive_busy) {
        // A busy drive refreshes the medium and summary. The project's sources are kept for a
        // later retry.
        refresh_media();
        update_summary();
        status("Drive busy; sources preserved. Retry after freeing the drive.");
    }
}

void MainWindow::on_burn_failure(const QString& text) {
    last_error_ = text.toStdString();
    Logger("gui").error("Burn worker failed: " + last_error_);
    // The dialog is rejected, not accepted, so its exec-based callers see a failure.
    if (burn_dialog_ && burn_dialog_->isVisible()) burn_dialog_->done(QDialog::Rejected);
    restore_pending();
    update_drive_controls();
    // Staging artifacts are removed, but the attempt log is not finished, unlike on_burn_result.
    if (burn_session_) burn_session_->log->cleanup_staging_artifacts();
    show_critical("Unexpected error", "Kelvora could not complete the operation. See Expert details for diagnostics.");
    offer_diagnostic_report();
}

void MainWindow::on_burn_ended() {
    burn_worker_ = nullptr;
    // The sleep inhibitor is released only if no verification still holds it.
    if (!verify_worker_) hold_sleep_inhibitor(false);
    // The run has returned: nothing points into the session any more.
    burn_session_.reset();
    if (burn_dialog_) {
        burn_dialog_->hide();
        burn_dialog_->deleteLater();
    }
    // While closing, only the cleanup above runs. No refresh or retry is scheduled.
    if (closing_) return;
    update_drive_controls();
    update_summary();
    if (refresh_after_burn_) {
        refresh_after_burn_ = false;
        QTimer::singleShot(0, this, &MainWindow::refresh_media);
    }
    // A retry asked for during the burn starts now, posted so that it runs after this handler
    // returns.
    if (retry_requested_) {
        retry_requested_ = false;
        QTimer::singleShot(0, this, &MainWindow::retry_pending_verification);
    }
}

// ---- Pending verification ----

void MainWindow::restore_pending() {
    try {
        std::optional<PendingVerification> record = store_->load();
        pending_error_.reset();
        if (record) {
            // The issues flag resets only when the record's token changes. Reloading the same
            // record keeps it.
            if (!pending_record_ || pending_record_->token != record->token) pending_issues_ = false;
            status(qtext(pending_status_text(*record)));
        } else {
            // Only the store names a pending disc: without a record there is nothing to verify or to block.
            pending_issues_ = false;
        }
        pending_record_ = std::move(record);
    } catch (const PendingVerificationError& error) {
        // The error reads as "what (cause)" when the store gives a cause, otherwise just "what".
        pending_error_ =
            error.cause().empty() ? std::string(error.what()) : std::string(error.what()) + " (" + error.cause() + ")";
        last_error_ = *pending_error_;
        status("Saved verification state needs attention. New burns are blocked.");
    } catch (const std::exception& error) {
        pending_error_ = error.what();
        last_error_ = error.what();
        status("Saved verification state needs attention. New burns are blocked.");
    }
    // The discard action follows the state. The null check covers calls made before the menus
    // exist.
    if (discard_action_) discard_action_->setEnabled(pending_record_ || pending_error_);
}

void MainWindow::show_pending_dialog() {
    // With neither a record nor a damaged store, there is nothing to show.
    if (!pending_record_ && !pending_error_) return;
    // Any open pending dialog is closed first, so at most one is up.
    if (pending_dialog_) pending_dialog_->close();
    // A damaged store gets its own wording, naming the record folder and the error.
    const PendingWording wording =
        pending_error_
            ? pending_wording(PendingCase::STORE_UNREADABLE, store_->record_dir().string() + ": " + *pending_error_)
            : pending_wording(pending_case(*pending_record_, pending_issues_));
    auto* dialog = new QDialog(this);
    // The dialog deletes itself when closed, and the guarded pending_dialog_ then becomes null.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(qtext(wording.title));
    dialog->setObjectName("pendingDialog");
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QLabel(qtext(wording.text));
    text->setObjectName("pendingText");
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    auto* retry = new QPushButton("Retry verification");
    retry->setObjectName("retryVerification");
    auto* tray = new QPushButton("Open drive tray");
    tray->setObjectName("openTray");
    auto* discard = new QPushButton("Discard pending verification…");
    discard->setObjectName("discardPending");
    auto* later = new QPushButton(wording.can_retry ? "Verify later" : "Close");
    later->setObjectName("verifyLater");
    buttons->addWidget(retry);
    buttons->addWidget(tray);
    buttons->addStretch();
    buttons->addWidget(discard);
    buttons->addWidget(later);
    layout->addLayout(buttons);
    retry->setVisible(wording.can_retry);
    // The tray is offered only where the safe tray check can succeed: a ready disc behind a closed tray.
    bool tray_possible = false;
    if (wording.can_retry && pending_record_) {
        // drive_status is called synchronously on the interface thread. The tray button appears
        // only when the tray is reported closed, with a ready medium and cycle support.
        const OpticalDriveStatus state = services_.drive_status(pending_record_->device);
        tray_possible = state.tray_open == false && state.media_ready && state.supports_cycle;
    }
    tray->setVisible(tray_possible);
    // The default button is Retry when a retry is possible, otherwise Close.
    if (wording.can_retry) {
        retry->setDefault(true);
    } else {
        later->setDefault(true);
    }
    connect(retry, &QPushButton::clicked, dialog, [this, dialog] {
        dialog->accept();
        retry_pending_verification();
    });
    connect(tray, &QPushButton::clicked, dialog, [this, dialog] {
        dialog->accept();
        eject_disc();
    });
    connect(discard, &QPushButton::clicked, dialog, [this, dialog] {
        dialog->accept();
        // The discard runs on the next turn, so this dialog has closed before the typed
        // confirmation opens.
        QTimer::singleShot(0, this, &MainWindow::discard_pending_verification);
    });
    connect(later, &QPushButton::clicked, dialog, &QDialog::reject);
    dialog->setMinimumWidth(520);
    pending_dialog_ = dialog;
    // open() shows the dialog window-modal and returns at once, so no nested event loop runs here.
    dialog->open();
    update_drive_controls();
}

void MainWindow::retry_pending_verification() {
    if (closing_ || quarantined_ || update_blocked()) return;
    // While a burn or a verification runs, the request is remembered, and their finished handlers
    // post the retry.
    if (burn_worker_ || verify_worker_) {
        retry_requested_ = true;
        return;
    }
    start_pending_verification();
}

void MainWindow::start_pending_verification() {
    // Nothing starts without a record in memory, or while a verification already runs.
    if (update_blocked() || !pending_record_ || verify_worker_) return;
    // A local copy keeps the record fixed for this call even if a reload changes pending_record_.
    const PendingVerification record = *pending_record_;
    std::error_code error;
    // The error code keeps the check from throwing. Either a missing manifest or a failed check
    // shows the box, and nothing starts.
    if (!std::filesystem::exists(record.manifest_path, error)) {
        show_critical("Verification unavailable",
                      "The verification manifest for the last burn is no longer available.");
        return;
    }
    const bool sample = record.manifest.mode == VerificationMode::SAMPLE;
    // Both verify controls are disabled at once. update_drive_controls sets them again later.
    verify_action_->setEnabled(false);
    verify_button_->setEnabled(false);
    const QString initial = sample ? "Preparing sample verification of the written disc…"
                                   : "Preparing full verification of the written disc…";
    // The range 0..0 shows a busy bar until the first real progress report sets a range.
    auto* progress = new QProgressDialog(initial, "Stop verification", 0, 0, this);
    progress->setWindowTitle(sample ? "Sample verification — written disc" : "Full verification — written disc");
    progress->setWindowModality(Qt::WindowModal);
    // With auto close and auto reset off, the dialog stays up at full value until
    // close_verify_progress removes it.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(0);
    progress->setMinimumWidth(520);
    auto* label = new RecoveryLabel;
    label->show_status(initial);
    progress->setLabel(label);
    verify_label_ = label;
    verify_progress_ = progress;
    // The countdown is parented to the progress dialog and goes with it.
    auto* countdown = new RecoveryCountdown(progress);
    verify_countdown_ = countdown;
    connect(countdown, &RecoveryCountdown::textChanged, this, &MainWindow::show_recovery_status);

    auto& recorder = reports().recorder;
    // A recorder left from the burn is reused. Otherwise a "verify" recorder starts with the write
    // marked "passed" only for a PENDING_WRITTEN record.
    if (!recorder) {
        recorder = std::make_unique<IncidentRecorder>("verify", drive_, media_);
        recorder->update(IncidentUpdate{.write_result = record.status == PENDING_WRITTEN ? "passed" : "unknown"});
    }
    recorder->update(IncidentUpdate{.verification_result = "pending"});
    recorder->event("VERIFICATION_STARTED", "verification");

    auto* worker = new VerifyDiscWorker(*store_, record, services_.retry, this);
    // A QProgressDialog hides itself on cancel. The handler shows it again with "Stopping…" until
    // the worker's result closes it.
    connect(progress, &QProgressDialog::canceled, this, [this, worker = QPointer<VerifyDiscWorker>(worker)] {
        if (verify_countdown_) verify_countdown_->stop();
        if (worker) worker->cancel();
        if (verify_progress_) {
            // The dialog stays until the worker reports: the stop takes effect between reads.
            verify_progress_->show();
            verify_progress_->setCancelButtonText("Stopping…");
        }
    });
    connect(worker, &VerifyDiscWorker::stage, this, &MainWindow::on_verify_stage);
    connect(worker, &VerifyDiscWorker::progress, this, &MainWindow::on_verify_progress);
    connect(worker, &VerifyDiscWorker::done, this, &MainWindow::on_verify_result);
    connect(worker, &VerifyDiscWorker::fail, this, &MainWindow::on_verify_failure);
    connect(worker, &VerifyDiscWorker::incident, this, &MainWindow::handle_worker_incident);
    connect(worker, &QThread::finished, this, [this, worker] {
        // The slot is cleared only if it still holds this worker, so a newer worker's slot is
        // never cleared.
        if (verify_worker_ == worker) verify_worker_ = nullptr;
        worker->deleteLater();
        // The inhibitor is released unless a burn still holds it.
        if (!burn_worker_) hold_sleep_inhibitor(false);
        if (closing_) return;
        update_drive_controls();
        if (retry_requested_) {
            retry_requested_ = false;
            QTimer::singleShot(0, this, &MainWindow::retry_pending_verification);
        }
    });
    verify_worker_ = worker;
    // The readback holds the inhibitor for its whole run.
    hold_sleep_inhibitor(true);
    update_drive_controls();
    status("Verifying last written disc…");
    progress->show();
    worker->start();
}

void MainWindow::on_verify_stage(const Stage& stage) {
    record_recovery_stage(stage);
    // The countdown, while it exists, words the stage itself. Otherwise the plain stage text is
    // shown.
    if (verify_countdown_)
        verify_countdown_->set_stage(stage);
    else
        show_recovery_status(qtext(stage_text(stage)));
}

void MainWindow::show_recovery_status(const QString& text) {
    if (verify_progress_) {
        if (verify_label_ && verify_countdown_)
            verify_label_->show_countdown(*verify_countdown_, text);
        else
            verify_progress_->setLabelText(text);
        // Stopping now defers the verification; the record stays.
        verify_progress_->setCancelButtonText("Verify later");
    }
    status(text);
}

void MainWindow::on_verify_progress(qint64 done, qint64 total) {
    // Real reading has begun, so any recovery countdown stops.
    if (verify_countdown_) verify_countdown_->stop();
    if (!verify_progress_) return;
    if (!media_) media_label_->setText("Disc ready — verification in progress…");
    verify_progress_->setCancelButtonText("Stop verification");
    const bool sample = pending_record_ && pending_record_->manifest.mode == VerificationMode::SAMPLE;
    const QString phase = sample ? "Sample verification" : "Full verification";
    verify_progress_->setWindowTitle(sample ? "Sample verification — written disc"
                                            : "Full verification — written disc");
    QString text;
    // A total of zero or less keeps the busy bar.
    if (total <= 0) {
        verify_progress_->setRange(0, 0);
        text = phase + " of written disc…";
    } else {
        verify_progress_->setRange(0, 1000);
        // Progress is in thousandths, clamped to 0..1000. For example, 300 MB done of 1200 MB
        // gives 250; a negative done gives 0.
        verify_progress_->setValue(static_cast<int>(std::min<qint64>(1000, std::max<qint64>(0, done) * 1000 / total)));
        // A modal progress dialog handles events inside setValue: the result may have closed it meanwhile.
        if (!verify_progress_) return;
        text = QString("%1 of written disc… %2 / %3")
                   .arg(phase, qtext(format_bytes(static_cast<std::int64_t>(done))),
                        qtext(format_bytes(static_cast<std::int64_t>(total))));
    }
    if (verify_label_)
        verify_label_->show_status(text);
    else
        verify_progress_->setLabelText(text);
}

void MainWindow::close_verify_progress() {
    // The dialog is deleted later, since this may run inside one of its signals. All three guards
    // are cleared regardless.
    if (verify_countdown_) verify_countdown_->stop();
    if (verify_progress_) {
        verify_progress_->hide();
        verify_progress_->deleteLater();
    }
    verify_progress_ = nullptr;
    verify_label_ = nullptr;
    verify_countdown_ = nullptr;
}

void MainWindow::on_verify_result(const PendingRetryResult& result) {
    auto& recorder = reports().recorder;
    close_verify_progress();
    using End = PendingRetryResult::End;
    if (recorder) {
        // NOT_CLEARED counts as passed for the incident: the disc verified, but the store could
        // not be updated.
        const bool passed = result.end == End::PASSED || result.end == End::NOT_CLEARED;
        const bool cancelled = result.end == End::CANCELLED;
        recorder->update(IncidentUpdate{.verification_result = cancelled ? "cancelled"
                                                               : passed  ? "passed"
                                                                         : "failed",
                                        .error_code = passed      ? "NONE"
                                                      : cancelled ? "CANCELLED"
                                                                  : incident_error_code(result.code)});
        recorder->event(cancelled ? "OPERATION_CANCELLED"
                        : passed  ? "VERIFICATION_PASSED"
                                  : "VERIFICATION_FAILED",
                        "verification",
                        passed      ? "info"
                        : cancelled ? "warning"
                                    : "error");
    }
    // The record's log directory is preferred. Otherwise the manifest's folder is used.
    if (pending_record_)
        last_log_dir_ =
            pending_record_->log_dir ? *pending_record_->log_dir : pending_record_->manifest_path.parent_path();
    if (!result.message.empty()) last_error_ = result.message;
    const bool sample = result.report && result.report->mode == VerificationMode::SAMPLE;
    // Retry results show an eject button in the verification dialog.
    if (result.report) show_verification_result(*result.report, true);
    // A pass refreshes the selected drive. Otherwise, with no medium known, the drive is polled.
    if (result.end == End::PASSED && current_device())
        QTimer::singleShot(0, this, &MainWindow::refresh_media);
    else if (!media_ && current_device())
        QTimer::singleShot(0, this, &MainWindow::poll_media);
    switch (result.end) {
        case End::PASSED:
            // The store is reloaded, and it decides whether a record remains.
            restore_pending();
            update_summary();
            update_drive_controls();
            status(sample ? "Sample verification passed." : "Success: all files verified.");
            return;
        case End::CANCELLED:
            update_drive_controls();
            status("Verification stopped with partial results.");
            return;
        case End::NOT_CLEARED:
            // Setting pending_error_ keeps new burns blocked even though the disc verified.
            pending_error_ = result.message;
            update_drive_controls();
            show_warning("Saved verification state needs attention",
                         "The saved recovery state could not be updated. New burns remain blocked.");
            return;
        case End::UNRESOLVED:
            // A failed readback keeps the record, and the issues flag reflects whether files
            // mismatched.
            pending_issues_ = result.report && !result.report->issues.empty();
            update_drive_controls();
            status("Write complete — verification failed.");
            offer_diagnostic_report();
            return;
        case End::READBACK_TIMED_OUT:
        case End::FAILED:
            // A timeout and a failure both leave the record pending and reopen the pending dialog.
            on_verify_failure(qtext(result.message));
            return;
    }
}

void MainWindow::on_verify_failure(const QString& text) {
    auto& recorder = reports().recorder;
    close_verify_progress();
    last_error_ = text.toStdString();
    // An incident that already holds an exception keeps its own error code and result.
    if (recorder && !recorder->incident().exception) {
        recorder->update(IncidentUpdate{.verification_result = "pending", .error_code = "READBACK_FAILED"});
        recorder->event("READBACK_WAITING", "readback_wait", "warning");
    }
    Logger("gui").warning("Verification retry failed: " + last_error_);
    restore_pending();
    update_drive_controls();
    status("Write complete — verification pending.");
    show_pending_dialog();
}

void MainWindow::discard_pending_verification() {
    // Discarding is silently refused while a burn or verification runs.
    if (burn_worker_ || verify_worker_) return;
    // The confirmation shows what the store holds now, not the copy in memory.
    restore_pending();
    if (pending_record_) {
        const PendingVerification record = *pending_record_;
        // The word fills both %1 places, the heading and the instruction to type it. The remaining
        // arguments fill %2 to %6.
        const QString word = qtext(discard_word(record));
        const QString text =
            QString(
                "Pending verification of the disc in %1\n\nDisc name: %2\nWritten: %3 (%4)\nState: %5\nLogs: %6\n\n"
                "Discarding forgets this disc: its content will remain unproven, and nothing will remind you "
                "to verify it. New burns are allowed again.\n\nType %1 to discard the pending verification.")
                .arg(word, qtext(record.label.empty() ? "(none)" : record.label),
                     qtext(format_bytes(record.image_bytes)),
                     qtext(record.burn_mode == BurnMode::MULTISESSION ? "multisession" : "single session"),
                     qtext(pending_status_text(record)),
                     qtext(record.log_dir ? record.log_dir->string() : std::string("(none)")));
        if (!ask_typed_confirmation("Discard pending verification", text, word)) {
            status("Pending verification kept.");
            return;
        }
        try {
            // discard_pending may return a note, which is kept as the expert detail.
            if (auto note = discard_pending(*store_, record)) last_error_ = *note;
        } catch (const std::exception& error) {
            last_error_ = error.what();
            show_warning("Saved verification state needs attention",
                         "The saved recovery state could not be updated. New burns remain blocked.");
            return;
        }
        status("Pending verification discarded. The disc's content remains unproven.");
    } else if (pending_error_) {
        // An unreadable store asks for its own word, built from the store.
        const QString word = qtext(damaged_discard_word(*store_));
        const QString text =
            QString(
                "The saved verification state cannot be read.\n\nPath: %1\nCause: %2\n\nRemoving it forgets which "
                "disc still needs verification: that disc's content will remain unproven. Nothing is removed "
                "automatically.\n\nType %3 to remove the saved state.")
                .arg(qtext(store_->record_dir().string()), qtext(*pending_error_), word);
        if (!ask_typed_confirmation("Discard damaged verification state", text, word)) {
            status("Saved verification state kept.");
            return;
        }
        try {
            discard_damaged(*store_);
        } catch (const std::exception& error) {
            last_error_ = error.what();
            show_warning("Saved verification state needs attention",
                         "The saved recovery state could not be removed. New burns remain blocked.");
            return;
        }
        status("Damaged verification state removed.");
    } else {
        // With neither a record nor an error, the method returns without refreshing anything.
        return;
    }
    // After a successful discard, everything that the pending state gates is reloaded.
    restore_pending();
    refresh_drives();
    update_summary();
    update_drive_controls();
}

// ---- Dialogs tests answer ----

std::optional<ReviewChoice> MainWindow::run_review(const ReviewInput& input) {
    ReviewBurnDialog dialog(input.disc_name, input.selected_data, input.medium, input.device, input.speed,
                            input.burn_mode, this);
    // exec() blocks in a nested loop. Any answer other than accept means the review was cancelled.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return ReviewChoice{dialog.verification_mode(), dialog.keep_open(), dialog.embed_manifest()};
}

bool MainWindow::ask_unmount(const QString& mountpoint) {
    QMessageBox box(
        QMessageBox::Question, "Unmount disc before burning?",
        QString("The disc is currently mounted at %1.\n\nKelvora requires exclusive drive access. May Kelvora "
                "safely unmount this disc before continuing? Unsaved changes or open files in other "
                "applications can prevent unmounting. Kelvora will never force an unmount.")
            .arg(mountpoint),
        QMessageBox::Yes | QMessageBox::No, this);
    // No is the default, so pressing Enter never unmounts.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool MainWindow::ask_typed_confirmation(const QString& title, const QString& text, const QString& word) {
    QDialog dialog(this);
    dialog.setWindowTitle(title);
    dialog.setMinimumWidth(560);
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    auto* field = new QLineEdit;
    field->setAccessibleName("Confirmation");
    field->setPlaceholderText(word);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox;
    QPushButton* confirm = buttons->addButton("Discard", QDialogButtonBox::DestructiveRole);
    QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    // Discard stays disabled until the text matches exactly: case-sensitive and untrimmed, so the
    // word with a trailing space does not enable it.
    confirm->setEnabled(false);
    confirm->setAutoDefault(false);
    // Cancel is the default, so Enter cancels.
    cancel->setDefault(true);
    layout->addWidget(buttons);
    connect(field, &QLineEdit::textChanged, confirm,
            [confirm, word](const QString& typed) { confirm->setEnabled(typed == word); });
    connect(confirm, &QPushButton::clicked, &dialog, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    // The typed text is checked once more after the dialog closes, so acceptance alone is not
    // enough.
    return dialog.exec() == QDialog::Accepted && field->text() == word;
}

void MainWindow::show_verification_result(const VerifyReport& report, bool with_eject) {
    // Only a retry result passes an eject callback. Burn results get none.
    VerificationDialog dialog(report, this, with_eject ? std::function<void()>([this] { eject_disc(); }) : nullptr);
    dialog.exec();
}

}  // namespace kelvora
