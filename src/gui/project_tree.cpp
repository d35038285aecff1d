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
#include <QSignalBlocker>
#include <QStyle>
#include <QUrl>
#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

namespace kelvora {

namespace {

enum StateBit : unsigned { NEW = 1, REPLACE = 2, EXISTING = 4 };

const char* state_text(unsigned mask) {
    if (mask == 0 || mask == EXISTING) return "Existing";
    if (mask == NEW) return "New";
    if (mask == REPLACE) return "Replace";
    return "Mixed";
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

QString origin_of(const ProjectItem& item) { return QString::fromStdString(item.source.parent_path().string()); }

struct Shown {
    const ProjectItem* item;
    StateBit state;
    QString relpath;
    std::u32string key;
};

struct Folder {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    unsigned states = 0;
    bool writable = false;
    QString origin;
    QStandardItem* row = nullptr;
};

QStandardItem* cell(const QString& text) {
    auto* item = new QStandardItem(text);
    item->setEditable(false);
    item->setDragEnabled(false);
    item->setDropEnabled(false);
    return item;
}

// The Size column is narrow: the cell shows the decimal form and its tool tip both forms.
QStandardItem* size_cell(std::int64_t bytes) {
    const QString both = QString::fromStdString(format_bytes(bytes));
    const qsizetype binary = both.indexOf(" (");
    QStandardItem* item = cell(binary < 0 ? both : both.left(binary));
    item->setToolTip(both);
    return item;
}

/// Existing local files and folders named by the dragged data, in order.
QStringList local_paths(const QMimeData* data) {
    QStringList paths;
    if (data == nullptr || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (!path.isEmpty() && QFileInfo::exists(path)) paths << path;
    }
    return paths;
}

void visit_rows(const QStandardItemModel& model, const QModelIndex& parent,
                const std::function<void(const QModelIndex&)>& visit) {
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        visit(index);
        if (model.hasChildren(index)) visit_rows(model, index, visit);
    }
}

}  // namespace

const QStringList ProjectTreeModel::HEADERS = {"Name", "Size", "Type", "State", "Modified", "Origin"};

ProjectTreeModel::ProjectTreeModel(QObject* parent) : QStandardItemModel(parent), longest_(HEADERS) {
    setHorizontalHeaderLabels(HEADERS);
}

QString file_type_text(const QString& file_name) {
    // Leading dots make a hidden name, not an extension: ".bashrc" has none, ".config.json" has JSON.
    qsizetype start = 0;
    while (start < file_name.size() && file_name[start] == '.') ++start;
    const qsizetype dot = file_name.lastIndexOf('.');
    if (dot < start) return "File";
    const QString extension = file_name.mid(dot + 1).toUpper();
    return extension.isEmpty() ? QString("File") : extension;
}

QString modified_text(std::int64_t mtime_ns) {
    if (mtime_ns <= 0) return QString::fromUtf8("—");
    return QDateTime::fromMSecsSinceEpoch(mtime_ns / 1000000).toString("dd-MM-yyyy HH:mm");
}

void ProjectTreeModel::set_items(const std::vector<ProjectItem>& project_items,
                                 const std::vector<ProjectItem>& existing_items) {
    clear();
    setHorizontalHeaderLabels(HEADERS);
    project_items_ = project_items;
    longest_ = HEADERS;

    std::unordered_map<std::string, const ProjectItem*> existing;
    existing.reserve(existing_items.size());
    for (const auto& item : existing_items) existing.emplace(item.relpath, &item);
    std::unordered_map<std::string, const ProjectItem*> project;
    project.reserve(project_items_.size());
    for (const auto& item : project_items_) project.emplace(item.relpath, &item);

    std::vector<Shown> shown;
    shown.reserve(project.size() + existing.size());
    for (const auto& [relpath, item] : project) {
        shown.push_back({item, existing.count(relpath) ? REPLACE : NEW, qtext(relpath), {}});
    }
    for (const auto& [relpath, item] : existing) {
        if (!project.count(relpath)) shown.push_back({item, EXISTING, qtext(relpath), {}});
    }
    // Case-folded code-point order, so "a.txt" ("." is 0x2E) comes before the folder "A" holding "A/z.txt"
    // ("/" is 0x2F); the exact text breaks ties so the order never depends on hashing.
    for (auto& entry : shown) entry.key = entry.relpath.toCaseFolded().toStdU32String();
    std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.relpath.toStdU32String() < b.relpath.toStdU32String();
    });

    std::unordered_map<QString, Folder> folders;
    for (const auto& entry : shown) {
        for (qsizetype slash = entry.relpath.indexOf('/'); slash >= 0; slash = entry.relpath.indexOf('/', slash + 1)) {
            Folder& folder = folders[entry.relpath.left(slash)];
            folder.size += entry.item->size;
            folder.mtime_ns = std::max(folder.mtime_ns, entry.item->mtime_ns);
            folder.states |= entry.state;
            if (entry.state != EXISTING) {
                folder.writable = true;
                if (folder.origin.isEmpty()) folder.origin = origin_of(*entry.item);
            }
        }
    }

    const QIcon folder_icon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon file_icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    std::vector<QList<QStandardItem*>> top_rows;
    auto record = [this](const QList<QStandardItem*>& row) {
        for (int column = 0; column < row.size(); ++column) {
            if (row[column]->text().size() > longest_[column].size()) longest_[column] = row[column]->text();
        }
    };
    auto add_row = [&top_rows](QStandardItem* parent, const QList<QStandardItem*>& row) {
        if (parent == nullptr)
            top_rows.push_back(row);
        else
            parent->appendRow(row);
    };

    for (const auto& entry : shown) {
        QStandardItem* parent = nullptr;
        for (qsizetype slash = entry.relpath.indexOf('/'); slash >= 0; slash = entry.relpath.indexOf('/', slash + 1)) {
            const QString path = entry.relpath.left(slash);
            Folder& folder = folders[path];
            if (folder.row == nullptr) {
                const QString state = state_text(folder.states);
                QString origin = folder.origin;
                if (state == "Existing")
                    origin = "Disc";
                else if (state == "Mixed")
                    origin = "Multiple sources";
                const qsizetype start = path.lastIndexOf('/') + 1;
                QList<QStandardItem*> row = {cell(path.mid(start)),
                                             size_cell(folder.size),
                                             cell("Folder"),
                                             cell(state),
                                             cell(modified_text(folder.mtime_ns)),
                                             cell(origin)};
                row[0]->setIcon(folder_icon);
                row[0]->setData(path, RELPATH_ROLE);
                row[0]->setData(true, IS_DIR_ROLE);
                row[0]->setData(folder.writable, WRITABLE_ROLE);
                row[0]->setToolTip(QString("%1 folder: %2\nOrigin: %3").arg(state, path, origin));
                row[1]->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                row[5]->setToolTip(origin);
                record(row);
                add_row(parent, row);
                folder.row = row[0];
            }
            parent = folder.row;
        }
        const ProjectItem& item = *entry.item;
        const QString name = entry.relpath.mid(entry.relpath.lastIndexOf('/') + 1);
        const QString source_name =
            item.source.empty() ? name : QString::fromStdString(item.source.filename().string());
        const QString origin = entry.state == EXISTING ? QString("Disc") : origin_of(item);
        QString tip;
        if (entry.state == EXISTING)
            tip = "Existing on disc: " + entry.relpath;
        else if (entry.state == REPLACE)
            tip = "Existing on disc; replaced in this session: " + entry.relpath;
        else
            tip = "New in this session: " + entry.relpath;
        QList<QStandardItem*> row = {cell(name),
                                     size_cell(item.size),
                                     cell(file_type_text(source_name)),
                                     cell(state_text(entry.state)),
                                     cell(modified_text(item.mtime_ns)),
                                     cell(origin)};
        row[0]->setIcon(file_icon);
        row[0]->setData(entry.relpath, RELPATH_ROLE);
        row[0]->setData(false, IS_DIR_ROLE);
        row[0]->setData(entry.state != EXISTING, WRITABLE_ROLE);
        row[0]->setToolTip(tip);
        row[1]->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row[5]->setToolTip(origin);
        record(row);
        add_row(parent, row);
    }

    // Rows are built detached from the model; inserting the top level as one reset keeps a large rebuild from
    // announcing every row to attached views.
    beginResetModel();
    {
        const QSignalBlocker blocker(this);
        for (const auto& row : top_rows) invisibleRootItem()->appendRow(row);
    }
    endResetModel();
    emit rebuilt();
}

