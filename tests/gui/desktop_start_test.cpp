// The desktop start: the lifecycle marker across clean, crashed and following runs, the first notices, the
// hand-off from an update that was just installed, and unusable hand-off descriptors.
#include "gui/desktop_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>
#include <cstdlib>

#include "core/app.h"
#include "core/posix_file.h"
#include "gui/incident_presenter.h"
#include "offline_updates.h"
#include "support/temp_dir.h"
#include "updates/handoff.h"

namespace kelvora::testing {
namespace {

namespace fs = std::filesystem;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        read = UniqueFd(fds[0]);
        write = UniqueFd(fds[1]);
    }
};

// What is waiting in a pipe now, without blocking; "<open>" when nothing is there and the writer is still open.
std::string pending_bytes(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::fcntl(fd, F_SETFL, flags);
    if (n < 0) return "<open>";
    return std::string(buffer, static_cast<std::size_t>(n));
}

class DesktopStartTest : public ::testing::Test {
protected:
    DesktopStartTest() {
        ::unsetenv(UPDATE_READY_FD_VARIABLE);
        ::unsetenv(UPDATE_COMMIT_FD_VARIABLE);
        QObject::connect(&presenter, &IncidentPresenter::requested, &presenter,
                         [this](const Incident& incident, bool unsafe) { offers.emplace_back(incident, unsafe); });
    }
    ~DesktopStartTest() override {
        ::unsetenv(UPDATE_READY_FD_VARIABLE);
        ::unsetenv(UPDATE_COMMIT_FD_VARIABLE);
    }

    DesktopOptions options() {
        DesktopOptions result;
        result.marker_dir = dir / "state";
        WindowServices& services = result.services;
        services.list_drives = [this] {
            ++listings;
            return drives;
        };
        services.find_drive = [](const std::string&) { return std::optional<DriveInfo>(); };
        services.inspect_medium = [](const std::string&) {
            MediaInspection inspection;
            inspection.code = ErrorCode::NO_MEDIUM;
            inspection.message = "No disc in the drive.";
            return inspection;
        };
        services.drive_status = [](const std::string&) { return OpticalDriveStatus{}; };
        services.disc_content = [](const std::string&) { return std::optional<std::vector<ProjectItem>>(); };
        services.pending_root = dir / "pending";
        services.probe_interval_ms = 60'000;
        services.updates = offline_updates(dir.path());
        // A test that never commits must not wait the full time.
        services.updates.commit_timeout_s = 10.0;
        return result;
    }

    int no_drive_boxes(MainWindow* window) {
        int count = 0;
        for (auto* box : window->findChildren<QMessageBox*>())
            if (box->windowTitle() == NO_DRIVE_TITLE && box->text() == NO_DRIVE_TEXT) ++count;
        return count;
    }

    std::string marker() { return read_all(dir / "state" / std::string(LIFECYCLE_MARKER_NAME)); }

    TempDir dir;
    std::vector<DriveInfo> drives;
    int listings = 0;
    IncidentPresenter presenter;
    std::vector<std::pair<Incident, bool>> offers;
};

TEST_F(DesktopStartTest, TheMarkerTellsTheNextStartHowThePreviousRunEnded) {
    {
        // A run that never reaches the clean mark: a crash, a kill, a failure out of the event loop.
        DesktopRun crashed(presenter, options());
        crashed.start();
        QTest::qWait(50);
        EXPECT_FALSE(crashed.previous_unclean());
        EXPECT_EQ(no_drive_boxes(crashed.window()), 1);
        EXPECT_EQ(marker(), MARKER_RUNNING);
    }
    EXPECT_EQ(marker(), MARKER_RUNNING);
    offers.clear();
    {
        DesktopRun next(presenter, options());
        next.start();
        QTest::qWait(50);
        EXPECT_TRUE(next.previous_unclean());
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_EQ(offers[0].first.error_code, "UNCLEAN_SHUTDOWN");
        EXPECT_FALSE(offers[0].second) << "an unclean start is offered, not quarantined";
        EXPECT_EQ(no_drive_boxes(next.window()), 0) << "the unclean offer replaces the no-drive notice";
        EXPECT_FALSE(next.window()->quarantined());
        // The reporter is opened by a queued presentation, which a slow (sanitized) run reaches later.
        ASSERT_TRUE(QTest::qWaitFor([&] { return presenter.dialog() != nullptr; }, 10000));
        presenter.dialog()->reject();
        EXPECT_EQ(next.finish(0), 0);
    }
    EXPECT_EQ(marker(), MARKER_CLOSED);
    offers.clear();
    {
        drives.push_back(DriveInfo{});
        drives.back().device = "/dev/sr0";
        DesktopRun clean(presenter, options());
        clean.start();
        QTest::qWait(50);
        EXPECT_FALSE(clean.previous_unclean());
        EXPECT_TRUE(offers.empty());
        EXPECT_EQ(no_drive_boxes(clean.window()), 0) << "a machine with a drive needs no notice";
        clean.finish(0);
    }
}

