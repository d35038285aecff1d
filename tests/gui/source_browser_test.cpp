/*
 * Tests the source browser: location_candidates picks the volumes worth listing, minimal_paths
 * reduces a selection to its top-most entries, and SourceBrowser ties both to navigation with a
 * back and forward history, a path field, a location list and a last folder kept in QSettings. A
 * fixture gives each test a temporary home folder and settings file, and a subclass records
 * warnings instead of showing them.
 */
#include "gui/source_browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <filesystem>

#include "support/temp_dir.h"

namespace kelvora::testing {
namespace {

using ::testing::ElementsAre;

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Home and Filesystem / come first, then volumes sorted by shown name; dropped are /srv, which
// lies outside /media, /mnt and /run/media, /mntx, a prefix without the slash, / as already
// listed, and entries whose third or fourth flag is false. Labels are trimmed, an empty one falls
// back to the last path component, and two spaces separate label and path.
TEST(LocationCandidates, ListsHomeRootAndRemovableVolumesOnly) {
    const std::vector<MountedVolume> volumes = {
        {"/srv", "Server", true, true},
        {"/mnt/backup", "  Backup ", true, true},
        {"/", "Root", true, true},
        {"/run/media/ada/USB STICK", "", true, true},
        {"/media/Alpha", "Alpha", true, true},
        {"/media/cdrom", "Disc", true, false},
        {"/mnt/gone", "Gone", false, true},
        {"/mntx", "Lookalike", true, true},
    };
    EXPECT_THAT(location_candidates("/home/ada", volumes),
                ElementsAre(LocationCandidate{"Home", "/home/ada"}, LocationCandidate{"Filesystem /", "/"},
                            LocationCandidate{"Alpha  (/media/Alpha)", "/media/Alpha"},
                            LocationCandidate{"Backup  (/mnt/backup)", "/mnt/backup"},
                            LocationCandidate{"USB STICK  (/run/media/ada/USB STICK)", "/run/media/ada/USB STICK"}));
}

// Duplicates and anything inside a listed folder are dropped, leaving only the folder; in the
// second call file.txt comes before Folder, so the result is not in byte order.
TEST(MinimalPaths, KeepsFoldersAndDropsWhatTheyContain) {
    TempDir dir;
    const QString root = qpath(dir.path());
    dir.write("Folder/a.txt", "");
    dir.write("Folder/b.txt", "");
    dir.write("Folder/sub/c.txt", "");
    dir.write("Folder-2/d.txt", "");
    dir.write("file.txt", "");
    EXPECT_THAT(minimal_paths({root + "/Folder/sub/c.txt", root + "/Folder/a.txt", root + "/Folder",
                               root + "/Folder/b.txt", root + "/Folder"}),
                ElementsAre(root + "/Folder"));
    // A sibling whose name starts like the folder's is not inside it; a file never contains anything.
    EXPECT_THAT(minimal_paths({root + "/Folder-2/d.txt", root + "/file.txt", root + "/Folder"}),
                ElementsAre(root + "/file.txt", root + "/Folder", root + "/Folder-2/d.txt"));
}

/// A browser whose warnings are recorded instead of shown.
class QuietBrowser : public SourceBrowser {
public:
    using SourceBrowser::SourceBrowser;
    QStringList warnings;

protected:
    void show_warning(const QString& title, const QString& text) override { warnings << title + ": " + text; }
};

// HOME and the QSettings user path are pointed into the temporary folder, and the settings are
// cleared so no last folder from an earlier test is reopened; paths are made canonical before they
// are compared with the browser's.
struct BrowserFixture : ::testing::Test {
    TempDir dir;
    QString home, elsewhere;
    QByteArray old_home = qgetenv("HOME");
    void SetUp() override {
        dir.mkdir("home/projects/one");
        dir.mkdir("home/projects/two");
        dir.mkdir("elsewhere");
        dir.write("home/notes.txt", "n");
        home = qpath(std::filesystem::canonical(dir / "home"));
        elsewhere = qpath(std::filesystem::canonical(dir / "elsewhere"));
        qputenv("HOME", home.toUtf8());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, qpath(dir / "config"));
        QSettings("Kelvora", "Kelvora").clear();
    }
    // Restores HOME for later tests in the same process.
    void TearDown() override { qputenv("HOME", old_home); }
    std::unique_ptr<QuietBrowser> browser() {
        // No mounted volumes, so the location list holds only Home and Filesystem /.
        return std::make_unique<QuietBrowser>(nullptr, [] { return std::vector<MountedVolume>{}; });
    }
};

// A trailing slash names the same folder and adds no entry, ~ expands to home, and navigating
// after going back discards the forward entries, as elsewhere replaces projects/one.
TEST_F(BrowserFixture, HistoryDropsForwardEntriesAndNeverRepeatsTheLast) {
    auto b = browser();
    EXPECT_EQ(b->current_directory(), home);
    b->navigate(home + "/projects");
    b->navigate(home + "/projects/");  // the same folder again
    b->navigate("~/projects/one");
    EXPECT_EQ(b->history(), (QStringList{home, home + "/projects", home + "/projects/one"}));
    EXPECT_FALSE(b->forward_button()->isEnabled());
    EXPECT_TRUE(b->back_button()->isEnabled());

    b->go_back();
    b->go_back();
    EXPECT_EQ(b->current_directory(), home);
    EXPECT_EQ(b->history_index(), 0);
    EXPECT_FALSE(b->back_button()->isEnabled());
    EXPECT_TRUE(b->forward_button()->isEnabled());
    b->go_forward();
    EXPECT_EQ(b->current_directory(), home + "/projects");

    b->navigate(elsewhere);
    EXPECT_EQ(b->history(), (QStringList{home, home + "/projects", elsewhere}));
    EXPECT_FALSE(b->forward_button()->isEnabled());

    // go_up moves to the parent folder; / has no parent, so Up is disabled there.
    b->go_up();
    EXPECT_EQ(b->current_directory(), QFileInfo(elsewhere).absolutePath());
    b->navigate("/");
    EXPECT_FALSE(b->up_button()->isEnabled());
    EXPECT_TRUE(b->warnings.isEmpty());
}

// Typing a file or a missing path and pressing Return only warns: the history and the view's root
// stay at projects.
TEST_F(BrowserFixture, AFileOrMissingPathIsRefusedAndTheFolderStays) {
    auto b = browser();
    b->navigate(home + "/projects");
    for (const QString& typed : {home + "/notes.txt", home + "/missing"}) {
        b->path_field()->setText(typed);
        QTest::keyClick(b->path_field(), Qt::Key_Return);
    }
    EXPECT_EQ(b->warnings, (QStringList{"Cannot open folder: Not a folder: " + home + "/notes.txt",
                                        "Cannot open folder: Not a folder: " + home + "/missing"}));
    EXPECT_EQ(b->history(), (QStringList{home, home + "/projects"}));
    EXPECT_EQ(QDir(b->files()->filePath(b->view()->rootIndex())).path(), home + "/projects");

    // An empty field opens the home folder, as current_directory() reads it.
    b->path_field()->setText("  ");
    // Return then writes the resolved home folder back into the field, with no third warning.
    EXPECT_EQ(b->current_directory(), home);
    QTest::keyClick(b->path_field(), Qt::Key_Return);
    EXPECT_EQ(b->path_field()->text(), home);
    EXPECT_EQ(b->warnings.size(), 2);
}

// Each navigation stores the folder under source_dir, and a new browser opens there; once the
// folder is deleted, a new browser falls back to home without a warning.
TEST_F(BrowserFixture, ReopensInTheLastFolderOrHomeWhenItIsGone) {
    browser()->navigate(home + "/projects/two");
    EXPECT_EQ(QSettings("Kelvora", "Kelvora").value("source_dir").toString(), home + "/projects/two");
    EXPECT_EQ(browser()->current_directory(), home + "/projects/two");

    std::filesystem::remove(dir / "home/projects/two");
    auto b = browser();
    EXPECT_EQ(b->current_directory(), home);
    EXPECT_TRUE(b->warnings.isEmpty());
}

// The location list selects the deepest listed entry that contains the current folder:
// projects/one lies under Home, while elsewhere lies only under Filesystem /.
TEST_F(BrowserFixture, LocationListFollowsTheDeepestListedAncestor) {
    auto b = browser();
    ASSERT_GE(b->locations()->count(), 2);
    EXPECT_EQ(b->locations()->itemText(0), "Home");
    EXPECT_EQ(b->locations()->itemText(1), "Filesystem /");
    b->navigate(home + "/projects/one");
    EXPECT_EQ(b->locations()->currentText(), "Home");
    b->navigate(elsewhere);
    EXPECT_EQ(b->locations()->currentText(), "Filesystem /");

    // Choosing an entry navigates there.
    emit b->locations()->activated(0);
    EXPECT_EQ(b->current_directory(), home);

    // Home and root listed once even when a volume resolves to one of them.
    QuietBrowser twice(nullptr, [] { return std::vector<MountedVolume>{{"/mnt/../", "Up", true, true}}; });
    // The volume path /mnt/../ resolves to /, so only Home and Filesystem / remain.
    EXPECT_EQ(twice.locations()->count(), 2);
}

// Selecting projects, projects/one and notes.txt adds just notes.txt and projects, because one
// lies inside projects; Add emits pathsRequested once with them and nothing when the selection is
// empty. Double-clicking a file requests it, while double-clicking a folder opens it without a
// request.
TEST_F(BrowserFixture, AddsTheSelectionAndOpensOnDoubleClick) {
    auto b = browser();
    QSignalSpy requested(b.get(), &SourceBrowser::pathsRequested);
    b->navigate(home + "/projects");
    QFileSystemModel* files = b->files();
    auto select = [&](const QString& path) {
        const QModelIndex index = files->index(path);
        ASSERT_TRUE(index.isValid()) << path.toStdString();
        // Rows selects the whole row, across every column of the model.
        b->view()->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    select(home + "/projects");
    select(home + "/projects/one");
    select(home + "/notes.txt");
    EXPECT_EQ(b->selected_paths(), (QStringList{home + "/notes.txt", home + "/projects"}));
    b->findChild<QPushButton*>("addSelectedButton")->click();
    ASSERT_EQ(requested.count(), 1);
    EXPECT_EQ(requested.at(0).at(0).toStringList(), (QStringList{home + "/notes.txt", home + "/projects"}));

    b->view()->selectionModel()->clearSelection();
    b->findChild<QPushButton*>("addSelectedButton")->click();
    EXPECT_EQ(requested.count(), 1) << "nothing selected, nothing requested";

    emit b->view()->doubleClicked(files->index(home + "/notes.txt"));
    ASSERT_EQ(requested.count(), 2);
    EXPECT_EQ(requested.at(1).at(0).toStringList(), QStringList{home + "/notes.txt"});
    emit b->view()->doubleClicked(files->index(home + "/projects/two"));
    EXPECT_EQ(b->current_directory(), home + "/projects/two");
    EXPECT_EQ(requested.count(), 2);
}

}  // namespace
}  // namespace kelvora::testing
