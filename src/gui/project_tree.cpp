/*
 * Merges the project's files with the files already on the disc into one immutable tree of
 * preformatted rows, then serves it through a Qt item model and a tree view. `build` works on
 * plain data only: it keys both inputs by disc path, sorts the paths, totals each folder over
 * everything below it, and appends rows so each row's id is its index in `rows`. The model stores
 * that id in each index's internal id, so `parent` and `data` are plain vector lookups. The view
 * sizes columns from the tree's longest texts, accepts drops of existing local files, and turns
 * Delete, Backspace or the context menu into `removeRequested`.
 */
#include "gui/project_tree.h"

#include <QApplication>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QStyle>
#include <QUrl>
#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kelvora {

namespace {

// Separate bits so a folder can OR together the states of every file below it and still tell one
// state from a mix.
enum StateBit : unsigned { NEW = 1, REPLACE = 2, EXISTING = 4 };

// A mask with more than one bit set is "Mixed". For example, a folder holding a new file and a
// replacing file has mask 1|2 = 3, so it shows "Mixed". Zero reads as "Existing".
const char* state_text(unsigned mask) {
    if (mask == 0 || mask == EXISTING) return "Existing";
    if (mask == NEW) return "New";
    if (mask == REPLACE) return "Replace";
    return "Mixed";
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The folder that holds the source file, as text; it is empty when the item has no source path.
QString origin_of(const ProjectItem& item) { return QString::fromStdString(item.source.parent_path().string()); }

// One file to show, with its state and its case-folded sort key. `item` points into the input
// vectors, so an entry lives only as long as they do.
struct Shown {
    const ProjectItem* item;
    StateBit state;
    QString relpath;
    std::u32string key;
};

// Running totals for one folder, summed over files at any depth below it. `row` stays -1 until the
// folder's row has been added.
struct Folder {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    unsigned states = 0;
    bool writable = false;
    QString origin;
    int row = -1;
};

// Most cells repeat texts other rows show too (sizes, types, states, times, origins). Keeping one shared copy
// of each saves most of a large tree's allocations, and with them most of the time it takes to free the tree
// that a new one replaces.
class SharedTexts {
public:
    // `insert` keeps the copy already stored when an equal text is present, so equal cells share
    // that one stored copy.
    QString operator()(QString text) { return *texts_.insert(std::move(text)).first; }

private:
    std::unordered_set<QString> texts_;
};

// The Size column is narrow: the cell shows the decimal form and its tool tip both forms.
void size_cell(std::int64_t bytes, ProjectTreeRow& row, SharedTexts& shared) {
    const QString both = shared(qtext(format_bytes(bytes)));
    const qsizetype binary = both.indexOf(" (");
    row.texts[1] = binary < 0 ? both : shared(both.left(binary));
    row.size_tool_tip = both;
}

// Reads the state from column 3 and the origin from column 5. A file whose state is neither
// "Existing" nor "Replace" gets the "New" wording, so a new state text must be added here too.
QString tool_tip(const ProjectTreeRow& row) {
    const QString& state = row.texts[3];
    if (row.is_dir) return QString("%1 folder: %2\nOrigin: %3").arg(state, row.relpath, row.texts[5]);
    if (state == "Existing") return "Existing on disc: " + row.relpath;
    if (state == "Replace") return "Existing on disc; replaced in this session: " + row.relpath;
    return "New in this session: " + row.relpath;
}

/// Existing local files and folders named by the dragged data, in order.
QStringList local_paths(const QMimeData* data) {
    // Skips URLs that are not local files and paths that do not exist now, so an empty list means
    // the drag carries nothing usable.
    QStringList paths;
    if (data == nullptr || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (!path.isEmpty() && QFileInfo::exists(path)) paths << path;
    }
    return paths;
}

// Must match the size of `HEADERS`, the size of `ProjectTreeRow::texts` and the six entries in
// `fit_columns`.
constexpr int COLUMNS = 6;

}  // namespace

const QStringList ProjectTreeModel::HEADERS = {"Name", "Size", "Type", "State", "Modified", "Origin"};

// Starting from an empty built tree keeps `tree_` non-null, which every accessor below assumes.
ProjectTreeModel::ProjectTreeModel(QObject* parent) : QAbstractItemModel(parent), tree_(build({}, {})) {}

// Worked cases: "archive.tar.gz" gives "GZ". "..." has start 3 and last dot 2, so it gives "File".
// "name." has an empty extension and also gives "File".
QString file_type_text(const QString& file_name) {
    // Leading dots make a hidden name, not an extension: ".bashrc" has none, ".config.json" has JSON.
    qsizetype start = 0;
    while (start < file_name.size() && file_name[start] == '.') ++start;
    const qsizetype dot = file_name.lastIndexOf('.');
    if (dot < start) return "File";
    const QString extension = file_name.mid(dot + 1).toUpper();
    return extension.isEmpty() ? QString("File") : extension;
}

// Zero or negative times mean no time, so they show a dash. Nanoseconds are divided down to
// milliseconds and printed in local time.
QString modified_text(std::int64_t mtime_ns) {
    if (mtime_ns <= 0) return QString::fromUtf8("—");
    return QDateTime::fromMSecsSinceEpoch(mtime_ns / 1000000).toString("dd-MM-yyyy HH:mm");
}

std::shared_ptr<const ProjectTree> ProjectTreeModel::build(const std::vector<ProjectItem>& project_items,
                                                           const std::vector<ProjectItem>& existing_items) {
    auto tree = std::make_shared<ProjectTree>();
    // Seeding with the headers keeps every column at least as wide as its header text.
    tree->longest = HEADERS;
    SharedTexts shared;

    // The first item for a disc path wins.
    std::unordered_map<std::string_view, const ProjectItem*> existing;
    // The keys are views into the items' own `relpath` strings, so these maps are only valid while
    // both input vectors live. The tree itself stores owned copies.
    existing.reserve(existing_items.size());
    for (const auto& item : existing_items) existing.emplace(item.relpath, &item);
    std::unordered_map<std::string_view, const ProjectItem*> project;
    project.reserve(project_items.size());
    for (const auto& item : project_items) project.emplace(item.relpath, &item);

    tree->project_relpaths.reserve(project.size());
    // Sorted so `selected_relpaths` can use binary search and prefix ranges.
    for (const auto& entry : project) tree->project_relpaths.emplace_back(entry.first);
    std::sort(tree->project_relpaths.begin(), tree->project_relpaths.end());

    std::vector<Shown> shown;
    shown.reserve(project.size() + existing.size());
    // A path found in both maps replaces a disc file. Paths found only on the disc are added next
    // as `EXISTING`.
    for (const auto& [relpath, item] : project) {
        shown.push_back({item, existing.count(relpath) ? REPLACE : NEW, qtext(item->relpath), {}});
    }
    for (const auto& [relpath, item] : existing) {
        if (!project.count(relpath)) shown.push_back({item, EXISTING, qtext(item->relpath), {}});
    }
    // Case-folded code-point order, so "a.txt" ("." is 0x2E) comes before the folder "A" holding "A/z.txt"
    // ("/" is 0x2F); the exact text breaks ties so the order never depends on hashing.
    for (auto& entry : shown) entry.key = entry.relpath.toCaseFolded().toStdU32String();
    std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.relpath.toStdU32String() < b.relpath.toStdU32String();
    });

    std::unordered_map<QString, Folder> folders;
    // Each slash ends one ancestor. For "a/b/c.txt" the slashes at 1 and 3 credit the file's size,
    // time and state to both "a" and "a/b". A folder is writable, and takes its origin, from its
    // first new or replacing file in sorted order.
    for (const auto& entry : shown) {
        for (qsizetype slash = entry.relpath.indexOf('/'); slash >= 0; slash = entry.relpath.indexOf('/', slash + 1)) {
            Folder& folder = folders[entry.relpath.left(slash)];
            folder.size += entry.item->size;
            folder.mtime_ns = std::max(folder.mtime_ns, entry.item->mtime_ns);
            folder.states |= entry.state;
            if (entry.state != EXISTING) {
                folder.writable = true;
                if (folder.origin.isEmpty()) folder.origin = shared(origin_of(*entry.item));
            }
        }
    }

    // These reserves matter. `add_row` takes a reference into `rows` for a parent's children
    // before it appends, so `rows` must not reallocate while the rows are added.
    tree->rows.reserve(shown.size() + folders.size());
    tree->folder_rows.reserve(folders.size());
    tree->folder_by_relpath.reserve(folders.size());
    // Returns the new row's id, which is its index in `rows`. `row.row` records its position among
    // its siblings for `index_of_row`. Column widths later follow `longest`, which compares texts
    // by character count.
    auto add_row = [&tree](int parent, ProjectTreeRow&& row) {
        const int id = static_cast<int>(tree->rows.size());
        std::vector<int>& siblings =
            parent < 0 ? tree->top_level : tree->rows[static_cast<std::size_t>(parent)].children;
        row.parent = parent;
        row.row = static_cast<int>(siblings.size());
        siblings.push_back(id);
        for (int column = 0; column < COLUMNS; ++column) {
            const QString& text = row.texts[static_cast<std::size_t>(column)];
            if (text.size() > tree->longest[column].size()) tree->longest[column] = text;
        }
        tree->rows.push_back(std::move(row));
        return id;
    };

    // A folder's row is made when the first file below it is reached. In sorted order this puts
    // every folder before its contents, and its siblings keep the sorted order.
    for (const auto& entry : shown) {
        int parent = -1;
        for (qsizetype slash = entry.relpath.indexOf('/'); slash >= 0; slash = entry.relpath.indexOf('/', slash + 1)) {
            const QString path = entry.relpath.left(slash);
            Folder& folder = folders[path];
            if (folder.row < 0) {
                const QString state = shared(state_text(folder.states));
                // A folder whose files are all on the disc shows "Disc". A "Mixed" folder shows
                // "Multiple sources", for example one with states 1|4 = 5. Any other folder shows
                // the origin of its first new or replacing file.
                QString origin = folder.origin;
                if (state == "Existing")
                    origin = shared("Disc");
                else if (state == "Mixed")
                    origin = shared("Multiple sources");
                ProjectTreeRow row;
                row.texts = {path.mid(path.lastIndexOf('/') + 1),    {},    shared("Folder"), state,
                             shared(modified_text(folder.mtime_ns)), origin};
                size_cell(folder.size, row, shared);
                row.relpath = path;
                row.is_dir = true;
                row.writable = folder.writable;
                folder.row = add_row(parent, std::move(row));
                tree->folder_rows.push_back(folder.row);
                tree->folder_by_relpath.emplace(path, folder.row);
            }
            parent = folder.row;
        }
        const ProjectItem& item = *entry.item;
        const QString name = entry.relpath.mid(entry.relpath.lastIndexOf('/') + 1);
        // The type comes from the source file's name when there is one, not from the name the file
        // has on the disc.
        const QString source_name =
            item.source.empty() ? name : QString::fromStdString(item.source.filename().string());
        ProjectTreeRow row;
        row.texts = {name,
                     {},
                     shared(file_type_text(source_name)),
                     shared(state_text(entry.state)),
                     shared(modified_text(item.mtime_ns)),
                     shared(entry.state == EXISTING ? QString("Disc") : origin_of(item))};
        size_cell(item.size, row, shared);
        row.relpath = entry.relpath;
        // Only new and replacing files may be removed; files already on the disc stay read-only.
        row.writable = entry.state != EXISTING;
        add_row(parent, std::move(row));
    }
    return tree;
}

