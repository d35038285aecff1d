/*
 * Builds and runs the main burning window. `set_up` fills in missing device services, sizes the
 * window, loads the pending-verification store, builds the menus and widgets, then starts media
 * polling unless an update bootstrap holds everything back. Background work goes through
 * `start_task`, which allows at most one `TaskWorker` per slot member, delivers results on the
 * window's thread and clears the slot when the thread ends. Choosing a drive drops a stale medium,
 * starts a probe, and `apply_media_result` then sets the label, session mode, existing content and
 * speeds. Once `stop_workers` sets `closing_`, no task starts and no finished handler touches the
 * widgets.
 */
#include "gui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdlib>

#include "core/app.h"
#include "filesystem/builder.h"
#include "gui/burn_session.h"
#include "gui/project_tree.h"
#include "gui/source_browser.h"
#include "gui/theme.h"
#include "gui/window_types.h"
#include "gui/workers.h"
#include "optical/media_inspection.h"
#include "updates/telemetry.h"
#include "verify/pending_store.h"
#include "workflows/capacity_summary.h"
#include "workflows/drive_choices.h"
#include "workflows/pending.h"
#include "workflows/project_check.h"

namespace kelvora {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

constexpr double PROBE_TIME_LIMIT_S = 8.0;

// Tries the desktop theme first, then the style's built-in pixmap if a style is given. Only a
// non-null icon is tinted; a null one is returned as it is, so the caller gets an empty icon
// rather than a failure.
QIcon themed_icon(const char* name, QStyle::StandardPixmap fallback, const QStyle* style) {
    QIcon icon = QIcon::fromTheme(name);
    if (icon.isNull() && style) icon = style->standardIcon(fallback);
    return icon.isNull() ? icon : tinted_button_icon(icon);
}

}  // namespace

// With `set_up_now` false the caller can construct the window and call `set_up` later; `services_`
// is already moved in either way.
MainWindow::MainWindow(WindowServices services, QWidget* parent, bool set_up_now)
    : QMainWindow(parent), services_(std::move(services)) {
    if (set_up_now) set_up();
}

// Steps run in a fixed order: the update services exist before the menus whose actions reach
// `updates_`, and the widgets exist before the first drive refresh and summary fill them.
void MainWindow::set_up() {
    register_window_types();
    // Only services the caller left empty get the built-in device calls, so a caller that supplies
    // its own keeps them.
    if (!services_.eject) services_.eject = [](const std::string& device) { return eject_drive(device); };
    if (!services_.drive_status)
        services_.drive_status = [](const std::string& device) { return optical_drive_status(device); };
    if (!services_.disc_content) services_.disc_content = list_disc_content;

    setWindowTitle(QString("Kelvora %1").arg(qtext(std::string(APP_VERSION))));
    // Small enough for 1366 x 768 at 125 % scaling with a panel and a title bar.
    setMinimumSize(960, 540);
    // The preferred size, but never larger than the screen: a window wider than a 1280-pixel screen opens with
    // its burn button off screen.
    QSize preferred(1380, 760);
    // Example: an available area of 1280 x 720 bounds 1380 x 760 to 1280 x 720, and the minimum
    // leaves it there; an 800 x 600 area gives 800 x 600, then expanded to 960 x 600, because the
    // window cannot go below its minimum.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        preferred = preferred.boundedTo(screen->availableGeometry().size()).expandedTo(minimumSize());
    resize(preferred);
    setStyleSheet(APP_STYLESHEET);
    // A program just started by the update helper offers nothing until the helper commits the update.
    update_bootstrap_ = services_.update_bootstrap.value_or(std::getenv(UPDATE_READY_FD_VARIABLE) != nullptr);
    store_ = std::make_unique<PendingVerificationStore>(services_.pending_root);
    create_update_services();

    build_menus();
    build_central_area();
    restore_pending();
    // During an update bootstrap no drive is touched; the summary is still filled so the window
    // shows a consistent state.
    if (!update_bootstrap_) refresh_drives();
    update_summary();

    // The timer is created in both cases but started only outside a bootstrap; `poll_media` also
    // returns early while updates block.
    probe_timer_ = new QTimer(this);
    probe_timer_->setInterval(services_.probe_interval_ms);
    connect(probe_timer_, &QTimer::timeout, this, &MainWindow::poll_media);
    // Returns before the timer, the update startup and the ready status, so nothing but the
    // bootstrap message is offered.
    if (update_bootstrap_) {
        set_update_operations_enabled(false);
        verify_action_->setEnabled(false);
        status("Finishing the update…");
        return;
    }
    probe_timer_->start();
    // Deferred until the event loop runs, with `updates_` as the context object so the call is
    // dropped if that object is gone first; the pointer is captured by value.
    QTimer::singleShot(0, updates_, [updates = updates_] { updates->startup(); });
    show_ready_status();
}

