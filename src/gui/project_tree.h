// What will be on the disc: the project's files merged with the files already on an appendable disc, as a
// folder tree by disc path, with each row's state (new, replacing a disc file, or already on the disc).
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <QStringList>
#include <QTreeView>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/models.h"

class QMenu;

namespace kelvora {

/// One row of the tree with its cell texts already formatted, so that showing it computes nothing expensive.
struct ProjectTreeRow {
    std::array<QString, 6> texts;
    QString relpath;
    QString size_tool_tip;  ///< both forms of the size
    bool is_dir = false;
    bool writable = false;
    int parent = -1;  ///< -1 for a top-level row
    int row = 0;      ///< position among its parent's children
    std::vector<int> children;
};

/// The tree for one project and disc. Never changed once built, so a worker can build it and the interface
/// thread can show it.
struct ProjectTree {
    std::vector<ProjectTreeRow> rows;
    std::vector<int> top_level;
    std::vector<int> folder_rows;
    std::unordered_map<QString, int> folder_by_relpath;
    std::vector<std::string> project_relpaths;  ///< sorted, each once
    QStringList longest;                        ///< per column, headers included
};

class ProjectTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    static const QStringList HEADERS;
    static constexpr int RELPATH_ROLE = Qt::UserRole + 1;
    static constexpr int IS_DIR_ROLE = Qt::UserRole + 2;
    static constexpr int WRITABLE_ROLE = Qt::UserRole + 3;

    explicit ProjectTreeModel(QObject* parent = nullptr);

    /// The tree of the project's files and the files already on the disc. Touches no GUI object, so it may run
    /// on any thread.
    static std::shared_ptr<const ProjectTree> build(const std::vector<ProjectItem>& project_items,
                                                    const std::vector<ProjectItem>& existing_items);

    /// Shows a built tree in place of the current one; one model reset, whatever the tree's size.
    void set_tree(std::shared_ptr<const ProjectTree> tree);

    /// Rebuilds the whole model from the project's files and the files already on the disc.
    void set_items(const std::vector<ProjectItem>& project_items, const std::vector<ProjectItem>& existing_items);

    /// The project files covered by the selected rows; files already on the disc are never included.
    std::set<std::string> selected_relpaths(const QModelIndexList& indexes) const;

    /// The longest text in each column of the current tree, headers included.
    const QStringList& longest_texts() const { return tree_->longest; }

    /// The folder row at a disc path; invalid when there is none.
    QModelIndex folder_index(const QString& relpath) const;

    /// Every folder row, in tree order.
    QModelIndexList folder_indexes() const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void rebuilt();

private:
    const ProjectTreeRow* row_of(const QModelIndex& index) const;
    QModelIndex index_of_row(int row_id, int column = 0) const;

    std::shared_ptr<const ProjectTree> tree_;
    mutable QIcon folder_icon_;
    mutable QIcon file_icon_;
};

/// The type column's text for a file name: its extension in upper case, or "File".
QString file_type_text(const QString& file_name);

/// The modified column's text for a time in nanoseconds since the epoch; "—" for none.
QString modified_text(std::int64_t mtime_ns);

class ProjectTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit ProjectTreeView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;

    std::set<std::string> expanded_relpaths() const;
    void restore_expanded_relpaths(const std::set<std::string>& relpaths);
    void fit_columns();

    /// The context menu for a point in the viewport, selecting the row under it first; none over empty space.
    std::unique_ptr<QMenu> context_menu_at(const QPoint& pos);

signals:
    void pathsDropped(const QStringList& paths);
    void removeRequested();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_context_menu(const QPoint& pos);
};

}  // namespace kelvora
