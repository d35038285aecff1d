/*
 * Tests a model that merges project items (source path, path on disc, size, time in ns) with items
 * already on an appendable disc into a tree with six columns, folder totals, a state, an origin
 * and custom roles. It also tests the view that shows that tree. The helpers find rows by walking
 * the whole model through RELPATH_ROLE, so any test can address a row by its path whatever is
 * expanded. Model tests call set_items, or build on a worker and then set_tree. View tests use
 * ViewFixture, which attaches the model before filling it, shows the view at a fixed size and
 * checks expansion, drops, keys, context menus and column widths.
 */
#include "gui/project_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDateTime>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QUrl>
#include <thread>

#include "support/temp_dir.h"

namespace kelvora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Row = std::vector<QString>;

// Goes through milliseconds and multiplies by a million to reach the nanosecond times the items
// carry, so every value is a whole local minute and matches what modified_text renders.
std::int64_t local_ns(int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute)).toMSecsSinceEpoch() * 1000000;
}

// Searches depth first in pre-order through every row, collapsed or not, because rowCount does not
// depend on the view; it returns the first row whose RELPATH_ROLE matches, or an invalid index.
QModelIndex find(const QAbstractItemModel& model, const QString& relpath, const QModelIndex& parent = {}) {
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        if (index.data(ProjectTreeModel::RELPATH_ROLE).toString() == relpath) return index;
        const QModelIndex below = find(model, relpath, index);
        if (below.isValid()) return below;
    }
    return {};
}

// A missing path gives a one-cell marker row, so comparing it with a six-cell row fails with a
// readable message instead of reading an invalid index.
Row row_of(const QAbstractItemModel& model, const QString& relpath) {
    const QModelIndex first = find(model, relpath);
    if (!first.isValid()) return {"<missing " + relpath + ">"};
    Row row;
    for (int column = 0; column < model.columnCount(); ++column)
        row.push_back(first.siblingAtColumn(column).data().toString());
    return row;
}

// Gives the display names of direct children in model order, which the ordering test compares
// exactly.
std::vector<QString> children_of(const QAbstractItemModel& model, const QModelIndex& parent = {}) {
    std::vector<QString> names;
    for (int row = 0; row < model.rowCount(parent); ++row)
        names.push_back(model.index(row, 0, parent).data().toString());
    return names;
}

