// The half of the window that assembles the project: scans in a worker, remove and clear, project files, and
// the capacity summary that decides whether the burn button is enabled.
#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <cstdlib>
#include <cstring>

#include "core/scanner.h"
#include "gui/main_window.h"
#include "gui/project_tree.h"
#include "gui/source_browser.h"
#include "gui/window_types.h"
#include "gui/workers.h"
#include "workflows/capacity_summary.h"
#include "workflows/drive_choices.h"
#include "workflows/project_check.h"

namespace kelvora {

namespace {

// Converts a std::string to a QString for the labels and messages of this file.
QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Returns the text before the first newline, or all of it when there is none. Dialogs show only
// this headline of a failure.
QString first_line(const QString& text) { return text.section('\n', 0, 0); }

constexpr std::size_t LISTED_PROBLEMS = 8;

// Lists the problems whose missing flag matches, numbering all matches but listing at most
// LISTED_PROBLEMS of them. Example: 11 matches give eight bullet lines plus "• and 3 more". No
// matches give an empty string, which callers test for.
QString problem_list(const std::vector<SourceProblem>& problems, bool missing) {
    QStringList lines;
    std::size_t count = 0;
    for (const auto& problem : problems) {
        if (problem.missing != missing) continue;
        if (++count <= LISTED_PROBLEMS) lines << qtext("• " + problem.relpath + ": " + problem.reason);
    }
    if (count > LISTED_PROBLEMS) lines << QString("• and %1 more").arg(count - LISTED_PROBLEMS);
    return lines.join('\n');
}

}  // namespace

// Refuses while a scan or project open holds scan_worker_, or when no paths are given. It returns
// true only when a worker was started.
bool MainWindow::scan(const QStringList& paths) {
    if (scan_worker_) {
        status("A source scan is already running.");
        return false;
    }
    if (paths.isEmpty()) return false;
    std::size_t folders = 0;
    std::vector<std::filesystem::path> sources;
    for (const QString& path : paths) {
        if (QFileInfo(path).isDir()) ++folders;
        sources.emplace_back(path.toStdString());
    }
    // Example: three paths, one of them a directory, give scan_description(1, 2).
    const QString text =
        qtext("Scanning " + scan_description(folders, static_cast<std::size_t>(paths.size()) - folders) + "…");
    // The worker works on a copy; the project changes only when the whole scan succeeded.
    // The tree is built there as well: for tens of thousands of files it takes longer than a frame.
    auto scanned = std::make_shared<ScannedProject>(ScannedProject{project_, nullptr, existing_generation_});
    TaskWorker* worker = start_task(
        scan_worker_,
        [scanned = std::move(scanned), sources = std::move(sources),
         existing = existing_items_](std::stop_token) mutable {
            scanned->project.add_paths(sources);
            scanned->tree = ProjectTreeModel::build(scanned->project.items, existing);
            return QVariant::fromValue(scanned);
        },
        [this](const QVariant& result) {
            auto done = result.value<std::shared_ptr<ScannedProject>>();
            // A result that does not hold the expected pointer is reported as a failed scan, and
            // the project is left unchanged.
            if (!done) {
                set_scan_busy(false);
                show_critical("Cannot add", "Source scan returned an invalid project result.");
                status("Source scan failed.");
                return;
            }
            // Moved, not copied: the worker is done with it, and a copy of a large project costs a frame.
            project_ = std::move(done->project);
            set_scan_busy(false);
            // A tree built against an outdated existing_items_ is dropped, and
            // refresh_project_view rebuilds it from the current items.
            refresh_project_view(done->existing_generation == existing_generation_ ? done->tree : nullptr);
            update_summary();
            // The medium is probed again on the next event-loop turn unless it is already known to
            // be blank (exactly true) and writable.
            if (!(media_ && media_->blank == true && media_->writable))
                QTimer::singleShot(0, this, &MainWindow::refresh_media);
            if (!project_.skipped.empty()) {
                // Only the front entry of skipped is named in the status, whatever the number of
                // skipped entries.
                const SkipEntry& last = project_.skipped.front();
                status(qtext("Added sources. Skipped " + last.first + " (" + last.second + ")"));
            } else {
                status(QString("Added %1 file(s) to the disc project.").arg(project_.file_count()));
            }
        },
        [this](const QString& failure) {
            set_scan_busy(false);
            update_summary();
            const QString line = first_line(failure);
            // A failure with an empty first line still shows a message rather than a blank dialog.
            show_critical("Cannot add", line.isEmpty() ? QString("Unknown scan error") : line);
            status("Source scan failed.");
        },
        [this] { update_burn_button(); });
    // When no worker was started, the busy state is never entered, so nothing is left disabled.
    if (!worker) return false;
    set_scan_busy(true, text);
    return true;
}

// Actions also stay disabled while quarantined or while an update blocks them. The burn button is
// only turned off here. Leaving the busy state relies on the caller's update_summary or
// update_burn_button to turn it back on.
void MainWindow::set_scan_busy(bool busy, const QString& text) {
    scan_label_->setText(text);
    scan_label_->setVisible(busy);
    scan_bar_->setVisible(busy);
    for (QWidget* widget : std::initializer_list<QWidget*>{source_browser_, tree_view_, remove_button_, clear_button_})
        widget->setEnabled(!busy);
    for (QAction* action : {add_files_action_, add_folder_action_, save_action_, open_action_})
        action->setEnabled(!busy && !quarantined_ && !update_blocked());
    if (busy) {
        burn_button_->setEnabled(false);
        status(text);
    }
}

// The source browser moves to the folder of the first chosen file before the scan starts.
void MainWindow::add_files() {
    const QStringList files = QFileDialog::getOpenFileNames(this, "Add files", source_browser_->current_directory());
    if (files.isEmpty()) return;
    source_browser_->navigate(QFileInfo(files.first()).absolutePath());
    scan(files);
}

void MainWindow::add_folder() {
    const QString folder = QFileDialog::getExistingDirectory(this, "Add folder", source_browser_->current_directory());
    if (folder.isEmpty()) return;
    source_browser_->navigate(folder);
    scan({folder});
}

// Ignored during a scan: the worker's copy of the project is moved into project_ when it finishes,
// which would silently undo this removal.
void MainWindow::remove_selected() {
    if (scan_worker_) return;
    const std::set<std::string> relpaths =
        tree_model_->selected_relpaths(tree_view_->selectionModel()->selectedRows(0));
    if (relpaths.empty()) return;
    project_.remove_selected(relpaths);
    refresh_project_view();
    update_summary();
}

// Ignored during a scan for the same reason as remove_selected.
void MainWindow::clear_files() {
    if (scan_worker_) return;
    project_.clear();
    refresh_project_view();
    update_summary();
}

void MainWindow::save_project() {
    const QString file = QFileDialog::getSaveFileName(this, "Save project", "kelvora-project.json");
    if (!file.isEmpty()) save_project_file(file);
}

// The label and filesystem are copied into project_ before saving, and they stay there even when
// the save throws. Returns false after showing the error.
bool MainWindow::save_project_file(const QString& file) {
    project_.label = label_field_->text().toStdString();
    project_.filesystem = filesystem_list_->currentData().toString().toStdString();
    try {
        project_.save(file.toStdString());
    } catch (const std::exception& error) {
        show_critical("Cannot save project", QString::fromUtf8(error.what()));
        return false;
    }
    status("Project saved.");
    return true;
}

void MainWindow::open_project() {
    const QString file = QFileDialog::getOpenFileName(this, "Open project");
    if (!file.isEmpty()) open_project_file(file);
}

// Shares scan_worker_ with scan, so opening a project and scanning sources exclude each other.
void MainWindow::open_project_file(const QString& file) {
    if (scan_worker_) {
        status("A source scan is already running.");
        return;
    }
    const std::filesystem::path path = file.toStdString();
    // The sources are looked at again in the worker: a stored project knows neither whether they still exist
    // nor their modification times, and a burn of stale records fails only after the user has waited for it.
    TaskWorker* worker = start_task(
        scan_worker_, [path](std::stop_token) { return QVariant::fromValue(recheck_sources(Project::load(path))); },
        [this](const QVariant& result) {
            set_scan_busy(false);
            if (!result.canConvert<ProjectRecheck>()) {
                show_critical("Cannot open project", "Reading the project returned an invalid result.");
                return;
            }
            const auto recheck = result.value<ProjectRecheck>();
            // Stays true when no file changed, so resolve_recheck keeps the changed entries only
            // if the user was never asked, or agreed.
            bool keep_changed = true;
            const QString missing = problem_list(recheck.problems, true);
            const QString changed = problem_list(recheck.problems, false);
            if (!changed.isEmpty()) {
                QString text = "These files changed since the project was saved:\n" + changed;
                if (!missing.isEmpty()) text += "\n\nThese files are gone and will be left out:\n" + missing;
                // Missing files are listed in the same question so the user sees everything at
                // once. The answer decides only the changed files.
                keep_changed = ask_keep_changed(text);
            } else if (!missing.isEmpty()) {
                show_warning("Sources missing", "These files are gone and were left out of the project:\n" + missing);
            }
            project_ = resolve_recheck(recheck, keep_changed);
            label_field_->setText(qtext(project_.label));
            refresh_project_view();
            update_summary();
            status(QString("Opened a project of %1 file(s).").arg(project_.file_count()));
        },
        [this](const QString& failure) {
            set_scan_busy(false);
            update_summary();
            show_critical("Cannot open project", first_line(failure));
        });
    if (worker) set_scan_busy(true, "Checking the project's files…");
}

// Expansion is saved by relative path and restored after the model is replaced, so rows reopen
// even though the model objects are new. Without a given tree, one is built synchronously from
// project_.items and existing_items_.
void MainWindow::refresh_project_view(std::shared_ptr<const ProjectTree> tree) {
    const std::set<std::string> expanded = tree_view_->expanded_relpaths();
    tree_model_->set_tree(tree ? std::move(tree) : ProjectTreeModel::build(project_.items, existing_items_));
    tree_view_->restore_expanded_relpaths(expanded);
}

void MainWindow::session_mode_changed() {
    const bool multisession = selected_burn_mode() == BurnMode::MULTISESSION;
    filesystem_list_->setEnabled(!multisession);
    // The filesystem list is disabled and explained in multisession mode.
    filesystem_list_->setToolTip(multisession ? "Multisession keeps earlier files and adds a new session." : "");
    update_summary();
}

// The session list stores the BurnMode as an int in each entry's data.
BurnMode MainWindow::selected_burn_mode() const { return static_cast<BurnMode>(session_list_->currentData().toInt()); }

int MainWindow::selected_speed() const {
    const QVariant speed = speed_list_->currentData();
    // Falls back to 2 when the current entry carries no data.
    return speed.isValid() ? speed.toInt() : 2;
}

// Only the exact value "1" turns dry run on; any other value, including "true", leaves it off.
bool MainWindow::dry_run_mode() {
    const char* value = std::getenv("KELVORA_DRYRUN");
    return value && std::strcmp(value, "1") == 0;
}

void MainWindow::update_summary() {
    // Also called while widgets are still being constructed; the burn button is created late
    // enough to mark the end of that.
    if (!burn_button_) return;  // still being built
    SummaryInput input;
    input.project = &project_;
    input.label_text = label_field_->text().toStdString();
    input.mode = selected_burn_mode();
    input.filesystem = filesystem_list_->currentData().toString().toStdString();
    input.medium = media_;
    input.existing_items = existing_items_;
    // All capacity and label judgements come from summarize_capacity; this method only paints
    // them.
    const CapacitySummary summary = summarize_capacity(input);

    label_field_->setStyleSheet(summary.label_invalid ? "border: 1px solid #b00020;" : "");
    label_hint_->setStyleSheet(summary.label_invalid ? "color: #b00020;" : "color: gray;");
    label_hint_->setText(qtext(summary.label_hint));
    selection_label_->setText(qtext(summary.selection_text));
    fit_label_->setText(qtext(summary.fit_text));
    fit_label_->setStyleSheet(summary.fit_warning ? "color: #b00020; font-weight: bold;" : "");
    capacity_bar_->setValue(summary.bar_value);
    capacity_bar_->setFormat(qtext(summary.bar_text));
    // Over a red chunk that fills most of the bar, dark text cannot be read.
    QString bar_style = summary.bar_warning ? "QProgressBar::chunk { background: #b00020; }" : "";
    // The light text is added only when the warning bar's value is at least 500.
    if (summary.bar_warning && summary.bar_value >= 500) bar_style += " QProgressBar { color: #fefefe; }";
    capacity_bar_->setStyleSheet(bar_style);

    // summary_ready_ is the readiness gate that update_burn_button combines with the other gates.
    summary_ready_ = summary.ready;
    update_burn_button();
}

// The button is on only if burn_button_enabled accepts every gate: summary readiness, running burn
// and scan workers, a pending record or pending error, and quarantine.
void MainWindow::update_burn_button() {
    burn_button_->setEnabled(
        burn_button_enabled(BurnGates{summary_ready_, static_cast<bool>(burn_worker_), static_cast<bool>(scan_worker_),
                                      pending_record_.has_value(), pending_error_.has_value(), quarantined_}));
}

}  // namespace kelvora