// Priority: a pending record, then a pending-state error, then the plain greeting.
void MainWindow::show_ready_status() {
    // A disc waiting for its verification is what the user must see first, not a generic greeting.
    if (pending_record_)
        status(qtext(pending_status_text(*pending_record_)));
    else if (pending_error_)
        status("Saved verification state needs attention. New burns are blocked.");
    else
        status("Ready.");
}

// A window destroyed without a close event still cancels and joins its threads here; calling
// `stop_workers` again after `closeEvent` finds only empty slots or finished threads.
MainWindow::~MainWindow() { stop_workers(); }

// `closing_` is set first so `start_task` refuses new work and the finished handlers of ending
// workers leave the widgets alone. Every worker is cancelled before any is waited for, so they
// wind down together instead of one after another.
void MainWindow::stop_workers() {
    // Every worker is told to stop and waited for, so none outlives the objects it reports to.
    closing_ = true;
    if (probe_timer_) probe_timer_->stop();
    // The six `TaskWorker` slots share one cancel call; the burn, verify and recheck workers are
    // other types and are cancelled one by one below.
    for (TaskWorker* worker : {probe_worker_.data(), eject_worker_.data(), scan_worker_.data(), content_worker_.data(),
                               unmount_worker_.data(), open_worker_.data()})
        if (worker) worker->cancel();
    if (burn_worker_) burn_worker_->cancel();
    if (verify_worker_) verify_worker_->cancel();
    if (recheck_worker_) recheck_worker_->cancel();
    for (QThread* worker :
         std::initializer_list<QThread*>{probe_worker_, eject_worker_, scan_worker_, content_worker_, unmount_worker_,
                                         open_worker_, burn_worker_, verify_worker_, recheck_worker_})
        if (worker) worker->wait();
}

// Verify and discard start disabled; `update_drive_controls` enables them from the pending state.
void MainWindow::build_menus() {
    QMenu* file = menuBar()->addMenu("&File");
    add_files_action_ = file->addAction("Add &files…", this, &MainWindow::add_files);
    add_folder_action_ = file->addAction("Add &folder…", this, &MainWindow::add_folder);
    file->addSeparator();
    save_action_ = file->addAction("&Save project…", this, &MainWindow::save_project);
    save_action_->setShortcut(QKeySequence::Save);
    open_action_ = file->addAction("&Open project…", this, &MainWindow::open_project);
    open_action_->setShortcut(QKeySequence::Open);
    file->addSeparator();
    verify_action_ = file->addAction("&Verify last burn…", this, &MainWindow::retry_pending_verification);
    verify_action_->setEnabled(false);
    discard_action_ =
        file->addAction("&Discard pending verification…", this, &MainWindow::discard_pending_verification);
    discard_action_->setEnabled(false);
    file->addSeparator();
    // Quit calls `close`, so it passes through `closeEvent` and `close_allowed` like the title-bar
    // button.
    QAction* quit = file->addAction("&Quit", this, &QWidget::close);
    quit->setShortcut(QKeySequence::Quit);

    // F5 refreshes the drives wherever the focus is.
    refresh_action_ = new QAction("Refresh drives", this);
    refresh_action_->setShortcut(QKeySequence::Refresh);
    refresh_action_->setShortcutContext(Qt::WindowShortcut);
    connect(refresh_action_, &QAction::triggered, this, &MainWindow::refresh_drives);
    // An action that is in no menu must be added to a widget for its shortcut to fire at all.
    addAction(refresh_action_);

    QMenu* settings = menuBar()->addMenu("&Settings");
    // These lambdas dereference `updates_` when triggered, not when the menu is built.
    settings->addAction("Preferences…", this, [this] { updates_->preferences_dialog(); });
    QMenu* help = menuBar()->addMenu("&Help");
    help->addAction("Check for updates", this, [this] { updates_->check(true); });
    help->addAction("About Kelvora", this, [this] { updates_->about(); });
    help->addAction("Report a problem…", this, &MainWindow::show_diagnostic_report);
}

