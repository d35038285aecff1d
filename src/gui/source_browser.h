// The file browser beside the project tree: the user picks local files and folders to add to the disc,
// with a back/forward history, quick access to home, the root and mounted removable volumes, and the last
// folder remembered across runs.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

class QComboBox;
class QFileSystemModel;
class QLineEdit;
class QToolButton;
class QTreeView;

namespace kelvora {

/// A mounted volume as the location list sees it.
struct MountedVolume {
    QString root;
    QString display_name;
    bool valid = true;
    bool ready = true;
};

/// A location entry before its folder is resolved: label and folder as given.
struct LocationCandidate {
    QString label;
    QString path;
    bool operator==(const LocationCandidate&) const = default;
};

/// Home, the root, then the removable volumes (under /mnt/, /media/ or /run/media/) sorted by root.
std::vector<LocationCandidate> location_candidates(const QString& home, std::vector<MountedVolume> volumes);

/// The mounted volumes of this machine.
std::vector<MountedVolume> system_volumes();

/// Paths as added to the disc: no duplicates, shallowest first, nothing inside a folder already kept.
QStringList minimal_paths(QStringList paths);

class SourceBrowser : public QWidget {
    Q_OBJECT
public:
    using VolumeSource = std::function<std::vector<MountedVolume>()>;

    explicit SourceBrowser(QWidget* parent = nullptr, VolumeSource volumes = system_volumes);

    /// The path field's text without surrounding spaces, or the home folder when that is empty.
    QString current_directory() const;
    void navigate(const QString& path, bool record_history = true);
    void go_back();
    void go_forward();
    void go_up();
    void refresh_locations();
    QStringList selected_paths() const;

    QComboBox* locations() const { return locations_; }
    QTreeView* view() const { return view_; }
    QLineEdit* path_field() const { return path_field_; }
    QFileSystemModel* files() const { return files_; }
    const QStringList& history() const { return history_; }
    int history_index() const { return history_index_; }
    QToolButton* back_button() const { return back_; }
    QToolButton* forward_button() const { return forward_; }
    QToolButton* up_button() const { return up_; }

signals:
    void pathsRequested(const QStringList& paths);

protected:
    /// A blocking message box; tests replace it.
    virtual void show_warning(const QString& title, const QString& text);

private:
    void populate_locations();
    void select_location_for(const QString& folder);
    void update_buttons();
    void add_selected();
    void open_index(const QModelIndex& index);

    VolumeSource volumes_;
    QStringList history_;
    int history_index_ = -1;
    QString shown_;
    QComboBox* locations_ = nullptr;
    QTreeView* view_ = nullptr;
    QLineEdit* path_field_ = nullptr;
    QFileSystemModel* files_ = nullptr;
    QToolButton* back_ = nullptr;
    QToolButton* forward_ = nullptr;
    QToolButton* up_ = nullptr;
};

}  // namespace kelvora
