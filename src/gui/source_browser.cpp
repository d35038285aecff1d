/*
 * Implements the file browser from which the user adds sources to the disc. Every navigation goes
 * through navigate, which resolves the path to a canonical folder and then updates the history,
 * the path field, the tree's root, the stored setting, the location combo and the button states,
 * in that order. The combo lists home, the root folder and mounts from the VolumeSource under the
 * usual mount folders, with entries that resolve to the same folder listed once. A selection or a
 * double click on a file ends in pathsRequested, after minimal_paths has dropped every path
 * already covered by a selected folder.
 */
#include "gui/source_browser.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <set>

#include "gui/theme.h"

namespace kelvora {

namespace {

constexpr char SETTINGS_KEY[] = "source_dir";

// The organisation and application names pick the settings store, so the last folder shown is
// stored under SETTINGS_KEY and survives restarts.
QSettings browser_settings() { return QSettings("Kelvora", "Kelvora"); }

// Expands only a bare "~" or a "~/" prefix; "~user" forms are left as they are. Example: "~/Music"
// becomes the home path followed by "/Music".
QString expand_home(const QString& path) {
    if (path == "~") return QDir::homePath();
    if (path.startsWith("~/")) return QDir::homePath() + path.mid(1);
    return path;
}

/// The absolute folder without links, or nothing when the path does not name a folder.
std::optional<QString> resolve_folder(const QString& path) {
    // canonicalFilePath is empty for a path that does not exist, so a missing path fails here as
    // well as a file.
    const QString canonical = QFileInfo(expand_home(path)).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isDir()) return std::nullopt;
    return canonical;
}

// Counts non-empty components: "/" gives 0 and "/media/usb" gives 2.
qsizetype component_count(const QString& path) { return path.split('/', Qt::SkipEmptyParts).size(); }

/// True when `folder` is `path` or one of its ancestors.
bool contains_or_is(const QString& folder, const QString& path) {
    if (folder == path) return true;
    // The slash is added so that "/media/us" does not count as containing "/media/usb"; a folder
    // already ending in a slash, such as "/", is used as it is.
    const QString prefix = folder.endsWith('/') ? folder : folder + "/";
    return path.startsWith(prefix);
}

QToolButton* nav_button(const QString& text, const QIcon& icon, const QString& tip, Qt::ToolButtonStyle style) {
    auto* button = new QToolButton;
    button->setText(text);
    button->setIcon(icon);
    button->setToolTip(tip);
    button->setToolButtonStyle(style);
    return button;
}

}  // namespace

// Home and "/" always come first. The volumes are sorted case-insensitively by root, keeping their
// order when keys are equal, and only valid, ready, non-root mounts under /mnt/, /media/ or
// /run/media/ are kept.
std::vector<LocationCandidate> location_candidates(const QString& home, std::vector<MountedVolume> volumes) {
    std::vector<LocationCandidate> candidates = {{"Home", home}, {"Filesystem /", "/"}};
    std::stable_sort(volumes.begin(), volumes.end(), [](const MountedVolume& a, const MountedVolume& b) {
        return a.root.toCaseFolded().toStdU32String() < b.root.toCaseFolded().toStdU32String();
    });
    for (const auto& volume : volumes) {
        if (!volume.valid || !volume.ready || volume.root == "/") continue;
        if (!volume.root.startsWith("/mnt/") && !volume.root.startsWith("/media/") &&
            !volume.root.startsWith("/run/media/")) {
            continue;
        }
        QString label = volume.display_name.trimmed();
        // Without a display name the label falls back to the root's last component, and then to
        // the whole root.
        if (label.isEmpty()) label = volume.root.section('/', -1, -1, QString::SectionSkipEmpty);
        if (label.isEmpty()) label = volume.root;
        // Example: display name "USB" at /media/usb gives "USB  (/media/usb)".
        candidates.push_back({QString("%1  (%2)").arg(label, volume.root), volume.root});
    }
    return candidates;
}

std::vector<MountedVolume> system_volumes() {
    std::vector<MountedVolume> volumes;
    for (const QStorageInfo& storage : QStorageInfo::mountedVolumes()) {
        // Copies each mounted volume's root, name and state as reported at the time of the call.
        volumes.push_back({storage.rootPath(), storage.displayName(), storage.isValid(), storage.isReady()});
    }
    return volumes;
}

QStringList minimal_paths(QStringList paths) {
    paths.removeDuplicates();
    // Sorting by depth first puts every folder before anything inside it, so a single pass can
    // drop each path covered by a folder kept earlier. Equal depths are ordered
    // case-insensitively.
    std::stable_sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
        const qsizetype depth_a = component_count(a), depth_b = component_count(b);
        if (depth_a != depth_b) return depth_a < depth_b;
        return a.toCaseFolded().toStdU32String() < b.toCaseFolded().toStdU32String();
    });
    QStringList kept;
    QStringList kept_folders;
    for (const QString& path : paths) {
        const bool inside = std::any_of(kept_folders.begin(), kept_folders.end(),
                                        [&](const QString& folder) { return contains_or_is(folder, path); });
        if (inside) continue;
        kept << path;
        // Only paths that are folders on disk can cover later paths. Example: /a, /a/b/c and /x
        // keep /a and /x when /a is a folder.
        if (QFileInfo(path).isDir()) kept_folders << path;
    }
    return kept;
}

