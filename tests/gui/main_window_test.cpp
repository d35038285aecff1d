// The main window against scripted drives: what it shows, which controls it enables, and that results of
// workers that arrive late or for another drive never change what the user sees.
#include "gui/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QToolButton>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/project.h"
#include "gui/project_tree.h"
#include "offline_updates.h"
#include "support/temp_dir.h"

namespace kelvora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Converts through path::string(), so the text is the path as the native string gives it.
QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// A blank, writable, non-appendable BD-R with all of its capacity free; the media id includes the
// device, so discs in different drives have different ids.
MediaInfo blank_bd(const std::string& device, std::vector<std::int64_t> speeds = {2, 4, 6}) {
    MediaInfo media;
    media.device = device;
    media.profile = "BD-R sequential recording";
    media.media_id = "SIM-" + device;
    media.capacity_bytes = 25'025'314'816;
    media.free_bytes = media.capacity_bytes;
    media.blank = true;
    media.appendable = false;
    media.writable = true;
    media.supported_write_speeds = std::move(speeds);
    return media;
}

// Drives and media as the test sets them; an inspection of a held device waits until the test releases it.
struct FakeDrives {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DriveInfo> drives;
    std::map<std::string, std::optional<MediaInfo>> media;
    // An inspection of a device whose entry is true waits in inspect_medium until hold(device,
    // false) wakes it.
    std::map<std::string, bool> held;
    // Counted before the wait, so an inspection held at the gate is already included.
    std::map<std::string, int> inspections;
    std::vector<std::string> ejected;

    // Adds the drive to the list and sets its medium; std::nullopt means a drive without a disc.
    void add(const std::string& device, std::optional<MediaInfo> medium) {
        DriveInfo drive;
        drive.device = device;
        drive.vendor = "SIM";
        drive.model = "Drive " + device;
        drives.push_back(drive);
        media[device] = std::move(medium);
    }
    void hold(const std::string& device, bool on) {
        {
            std::lock_guard lock(mutex);
            held[device] = on;
        }
        changed.notify_all();
    }

    // The lambdas capture this, so FakeDrives must outlive the window; the fixture declares drives
    // before window, so it is destroyed after it.
    WindowServices services(const fs::path& pending_root) {
        WindowServices s;
        s.list_drives = [this] { return drives; };
        s.find_drive = [this](const std::string& device) -> std::optional<DriveInfo> {
            for (const auto& drive : drives)
                if (drive.device == device) return drive;
            return std::nullopt;
        };
        // A missing medium is reported as NO_MEDIUM with the user-facing message; media[device]
        // creates an empty entry for an unknown device.
        s.inspect_medium = [this](const std::string& device) {
            std::unique_lock lock(mutex);
            ++inspections[device];
            changed.wait(lock, [&] { return !held[device]; });
            MediaInspection inspection;
            inspection.media = media[device];
            if (!inspection.media) {
                inspection.code = ErrorCode::NO_MEDIUM;
                inspection.message = "No disc in the drive.";
            }
            return inspection;
        };
        // Ejecting clears the medium, so the next inspection of that device finds no disc.
        s.eject = [this](const std::string& device) {
            std::lock_guard lock(mutex);
            ejected.push_back(device);
            media[device].reset();
            return DriveAction{true, "ejected"};
        };
        s.drive_status = [](const std::string&) { return OpticalDriveStatus{true, true, false, true}; };
        s.disc_content = [](const std::string&) { return std::optional<std::vector<ProjectItem>>(); };
        s.pending_root = pending_root;
        s.probe_interval_ms = 60'000;  // tests probe explicitly
        // The update source lives in the parent of the pending root, which is the test's temporary
        // folder.
        s.updates = offline_updates(pending_root.parent_path());
        return s;
    }
};

