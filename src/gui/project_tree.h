// What will be on the disc: the project's files merged with the files already on an appendable disc, as a
// folder tree by disc path, with each row's state (new, replacing a disc file, or already on the disc).
#pragma once

#include <QStandardItemModel>
#include <QStringList>
#include <QTreeView>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/models.h"

class QMenu;

namespace kelvora {

class ProjectTreeModel : public QStandardItemModel {
    Q_OBJECT
public:
    static const QStringList HEADERS;
    static constexpr int RELPATH_ROLE = Qt::UserRole + 1;
    static constexpr int IS_DIR_ROLE = Qt::UserRole + 2;
    static constexpr int WRITABLE_ROLE = Qt::UserRole + 3;

    explicit ProjectTreeModel(QObject* parent = nullptr);

    /// Rebuilds the whole model from the project's files and the files already on the disc.
    void set_items(const std::vector<ProjectItem>& project_items, const std::vector<ProjectItem>& existing_items);

    /// The project files covered by the selected rows; files already on the disc are never included.
    std::set<std::string> selected_relpaths(const QModelIndexList& indexes) const;

    /// The longest text shown so far in each column, headers included.
    const QStringList& longest_texts() const { return longest_; }

signals:
    void rebuilt();

private:
    std::vector<ProjectItem> project_items_;
    QStringList longest_;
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