SourceBrowser::SourceBrowser(QWidget* parent, VolumeSource volumes) : QWidget(parent), volumes_(std::move(volumes)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto* title = new QLabel("Source browser");
    title->setObjectName("sectionTitle");
    layout->addWidget(title);

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    back_ = nav_button("Back", tinted_button_icon(style()->standardIcon(QStyle::SP_ArrowBack)),
                       "Back to the previous folder", Qt::ToolButtonTextBesideIcon);
    forward_ = nav_button("Forward", tinted_button_icon(style()->standardIcon(QStyle::SP_ArrowForward)),
                          "Forward to the next folder", Qt::ToolButtonTextBesideIcon);
    up_ = nav_button("Up", tinted_button_icon(style()->standardIcon(QStyle::SP_ArrowUp)), "Up one folder",
                     Qt::ToolButtonIconOnly);
    auto* home =
        nav_button("Home", style()->standardIcon(QStyle::SP_DirHomeIcon), "Home folder", Qt::ToolButtonIconOnly);
    locations_ = new QComboBox;
    locations_->setMinimumWidth(220);
    locations_->setToolTip("Quick access to mounted drives and locations");
    const QIcon refresh_icon = QIcon::fromTheme("view-refresh", style()->standardIcon(QStyle::SP_DialogResetButton));
    auto* refresh =
        nav_button("Refresh", tinted_button_icon(refresh_icon), "Refresh mounted drives", Qt::ToolButtonTextBesideIcon);
    for (QToolButton* button : {back_, forward_, up_, home}) row->addWidget(button);
    row->addSpacing(4);
    row->addWidget(locations_, 1);
    row->addWidget(refresh);
    layout->addLayout(row);

    path_field_ = new QLineEdit;
    path_field_->setClearButtonEnabled(true);
    path_field_->setPlaceholderText("Current folder");
    layout->addWidget(path_field_);

    files_ = new QFileSystemModel(this);
    files_->setFilter(QDir::AllDirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Rooting the model at the top of the file system lets any folder be shown later through
    // setRootIndex.
    files_->setRootPath("");
    view_ = new QTreeView;
    view_->setModel(files_);
    // Several rows can be selected at once, each row counting as a whole; selected_paths reads
    // them back.
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSortingEnabled(true);
    view_->sortByColumn(0, Qt::AscendingOrder);
    view_->setDragEnabled(true);
    // Items can be dragged out of the view, but nothing can be dropped into it.
    view_->setDragDropMode(QAbstractItemView::DragOnly);
    view_->setAlternatingRowColors(true);
    view_->setTextElideMode(Qt::ElideMiddle);
    view_->header()->setStretchLastSection(false);
    view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // The name column takes the spare width, and columns 1 to 3 fit their content.
    for (int column = 1; column < 4; ++column)
        view_->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    layout->addWidget(view_, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    const QIcon add_icon = QIcon::fromTheme("list-add", style()->standardIcon(QStyle::SP_DialogOpenButton));
    auto* add = new QPushButton(tinted_button_icon(add_icon), "Add selected to disc");
    add->setObjectName("addSelectedButton");
    add->setMinimumHeight(34);
    bottom->addWidget(add);
    layout->addLayout(bottom);

    connect(back_, &QToolButton::clicked, this, &SourceBrowser::go_back);
    connect(forward_, &QToolButton::clicked, this, &SourceBrowser::go_forward);
    connect(up_, &QToolButton::clicked, this, &SourceBrowser::go_up);
    connect(home, &QToolButton::clicked, this, [this] { navigate(QDir::homePath()); });
    connect(refresh, &QToolButton::clicked, this, &SourceBrowser::refresh_locations);
    connect(locations_, &QComboBox::activated, this, [this](int index) {
        // Each entry carries its resolved folder as item data; an entry with empty data is
        // ignored.
        const QString folder = locations_->itemData(index).toString();
        if (!folder.isEmpty()) navigate(folder);
    });
    connect(path_field_, &QLineEdit::returnPressed, this, [this] { navigate(path_field_->text()); });
    connect(view_, &QTreeView::doubleClicked, this, &SourceBrowser::open_index);
    connect(add, &QPushButton::clicked, this, &SourceBrowser::add_selected);

    // The combo is filled before the first navigate, so select_location_for can match the starting
    // folder.
    populate_locations();
    const QString stored = browser_settings().value(SETTINGS_KEY).toString();
    // A stored folder that no longer resolves falls back to home, so startup does not show a
    // warning.
    navigate(!stored.isEmpty() && resolve_folder(stored) ? stored : QDir::homePath());
}

QString SourceBrowser::current_directory() const {
    // Reads the field rather than shown_, so it reflects text typed but not yet navigated to; an
    // empty field means home.
    const QString text = path_field_->text().trimmed();
    return text.isEmpty() ? QDir::homePath() : text;
}

void SourceBrowser::navigate(const QString& path, bool record_history) {
    // An empty field opens the home folder, as current_directory() reads it.
    const QString wanted = path.trimmed().isEmpty() ? QDir::homePath() : path.trimmed();
    // Returns early on failure, so the history, the field and the shown folder stay as they were.
    const std::optional<QString> folder = resolve_folder(wanted);
    if (!folder) {
        show_warning("Cannot open folder", "Not a folder: " + QFileInfo(expand_home(wanted)).absoluteFilePath());
        return;
    }
    if (record_history) {
        while (history_.size() > history_index_ + 1) history_.removeLast();
        if (history_.isEmpty() || history_.last() != *folder) history_ << *folder;
        history_index_ = static_cast<int>(history_.size()) - 1;
    }
    shown_ = *folder;
    path_field_->setText(shown_);
    view_->setRootIndex(files_->index(shown_));
    // Stored on every successful navigation, so the next start opens this folder.
    browser_settings().setValue(SETTINGS_KEY, shown_);
    select_location_for(shown_);
    update_buttons();
}

void SourceBrowser::go_back() {
    if (history_index_ <= 0) return;
    --history_index_;
    // Passes false so the history stays as it is and only the index moves.
    navigate(history_[history_index_], false);
}

void SourceBrowser::go_forward() {
    // At the last entry there is nothing to go forward to.
    if (history_index_ + 1 >= history_.size()) return;
    ++history_index_;
    navigate(history_[history_index_], false);
}

void SourceBrowser::go_up() {
    if (shown_.isEmpty() || shown_ == "/") return;
    // absolutePath gives the parent folder, e.g. /home/a/b becomes /home/a.
    navigate(QFileInfo(shown_).absolutePath());
}

void SourceBrowser::refresh_locations() {
    populate_locations();
    // Rebuilding clears the combo's current item, so the entry for the shown folder is chosen
    // again.
    select_location_for(shown_);
}

QStringList SourceBrowser::selected_paths() const {
    QStringList paths;
    // Column 0 yields one index per selected row, so a row is never counted once for each column.
    for (const QModelIndex& index : view_->selectionModel()->selectedRows(0)) paths << files_->filePath(index);
    return minimal_paths(paths);
}

void SourceBrowser::show_warning(const QString& title, const QString& text) { QMessageBox::warning(this, title, text); }

void SourceBrowser::populate_locations() {
    // Signals are blocked, so clearing and refilling the combo emits no change signals.
    const QSignalBlocker blocker(locations_);
    locations_->clear();
    std::set<QString> listed;
    for (const auto& candidate :
         location_candidates(QDir::homePath(), volumes_ ? volumes_() : std::vector<MountedVolume>{})) {
        const std::optional<QString> folder = resolve_folder(candidate.path);
        // Entries that do not resolve are skipped, and a later entry resolving to a folder already
        // listed is dropped.
        if (!folder || !listed.insert(*folder).second) continue;
        locations_->addItem(candidate.label, *folder);
    }
}

// Picks the deepest entry containing the folder: for /media/usb/docs with entries "/" and
// /media/usb, /media/usb wins at depth 2 over depth 0. When no entry contains the folder, the
// current choice stays.
void SourceBrowser::select_location_for(const QString& folder) {
    int best = -1;
    qsizetype best_depth = -1;
    for (int index = 0; index < locations_->count(); ++index) {
        const QString entry = locations_->itemData(index).toString();
        if (!contains_or_is(entry, folder)) continue;
        const qsizetype depth = component_count(entry);
        if (depth > best_depth) {
            best = index;
            best_depth = depth;
        }
    }
    if (best < 0) return;
    const QSignalBlocker blocker(locations_);
    locations_->setCurrentIndex(best);
}

void SourceBrowser::update_buttons() {
    back_->setEnabled(history_index_ > 0);
    forward_->setEnabled(history_index_ + 1 < history_.size());
    // Up is disabled at "/", matching the early return in go_up.
    up_->setEnabled(!shown_.isEmpty() && shown_ != "/");
}

void SourceBrowser::add_selected() {
    const QStringList paths = selected_paths();
    // An empty selection emits nothing.
    if (!paths.isEmpty()) emit pathsRequested(paths);
}

void SourceBrowser::open_index(const QModelIndex& index) {
    if (!index.isValid()) return;
    const QString path = files_->filePath(index);
    // A double-clicked folder is opened, while a double-clicked file is requested for the disc on
    // its own.
    if (files_->isDir(index))
        navigate(path);
    else
        emit pathsRequested({path});
}

}  // namespace kelvora