// Records the boxes the window would show and answers the question about changed sources.
class TestWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    // Title and text of every box the window would have shown, in order.
    std::vector<std::pair<QString, QString>> boxes;
    bool keep_changed = true;
    // The text last passed to ask_keep_changed; keep_changed is the answer given to it.
    QString asked;
    // Runs inside the review, which lets a test change the disc between the review and the burn;
    // every review is accepted with a default ReviewChoice.
    std::function<void()> on_review;
    int reviews = 0;

protected:
    void show_critical(const QString& title, const QString& text) override { boxes.emplace_back(title, text); }
    void show_warning(const QString& title, const QString& text) override { boxes.emplace_back(title, text); }
    void show_information(const QString& title, const QString& text) override { boxes.emplace_back(title, text); }
    bool ask_keep_changed(const QString& text) override {
        asked = text;
        return keep_changed;
    }
    std::optional<ReviewChoice> run_review(const ReviewInput&) override {
        ++reviews;
        if (on_review) on_review();
        return ReviewChoice{};
    }
};

class WindowFixture : public ::testing::Test {
public:
    // HOME and the settings path point into the temporary folder, and the stored settings are
    // cleared, so no test sees choices saved by another.
    void SetUp() override {
        old_home = qgetenv("HOME");
        qputenv("HOME", qpath(dir.path()).toUtf8());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, qpath(dir / "config"));
        QSettings("Kelvora", "Kelvora").clear();
    }
    // The window is destroyed before HOME is restored.
    void TearDown() override {
        window.reset();
        qputenv("HOME", old_home);
    }

    // Waits for the workers started by the constructor, such as the first probe, so a test begins
    // from a settled window.
    TestWindow& open() {
        window = std::make_unique<TestWindow>(drives.services(dir / "state"));
        window->wait_for_workers();
        return *window;
    }
    // Selects by the item data, which holds the device name.
    void select(const std::string& device) {
        window->drive_list()->setCurrentIndex(window->drive_list()->findData(QString::fromStdString(device)));
    }

    TempDir dir;
    FakeDrives drives;
    std::unique_ptr<TestWindow> window;
    QByteArray old_home;
};

// With no drives the list holds one placeholder entry and nothing that needs a disc can be used.
TEST_F(WindowFixture, WithoutADriveNothingCanBeBurned) {
    TestWindow& w = open();
    ASSERT_EQ(w.drive_list()->count(), 1);
    EXPECT_EQ(w.drive_list()->itemText(0), "(no optical drives found)");
    EXPECT_EQ(w.current_device(), std::nullopt);
    EXPECT_EQ(w.media_label()->text(), "No drive selected.");
    EXPECT_FALSE(w.eject_button()->isEnabled());
    EXPECT_FALSE(w.burn_button()->isEnabled());
    EXPECT_EQ(w.speed_list()->currentText(), "(no supported speed detected)");
    EXPECT_EQ(w.windowTitle().left(8), "Kelvora ");
    // Opened no larger than the screen (the offscreen screen is smaller than the preferred size), down to the
    // window's minimum.
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    // Each bound is the larger of the screen's available size and the window's minimum size.
    EXPECT_LE(w.width(), std::max(screen.width(), w.minimumWidth()));
    EXPECT_LE(w.height(), std::max(screen.height(), w.minimumHeight()));
}