std::set<std::string> ProjectTreeModel::selected_relpaths(const QModelIndexList& indexes) const {
    std::set<std::string> project_paths;
    for (const auto& item : project_items_) project_paths.insert(item.relpath);
    std::set<std::string> selected;
    for (const QModelIndex& index : indexes) {
        if (!index.isValid() || index.column() != 0) continue;
        const QVariant relpath_data = index.data(RELPATH_ROLE);
        if (!relpath_data.isValid()) continue;
        const std::string relpath = relpath_data.toString().toStdString();
        if (index.data(IS_DIR_ROLE).toBool()) {
            const std::string prefix = relpath + "/";
            for (auto it = project_paths.lower_bound(prefix); it != project_paths.end() && it->starts_with(prefix);
                 ++it) {
                selected.insert(*it);
            }
        } else if (project_paths.count(relpath)) {
            selected.insert(relpath);
        }
    }
    return selected;
}

ProjectTreeView::ProjectTreeView(QWidget* parent) : QTreeView(parent) {
    setAcceptDrops(true);
    setDragEnabled(false);
    setDragDropMode(QAbstractItemView::DropOnly);
    setDropIndicatorShown(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAlternatingRowColors(true);
    setTextElideMode(Qt::ElideMiddle);
    header()->setStretchLastSection(false);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &ProjectTreeView::show_context_menu);
}