void MainWindow::build_central_area() {
    auto* root = new QWidget;
    root->setObjectName("kelvoraRoot");
    auto* layout = new QVBoxLayout(root);

    // A dry run must never be mistaken for a burn, whatever dialog or result is on screen.
    dry_run_banner_ = new QLabel("DRY RUN — nothing is written to any disc. Every burn is a simulation.");
    dry_run_banner_->setObjectName("dryRunBanner");
    dry_run_banner_->setAlignment(Qt::AlignCenter);
    dry_run_banner_->setStyleSheet(
        "QLabel#dryRunBanner { background: #fff4d6; color: #5a3b00; border: 1px solid #d9a400; border-radius: 4px; "
        "padding: 6px; font-weight: bold; }");
    // Visibility is decided once, when the window is built, from `dry_run_mode()`.
    dry_run_banner_->setVisible(dry_run_mode());
    layout->addWidget(dry_run_banner_);

    // Brand row.
    auto* brand = new QHBoxLayout;
    brand->setSpacing(9);
    auto* icon = new QLabel;
    icon->setObjectName("brandIcon");
    icon->setFixedSize(36, 36);
    icon->setAlignment(Qt::AlignCenter);
    // Without an application icon the label keeps its 36 x 36 space but stays blank.
    if (const QIcon app_icon = application_icon(); !app_icon.isNull()) icon->setPixmap(app_icon.pixmap(32, 32));
    brand->addWidget(icon);
    auto* titles = new QVBoxLayout;
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(0);
    auto* title = new QLabel("Kelvora");
    title->setObjectName("brandTitle");
    auto* subtitle = new QLabel("Disc burning you can trust.");
    subtitle->setObjectName("brandSubtitle");
    titles->addWidget(title);
    titles->addWidget(subtitle);
    brand->addLayout(titles);
    brand->addStretch();
    auto* donate = new QToolButton;
    donate->setObjectName("donateButton");
    donate->setIcon(QIcon(resource_dir() + "/donorbox-logo.svg"));
    donate->setIconSize(QSize(130, 28));
    donate->setAccessibleName("Donate to Kelvora");
    donate->setToolTip("Support Kelvora — open the donation page");
    donate->setCursor(Qt::PointingHandCursor);
    donate->setFocusPolicy(Qt::StrongFocus);
    connect(donate, &QToolButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(qtext("https://" + build_website_host() + "/donate/"))); });
    brand->addWidget(donate, 0, Qt::AlignVCenter);
    layout->addLayout(brand);

    // Drive row.
    auto* drive_row = new QHBoxLayout;
    auto* drive_caption = new QLabel("&Drive:");
    drive_list_ = new QComboBox;
    drive_list_->setAccessibleName("Optical drive");
    drive_caption->setBuddy(drive_list_);
    // `refresh_drives` blocks this signal while repopulating and then calls `on_drive_changed`
    // once itself.
    connect(drive_list_, &QComboBox::currentIndexChanged, this, &MainWindow::on_drive_changed);
    eject_button_ = new QToolButton;
    const QIcon eject_icon = QIcon::fromTheme("media-eject");
    // A theme without an eject icon gets a text button instead.
    if (eject_icon.isNull()) {
        eject_button_->setText("Eject");
    } else {
        eject_button_->setIcon(tinted_button_icon(eject_icon));
        eject_button_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    }
    eject_button_->setAccessibleName("Eject");
    eject_button_->setToolTip("Safely unmount and eject the selected disc");
    connect(eject_button_, &QToolButton::clicked, this, &MainWindow::eject_disc);
    refresh_button_ = new QPushButton("Refresh");
    refresh_button_->setIcon(themed_icon("view-refresh", QStyle::SP_BrowserReload, style()));
    refresh_button_->setToolTip("Look for drives again (F5)");
    connect(refresh_button_, &QPushButton::clicked, this, &MainWindow::refresh_drives);
    drive_row->addWidget(drive_caption);
    drive_row->addWidget(drive_list_, 1);
    drive_row->addWidget(eject_button_);
    drive_row->addWidget(refresh_button_);
    layout->addLayout(drive_row);

    media_label_ = new QLabel("No drive selected.");
    media_label_->setWordWrap(true);
    media_label_->setAccessibleName("Disc in the drive");
    layout->addWidget(media_label_);

    // Name, session mode and filesystem.
    auto* grid = new QGridLayout;
    label_field_ = new QLineEdit;
    label_field_->setPlaceholderText("Optional volume label");
    label_field_->setAccessibleName("Disc name");
    connect(label_field_, &QLineEdit::textChanged, this, &MainWindow::update_summary);
    auto* name_caption = new QLabel("Disc &name (optional):");
    name_caption->setBuddy(label_field_);
    session_list_ = new QComboBox;
    // The item data is the `BurnMode` value as an int; `apply_media_result` finds the multisession
    // entry by it.
    session_list_->addItem("Single session", static_cast<int>(BurnMode::SINGLE_SESSION));
    session_list_->addItem("Multisession", static_cast<int>(BurnMode::MULTISESSION));
    session_list_->setAccessibleName("Session mode");
    connect(session_list_, &QComboBox::currentIndexChanged, this, &MainWindow::session_mode_changed);
    auto* session_caption = new QLabel("&Session mode:");
    session_caption->setBuddy(session_list_);
    filesystem_list_ = new QComboBox;
    filesystem_list_->setAccessibleName("Filesystem");
    // The builder's name is the item data; the visible text only says whether the builder reports
    // itself available, so unavailable builders are still listed.
    for (const auto& builder : list_builders())
        filesystem_list_->addItem(builder->available().first ? "UDF" : "UDF (unavailable)", qtext(builder->name()));
    connect(filesystem_list_, &QComboBox::currentIndexChanged, this, &MainWindow::update_summary);
    auto* filesystem_caption = new QLabel("&Filesystem:");
    filesystem_caption->setBuddy(filesystem_list_);
    grid->addWidget(name_caption, 0, 0);
    grid->addWidget(label_field_, 0, 1);
    grid->addWidget(session_caption, 1, 0);
    grid->addWidget(session_list_, 1, 1);
    grid->addWidget(filesystem_caption, 2, 0);
    grid->addWidget(filesystem_list_, 2, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    label_hint_ = new QLabel;
    label_hint_->setWordWrap(true);
    label_hint_->setAccessibleName("Disc name hint");
    layout->addWidget(label_hint_);

    // The project on the left, the source browser on the right.
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName("projectSplitter");
    splitter->setHandleWidth(8);
    splitter->setChildrenCollapsible(false);
    auto* panel = new QWidget;
    auto* panel_layout = new QVBoxLayout(panel);
    panel_layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout;
    auto* section = new QLabel("Disc content");
    section->setObjectName("sectionTitle");
    selection_label_ = new QLabel("Selected: 0 files • 0 B");
    selection_label_->setAccessibleName("Selection size");
    header->addWidget(section);
    header->addStretch();
    header->addWidget(selection_label_);
    panel_layout->addLayout(header);
    auto* hint = new QLabel(
        "Existing content on an appendable disc is shown read-only. New files for this session are shown separately "
        "and can be removed or replaced before burning.");
    hint->setObjectName("secondaryText");
    hint->setWordWrap(true);
    panel_layout->addWidget(hint);
    tree_model_ = new ProjectTreeModel(this);
    tree_view_ = new ProjectTreeView;
    tree_view_->setObjectName("projectTree");
    tree_view_->setModel(tree_model_);
    tree_view_->setAlternatingRowColors(true);
    tree_view_->setAccessibleName("Disc content");
    tree_view_->setToolTip("Select files or folders and press Delete, use the context menu, or click Remove selected.");
    // Dropped paths and the source browser's requests both go to `scan`.
    connect(tree_view_, &ProjectTreeView::pathsDropped, this, [this](const QStringList& paths) { scan(paths); });
    connect(tree_view_, &ProjectTreeView::removeRequested, this, &MainWindow::remove_selected);
    panel_layout->addWidget(tree_view_, 1);
    scan_label_ = new QLabel;
    scan_label_->setObjectName("secondaryText");
    scan_label_->hide();
    scan_bar_ = new QProgressBar;
    // A range of 0 to 0 makes Qt draw a busy indicator instead of a fraction.
    scan_bar_->setRange(0, 0);
    scan_bar_->setTextVisible(false);
    scan_bar_->setAccessibleName("Scanning sources");
    scan_bar_->hide();
    panel_layout->addWidget(scan_label_);
    panel_layout->addWidget(scan_bar_);
    auto* buttons = new QHBoxLayout;
    remove_button_ = new QPushButton("Remove selected");
    remove_button_->setIcon(themed_icon("edit-delete", QStyle::SP_TrashIcon, style()));
    remove_button_->setMinimumHeight(34);
    connect(remove_button_, &QPushButton::clicked, this, &MainWindow::remove_selected);
    clear_button_ = new QPushButton("Clear disc");
    if (const QIcon clear_icon = QIcon::fromTheme("edit-clear"); !clear_icon.isNull())
        clear_button_->setIcon(tinted_button_icon(clear_icon));
    clear_button_->setMinimumHeight(34);
    connect(clear_button_, &QPushButton::clicked, this, &MainWindow::clear_files);
    buttons->addWidget(remove_button_);
    buttons->addWidget(clear_button_);
    buttons->addStretch();
    panel_layout->addLayout(buttons);
    source_browser_ = new SourceBrowser;
    connect(source_browser_, &SourceBrowser::pathsRequested, this, [this](const QStringList& paths) { scan(paths); });
    splitter->addWidget(panel);
    splitter->addWidget(source_browser_);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({680, 680});
    layout->addWidget(splitter, 1);

    fit_label_ = new QLabel;
    fit_label_->setWordWrap(true);
    fit_label_->setAccessibleName("Capacity fit");
    layout->addWidget(fit_label_);
    capacity_bar_ = new QProgressBar;
    capacity_bar_->setRange(0, 1000);
    capacity_bar_->setValue(0);
    capacity_bar_->setTextVisible(true);
    capacity_bar_->setAccessibleName("Disc capacity used");
    layout->addWidget(capacity_bar_);

    // Burn row.
    auto* burn_row = new QHBoxLayout;
    auto* speed_caption = new QLabel("&Write speed:");
    speed_list_ = new QComboBox;
    speed_list_->setMinimumWidth(90);
    speed_list_->setAccessibleName("Write speed");
    speed_caption->setBuddy(speed_list_);
    // A placeholder until `apply_media_result` fills the list from the medium.
    speed_list_->addItem("(no supported speed detected)");
    verify_button_ = new QPushButton("Verify last burn…");
    verify_button_->hide();
    verify_button_->setEnabled(false);
    // The button forwards to the action, so one handler serves both; its visibility and enabled
    // state are set in `update_drive_controls`.
    connect(verify_button_, &QPushButton::clicked, verify_action_, &QAction::trigger);
    expert_button_ = new QPushButton("Expert details");
    connect(expert_button_, &QPushButton::clicked, this, &MainWindow::show_expert_details);
    // `&&` shows a literal ampersand instead of marking a mnemonic letter.
    burn_button_ = new QPushButton("Review && burn…");
    burn_button_->setObjectName("primaryBurn");
    burn_button_->setMinimumHeight(44);
    connect(burn_button_, &QPushButton::clicked, this, &MainWindow::start_burn);
    burn_row->addWidget(speed_caption);
    burn_row->addWidget(speed_list_);
    burn_row->addStretch();
    burn_row->addWidget(verify_button_);
    burn_row->addWidget(expert_button_);
    burn_row->addWidget(burn_button_);
    layout->addLayout(burn_row);

    // The order a keyboard user meets the workflow in: drive, disc, name, files, capacity, burn.
    const std::vector<QWidget*> tab_order = {
        drive_list_,    eject_button_, refresh_button_, label_field_, session_list_,  filesystem_list_, tree_view_,
        remove_button_, clear_button_, source_browser_, speed_list_,  expert_button_, burn_button_};
    // Each pair links one widget to the next: drive list to eject button, eject button to refresh
    // button, and so on through the burn button.
    for (std::size_t i = 1; i < tab_order.size(); ++i) QWidget::setTabOrder(tab_order[i - 1], tab_order[i]);

    setCentralWidget(root);
}

