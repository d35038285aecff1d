/*
 * Shows the application's widgets on fixed sample data without touching a drive. PreviewWindow
 * offers buttons that open a verification-result dialog for each of five sample reports and an
 * expert dialog, above a project tree beside a source browser. save_preview_screenshots renders
 * eleven shots to PNG files. Each Shot's make builds the widget, and its optional prepare changes
 * it after it is shown. The sample reports start from full_passed and override only the fields
 * that distinguish each outcome.
 */
#include "gui/preview.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTextStream>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <memory>

#include "gui/project_tree.h"
#include "gui/result_dialogs.h"
#include "gui/source_browser.h"
#include "gui/theme.h"

namespace kelvora {

namespace {

// Builds a local time in a fixed month and converts milliseconds to nanoseconds: one millisecond
// becomes 1,000,000.
std::int64_t sample_time(int day, int hour, int minute) {
    const QDateTime time(QDate(2024, 3, day), QTime(hour, minute));
    return time.toMSecsSinceEpoch() * 1000000;
}

// The relative paths partly overlap sample_disc's. "Music/01 Overture.flac" appears in both with
// different sizes, so the tree shows mixed states. One entry has time 0.
std::vector<ProjectItem> sample_project() {
    return {
        {"/home/ada/Photos/2024/harbour.jpeg", "Photos/harbour.jpeg", 4'812'331, sample_time(7, 18, 5)},
        {"/home/ada/Photos/2024/lighthouse.png", "Photos/lighthouse.png", 2'104'877, sample_time(7, 18, 9)},
        {"/home/ada/Documents/letters/a.txt", "docs/a.txt", 1'532, sample_time(2, 9, 41)},
        {"/home/ada/backup.tar.gz", "backup.tar.gz", 734'003'200, sample_time(5, 22, 30)},
        {"/home/ada/.bashrc", ".bashrc", 3'771, 0},
        {"/home/ada/Music/album/01 Overture.flac", "Music/01 Overture.flac", 31'457'280, sample_time(1, 12, 0)},
    };
}

// Entries with an empty source path stand for files already on the disc.
std::vector<ProjectItem> sample_disc() {
    return {
        {"", "docs/b.txt", 2'048, sample_time(1, 8, 15)},
        {"", "Music/01 Overture.flac", 30'102'000, sample_time(1, 8, 15)},
        {"", "Archive/2023/taxes.pdf", 812'300, sample_time(1, 8, 15)},
    };
}

// Checked and verified counts are equal, the shape of a complete pass.
VerifyReport full_passed() {
    VerifyReport report;
    report.passed = true;
    report.verified_files = 1'284;
    report.verified_bytes = 3'912'664'115;
    report.checked_files = 1'284;
    report.checked_bytes = 3'912'664'115;
    report.target_kind = "disc";
    report.duration_s = 412.37;
    return report;
}

// Only 96 of the 1,284 source files are verified, and budget_exhausted is set.
VerifyReport sample_passed() {
    VerifyReport report = full_passed();
    report.mode = VerificationMode::SAMPLE;
    report.verified_files = 96;
    report.verified_bytes = 412'001'000;
    report.source_files = 1'284;
    report.source_bytes = 3'912'664'115;
    report.budget_exhausted = true;
    report.duration_s = 118.0;
    return report;
}

VerifyReport failed() {
    VerifyReport report = full_passed();
    report.passed = false;
    // 1,281 is the 1,284 files of full_passed minus the three files with issues below.
    report.verified_files = 1'281;
    report.issues = {{"mismatch", "Photos/harbour.jpeg", "SHA-256 differs from the manifest"},
                     {"missing", "docs/a.txt", "not found on the disc"},
                     {"read_error", "Music/01 Overture.flac", "Input/output error at byte 18874368"}};
    return report;
}

// A cancelled report keeps the full run's totals but reports fewer verified files.
VerifyReport stopped() {
    VerifyReport report = full_passed();
    report.passed = false;
    report.cancelled = true;
    report.verified_files = 310;
    report.verified_bytes = 901'220'400;
    report.duration_s = 96.4;
    return report;
}

// Derived from the sample pass with nothing verified, the source totals cleared and no target
// kind.
VerifyReport inconclusive() {
    VerifyReport report = sample_passed();
    report.passed = false;
    report.verified_files = 0;
    report.verified_bytes = 0;
    report.source_files.reset();
    report.source_bytes.reset();
    report.target_kind = "";
    return report;
}

ExpertDialog::Sections sample_sections() {
    return {{"Last error", "No error recorded in this preview."},
            {"Drive", "/dev/sr0 (sample)\nNo drive was opened."},
            {"Verification", failed().summary().c_str()}};
}

// Gives the standalone tree the window's object name and stylesheet, so its screenshot is styled
// the same way as in PreviewWindow.
std::unique_ptr<QWidget> sample_tree() {
    auto root = std::make_unique<QWidget>();
    root->setObjectName("kelvoraRoot");
    root->setStyleSheet(APP_STYLESHEET);
    root->resize(1000, 380);
    auto* layout = new QVBoxLayout(root.get());
    auto* model = new ProjectTreeModel(root.get());
    auto* tree = new ProjectTreeView;
    tree->setModel(model);
    model->set_items(sample_project(), sample_disc());
    tree->expandAll();
    layout->addWidget(tree);
    return root;
}

// make builds a fresh widget for one screenshot. prepare, when set, runs after the widget has been
// shown.
struct Shot {
    const char* name;
    std::function<std::unique_ptr<QWidget>()> make;
    std::function<void(QWidget&)> prepare;
};

}  // namespace

PreviewWindow::PreviewWindow(QWidget* parent) : QWidget(parent) {
    setObjectName("kelvoraRoot");
    setWindowTitle("Kelvora - widget preview");
    setStyleSheet(APP_STYLESHEET);
    resize(1500, 760);
    auto* layout = new QVBoxLayout(this);

    auto* heading = new QLabel("Widget preview on sample data. Nothing here reads or writes a disc.");
    heading->setObjectName("sectionTitle");
    layout->addWidget(heading);

    auto* buttons = new QHBoxLayout;
    // Each entry pairs a button label with the function that builds its sample report. A new
    // report is made on each click.
    const std::pair<const char*, VerifyReport (*)()> reports[] = {{"Result: passed", full_passed},
                                                                  {"Result: sample passed", sample_passed},
                                                                  {"Result: failed", failed},
                                                                  {"Result: stopped", stopped},
                                                                  {"Result: inconclusive", inconclusive}};
    for (const auto& [label, make] : reports) {
        auto* button = new QPushButton(label);
        // The init-capture copies the function pointer into the slot. Each click runs its own
        // modal dialog on the stack.
        connect(button, &QPushButton::clicked, this, [this, make = make] {
            VerificationDialog dialog(make(), this, [] {});
            dialog.exec();
        });
        buttons->addWidget(button);
    }
    auto* expert = new QPushButton("Expert details");
    connect(expert, &QPushButton::clicked, this, [this] {
        ExpertDialog dialog(sample_sections(), this);
        dialog.exec();
    });
    buttons->addWidget(expert);
    buttons->addStretch();
    auto* primary = new QPushButton("Primary button");
    // Both buttons share the object name, so the same stylesheet rules show the enabled and
    // disabled colours side by side.
    primary->setObjectName("primaryBurn");
    primary->setToolTip("Shows the primary button's colours; it does nothing.");
    auto* primary_disabled = new QPushButton("Primary button");
    primary_disabled->setObjectName("primaryBurn");
    primary_disabled->setEnabled(false);
    buttons->addWidget(primary);
    buttons->addWidget(primary_disabled);
    layout->addLayout(buttons);

    auto* splitter = new QSplitter;
    splitter->setObjectName("projectSplitter");
    auto* tree_model = new ProjectTreeModel(this);
    auto* tree = new ProjectTreeView;
    tree->setObjectName("projectTree");
    tree->setModel(tree_model);
    tree_model->set_items(sample_project(), sample_disc());
    tree->expandAll();
    splitter->addWidget(tree);
    splitter->addWidget(new SourceBrowser);
    splitter->setSizes({860, 600});
    layout->addWidget(splitter, 1);
}

// Returns 1 if the folder cannot be created. Otherwise it tries every shot, continues past a file
// that cannot be written, and returns 1 if any failed, else 0.
int save_preview_screenshots(const QString& folder) {
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", qUtf8Printable(folder));
        return 1;
    }
    auto dialog_of = [](VerifyReport (*make)()) {
        return [make] { return std::unique_ptr<QWidget>(new VerificationDialog(make(), nullptr, [] {})); };
    };
    // The static_cast assumes a VerificationDialog; it is attached only to shots built by
    // dialog_of.
    auto open_details = [](QWidget& widget) {
        static_cast<VerificationDialog&>(widget).details_button()->setChecked(true);
    };
    const Shot shots[] = {
        {"result-success-full", dialog_of(full_passed), {}},
        {"result-success-sample", dialog_of(sample_passed), {}},
        {"result-failure", dialog_of(failed), {}},
        {"result-failure-details", dialog_of(failed), open_details},
        {"result-partial", dialog_of(stopped), {}},
        {"result-partial-details", dialog_of(stopped), open_details},
        {"result-inconclusive", dialog_of(inconclusive), {}},
        {"result-no-eject", [] { return std::unique_ptr<QWidget>(new VerificationDialog(full_passed())); }, {}},
        {"expert-details", [] { return std::unique_ptr<QWidget>(new ExpertDialog(sample_sections())); }, {}},
        {"tree-mixed-states", sample_tree, {}},
        {"preview-window", [] { return std::unique_ptr<QWidget>(new PreviewWindow); }, {}},
    };
    int status = 0;
    for (const Shot& shot : shots) {
        std::unique_ptr<QWidget> widget = shot.make();
        widget->show();
        // Events are processed before and after prepare, so both the first show and the details
        // toggle are laid out before grab.
        QApplication::processEvents();
        if (shot.prepare) shot.prepare(*widget);
        QApplication::processEvents();
        const QString file = QDir(folder).filePath(QString(shot.name) + ".png");
        if (!widget->grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(file));
            status = 1;
        }
        // The widget is closed here and destroyed by its unique_ptr at the end of the iteration.
        widget->close();
    }
    return status;
}

}  // namespace kelvora