// A null tree shows as empty. `rebuilt` is emitted after the reset ends, so connected views refit
// their columns against the new longest texts.
void ProjectTreeModel::set_tree(std::shared_ptr<const ProjectTree> tree) {
    beginResetModel();
    tree_ = tree ? std::move(tree) : build({}, {});
    endResetModel();
    emit rebuilt();
}

void ProjectTreeModel::set_items(const std::vector<ProjectItem>& project_items,
                                 const std::vector<ProjectItem>& existing_items) {
    set_tree(build(project_items, existing_items));
}

const ProjectTreeRow* ProjectTreeModel::row_of(const QModelIndex& index) const {
    // Rejects invalid indexes, indexes from other models, and ids beyond the current rows, which
    // can happen when an index outlives a tree that was replaced.
    if (!index.isValid() || index.model() != this || index.internalId() >= tree_->rows.size()) return nullptr;
    return &tree_->rows[index.internalId()];
}

QModelIndex ProjectTreeModel::index_of_row(int row_id, int column) const {
    return createIndex(tree_->rows[static_cast<std::size_t>(row_id)].row, column, static_cast<quintptr>(row_id));
}

// Only column 0 can have children, matching `rowCount`. The internal id is the child's row id,
// looked up from its parent's `children` list.
QModelIndex ProjectTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= COLUMNS) return {};
    const std::vector<int>* children = &tree_->top_level;
    if (parent.isValid()) {
        const ProjectTreeRow* above = row_of(parent);
        if (above == nullptr || parent.column() != 0) return {};
        children = &above->children;
    }
    if (static_cast<std::size_t>(row) >= children->size()) return {};
    return createIndex(row, column, static_cast<quintptr>((*children)[static_cast<std::size_t>(row)]));
}