// A project beside an appendable disc: one folder of each state, a replaced file and a disc-only file.
struct MixedFixture {
    // Each item is a source path, a path on disc, a size in bytes and a time in ns; a time of 0 is
    // unknown and shows as a dash.
    std::vector<ProjectItem> project = {
        {"/home/ada/letters/a.txt", "docs/a.txt", 1'500, local_ns(2024, 3, 7, 18, 5)},
        {"/home/ada/music/x.flac", "Music/x.flac", 9'000, local_ns(2024, 3, 1, 10, 0)},
        {"/home/ada/photos/p.jpeg", "Photos/p.jpeg", 2'000, 0},
        {"/home/ada/other/q.png", "Photos/q.png", 3'000, local_ns(2024, 3, 2, 10, 0)},
    };
    // Disc items have no source path; Music/x.flac also appears in the project, which makes it a
    // replacement, and the taxes file exists only on disc.
    std::vector<ProjectItem> disc = {
        {"", "docs/b.txt", 500, local_ns(2024, 3, 9, 8, 0)},
        {"", "Music/x.flac", 7'000, local_ns(2023, 1, 1, 0, 0)},
        {"", "Archive/old/taxes.pdf", 800, local_ns(2023, 1, 1, 0, 0)},
    };
};

TEST(ProjectTreeModel, ShowsEachRowsStateOriginAndAggregates) {
    MixedFixture fixture;
    ProjectTreeModel model;
    model.set_items(fixture.project, fixture.disc);
    ASSERT_EQ(model.columnCount(), 6);
    EXPECT_EQ(model.headerData(5, Qt::Horizontal).toString(), "Origin");

    // docs holds new a.txt (1500 B) and existing b.txt (500 B): 2000 B shows as 2.0 kB, the state
    // is Mixed, the time is the later of the two and the origin is multiple because the sources
    // differ.
    EXPECT_EQ(row_of(model, "docs"),
              (Row{"docs", "2.0 kB", "Folder", "Mixed", "09-03-2024 08:00", "Multiple sources"}));
    EXPECT_EQ(row_of(model, "docs/a.txt"),
              (Row{"a.txt", "1.5 kB", "TXT", "New", "07-03-2024 18:05", "/home/ada/letters"}));
    EXPECT_EQ(row_of(model, "docs/b.txt"), (Row{"b.txt", "500 B", "TXT", "Existing", "09-03-2024 08:00", "Disc"}));
    // One row for a path on both sides, with the project file's figures.
    EXPECT_EQ(row_of(model, "Music/x.flac"),
              (Row{"x.flac", "9.0 kB", "FLAC", "Replace", "01-03-2024 10:00", "/home/ada/music"}));
    // The folder takes its only child's state, origin and project-side size (9000, not the disc's
    // 7000).
    EXPECT_EQ(row_of(model, "Music"),
              (Row{"Music", "9.0 kB", "Folder", "Replace", "01-03-2024 10:00", "/home/ada/music"}));
    EXPECT_EQ(row_of(model, "Archive"), (Row{"Archive", "800 B", "Folder", "Existing", "01-01-2023 00:00", "Disc"}));
    EXPECT_EQ(row_of(model, "Archive/old"), (Row{"old", "800 B", "Folder", "Existing", "01-01-2023 00:00", "Disc"}));
    // A "New" folder names the source folder of one of its files.
    const Row photos = row_of(model, "Photos");
    // Photos sums 2000 + 3000 = 5000 B and shows q.png's time, because p.jpeg's unknown time does
    // not mask it; its two files come from different folders, so the origin cell is checked
    // against either one.
    EXPECT_EQ(Row(photos.begin(), photos.end() - 1), (Row{"Photos", "5.0 kB", "Folder", "New", "02-03-2024 10:00"}));
    EXPECT_THAT(photos.back().toStdString(), ::testing::AnyOf("/home/ada/photos", "/home/ada/other"));
    // Column 4 is Modified; a time of 0 renders as a dash.
    EXPECT_EQ(row_of(model, "Photos/p.jpeg")[4], "—");

    const QModelIndex docs = find(model, "docs");
    // A folder with any project content is writable; rows that exist only on disc are not, while a
    // replaced file is.
    EXPECT_TRUE(docs.data(ProjectTreeModel::IS_DIR_ROLE).toBool());
    EXPECT_TRUE(docs.data(ProjectTreeModel::WRITABLE_ROLE).toBool());
    EXPECT_EQ(docs.data(Qt::ToolTipRole).toString(), "Mixed folder: docs\nOrigin: Multiple sources");
    EXPECT_EQ(docs.siblingAtColumn(5).data(Qt::ToolTipRole).toString(), "Multiple sources");
    EXPECT_FALSE(find(model, "Archive").data(ProjectTreeModel::WRITABLE_ROLE).toBool());
    EXPECT_FALSE(find(model, "docs/b.txt").data(ProjectTreeModel::WRITABLE_ROLE).toBool());
    EXPECT_TRUE(find(model, "Music/x.flac").data(ProjectTreeModel::WRITABLE_ROLE).toBool());
    EXPECT_EQ(find(model, "docs/b.txt").data(Qt::ToolTipRole).toString(), "Existing on disc: docs/b.txt");
    EXPECT_EQ(find(model, "Music/x.flac").data(Qt::ToolTipRole).toString(),
              "Existing on disc; replaced in this session: Music/x.flac");
    EXPECT_EQ(find(model, "docs/a.txt").data(Qt::ToolTipRole).toString(), "New in this session: docs/a.txt");
    // Size cells are right-aligned and vertically centred.
    EXPECT_EQ(find(model, "docs/a.txt").siblingAtColumn(1).data(Qt::TextAlignmentRole).toInt(),
              int(Qt::AlignRight | Qt::AlignVCenter));
    // No cell of any kind of row may be edited in place.
    for (const char* relpath : {"docs", "docs/a.txt", "docs/b.txt"}) {
        for (int column = 0; column < 6; ++column)
            EXPECT_FALSE(model.flags(find(model, relpath).siblingAtColumn(column)) & Qt::ItemIsEditable) << relpath;
    }

    // Rebuilding replaces everything.
    model.set_items({fixture.project[0]}, {});
    // After rebuilding with just a.txt, docs turns New and the disc-only Archive is gone entirely.
    EXPECT_EQ(row_of(model, "docs")[3], "New");
    EXPECT_FALSE(find(model, "Archive").isValid());
}

// Everything each row shows or carries, depth first, with whether the row finds its way back to its parent.
std::vector<std::string> dump(const QAbstractItemModel& model, const QModelIndex& parent = {}) {
    std::vector<std::string> lines;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex first = model.index(row, 0, parent);
        QStringList line;
        for (int column = 0; column < model.columnCount(parent); ++column) {
            const QModelIndex cell = first.siblingAtColumn(column);
            for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::TextAlignmentRole)})
                line << cell.data(role).toString();
        }
        for (int role :
             {ProjectTreeModel::RELPATH_ROLE, ProjectTreeModel::IS_DIR_ROLE, ProjectTreeModel::WRITABLE_ROLE})
            line << first.data(role).toString();
        // Compares parent() against the parent used to reach the row, which catches index and
        // parent bookkeeping that text equality alone would miss.
        line << (first.parent() == parent ? "parent ok" : "wrong parent");
        lines.push_back(line.join('|').toStdString());
        // Recurses so child rows follow their parent, making two dumps equal only if the shapes
        // match too.
        const std::vector<std::string> below = dump(model, first);
        lines.insert(lines.end(), below.begin(), below.end());
    }
    return lines;
}

TEST(ProjectTreeModel, ATreeBuiltOnAWorkerShowsWhatSetItemsShows) {
    MixedFixture fixture;
    ProjectTreeModel direct;
    direct.set_items(fixture.project, fixture.disc);

    std::shared_ptr<const ProjectTree> built;
    // build is static and runs off the GUI thread; the join comes before the result is read.
    std::thread worker([&] { built = ProjectTreeModel::build(fixture.project, fixture.disc); });
    worker.join();

    QStringList complaints;
    // A capture-less lambda is needed as a plain message handler, so it reaches the local list
    // through this static pointer.
    static QStringList* sink = nullptr;
    sink = &complaints;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& text) {
            // Only warnings from the model tester's category are collected; other messages are
            // dropped.
            if (qstrcmp(context.category, "qt.modeltest") == 0) sink->append(text);
        });
    ProjectTreeModel swapped;
    {
        // Qt's own consistency checks of index(), parent(), rowCount() and the reset.
        QAbstractItemModelTester tester(&swapped, QAbstractItemModelTester::FailureReportingMode::Warning);
        QSignalSpy rebuilt(&swapped, &ProjectTreeModel::rebuilt);
        QSignalSpy reset(&swapped, &QAbstractItemModel::modelReset);
        // Swapping in a prebuilt tree must emit exactly one rebuilt and one modelReset, as the
        // spies check.
        swapped.set_tree(built);
        EXPECT_EQ(rebuilt.count(), 1);
        EXPECT_EQ(reset.count(), 1);
        EXPECT_EQ(dump(swapped), dump(direct));
        // 11 rows: docs, a.txt, b.txt, Music, x.flac, Photos, p.jpeg, q.png, Archive, old and
        // taxes.pdf.
        EXPECT_EQ(dump(swapped).size(), 11u);
        EXPECT_EQ(swapped.longest_texts(), direct.longest_texts());

        swapped.set_tree(ProjectTreeModel::build({}, {}));
        EXPECT_EQ(swapped.rowCount(), 0);
        // With no rows, the longest texts fall back to the header texts.
        EXPECT_EQ(swapped.longest_texts(), ProjectTreeModel::HEADERS);
    }
    // The previous handler is restored before the list goes out of scope, so the static pointer is
    // never used once it dangles.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
}