// The speed list starts at the lowest supported speed, 4x of {4, 8, 16}. Usage counts the data:
// "alpha" and "beta" give 5 + 4 = 9 bytes.
TEST_F(WindowFixture, ABlankDiscIsShownWithItsSpeedsAndAProjectThatFitsCanBeBurned) {
    drives.add("sim:bd", blank_bd("sim:bd", {4, 8, 16}));
    TestWindow& w = open();
    EXPECT_EQ(w.drive_list()->currentText().toStdString(), "sim:bd  " + drives.drives[0].display());
    ASSERT_TRUE(w.media());
    EXPECT_EQ(w.media_label()->text().toStdString(), w.media()->display());
    EXPECT_EQ(w.speed_list()->currentText(), "4x");
    EXPECT_EQ(w.selected_speed(), 4);
    EXPECT_EQ(w.status_text(), "Disc detected.");
    EXPECT_FALSE(w.burn_button()->isEnabled()) << "an empty project";

    dir.write("src/a.txt", "alpha");
    dir.write("src/sub/b.txt", "beta");
    ASSERT_TRUE(w.scan({qpath(dir / "src")}));
    EXPECT_FALSE(w.burn_button()->isEnabled()) << "off while scanning";
    // A second scan is refused while the first is still running.
    EXPECT_FALSE(w.scan({qpath(dir / "src")})) << "one scan at a time";
    w.wait_for_workers();
    EXPECT_EQ(w.project().file_count(), 2u);
    EXPECT_EQ(w.status_text(), "Added 2 file(s) to the disc project.");
    EXPECT_TRUE(w.burn_button()->isEnabled());
    EXPECT_THAT(w.fit_label()->text().toStdString(), HasSubstr("Disc usage: Used: 9 B of"));

    // A label the disc cannot carry turns the field red and the button off.
    w.label_field()->setText("a/b");
    EXPECT_FALSE(w.burn_button()->isEnabled());
    EXPECT_THAT(w.label_field()->styleSheet().toStdString(), HasSubstr("#b00020"));
    w.label_field()->setText("Holiday 2026");
    EXPECT_TRUE(w.burn_button()->isEnabled());

    // The same disc path twice is refused and leaves the project as it was.
    dir.write("other/src/a.txt", "another alpha");
    // Scanning other/src adds src/a.txt again, a disc path the project already has, so the scan
    // fails as a whole.
    ASSERT_TRUE(w.scan({qpath(dir / "other/src")}));
    w.wait_for_workers();
    ASSERT_FALSE(w.boxes.empty());
    EXPECT_EQ(w.boxes.back().first, "Cannot add");
    EXPECT_EQ(w.project().file_count(), 2u);
    EXPECT_EQ(w.status_text(), "Source scan failed.");

    w.clear_files();
    EXPECT_EQ(w.project().file_count(), 0u);
    EXPECT_FALSE(w.burn_button()->isEnabled());
}

// Each drive switch must clear the previous drive's medium, and a probe result for a drive no
// longer selected must be dropped.
TEST_F(WindowFixture, ADriveSwitchDropsTheOldMediumAndALateProbeOfTheOldDriveIsIgnored) {
    drives.add("sim:a", blank_bd("sim:a"));
    drives.add("sim:b", std::nullopt);
    TestWindow& w = open();
    ASSERT_EQ(w.current_device(), "sim:a");
    ASSERT_TRUE(w.media());

    // Switching to a drive without a disc must not keep drive A's medium.
    select("sim:b");
    w.wait_for_workers();
    EXPECT_EQ(w.media(), std::nullopt);
    EXPECT_EQ(w.media_label()->text(), "No disc inserted.");
    EXPECT_FALSE(w.burn_button()->isEnabled());

    // A probe of A that ends after the user chose B changes nothing.
    select("sim:a");
    w.wait_for_workers();
    ASSERT_TRUE(w.media());
    // A's probe is held, the user switches to B, then the probe is released; its result arrives
    // after the switch and must change nothing.
    drives.hold("sim:a", true);
    w.refresh_media();
    select("sim:b");
    drives.hold("sim:a", false);
    w.wait_for_workers();
    EXPECT_EQ(w.current_device(), "sim:b");
    EXPECT_EQ(w.media(), std::nullopt);
    EXPECT_EQ(w.media_label()->text(), "No disc inserted.");
}