void MainWindow::status(const QString& text) { statusBar()->showMessage(text); }

QString MainWindow::status_text() const { return statusBar()->currentMessage(); }

void MainWindow::show_critical(const QString& title, const QString& text) { QMessageBox::critical(this, title, text); }
void MainWindow::show_warning(const QString& title, const QString& text) { QMessageBox::warning(this, title, text); }
void MainWindow::show_information(const QString& title, const QString& text) {
    QMessageBox::information(this, title, text);
}
// Returns true only when the keep button was pressed; dropping, or closing the box any other way,
// returns false.
bool MainWindow::ask_keep_changed(const QString& text) {
    QMessageBox box(QMessageBox::Warning, "Sources changed", text, QMessageBox::NoButton, this);
    QPushButton* keep = box.addButton("Keep changed files", QMessageBox::AcceptRole);
    box.addButton("Drop changed files", QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.exec();
    return box.clickedButton() == keep;
}

// Returns null without starting anything while the slot already holds a worker or the window is
// closing. The handlers use the window as context, so they run on its thread and are dropped if it
// is destroyed; `slot` is captured by reference and must therefore be a member of this window.
TaskWorker* MainWindow::start_task(QPointer<TaskWorker>& slot, std::function<QVariant(std::stop_token)> operation,
                                   std::function<void(const QVariant&)> on_done,
                                   std::function<void(const QString&)> on_fail, std::function<void()> on_end) {
    if (slot || closing_) return nullptr;
    auto* worker = new TaskWorker(std::move(operation), this);
    if (on_done) connect(worker, &TaskWorker::done, this, std::move(on_done));
    if (on_fail) connect(worker, &TaskWorker::fail, this, std::move(on_fail));
    connect(worker, &TaskWorker::incident, this, &MainWindow::handle_worker_incident);
    // Clears the slot only if it still names this worker, then schedules the worker's deletion for
    // the event loop.
    connect(worker, &QThread::finished, this, [this, &slot, worker, on_end = std::move(on_end)] {
        if (slot == worker) slot = nullptr;
        worker->deleteLater();
        // While closing, `stop_workers` is waiting on these threads and the widgets must not be
        // updated.
        if (closing_) return;
        update_drive_controls();
        if (on_end) on_end();
    });
    // The slot is filled before the controls are updated and the thread starts, so the controls
    // already show the busy state.
    slot = worker;
    update_drive_controls();
    worker->start();
    return worker;
}

// Slots are cleared only by the finished handlers, which need the event loop to run; a thread that
// has ended still counts until then.
bool MainWindow::any_worker_running() const {
    return probe_worker_ || eject_worker_ || scan_worker_ || content_worker_ || unmount_worker_ || open_worker_ ||
           burn_worker_ || verify_worker_ || recheck_worker_;
}

// Pumps events in slices of up to 20 ms so the finished handlers run and clear their slots.
// Returns false once `timeout_ms` has passed with a worker still present; with 0 and any worker
// running it returns false on the first check. The last `processEvents` delivers what the final
// handlers queued.
bool MainWindow::wait_for_workers(int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (any_worker_running()) {
        if (timer.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QApplication::processEvents();
    return true;
}

// ---- Drives and media ----

void MainWindow::refresh_drives() {
    // While a verification is pending, the drive of its record is kept selected instead of the
    // current one.
    std::optional<std::string> remembered = pending_record_ ? pending_device() : current_device();
    {
        // Blocking stops each `clear` and `addItem` from firing `on_drive_changed`; it is called
        // once at the end instead.
        const QSignalBlocker blocker(drive_list_);
        drive_list_->clear();
        for (const auto& entry : drive_entries(discover_drives(services_), pending_device()))
            drive_list_->addItem(qtext(entry.text), entry.device ? QVariant(qtext(*entry.device)) : QVariant());
        if (remembered) {
            const int index = drive_list_->findData(qtext(*remembered));
            // If the remembered device is no longer listed, the selection stays on the first entry
            // the combo box picked while filling.
            if (index >= 0) drive_list_->setCurrentIndex(index);
        }
    }
    on_drive_changed();
}

// An empty string, from a placeholder entry or an invalid variant, means no device.
std::optional<std::string> MainWindow::current_device() const {
    const QString device = drive_list_->currentData().toString();
    if (device.isEmpty()) return std::nullopt;
    return device.toStdString();
}

void MainWindow::on_drive_changed() {
    // The medium of the previous drive must never stay attached to this one: a burn would reach this drive
    // with the other disc's record.
    if (media_ && media_->device != current_device().value_or("")) {
        media_.reset();
        drive_.reset();
        // The existing-content list is cleared only when no content read is running.
        if (!content_worker_) set_existing_items({});
    }
    // A queued eject named the previous drive and must not reach the new one.
    eject_after_probe_.reset();
    refresh_media();
    update_drive_controls();
}

void MainWindow::refresh_media() {
    // Clearing through `apply_media_result` resets the medium, drive and speeds; its label text is
    // then replaced with the plain message.
    if (!current_device()) {
        apply_media_result(std::nullopt, ErrorCode::DRIVE_GONE, "No drive selected.");
        media_label_->setText("No drive selected.");
        return;
    }
    // A medium already known keeps its text while the new probe runs.
    if (!media_) media_label_->setText("Checking the disc…");
    start_probe(true);
}

// Background polling only looks for a disc when none is known, and never while a probe, burn,
// verification, unmount or eject runs.
void MainWindow::poll_media() {
    if (closing_ || quarantined_ || update_blocked() || !current_device() || media_) return;
    if (probe_worker_ || burn_worker_ || verify_worker_ || unmount_worker_ || eject_worker_) return;
    start_probe(false);
}

void MainWindow::start_probe(bool explicit_refresh) {
    if (probe_worker_ || burn_worker_ || verify_worker_) return;
    const std::string device = *current_device();
    // Copies the device part of `services_` into a value the worker thread owns, so the thread
    // never reads the window's own object.
    auto seams = static_cast<const DeviceSeams&>(services_);
    start_task(
        probe_worker_,
        [seams, device](std::stop_token) {
            MediaProbe probe{device, inspect_medium(seams, device)};
            return QVariant::fromValue(probe);
        },
        [this, explicit_refresh](const QVariant& result) {
            // A result of another type is ignored rather than applied.
            if (!result.canConvert<MediaProbe>()) return;
            const auto probe = result.value<MediaProbe>();
            // A drive switched meanwhile makes the result someone else's.
            if (probe.device != current_device()) return;
            // A background poll that finds no medium changes nothing; only an explicit refresh
            // shows the empty result and its message.
            if (!probe.inspection.media) {
                if (explicit_refresh) apply_media_result(std::nullopt, probe.inspection.code, probe.inspection.message);
                return;
            }
            apply_media_result(probe.inspection.media, probe.inspection.code, probe.inspection.message);
            status(pending_record_ ? qtext(pending_status_text(*pending_record_)) : QString("Disc detected."));
        },
        {},
        [this, device] {
            // Compared with the current device, so an eject queued for a drive no longer selected
            // is dropped.
            if (eject_after_probe_ && eject_after_probe_ == current_device()) {
                eject_after_probe_.reset();
                eject_disc();
            } else if (current_device() && current_device() != device) {
                // The drive chosen while this probe ran has not been looked at yet.
                refresh_media();
            }
        });
}

void MainWindow::apply_media_result(const std::optional<MediaInfo>& medium, ErrorCode code,
                                    const std::string& message) {
    // The selected device wins; with none selected the medium's own device is used.
    const std::optional<std::string> device =
        current_device() ? current_device() : (medium ? std::optional(medium->device) : std::nullopt);
    media_ = medium;
    // An empty message keeps the previous error for Expert details.
    if (!message.empty()) last_error_ = message;
    drive_ = device ? drive_of(services_, *device) : std::nullopt;
    if (!content_worker_) set_existing_items({});
    media_label_->setText(qtext(media_label_text(medium, code, device.has_value())));
    // Changing the session index here is not signal-blocked, so `session_mode_changed` runs as for
    // a user choice.
    if (medium && switches_to_multisession(*medium)) {
        session_list_->setCurrentIndex(session_list_->findData(static_cast<int>(BurnMode::MULTISESSION)));
        if (device) load_existing_content();
    }
    {
        // Blocked while the list is rebuilt; the selection then comes from `speed_choices`, not
        // from the first entry added.
        const QSignalBlocker blocker(speed_list_);
        speed_list_->clear();
        const SpeedChoices speeds = speed_choices(medium);
        for (const auto& entry : speeds.entries)
            speed_list_->addItem(qtext(entry.text), entry.speed ? QVariant(*entry.speed) : QVariant());
        speed_list_->setCurrentIndex(speeds.selected);
    }
    update_summary();
    update_drive_controls();
}

// The generation counter is bumped on every call, even when the list stays empty; the view is
// rebuilt only when the list was or becomes non-empty.
void MainWindow::set_existing_items(std::vector<ProjectItem> items) {
    const bool had = !existing_items_.empty();
    existing_items_ = std::move(items);
    ++existing_generation_;
    if (had || !existing_items_.empty()) refresh_project_view();
}

void MainWindow::load_existing_content() {
    if (content_worker_) return;
    const std::string device = *current_device();
    // A copy of the service function is captured, so the worker thread does not read `services_`.
    auto list = services_.disc_content;
    TaskWorker* worker = start_task(
        content_worker_,
        [list, device](std::stop_token) {
            auto items = list(device);
            // A service that returns no list yields an invalid variant, which the result handler
            // treats as not listable.
            return items ? QVariant::fromValue(DiscContent{device, std::move(*items)}) : QVariant();
        },
        [this](const QVariant& result) {
            if (!result.isValid()) return;  // not listable: the existing content stays empty
            if (!result.canConvert<DiscContent>()) {
                last_error_ = "Disc-content scan returned an invalid result.";
                return;
            }
            auto content = result.value<DiscContent>();
            // Content read for a drive that is no longer selected is dropped.
            if (content.device != current_device()) return;
            const std::size_t count = content.items.size();
            set_existing_items(std::move(content.items));
            update_summary();
            status(QString("Existing disc content loaded: %1 file(s).").arg(count));
        },
        [this](const QString& text) {
            last_error_ = text.toStdString();
            set_existing_items({});
            status("Could not read existing disc content. See Expert details.");
        });
    // `start_task` returns null when closing or already reading, and then no status is shown.
    if (worker) status("Reading existing disc content…");
}

// Guards in order: silent returns while closing, blocked by an update, without a drive or with an
// eject running; a message while burning or verifying; silent again while unmounting or reading
// content; and a deferred eject while a probe runs.
void MainWindow::eject_disc() {
    if (closing_ || update_blocked() || !current_device() || eject_worker_) return;
    if (burn_worker_ || verify_worker_) {
        show_information("Drive busy", "Wait until the current burn or verification has finished before ejecting.");
        return;
    }
    if (unmount_worker_ || content_worker_) return;
    if (probe_worker_) {
        eject_after_probe_ = current_device();
        status("Ejecting when the disc check finishes…");
        return;
    }
    // With a pending verification the record's device is ejected, not the one read from the list.
    const std::string device = pending_record_ ? pending_record_->device : *current_device();
    status(qtext("Ejecting " + *current_device() + "…"));
    const bool pending = pending_record_.has_value();
    auto eject = services_.eject;
    auto drive_status = services_.drive_status;
    start_task(
        eject_worker_,
        [eject, drive_status, device, pending](std::stop_token) {
            DriveAction action;
            // With a verification pending, the tray is opened only if the drive reports it closed,
            // with media ready and able to cycle; any other answer refuses before the eject call.
            if (pending) {
                const OpticalDriveStatus state = drive_status(device);
                if (state.tray_open != false || !state.media_ready || !state.supports_cycle)
                    return QVariant::fromValue(
                        EjectResult{false, "Drive tray opening is unavailable. Retry verification or verify later."});
            }
            action = eject(device);
            return QVariant::fromValue(EjectResult{action.success, action.message});
        },
        [this](const QVariant& result) {
            if (!result.canConvert<EjectResult>()) {
                last_error_ = "Eject helper returned an invalid result.";
                show_warning("Cannot open drive tray", "Kelvora could not open the drive tray. See Expert details.");
                status("Eject failed.");
                return;
            }
            const auto action = result.value<EjectResult>();
            if (!action.ok) {
                last_error_ = action.detail;
                show_warning("Cannot open drive tray", "Kelvora could not open the drive tray. See Expert details.");
                status("Eject failed.");
                return;
            }
            // Success forgets the medium at once; the fresh check is posted to the event loop
            // instead of being run inside this handler.
            media_.reset();
            if (!content_worker_) set_existing_items({});
            media_label_->setText("No disc inserted.");
            status("Disc ejected.");
            update_summary();
            QTimer::singleShot(0, this, &MainWindow::refresh_media);
        },
        [this](const QString& text) {
            last_error_ = text.toStdString();
            show_warning("Cannot open drive tray", "Kelvora could not open the drive tray. See Expert details.");
            status("Eject failed.");
        });
}

// Selecting or refreshing drives waits for every worker; ejecting stays possible during a probe,
// where it is queued, and during a recheck. The drive list is also locked while a verification is
// pending.
void MainWindow::update_drive_controls() {
    const bool busy = burn_worker_ || verify_worker_ || unmount_worker_ || eject_worker_ || probe_worker_ ||
                      content_worker_ || recheck_worker_;
    drive_list_->setEnabled(!busy && !pending_record_);
    eject_button_->setEnabled(current_device() && !burn_worker_ && !verify_worker_ && !unmount_worker_ &&
                              !eject_worker_ && !content_worker_);
    refresh_button_->setEnabled(!busy);
    refresh_action_->setEnabled(!busy);
    const bool can_verify = pending_record_.has_value() && !verify_worker_;
    verify_action_->setEnabled(can_verify);
    verify_button_->setVisible(pending_record_.has_value());
    verify_button_->setEnabled(can_verify);
    // Discarding is offered for a pending record or a pending-state error, but not while a
    // verification runs.
    if (discard_action_) discard_action_->setEnabled((pending_record_ || pending_error_) && !verify_worker_);
    update_burn_button();
}

// Both the Quit action and `main`'s termination relay arrive here through `close`. A refused close
// is ignored and leaves every worker running; an accepted one stops and joins all workers before
// the window goes.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (!close_allowed()) {
        event->ignore();
        return;
    }
    stop_workers();
    event->accept();
}

}  // namespace kelvora