// 734,003,200 B is 734.0 MB in decimal units and exactly 700.0 MiB (÷ 1,048,576), and the tooltip
// shows both.
TEST(ProjectTreeModel, SizeCellsShowTheShortFormAndBothFormsInTheirToolTip) {
    ProjectTreeModel model;
    model.set_items({ProjectItem{"/home/ada/backup.tar.gz", "big/backup.tar.gz", 734'003'200, 0},
                     ProjectItem{"/home/ada/a.txt", "big/a.txt", 1'532, 0}},
                    {});
    const QModelIndex file = find(model, "big/backup.tar.gz").siblingAtColumn(1);
    EXPECT_EQ(file.data().toString(), "734.0 MB");
    EXPECT_EQ(file.data(Qt::ToolTipRole).toString(), "734.0 MB (700.0 MiB)");
    const QModelIndex folder = find(model, "big").siblingAtColumn(1);
    EXPECT_EQ(folder.data().toString(), "734.0 MB");
    EXPECT_EQ(folder.data(Qt::ToolTipRole).toString(), "734.0 MB (700.0 MiB)");
    // For this 1532-byte file the tooltip carries only the short form.
    EXPECT_EQ(find(model, "big/a.txt").siblingAtColumn(1).data(Qt::ToolTipRole).toString(), "1.5 kB");
}

TEST(ProjectTreeModel, OrdersByCaseFoldedPathWithFilesAndFoldersInterleaved) {
    ProjectTreeModel model;
    // A and B exist only as folders (from A/z.txt and B/c.txt) and mix with top-level files from
    // both sides.
    model.set_items({{"/s/z.txt", "A/z.txt", 1, 0}, {"/s/b.txt", "b.txt", 1, 0}, {"/s/a.txt", "a.txt", 1, 0}},
                    {{"", "B/c.txt", 1, 0}, {"", "a-b", 1, 0}, {"", "A.md", 1, 0}});
    // "-" < "." < "/" by code point once case is folded.
    EXPECT_THAT(children_of(model), ElementsAre("a-b", "A.md", "a.txt", "A", "b.txt", "B"));
}

TEST(ProjectTreeModel, TypeAndModifiedTexts) {
    // The type is the part after the last dot, upper-cased; a name with no dot, only a leading
    // dot, a trailing dot or a doubled leading dot gives File.
    const std::pair<const char*, const char*> types[] = {
        {"backup.tar.gz", "GZ"},  {"photo.jpeg", "JPEG"}, {".bashrc", "File"},       {"README", "File"},
        {".config.json", "JSON"}, {"trailing.", "File"},  {"Mixed.Case.Pdf", "PDF"}, {"..hidden", "File"},
    };
    for (const auto& [name, type] : types) EXPECT_EQ(file_type_text(name), type) << name;
    EXPECT_EQ(modified_text(0), "—");
    EXPECT_EQ(modified_text(-5), "—");
    // Almost a full minute past 18:05 still shows 18:05, so minutes are truncated, not rounded.
    EXPECT_EQ(modified_text(local_ns(2024, 3, 7, 18, 5) + 59'999'999'999), "07-03-2024 18:05");

    // The type comes from the source file's name.
    ProjectTreeModel model;
    model.set_items({{"/home/ada/backup.tar.gz", "backup.tar.gz", 1, 0}, {"/home/ada/.bashrc", "dot/.bashrc", 1, 0}},
                    {});
    EXPECT_EQ(row_of(model, "backup.tar.gz")[2], "GZ");
    EXPECT_EQ(row_of(model, "dot/.bashrc")[2], "File");
    // A folder whose files all have unknown times shows a dash as well.
    EXPECT_EQ(row_of(model, "dot")[4], "—") << "a folder of files without times";
}

TEST(ProjectTreeModel, SelectionCoversOnlyProjectFiles) {
    MixedFixture fixture;
    ProjectTreeModel model;
    model.set_items(fixture.project, fixture.disc);
    // Passes every column of each row, as a whole-row selection would, so the result also shows
    // that duplicate cells collapse to one path.
    auto selected = [&](std::initializer_list<const char*> relpaths) {
        QModelIndexList indexes;
        for (const char* relpath : relpaths) {
            const QModelIndex index = find(model, relpath);
            // A selection of whole rows carries every column; only the first counts.
            for (int column = 0; column < 6; ++column) indexes << index.siblingAtColumn(column);
        }
        return model.selected_relpaths(indexes);
    };
    // A folder expands to the project files under it; the disc-only b.txt is left out.
    EXPECT_THAT(selected({"docs"}), ElementsAre("docs/a.txt"));
    EXPECT_THAT(selected({"docs/b.txt", "Archive"}), IsEmpty());
    EXPECT_THAT(selected({"Music/x.flac"}), ElementsAre("Music/x.flac"));
    // Selecting Photos and its child p.jpeg still yields p.jpeg once, and the result comes out in
    // path order.
    EXPECT_THAT(selected({"Photos", "Photos/p.jpeg", "docs/a.txt"}),
                ElementsAre("Photos/p.jpeg", "Photos/q.png", "docs/a.txt"));
    // "doc" must not take "docs/..." as its contents.
    model.set_items({{"/s/1", "doc/1", 1, 0}, {"/s/2", "docs/2", 1, 0}}, {});
    // Folder prefixes are matched on whole path segments, so docs/2 is not taken as part of doc.
    EXPECT_THAT(selected({"doc"}), ElementsAre("doc/1"));
}

// The model is filled after setModel so the view receives a real reset; the view is shown at a
// fixed size so geometry such as visualRect and column widths is real.
struct ViewFixture : ::testing::Test {
    MixedFixture fixture;
    ProjectTreeModel model;
    ProjectTreeView view;
    void SetUp() override {
        view.setModel(&model);
        model.set_items(fixture.project, fixture.disc);
        view.resize(1000, 400);
        view.show();
    }
    // Expands every ancestor and scrolls first, because a row inside a collapsed folder or off
    // screen has no usable rectangle.
    QPoint point_of(const char* relpath) {
        const QModelIndex index = find(model, relpath);
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) view.expand(up);
        view.scrollTo(index);
        return view.visualRect(index).center();
    }
};

TEST_F(ViewFixture, ExpandedFoldersSurviveARebuildEvenInsideCollapsedOnes) {
    view.expand(find(model, "Archive"));
    view.expand(find(model, "Archive/old"));
    // old stays expanded inside a collapsed Archive and is still reported, as the next check
    // shows.
    view.collapse(find(model, "Archive"));
    view.expand(find(model, "docs"));
    const auto expanded = view.expanded_relpaths();
    EXPECT_THAT(expanded, ElementsAre("Archive/old", "docs"));

    model.set_items(fixture.project, fixture.disc);
    // A rebuild is a reset, so all expansion is lost until it is restored.
    EXPECT_THAT(view.expanded_relpaths(), IsEmpty());
    view.restore_expanded_relpaths(expanded);
    EXPECT_TRUE(view.isExpanded(find(model, "Archive/old")));
    EXPECT_FALSE(view.isExpanded(find(model, "Archive")));
    EXPECT_TRUE(view.isExpanded(find(model, "docs")));
    EXPECT_FALSE(view.isExpanded(find(model, "Music")));
}

// The caller owns the returned object; the drop test wraps it in a unique_ptr.
QMimeData* urls(const QList<QUrl>& list) {
    auto* data = new QMimeData;
    data->setUrls(list);
    return data;
}

TEST_F(ViewFixture, DropsDeliverOnlyExistingLocalPaths) {
    TempDir dir;
    const auto file = dir.write("in/a.txt", "a");
    const auto folder = dir.mkdir("folder");
    QSignalSpy dropped(&view, &ProjectTreeView::pathsDropped);
    auto local = [](const std::filesystem::path& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path.string()));
    };
    // A point inside the viewport; the drop tests never check which row sits under it.
    const QPoint at = view.viewport()->rect().center();

    struct Case {
        const char* what;
        QList<QUrl> urls;
        QStringList delivered;  // empty: refused
    };
    const Case cases[] = {
        {"a file and a folder, beside a web address and a vanished path",
         {local(file), QUrl("https://example.org/x.iso"), local(dir / "gone.txt"), local(folder)},
         {QString::fromStdString(file.string()), QString::fromStdString(folder.string())}},
        {"only a web address", {QUrl("https://example.org/x.iso")}, {}},
        {"only a path that no longer exists", {local(dir / "gone.txt")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dropped.clear();
        std::unique_ptr<QMimeData> data(urls(c.urls));
        QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &enter);
        // Enter, move and drop must each be accepted exactly when something will be delivered, so
        // a refused drag is turned away already at enter.
        EXPECT_EQ(enter.isAccepted(), !c.delivered.isEmpty());
        QDragMoveEvent move(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &move);
        EXPECT_EQ(move.isAccepted(), !c.delivered.isEmpty());
        QDropEvent drop(QPointF(at), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &drop);
        EXPECT_EQ(drop.isAccepted(), !c.delivered.isEmpty());
        if (c.delivered.isEmpty()) {
            EXPECT_EQ(dropped.count(), 0);
        } else {
            ASSERT_EQ(dropped.count(), 1);
            // The signal's only argument is the filtered list of local paths in drop order; web
            // addresses and vanished paths are removed.
            EXPECT_EQ(dropped.at(0).at(0).toStringList(), c.delivered);
        }
    }
    // The view only reports the paths; the model still has its four top-level rows.
    EXPECT_EQ(model.rowCount(), 4) << "a drop changes nothing by itself";
}

TEST_F(ViewFixture, DeleteAndBackspaceAskForRemovalOtherKeysDoNot) {
    QSignalSpy removal(&view, &ProjectTreeView::removeRequested);
    for (Qt::Key key : {Qt::Key_Delete, Qt::Key_Backspace, Qt::Key_Down, Qt::Key_A}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&view, &press);
    }
    // Only Delete and Backspace count; arrow and letter keys request nothing.
    EXPECT_EQ(removal.count(), 2);
}

TEST_F(ViewFixture, ContextMenuRemovesOnlyWhatIsWritable) {
    QSignalSpy removal(&view, &ProjectTreeView::removeRequested);
    struct Case {
        const char* row;
        bool enabled;
    };
    for (const Case& c :
         {Case{"docs/b.txt", false}, Case{"Archive", false}, Case{"docs", true}, Case{"Music/x.flac", true}}) {
        SCOPED_TRACE(c.row);
        // The menu is built for a viewport point; point_of makes the row visible first.
        auto menu = view.context_menu_at(point_of(c.row));
        ASSERT_NE(menu, nullptr);
        // The row under the pointer became the only selection.
        ASSERT_EQ(view.selectionModel()->selectedRows().size(), 1);
        EXPECT_EQ(view.selectionModel()->selectedRows()[0], find(model, c.row));
        ASSERT_EQ(menu->actions().size(), 1);
        QAction* remove = menu->actions()[0];
        EXPECT_EQ(remove->text(), "Remove from disc");
        EXPECT_EQ(remove->isEnabled(), c.enabled);
        EXPECT_EQ(remove->toolTip(), c.enabled ? QString("Remove from disc") : "Existing disc content is read-only.");
        // A disabled QAction ignores trigger(), so only the two writable rows emit a request.
        remove->trigger();
    }
    EXPECT_EQ(removal.count(), 2) << "disabled entries emit nothing";

    // Right-clicking a row that is already part of a larger selection keeps that selection.
    view.selectionModel()->clearSelection();
    for (const char* row : {"docs/b.txt", "docs/a.txt"})
        view.selectionModel()->select(find(model, row), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    auto menu = view.context_menu_at(point_of("docs/b.txt"));
    EXPECT_EQ(view.selectionModel()->selectedRows().size(), 2);
    EXPECT_TRUE(menu->actions()[0]->isEnabled());

    // Near the bottom-left of the viewport there are no rows, so no menu is made.
    EXPECT_EQ(view.context_menu_at(QPoint(5, view.viewport()->height() - 5)), nullptr) << "empty space";
}

TEST_F(ViewFixture, ColumnsFitInPriorityOrderWithTheRemainderToName) {
    const QString long_name = QString("very long file name ").repeated(6) + ".txt";
    const QString long_source = "/home/ada/" + QString("deeply/nested/source/folder/").repeated(4);
    model.set_items({{(long_source + long_name).toStdString(), long_name.toStdString(), 5, local_ns(2024, 1, 1, 0, 0)}},
                    {});
    // With the scrollbar always off, the viewport width does not change as rows are added, so each
    // requested width is exact.
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto widths = [&](int available) {
        // Size the view so that the viewport is exactly `available` + 4 pixels wide.
        view.resize(available + 4 + (view.width() - view.viewport()->width()), 300);
        std::vector<int> result;
        for (int column = 0; column < 6; ++column) result.push_back(view.columnWidth(column));
        return result;
    };
    // The minimums sum to 150 + 75 + 65 + 80 + 110 + 260 = 740, more than 600, so every column
    // stays at its minimum.
    EXPECT_THAT(widths(600), ElementsAre(150, 75, 65, 80, 110, 260)) << "never below the minimums";
    // 990 leaves 250 spare: Name takes 210 to reach its 360 cap, and Origin gets the remaining 40
    // (260 → 300).
    EXPECT_THAT(widths(740 + 250), ElementsAre(360, 75, 65, 80, 110, 300)) << "Name first, then Origin";
    // With 230 spare, Name still takes 210 first and Origin only 20 (260 → 280).
    EXPECT_THAT(widths(740 + 230), ElementsAre(360, 75, 65, 80, 110, 280));
    const std::vector<int> wide = widths(2000);
    int total = 0;
    for (int width : wide) total += width;
    // The columns fill the 2000 pixels exactly; the extra 4 pixels requested are not handed out.
    EXPECT_EQ(total, 2000);
    EXPECT_EQ(wide[5], 300);
    EXPECT_GT(wide[0], 360) << "the remainder goes to Name";
    // Once Origin is capped at 300, Modified grows to its natural width, at most 155 here, and
    // Name takes whatever is left.
    EXPECT_GT(wide[4], 110) << "Modified takes its natural width";
    EXPECT_LE(wide[4], 155);
}

}  // namespace
}  // namespace kelvora::testing