QModelIndex ProjectTreeModel::parent(const QModelIndex& child) const {
    const ProjectTreeRow* row = row_of(child);
    if (row == nullptr || row->parent < 0) return {};
    return index_of_row(row->parent);
}

int ProjectTreeModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return static_cast<int>(tree_->top_level.size());
    const ProjectTreeRow* row = row_of(parent);
    if (row == nullptr || parent.column() != 0) return 0;
    return static_cast<int>(row->children.size());
}

int ProjectTreeModel::columnCount(const QModelIndex&) const { return COLUMNS; }

bool ProjectTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant ProjectTreeModel::data(const QModelIndex& index, int role) const {
    const ProjectTreeRow* row = row_of(index);
    if (row == nullptr) return {};
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return row->texts[static_cast<std::size_t>(column)];
        case Qt::ToolTipRole:
            if (column == 0) return tool_tip(*row);
            if (column == 1) return row->size_tool_tip;
            if (column == 5) return row->texts[5];
            return {};
        case Qt::TextAlignmentRole:
            if (column == 1) return int(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        // The icons are fetched from the application style on first use and then cached in the
        // mutable members.
        case Qt::DecorationRole:
            if (column != 0) return {};
            if (row->is_dir) {
                if (folder_icon_.isNull()) folder_icon_ = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
                return folder_icon_;
            }
            if (file_icon_.isNull()) file_icon_ = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
            return file_icon_;
        // The custom roles answer only on column 0, which is why `selected_relpaths` and the view
        // read them from column-0 indexes.
        case RELPATH_ROLE:
            return column == 0 ? QVariant(row->relpath) : QVariant();
        case IS_DIR_ROLE:
            return column == 0 ? QVariant(row->is_dir) : QVariant();
        case WRITABLE_ROLE:
            return column == 0 ? QVariant(row->writable) : QVariant();
        default:
            return {};
    }
}