// A poll that finds no disc leaves the label as it was ("marker" here). Once a disc is known,
// polls do not inspect the drive at all.
TEST_F(WindowFixture, APeriodicPollThatFindsNoDiscLeavesTheWindowAlone) {
    drives.add("sim:a", std::nullopt);
    TestWindow& w = open();
    EXPECT_EQ(w.media_label()->text(), "No disc inserted.");
    w.media_label()->setText("marker");
    w.poll_media();
    w.wait_for_workers();
    EXPECT_EQ(w.media_label()->text(), "marker");

    // A disc inserted later is found by the poll; while one is held the poll does nothing.
    drives.media["sim:a"] = blank_bd("sim:a");
    w.poll_media();
    w.wait_for_workers();
    ASSERT_TRUE(w.media());
    const int before = drives.inspections["sim:a"];
    w.poll_media();
    w.wait_for_workers();
    EXPECT_EQ(drives.inspections["sim:a"], before);
}

// An eject requested while a probe runs is deferred until the probe ends and is then carried out
// for that drive; if the user picks another drive meanwhile, the deferred eject is dropped.
TEST_F(WindowFixture, AnEjectDuringAProbeWaitsForItUnlessTheDriveChanged) {
    drives.add("sim:a", blank_bd("sim:a"));
    drives.add("sim:b", blank_bd("sim:b"));
    TestWindow& w = open();

    drives.hold("sim:a", true);
    w.refresh_media();
    w.eject_disc();
    EXPECT_EQ(w.status_text(), "Ejecting when the disc check finishes…");
    EXPECT_TRUE(drives.ejected.empty());
    drives.hold("sim:a", false);
    w.wait_for_workers();
    EXPECT_EQ(drives.ejected, std::vector<std::string>{"sim:a"});
    // The second wait lets the work that follows the eject finish before the medium is checked.
    w.wait_for_workers();
    EXPECT_EQ(w.media(), std::nullopt);

    // With another drive chosen meanwhile, the waiting eject is dropped.
    drives.ejected.clear();
    drives.media["sim:a"] = blank_bd("sim:a");
    drives.hold("sim:a", true);
    w.refresh_media();
    w.eject_disc();
    select("sim:b");
    drives.hold("sim:a", false);
    w.wait_for_workers();
    EXPECT_TRUE(drives.ejected.empty());
}

// A medium record naming a device other than the selected one makes start_burn refuse with "Disc
// changed".
TEST_F(WindowFixture, ABurnIsRefusedWhenTheMediumBelongsToAnotherDrive) {
    drives.add("sim:a", blank_bd("sim:a"));
    TestWindow& w = open();
    dir.write("src/a.txt", "alpha");
    w.scan({qpath(dir / "src")});
    w.wait_for_workers();
    ASSERT_TRUE(w.burn_button()->isEnabled());
    // A medium record of another device, as a stale probe would have left it.
    drives.media["sim:a"]->device = "sim:other";
    w.refresh_media();
    w.wait_for_workers();
    w.start_burn();
    ASSERT_FALSE(w.boxes.empty());
    EXPECT_EQ(w.boxes.back().first, "Disc changed");
}

// The saved project lists three files. Afterwards changed.txt is rewritten and gone.txt removed,
// so opening asks about both; answering no keeps only kept.txt.
TEST_F(WindowFixture, AnOpenedProjectIsCheckedAgainstItsSources) {
    drives.add("sim:a", blank_bd("sim:a"));
    TestWindow& w = open();
    dir.write("src/kept.txt", "kept");
    dir.write("src/changed.txt", "before");
    dir.write("src/gone.txt", "gone");
    Project saved;
    saved.label = "SAVED";
    saved.add_paths({dir / "src"});
    saved.save(dir / "p.json");
    dir.write("src/changed.txt", "after the save");
    fs::remove(dir / "src/gone.txt");

    w.keep_changed = false;
    w.open_project_file(qpath(dir / "p.json"));
    w.wait_for_workers();
    EXPECT_THAT(w.asked.toStdString(), HasSubstr("src/changed.txt"));
    EXPECT_THAT(w.asked.toStdString(), HasSubstr("src/gone.txt"));
    ASSERT_EQ(w.project().file_count(), 1u);
    EXPECT_EQ(w.project().items[0].relpath, "src/kept.txt");
    EXPECT_NE(w.project().items[0].mtime_ns, 0) << "times come from the files";
    EXPECT_EQ(w.label_field()->text(), "SAVED");
    EXPECT_TRUE(w.burn_button()->isEnabled());

    // Keeping the changed file takes its present size.
    fs::remove(dir / "src/gone.txt");
    w.keep_changed = true;
    w.open_project_file(qpath(dir / "p.json"));
    w.wait_for_workers();
    ASSERT_EQ(w.project().file_count(), 2u);
    // items[0] is now src/changed.txt, whose present contents "after the save" are 14 bytes.
    EXPECT_EQ(w.project().items[0].size, 14);

    // A file that is not a valid project leaves the current one in place.
    const auto before = w.project().items;
    dir.write("bad.json",
              R"({"format": "kelvora-project/1", "items": [{"source": "/etc/passwd", "relpath": "../x", "size": 1}]})");
    w.open_project_file(qpath(dir / "bad.json"));
    w.wait_for_workers();
    ASSERT_FALSE(w.boxes.empty());
    EXPECT_EQ(w.boxes.back().first, "Cannot open project");
    EXPECT_EQ(w.project().items, before);
}