void ProjectTreeView::setModel(QAbstractItemModel* model) {
    if (auto* old = qobject_cast<ProjectTreeModel*>(this->model())) disconnect(old, nullptr, this, nullptr);
    QTreeView::setModel(model);
    if (auto* tree = qobject_cast<ProjectTreeModel*>(model)) {
        connect(tree, &ProjectTreeModel::rebuilt, this, &ProjectTreeView::fit_columns);
    }
    fit_columns();
}

std::set<std::string> ProjectTreeView::expanded_relpaths() const {
    std::set<std::string> expanded;
    auto* tree = qobject_cast<const QStandardItemModel*>(model());
    if (tree == nullptr) return expanded;
    visit_rows(*tree, QModelIndex(), [&](const QModelIndex& index) {
        if (index.data(ProjectTreeModel::IS_DIR_ROLE).toBool() && isExpanded(index)) {
            expanded.insert(index.data(ProjectTreeModel::RELPATH_ROLE).toString().toStdString());
        }
    });
    return expanded;
}

void ProjectTreeView::restore_expanded_relpaths(const std::set<std::string>& relpaths) {
    auto* tree = qobject_cast<const QStandardItemModel*>(model());
    if (relpaths.empty() || tree == nullptr) return;
    visit_rows(*tree, QModelIndex(), [&](const QModelIndex& index) {
        if (index.data(ProjectTreeModel::IS_DIR_ROLE).toBool() &&
            relpaths.count(index.data(ProjectTreeModel::RELPATH_ROLE).toString().toStdString())) {
            expand(index);
        }
    });
}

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
    auto menu = context_menu_at(pos);
    if (menu) menu->exec(viewport()->mapToGlobal(pos));
}

}  // namespace kelvora