TEST_F(DesktopStartTest, AnUnwritableStateFolderIsLoggedAndTheRunGoesOn) {
    fs::create_directories(dir / "state");
    // The marker's place is taken by a folder, which no user or root can open as the marker file.
    fs::create_directories(dir / "state" / std::string(LIFECYCLE_MARKER_NAME));
    DesktopRun run(presenter, options());
    run.start();
    QTest::qWait(50);
    EXPECT_FALSE(run.previous_unclean());
    EXPECT_TRUE(offers.empty());
    ASSERT_NE(run.window(), nullptr);
    EXPECT_TRUE(run.window()->isVisible());
    EXPECT_EQ(no_drive_boxes(run.window()), 1);
}

TEST_F(DesktopStartTest, AnInstalledUpdateIsAcknowledgedAndTheWindowWaitsForTheCommit) {
    Pipe ready, commit;
    ::setenv(UPDATE_READY_FD_VARIABLE, std::to_string(ready.write.get()).c_str(), 1);
    ::setenv(UPDATE_COMMIT_FD_VARIABLE, std::to_string(commit.read.get()).c_str(), 1);
    // The program owns both ends from here; the end of file below shows that it closed the acknowledgement's.
    (void)ready.write.release();
    (void)commit.read.release();

    DesktopRun run(presenter, options());
    run.start();
    MainWindow* window = run.window();
    ASSERT_NE(window, nullptr);
    // The commit wait runs before the acknowledgement is written, which is written whole and closed.
    EXPECT_TRUE(window->update_services()->busy());
    EXPECT_EQ(read_once(ready.read.get(), 256, 5.0).value_or("<none>"),
              acknowledgement_message(APP_VERSION, channel()));
    EXPECT_EQ(read_once(ready.read.get(), 256, 5.0).value_or("<none>"), "") << "the acknowledgement end is closed";
    EXPECT_EQ(std::getenv(UPDATE_READY_FD_VARIABLE), nullptr);
    EXPECT_EQ(std::getenv(UPDATE_COMMIT_FD_VARIABLE), nullptr);

    QTest::qWait(50);
    EXPECT_TRUE(window->update_bootstrap());
    EXPECT_FALSE(window->centralWidget()->isEnabled());
    EXPECT_EQ(no_drive_boxes(window), 0) << "nothing is offered before the commit";
    EXPECT_TRUE(offers.empty());
    EXPECT_EQ(listings, 0) << "the drives are left alone until the update is committed";
    window->start_burn();
    window->eject_disc();
    EXPECT_FALSE(window->any_worker_running());

    ASSERT_TRUE(write_message(commit.write.get(), COMMIT_MESSAGE));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->update_bootstrap(); }, 10000));
    EXPECT_TRUE(window->centralWidget()->isEnabled());
    EXPECT_GT(listings, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return no_drive_boxes(window) == 1; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(no_drive_boxes(window), 1);
    run.finish(0);
}

// A value that names no usable pipe end is a start-up failure: nothing is written to any descriptor and none
// is closed; the helper rolls back on its own time limit.
TEST_F(DesktopStartTest, UnusableHandOffDescriptorsAreAStartUpFailureThatTouchesNoDescriptor) {
    struct Case {
        const char* name;
        std::function<std::string(const Pipe&)> ready;
        std::function<std::optional<std::string>(const Pipe&)> commit;
    };
    const std::vector<Case> cases = {
        {"commit missing", [](const Pipe& p) { return std::to_string(p.write.get()); },
         [](const Pipe&) { return std::optional<std::string>(); }},
        {"standard output", [](const Pipe&) { return std::string("1"); },
         [](const Pipe& p) { return std::optional(std::to_string(p.read.get())); }},
        {"not a number", [](const Pipe&) { return std::string("7x"); },
         [](const Pipe& p) { return std::optional(std::to_string(p.read.get())); }},
        {"ends swapped", [](const Pipe& p) { return std::to_string(p.read.get()); },
         [](const Pipe& p) { return std::optional(std::to_string(p.write.get())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offers.clear();
        Pipe pipe;
        ::setenv(UPDATE_READY_FD_VARIABLE, c.ready(pipe).c_str(), 1);
        if (auto commit = c.commit(pipe))
            ::setenv(UPDATE_COMMIT_FD_VARIABLE, commit->c_str(), 1);
        else
            ::unsetenv(UPDATE_COMMIT_FD_VARIABLE);
        {
            // A failed start closes the application once reported, so each case has a presenter of its own.
            IncidentPresenter own;
            QObject::connect(&own, &IncidentPresenter::requested, &own,
                             [this](const Incident& incident, bool unsafe) { offers.emplace_back(incident, unsafe); });
            DesktopRun run(own, options());
            run.start();
            QTest::qWait(50);
            ASSERT_EQ(offers.size(), 1u);
            EXPECT_EQ(offers[0].first.operation, "startup");
            EXPECT_TRUE(offers[0].second) << "a failed start-up is unsafe";
            ASSERT_NE(run.window(), nullptr);
            EXPECT_TRUE(QTest::qWaitFor([&] { return run.window()->quarantined(); }, 10000));
            EXPECT_NE(::fcntl(pipe.read.get(), F_GETFD), -1);
            EXPECT_NE(::fcntl(pipe.write.get(), F_GETFD), -1);
            EXPECT_EQ(pending_bytes(pipe.read.get()), "<open>") << "nothing was written, the writer is open";
            if (auto* reporter = own.dialog()) reporter->reject();
            run.window()->wait_for_workers();
        }
    }
}

}  // namespace
}  // namespace kelvora::testing