TEST_F(WindowFixture, AProjectIsSavedWithTheFieldsAndAFailedSaveSaysSo) {
    TestWindow& w = open();
    dir.write("src/a.txt", "alpha");
    w.scan({qpath(dir / "src")});
    w.wait_for_workers();
    w.label_field()->setText("SAVED NAME");
    ASSERT_TRUE(w.save_project_file(qpath(dir / "p.json")));
    const Project saved = Project::load(dir / "p.json");
    EXPECT_EQ(saved.label, "SAVED NAME");
    ASSERT_EQ(saved.items.size(), 1u);
    EXPECT_EQ(saved.items[0].source, w.project().items[0].source);
    EXPECT_EQ(saved.items[0].relpath, "src/a.txt");

    // A regular file stands where a folder is needed, so writing p.json beneath it fails.
    dir.write("not-a-folder", "");
    EXPECT_FALSE(w.save_project_file(qpath(dir / "not-a-folder/p.json")));
    ASSERT_FALSE(w.boxes.empty());
    EXPECT_EQ(w.boxes.back().first, "Cannot save project");
}

// Which controls a user can reach in each state of the drives and workers.
struct Enabling {
    const char* name;
    bool with_drive;
    bool with_disc;
    bool hold_probe;
    bool pending;
    bool drive_list, eject, burn, verify;
};

class EnablingTable : public WindowFixture, public ::testing::WithParamInterface<Enabling> {};

// The held probe is released and awaited before the test ends, so no worker stays blocked in the
// fake.
TEST_P(EnablingTable, ControlsFollowTheState) {
    const Enabling& c = GetParam();
    if (c.with_drive) drives.add("sim:a", c.with_disc ? std::optional(blank_bd("sim:a")) : std::nullopt);
    if (c.pending) {
        // A record written by an earlier burn; its drive stays the selected one.
        dir.write("state/pending-verification/record.json", "not a record");
    }
    TestWindow& w = open();
    dir.write("src/a.txt", "alpha");
    w.scan({qpath(dir / "src")});
    w.wait_for_workers();
    if (c.hold_probe) {
        drives.hold("sim:a", true);
        w.refresh_media();
    }
    EXPECT_EQ(w.drive_list()->isEnabled(), c.drive_list);
    EXPECT_EQ(w.eject_button()->isEnabled(), c.eject);
    EXPECT_EQ(w.burn_button()->isEnabled(), c.burn);
    EXPECT_EQ(w.verify_action()->isEnabled(), c.verify);
    if (c.hold_probe) drives.hold("sim:a", false);
    w.wait_for_workers();
}