QVariant ProjectTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && (role == Qt::DisplayRole || role == Qt::EditRole) && section >= 0 &&
        section < COLUMNS) {
        return HEADERS[section];
    }
    return QAbstractItemModel::headerData(section, orientation, role);
}

Qt::ItemFlags ProjectTreeModel::flags(const QModelIndex& index) const {
    if (row_of(index) == nullptr) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QModelIndex ProjectTreeModel::folder_index(const QString& relpath) const {
    const auto found = tree_->folder_by_relpath.find(relpath);
    return found == tree_->folder_by_relpath.end() ? QModelIndex() : index_of_row(found->second);
}

QModelIndexList ProjectTreeModel::folder_indexes() const {
    QModelIndexList indexes;
    indexes.reserve(static_cast<qsizetype>(tree_->folder_rows.size()));
    for (int row_id : tree_->folder_rows) indexes << index_of_row(row_id);
    return indexes;
}

// A selected folder contributes every project path that starts with its path plus "/". For folder
// "a" that takes "a/b.txt" and "a/c/d" but not "ab.txt". Files that are only on the disc never
// match, and the set merges overlapping selections.
std::set<std::string> ProjectTreeModel::selected_relpaths(const QModelIndexList& indexes) const {
    const std::vector<std::string>& project_paths = tree_->project_relpaths;
    std::set<std::string> selected;
    for (const QModelIndex& index : indexes) {
        if (!index.isValid() || index.column() != 0) continue;
        const QVariant relpath_data = index.data(RELPATH_ROLE);
        if (!relpath_data.isValid()) continue;
        const std::string relpath = relpath_data.toString().toStdString();
        if (index.data(IS_DIR_ROLE).toBool()) {
            const std::string prefix = relpath + "/";
            for (auto it = std::lower_bound(project_paths.begin(), project_paths.end(), prefix);
                 it != project_paths.end() && it->starts_with(prefix); ++it) {
                selected.insert(*it);
            }
        } else if (std::binary_search(project_paths.begin(), project_paths.end(), relpath)) {
            selected.insert(relpath);
        }
    }
    return selected;
}

// The view only receives drops; it never starts a drag of its own.
ProjectTreeView::ProjectTreeView(QWidget* parent) : QTreeView(parent) {
    setAcceptDrops(true);
    setDragEnabled(false);
    setDragDropMode(QAbstractItemView::DropOnly);
    setDropIndicatorShown(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAlternatingRowColors(true);
    setTextElideMode(Qt::ElideMiddle);
    // Every row is one line of text, so the view need not measure 30,000 rows to lay them out.
    setUniformRowHeights(true);
    header()->setStretchLastSection(false);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &ProjectTreeView::show_context_menu);
}

void ProjectTreeView::setModel(QAbstractItemModel* model) {
    // Drops the old model's connections to this view, so a replaced model can no longer trigger
    // `fit_columns`.
    if (auto* old = qobject_cast<ProjectTreeModel*>(this->model())) disconnect(old, nullptr, this, nullptr);
    QTreeView::setModel(model);
    if (auto* tree = qobject_cast<ProjectTreeModel*>(model)) {
        connect(tree, &ProjectTreeModel::rebuilt, this, &ProjectTreeView::fit_columns);
    }
    fit_columns();
}

// Records expansion by disc path rather than by index, so `restore_expanded_relpaths` can reapply
// it after a model reset replaces every index. Paths that no longer exist are skipped there.
std::set<std::string> ProjectTreeView::expanded_relpaths() const {
    std::set<std::string> expanded;
    auto* tree = qobject_cast<const ProjectTreeModel*>(model());
    if (tree == nullptr) return expanded;
    for (const QModelIndex& index : tree->folder_indexes()) {
        if (isExpanded(index)) expanded.insert(index.data(ProjectTreeModel::RELPATH_ROLE).toString().toStdString());
    }
    return expanded;
}

void ProjectTreeView::restore_expanded_relpaths(const std::set<std::string>& relpaths) {
    auto* tree = qobject_cast<const ProjectTreeModel*>(model());
    if (relpaths.empty() || tree == nullptr) return;
    for (const std::string& relpath : relpaths) {
        const QModelIndex index = tree->folder_index(QString::fromStdString(relpath));
        if (index.isValid()) expand(index);
    }
}

// Every column starts at its minimum width. Spare width is handed out in `PRIORITY` order, each
// column getting up to its natural width (longest text plus padding, clamped to its limits).
// Whatever is left goes to Name. Example: with 996 pixels available and minimums totalling 740,
// there are 256 pixels to share. If Name's natural width is 300 it takes 150; then Origin takes
// 20, Modified 30, State 10, Size 25 and Type 15. The last 6 pixels go back to Name.
void ProjectTreeView::fit_columns() {
    auto* tree = qobject_cast<ProjectTreeModel*>(model());
    if (tree == nullptr || tree->columnCount() != 6) return;
    struct Limits {
        int minimum, maximum, padding;
    };
    static constexpr std::array<Limits, 6> LIMITS = {
        {{150, 360, 48}, {75, 120, 22}, {65, 105, 22}, {80, 110, 22}, {110, 155, 22}, {260, 300, 22}}};
    static constexpr std::array<int, 6> PRIORITY = {0, 5, 4, 3, 1, 2};
    int minimum_total = 0;
    std::array<int, 6> natural{}, widths{};
    for (int column = 0; column < 6; ++column) {
        const Limits& limits = LIMITS[static_cast<std::size_t>(column)];
        const int advance = fontMetrics().horizontalAdvance(tree->longest_texts().value(column)) + limits.padding;
        natural[static_cast<std::size_t>(column)] = std::clamp(advance, limits.minimum, limits.maximum);
        widths[static_cast<std::size_t>(column)] = limits.minimum;
        minimum_total += limits.minimum;
    }
    // When the viewport is narrower than the minimums together, `extra` is zero and every column
    // keeps its minimum width.
    const int available = std::max(viewport()->width() - 4, minimum_total);
    int extra = available - minimum_total;
    for (int column : PRIORITY) {
        if (extra <= 0) break;
        const auto at = static_cast<std::size_t>(column);
        const int take = std::min(extra, std::max(0, natural[at] - widths[at]));
        widths[at] += take;
        extra -= take;
    }
    widths[0] += extra;
    for (int column = 0; column < 6; ++column) setColumnWidth(column, widths[static_cast<std::size_t>(column)]);
}

// Dragging and dropping accept only when the data names at least one existing local path; the drop
// emits those paths in order.
void ProjectTreeView::dragEnterEvent(QDragEnterEvent* event) {
    if (local_paths(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void ProjectTreeView::dragMoveEvent(QDragMoveEvent* event) {
    if (local_paths(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void ProjectTreeView::dropEvent(QDropEvent* event) {
    const QStringList paths = local_paths(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit pathsDropped(paths);
}

void ProjectTreeView::keyPressEvent(QKeyEvent* event) {
    // Both keys request removal whatever is selected; the receiver decides what that covers. All
    // other keys keep the tree view's own handling.
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        emit removeRequested();
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

void ProjectTreeView::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    fit_columns();
}

std::unique_ptr<QMenu> ProjectTreeView::context_menu_at(const QPoint& pos) {
    const QModelIndex index = indexAt(pos);
    if (!index.isValid()) return nullptr;
    // Right-clicking an unselected row makes it the whole selection, while right-clicking inside
    // the selection keeps it. The remove action is enabled when at least one selected row is
    // writable.
    if (!selectionModel()->isSelected(index)) {
        selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    }
    bool writable = false;
    for (const QModelIndex& row : selectionModel()->selectedRows(0)) {
        writable = writable || row.data(ProjectTreeModel::WRITABLE_ROLE).toBool();
    }
    auto menu = std::make_unique<QMenu>(this);
    menu->setToolTipsVisible(true);
    QAction* remove = menu->addAction(style()->standardIcon(QStyle::SP_TrashIcon), "Remove from disc");
    remove->setEnabled(writable);
    if (!writable) remove->setToolTip("Existing disc content is read-only.");
    connect(remove, &QAction::triggered, this, &ProjectTreeView::removeRequested);
    return menu;
}

void ProjectTreeView::show_context_menu(const QPoint& pos) {
    // `exec` blocks until the menu closes, and the menu is deleted when `menu` goes out of scope.
    auto menu = context_menu_at(pos);
    if (menu) menu->exec(viewport()->mapToGlobal(pos));
}

}  // namespace kelvora