// For example, probe_running disables only the drive list, while eject and burn stay enabled;
// start_burn then refuses on its own, as shown further below. Verify is off in every row.
INSTANTIATE_TEST_SUITE_P(
    States, EnablingTable,
    ::testing::Values(Enabling{"no_drive", false, false, false, false, true, false, false, false},
                      Enabling{"drive_without_disc", true, false, false, false, true, true, false, false},
                      Enabling{"blank_disc", true, true, false, false, true, true, true, false},
                      Enabling{"probe_running", true, true, true, false, false, true, true, false},
                      Enabling{"damaged_pending_state", true, true, false, true, true, true, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The disc is replaced under the fake's mutex while the review is open; the drive is inspected
// once more after the review, and the differences are listed instead of burning.
TEST_F(WindowFixture, ADiscSwappedDuringTheReviewIsNamedAndNothingIsWritten) {
    drives.add("sim:a", blank_bd("sim:a"));
    TestWindow& w = open();
    dir.write("src/a.txt", "alpha");
    ASSERT_TRUE(w.scan({qpath(dir / "src")}));
    w.wait_for_workers();
    ASSERT_TRUE(w.burn_button()->isEnabled());
    // The drive's own button swaps the disc while the review is open; the probe idles while a disc is held.
    w.on_review = [&] {
        MediaInfo other = blank_bd("sim:a");
        other.media_id = "OTHER";
        other.profile = "DVD+R";
        other.blank = false;
        other.free_bytes = 1'000'000;
        std::lock_guard lock(drives.mutex);
        drives.media["sim:a"] = other;
    };
    const int before = drives.inspections["sim:a"];
    w.start_burn();
    w.wait_for_workers();
    EXPECT_EQ(w.reviews, 1);
    // Exactly one more inspection: the check made after the review.
    EXPECT_EQ(drives.inspections["sim:a"], before + 1) << "looked at again after the review";
    ASSERT_FALSE(w.boxes.empty());
    EXPECT_EQ(w.boxes.back().first, "Disc changed");
    for (const char* change : {"A different disc", "from BD-R sequential recording to DVD+R", "no longer blank"})
        EXPECT_THAT(w.boxes.back().second.toStdString(), HasSubstr(change));
    EXPECT_EQ(w.status_text(), "Burn not started: the disc changed.");
    EXPECT_EQ(w.burn_dialog(), nullptr);
    ASSERT_TRUE(w.media());
    EXPECT_EQ(w.media()->media_id, "OTHER") << "the window shows the disc that is there now";
}

// The burn button may be enabled, but start_burn refuses while a probe or eject is running and
// never opens the review.
TEST_F(WindowFixture, NoBurnStartsWhileTheDriveIsBeingLookedAtOrEjected) {
    drives.add("sim:a", blank_bd("sim:a"));
    TestWindow& w = open();
    dir.write("src/a.txt", "alpha");
    ASSERT_TRUE(w.scan({qpath(dir / "src")}));
    w.wait_for_workers();
    drives.hold("sim:a", true);
    w.refresh_media();
    ASSERT_TRUE(w.any_worker_running());
    w.start_burn();
    EXPECT_EQ(w.reviews, 0);
    EXPECT_EQ(w.status_text(), "The drive is busy. Start the burn again when the disc check or eject has finished.");
    drives.hold("sim:a", false);
    w.wait_for_workers();
}

// Closing is refused with a box giving the reason while the probe is held; once the workers end,
// the close succeeds.
TEST_F(WindowFixture, ClosingWithAWorkerRunningIsRefusedWithTheReasonUntilItEnds) {
    drives.add("sim:a", blank_bd("sim:a"));
    TestWindow& w = open();
    w.show();
    drives.hold("sim:a", true);
    w.refresh_media();
    ASSERT_TRUE(w.any_worker_running());
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(w.isVisible());
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].first, "Operation in progress");
    EXPECT_EQ(w.boxes[0].second,
              "Wait for the current operation to finish, or stop verification, before closing Kelvora.");
    drives.hold("sim:a", false);
    ASSERT_TRUE(w.wait_for_workers());
    EXPECT_TRUE(w.close());
    EXPECT_FALSE(w.isVisible());
}

}  // namespace
}  // namespace kelvora::testing
