// The update and usage controls against a fake window and fake outside steps: real pipes, real staging
// folders and small shell scripts as the update helper.
#include "gui/desktop_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <QAbstractButton>
#include <QCheckBox>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "gui/update_dialogs.h"
#include "support/temp_dir.h"
#include "support/updates/policy_fixtures.h"
#include "updates/config.h"

namespace fs = std::filesystem;

namespace kelvora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// Every failed, cancelled or refused-at-close installation in these tests ends with this status
// shown for 10000 ms, so tests compare against Status{FAILURE_TEXT, 10000} as the last status.
constexpr const char* FAILURE_TEXT = "Update could not be installed. Your current Kelvora is unchanged.";
// The version the signed test policy offers, as the offer text and release-notes link show;
// running it makes a check report "up to date".
constexpr const char* CURRENT = "1.0.0a2";
// Older than CURRENT, so a check offers an optional update; the fixture starts with this as the
// running version.
constexpr const char* OPTIONAL = "1.0.0a1";
// Old enough that the offer becomes mandatory: the status gains the new-burns suffix and the later
// button lets the user continue with recovery instead.
constexpr const char* MANDATORY = "0.9.0b1";

// One call to the host's status callback: the text and how long it stays in milliseconds, where 0
// is used for offer statuses that stay until replaced.
struct Status {
    QString text;
    int timeout_ms;
    // The defaulted comparison lets ElementsAre and EXPECT_EQ compare recorded vectors of Status
    // directly.
    bool operator==(const Status&) const = default;
};

// gtest picks this overload up by lookup to print a Status in failure messages as the quoted text
// followed by its timeout.
void PrintTo(const Status& status, std::ostream* out) {
    *out << '"' << status.text.toStdString() << "\" " << status.timeout_ms;
}

// The window as the services see it, recording every call.
struct FakeWindow {
    // A real widget so services can parent their dialogs and message boxes to it.
    QWidget window;
    // Reported by bootstrap_mode and cleared only through leave_bootstrap_mode, so a test can see
    // whether the services left bootstrap mode.
    bool bootstrap = false;
    bool critical = false;
    // What close_window returns; false stands for a window that refuses to close, which must make
    // the services treat a ready helper as a failure.
    bool close_allowed = true;
    int close_calls = 0;
    int left_bootstrap = 0;
    // Each set_operations_enabled argument in call order, so tests can check that a disable is
    // followed by exactly one re-enable, e.g. {false, true}.
    std::vector<bool> operations;
    // Each set_media_polling argument in call order, paired with operations in the install tests.
    std::vector<bool> polling;
    int restores = 0;
    int refreshes = 0;
    std::vector<Status> statuses;

    // Returns every recorded value to its initial state so loops can reuse one window between
    // rows; the widget itself is kept.
    void clear() {
        bootstrap = critical = false;
        close_allowed = true;
        close_calls = left_bootstrap = restores = refreshes = 0;
        operations.clear();
        polling.clear();
        statuses.clear();
    }

    // The callbacks capture this, so the FakeWindow must outlive any services built from the
    // returned host.
    DesktopHost host() {
        DesktopHost h;
        h.window = &window;
        h.bootstrap_mode = [this] { return bootstrap; };
        h.leave_bootstrap_mode = [this] {
            ++left_bootstrap;
            bootstrap = false;
        };
        h.critical_activity = [this] { return critical; };
        h.set_operations_enabled = [this](bool on) { operations.push_back(on); };
        h.restore_pending = [this] { ++restores; };
        h.refresh_drives = [this] { ++refreshes; };
        h.set_media_polling = [this](bool on) { polling.push_back(on); };
        h.status = [this](const QString& text, int ms) { statuses.push_back({text, ms}); };
        h.close_window = [this] {
            ++close_calls;
            return close_allowed;
        };
        return h;
    }
};

// Signs the good development payload with the fixture's key and verifies it with the matching
// public key at the fixed test time, so every check in these tests gets the same offer.
Policy test_policy(const testing::SigningKey& key) {
    return verify(testing::signed_document(testing::good_payload("development", "localhost"), key),
                  {{"test-1", key.public_key()}}, "development", testing::TEST_NOW, false, {"localhost"});
}

// A staging folder as `stage` leaves it beside the installed AppImage.
StagedUpdate make_staged(const TempDir& temp) {
    // The installed file the staged update would replace; its name matches what the fixture's
    // appimage_target returns.
    const fs::path target = temp.write("Kelvora.AppImage", "installed");
    // Tests check removal of this exact path, so the prefix plus "test" is how they recognise the
    // folder left by the stage seam.
    const fs::path directory = temp.path() / (std::string(STAGING_PREFIX) + "test");
    fs::create_directory(directory);
    // Owner-only permissions, as a staging folder is left.
    fs::permissions(directory, fs::perms::owner_all);
    // The identity is arbitrary but fixed; the ready-helper test expects identity_json of the same
    // four values among the helper's arguments.
    StagedUpdate staged = StagedUpdate::in(target, directory, FileIdentity{1, 2, 9, 3});
    // Artifact and policy get contents so the staged files exist on disk for the services to hand
    // off or remove.
    std::ofstream(staged.artifact) << "new";
    std::ofstream(staged.policy) << "{}";
    return staged;
}

// Prepends a shell interpreter line and gives the owner execute permission, so the services can
// run the returned path as the update helper.
fs::path write_script(const TempDir& temp, const std::string& name, const std::string& body) {
    const fs::path path = temp.write(name, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Keeps the Qt event loop running while polling done, so results queued from worker threads are
// delivered; false after ms milliseconds without success.
bool wait_for(const std::function<bool()>& done, int ms = 5000) { return QTest::qWaitFor(done, ms); }

class DesktopServicesTest : public ::testing::Test {
protected:
    // The seams replace the network, the installed file, the browser, quitting and telemetry
    // sending; tests overwrite single seams before calling make.
    DesktopServicesTest() {
        seams.running_version = OPTIONAL;
        // Counts every check; with offer_policy false it returns nothing, which the services
        // report as an unavailable check. The cancellation flag is ignored here.
        seams.check_policy = [this](const std::atomic<bool>*) -> std::optional<Policy> {
            ++checks;
            if (!offer_policy) return std::nullopt;
            return test_policy(key);
        };
        seams.appimage_target = [this]() -> std::optional<fs::path> { return temp.path() / "Kelvora.AppImage"; };
        // Records URLs instead of opening them, so tests can assert what the buttons would show.
        seams.open_url = [this](const QUrl& url) { opened.push_back(url.toString()); };
        seams.quit = [this] { ++quits; };
        seams.telemetry.root = temp.path() / "telemetry";
        seams.telemetry.endpoint = std::nullopt;
        // Any attempt to send usage data throws, so nothing in these tests can reach the network
        // even if sending were triggered.
        seams.telemetry.send = [](const std::string&, const RequestOptions&) -> std::string {
            throw std::runtime_error("no network in tests");
        };
        // A fixed day keeps telemetry state independent of the clock.
        seams.telemetry.today = [] { return std::string("2026-12-16"); };
    }

    // Builds services from the seams as they are now and a fresh host; reassigning the pointer
    // destroys any previous services.
    DesktopServices& make() {
        services = std::make_unique<DesktopServices>(window.host(), seams);
        return *services;
    }

    // A download that reports progress, then waits for the cancellation flag and ends as `stage` does.
    void blocking_stage(bool succeed_anyway = false) {
        // Reports full progress once, then polls the cancellation flag every 5 ms; on cancellation
        // it either throws like a cancelled download or, with succeed_anyway, returns a staged
        // folder as if the download finished at that instant.
        seams.stage = [this, succeed_anyway](const fs::path&, const Policy&, const StageOptions& options) {
            options.progress(100, 100);
            while (!options.cancelled->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (succeed_anyway) return make_staged(temp);
            throw std::runtime_error("Download cancelled");
        };
    }

    // A download that completes at once, so the install goes straight on to the helper.
    void finished_stage() {
        seams.stage = [this](const fs::path&, const Policy&, const StageOptions&) { return make_staged(temp); };
    }

    // A check runs on a worker; waiting until busy clears lets its result reach the window before
    // the test inspects it.
    void run_check(bool manual) {
        services->check(manual);
        ASSERT_TRUE(wait_for([this] { return !services->busy(); }));
    }

    // Declared first so it is destroyed last, after services that may still remove staging folders
    // inside it.
    TempDir temp;
    testing::SigningKey key;
    FakeWindow window;
    DesktopSeams seams;
    // When false, check_policy finds nothing.
    bool offer_policy = true;
    int checks = 0;
    int quits = 0;
    std::vector<QString> opened;
    // Declared last so it is destroyed first, while the window, seams and temp folder its
    // callbacks use still exist.
    std::unique_ptr<DesktopServices> services;
};

TEST_F(DesktopServicesTest, CheckResultsShowWhatTheUserAskedForAndOfferNewerVersions) {
    const QString available = "Kelvora 1.0.0a2 is available.";
    const QString mandatory_suffix = " New burns require this update; recovery and readback remain available.";
    struct Row {
        const char* name;
        bool manual;
        bool found;
        const char* version;
        std::vector<Status> statuses;
        // Empty means the check must not create a result box; the same convention holds for offer
        // below.
        QString box;  // empty: no message box
        QMessageBox::Icon icon;
        QString offer;  // empty: no offer
        QString later;
    };
    // Silent checks stay quiet unless there is something to offer; manual checks always answer
    // with a status and a box; offers keep their status with timeout 0.
    const std::vector<Row> rows{
        {"silent current", false, true, CURRENT, {}, "", QMessageBox::NoIcon, "", ""},
        {"manual current",
         true,
         true,
         CURRENT,
         {{"Kelvora is up to date.", 8000}},
         "You have the most recent version.",
         QMessageBox::Information,
         "",
         ""},
        {"silent unavailable", false, false, CURRENT, {}, "", QMessageBox::NoIcon, "", ""},
        {"manual unavailable",
         true,
         false,
         CURRENT,
         {{"Update check unavailable. You can continue using Kelvora.", 8000}},
         "Unable to check for updates. Please try again later.",
         QMessageBox::Warning,
         "",
         ""},
        {"silent optional",
         false,
         true,
         OPTIONAL,
         {{available, 0}},
         "",
         QMessageBox::NoIcon,
         available,
         "Remind me later"},
        {"silent mandatory",
         false,
         true,
         MANDATORY,
         {{available + mandatory_suffix, 0}},
         "",
         QMessageBox::NoIcon,
         available + "\nUpdate before starting a new burn. Recovery, readback and diagnostics remain available.",
         "Continue with recovery / readback"},
    };
    // Each row builds new services so a box or offer from an earlier row cannot be seen again.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        window.statuses.clear();
        // found decides whether the policy seam returns a policy at all.
        offer_policy = row.found;
        seams.running_version = row.version;
        make();
        run_check(row.manual);
        EXPECT_EQ(window.statuses, row.statuses);
        if (row.box.isEmpty()) {
            EXPECT_EQ(services->result_box(), nullptr);
        } else {
            ASSERT_NE(services->result_box(), nullptr);
            EXPECT_EQ(services->result_box()->windowTitle(), "Check for updates");
            EXPECT_EQ(services->result_box()->text(), row.box);
            EXPECT_EQ(services->result_box()->icon(), row.icon);
            // Result boxes are non-modal, so the main window stays usable behind them.
            EXPECT_FALSE(services->result_box()->isModal());
        }
        if (row.offer.isEmpty()) {
            EXPECT_EQ(services->offer_dialog(), nullptr);
        } else {
            UpdateDialog* offer = services->offer_dialog();
            ASSERT_NE(offer, nullptr);
            EXPECT_EQ(offer->windowTitle(), "Update Kelvora");
            EXPECT_EQ(offer->text(), row.offer);
            EXPECT_EQ(offer->later_button()->text(), row.later);
            // The update button is the default, so pressing Enter accepts the offer.
            EXPECT_TRUE(offer->update_button()->isDefault());
            EXPECT_FALSE(offer->isModal());
            EXPECT_EQ(offer->size(), QSize(440, 180));
        }
    }
}

// Even a mandatory update does not open the offer dialog while an optical operation is critical;
// only the status text announces it.
TEST_F(DesktopServicesTest, MandatoryUpdateDuringAnOpticalOperationShowsOnlyTheStatusText) {
    seams.running_version = MANDATORY;
    window.critical = true;
    make();
    run_check(false);
    ASSERT_EQ(window.statuses.size(), 1u);
    EXPECT_THAT(window.statuses[0].text.toStdString(), HasSubstr("New burns require this update"));
    EXPECT_EQ(services->offer_dialog(), nullptr);
}

// Without a writable installed file the update button cannot install, so it opens the download
// instructions instead and nothing else changes.
TEST_F(DesktopServicesTest, OfferButtonsOpenTheReleaseNotesAndWithoutAWritableAppImageTheDownloadPage) {
    seams.appimage_target = [] { return std::optional<fs::path>(); };
    make();
    run_check(false);
    ASSERT_NE(services->offer_dialog(), nullptr);
    // Release notes are clicked first, so opened must hold the notes link before the download
    // page.
    services->offer_dialog()->release_notes_button()->click();
    services->offer_dialog()->update_button()->click();
    EXPECT_THAT(opened, ElementsAre("https://localhost/releases/1.0.0a2/",
                                    QString::fromStdString(build_trust_config().download_instructions)));
    // Opening the download page starts no installation: no busy state, no window toggling and no
    // progress dialog.
    EXPECT_FALSE(services->busy());
    EXPECT_TRUE(window.operations.empty());
    EXPECT_TRUE(window.polling.empty());
    EXPECT_EQ(services->progress_dialog(), nullptr);
}

TEST_F(DesktopServicesTest, InstallationWaitsForOtherWork) {
    make();
    // Each pair sets one blocking condition alone, so each is shown to refuse the install by
    // itself.
    for (auto [bootstrap, critical] : {std::pair{true, false}, std::pair{false, true}}) {
        window.bootstrap = bootstrap;
        window.critical = critical;
        window.statuses.clear();
        services->install(test_policy(key));
        EXPECT_THAT(window.statuses,
                    ElementsAre(Status{"Wait for the current operation to finish before updating.", 8000}));
        EXPECT_FALSE(services->busy());
    }
    // A refused install opens nothing and never disables the window.
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(window.operations.empty());
}

TEST_F(DesktopServicesTest, CancellingTheDownloadRemovesTheStagingFolderAndReenablesTheWindow) {
    // The download completes just as it is cancelled; no helper may start then.
    blocking_stage(true);
    // The helper script creates this file only if it is ever run.
    const fs::path started = temp.path() / "helper-started";
    seams.helper_source = [&] { return write_script(temp, "helper", "touch " + started.string() + "\n"); };
    make();
    services->install(test_policy(key));
    ASSERT_TRUE(services->installing());
    // Installation disables the window's operations and media polling exactly once at the start.
    EXPECT_THAT(window.operations, ElementsAre(false));
    EXPECT_THAT(window.polling, ElementsAre(false));
    QProgressDialog* progress = services->progress_dialog();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->windowTitle(), "Update Kelvora");
    EXPECT_EQ(progress->labelText(), "Downloading and authenticating Kelvora…");
    // A finished download stays below 100 until the helper has taken over.
    ASSERT_TRUE(wait_for([&] { return progress->value() == 99; }));

    // A manual check meanwhile is refused.
    services->check(true);
    // A manual check during an installation is refused with a box instead of starting a second
    // worker.
    ASSERT_NE(services->result_box(), nullptr);
    EXPECT_EQ(services->result_box()->text(), "An update check or installation is already in progress.");

    QPushButton* cancel = progress->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "Cancel");
    cancel->click();
    // The cancelled download still returns a staged folder; the services must remove it instead of
    // handing it to the helper.
    ASSERT_TRUE(wait_for([&] { return !services->busy(); }));
    EXPECT_FALSE(fs::exists(temp.path() / (std::string(STAGING_PREFIX) + "test")));
    EXPECT_THAT(window.operations, ElementsAre(false, true));
    EXPECT_THAT(window.polling, ElementsAre(false, true));
    // The window is re-enabled, its pending work restored once and the failure status shown.
    EXPECT_EQ(window.restores, 1);
    EXPECT_EQ(window.statuses.back(), (Status{FAILURE_TEXT, 10000}));
    EXPECT_EQ(services->progress_dialog(), nullptr);
    EXPECT_EQ(window.close_calls, 0);
    // The helper's marker file is absent, so no helper ran after the cancellation.
    EXPECT_FALSE(fs::exists(started));
}

// Closing during a download cannot close at once: the services cancel the worker and call
// close_window only after it ended, with no quit since no helper took over.
TEST_F(DesktopServicesTest, CloseDuringTheDownloadCancelsItAndClosesOnceTheWorkerEnded) {
    blocking_stage();
    make();
    services->install(test_policy(key));
    services->request_close();
    EXPECT_EQ(window.close_calls, 0);
    ASSERT_TRUE(wait_for([&] { return window.close_calls == 1; }));
    EXPECT_FALSE(services->busy());
    EXPECT_EQ(window.statuses.back(), (Status{FAILURE_TEXT, 10000}));
    EXPECT_EQ(quits, 0);
}

// stop is synchronous: busy clears and the staged folder is gone when it returns, with no
// re-enable or status since the window is going away.
TEST_F(DesktopServicesTest, StopDuringTheDownloadRemovesWhatItStagedAndLeavesTheWindowAlone) {
    // The download completes just as the window goes.
    blocking_stage(true);
    make();
    services->install(test_policy(key));
    ASSERT_TRUE(services->busy());
    services->stop();
    EXPECT_FALSE(services->busy());
    EXPECT_FALSE(fs::exists(temp.path() / (std::string(STAGING_PREFIX) + "test")));
    // Gives queued worker results time to arrive, so the next checks prove none were delivered
    // after stop.
    QTest::qWait(50);
    EXPECT_THAT(window.operations, ElementsAre(false));
    EXPECT_TRUE(window.statuses.empty());
    EXPECT_EQ(window.close_calls, 0);
}

// The check returns a policy only after cancellation, so any offer or box shown here would come
// from a check that was already abandoned.
TEST_F(DesktopServicesTest, CloseDuringTheCheckShowsNoOfferAndClosesOnceTheWorkerEnded) {
    seams.check_policy = [this](const std::atomic<bool>* cancelled) -> std::optional<Policy> {
        while (!cancelled->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return test_policy(key);
    };
    make();
    services->check(true);
    services->request_close();
    EXPECT_EQ(window.close_calls, 0);
    ASSERT_TRUE(wait_for([&] { return window.close_calls == 1; }));
    EXPECT_EQ(services->offer_dialog(), nullptr);
    EXPECT_EQ(services->result_box(), nullptr);
    EXPECT_TRUE(window.statuses.empty());
}

TEST_F(DesktopServicesTest, HelperThatNeverReportsReadyIsEndedAndTheStagingFolderRemoved) {
    const fs::path pid_file = temp.path() / "helper.pid";
    seams.helper_source = [&] {
        // exec keeps the same process, so the recorded pid is the sleeping process the services
        // must end.
        return write_script(temp, "never-ready", "echo $$ > " + pid_file.string() + "\nexec sleep 30\n");
    };
    // The services give up waiting for the helper's ready message after 0.3 s, far before its 30 s
    // sleep ends.
    seams.helper_ready_timeout_s = 0.3;
    finished_stage();
    make();
    services->install(test_policy(key));
    ASSERT_TRUE(wait_for([&] { return !services->busy(); }, 10000));
    EXPECT_FALSE(fs::exists(temp.path() / (std::string(STAGING_PREFIX) + "test")));
    EXPECT_EQ(window.statuses.back(), (Status{FAILURE_TEXT, 10000}));
    EXPECT_EQ(window.close_calls, 0);
    EXPECT_EQ(quits, 0);
    // kill with signal 0 sends nothing and fails once the process no longer exists, proving the
    // helper was ended.
    const pid_t pid = std::stoi(testing::read_all(pid_file));
    EXPECT_EQ(::kill(pid, 0), -1) << "the helper still runs";
}

TEST_F(DesktopServicesTest, ReadyHelperClosesTheWindowAndQuitsUnlessTheWindowStays) {
    // Both close outcomes run in one test; each iteration uses its own folder so staging paths do
    // not collide.
    for (bool close_allowed : {true, false}) {
        SCOPED_TRACE(close_allowed ? "window closes" : "window stays");
        TempDir folder;
        const fs::path args_file = folder.path() / "arguments";
        seams.helper_source = [&] {
            // The script records its arguments one per line, then writes READY to the descriptor
            // named by the ready-descriptor environment variable.
            return write_script(folder, "ready-helper",
                                "printf '%s\\n' \"$@\" > " + args_file.string() +
                                    "\nprintf 'READY\\n' >&\"$KELVORA_HELPER_READY_FD\"\n");
        };
        seams.stage = [&](const fs::path&, const Policy&, const StageOptions&) { return make_staged(folder); };
        window.clear();
        window.close_allowed = close_allowed;
        quits = 0;
        make();
        services->install(test_policy(key));
        ASSERT_TRUE(wait_for([&] { return !services->busy(); }));
        const fs::path staging = folder.path() / (std::string(STAGING_PREFIX) + "test");
        // A ready helper always leads to one close request, whatever the window answers.
        EXPECT_EQ(window.close_calls, 1);
        if (close_allowed) {
            EXPECT_EQ(quits, 1);
            // The helper now owns the staging folder with its own copy.
            EXPECT_TRUE(fs::exists(staging / "new.AppImage"));
            // The helper copy placed in the staging folder has owner-only permissions.
            EXPECT_EQ(fs::status(staging / STAGED_HELPER_NAME).permissions() & fs::perms::all, fs::perms::owner_all);
            // Arguments: installed file, staging folder, the staged identity as JSON, then
            // --parent with this process's id.
            EXPECT_EQ(testing::read_all(args_file),
                      (folder.path() / "Kelvora.AppImage").string() + "\n" + staging.string() + "\n" +
                          identity_json(FileIdentity{1, 2, 9, 3}) + "\n--parent\n" + std::to_string(::getpid()) + "\n");
            // Operations were disabled and never re-enabled, since the window is quitting.
            EXPECT_TRUE(window.operations == std::vector<bool>{false});
            // Destroying the services after the hand-off must leave the staging folder in place.
            services.reset();
            EXPECT_TRUE(fs::exists(staging)) << "a handed-off update is not the program's to remove";
            fs::remove_all(staging);
        } else {
            // A window that stays turns the hand-off into a failure: no quit, staging removed,
            // window re-enabled.
            EXPECT_EQ(quits, 0);
            EXPECT_FALSE(fs::exists(staging));
            EXPECT_EQ(window.statuses.back(), (Status{FAILURE_TEXT, 10000}));
            EXPECT_THAT(window.operations, ElementsAre(false, true));
        }
    }
}

TEST_F(DesktopServicesTest, DestroyingTheServicesDuringTheHelperWaitEndsAtOnce) {
    seams.helper_source = [&] { return write_script(temp, "silent", "exec sleep 30\n"); };
    finished_stage();
    make();
    services->install(test_policy(key));
    // The helper copy appearing in the staging folder shows the services reached the wait for its
    // ready message.
    ASSERT_TRUE(wait_for([&] { return fs::exists(temp.path() / (std::string(STAGING_PREFIX) + "test") / "helper"); }));
    QTest::qWait(100);
    const auto start = std::chrono::steady_clock::now();
    services.reset();
    // Destruction must not wait for the ready timeout or the 30 s helper sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(temp.path() / (std::string(STAGING_PREFIX) + "test")));
}

TEST_F(DesktopServicesTest, CommitWaitEnablesTheWindowOnlyForTheExactCommit) {
    struct Row {
        const char* name;
        std::optional<std::string> written;  // absent: the writer stays open and says nothing
        bool committed;
    };
    // Only "COMMIT\n" commits; the same text without a newline, an empty stream closed by its
    // writer, and silence until the 0.3 s limit all fail.
    for (const Row& row : {Row{"commit", "COMMIT\n", true}, Row{"other text", "COMMIT", false},
                           Row{"writer closed", "", false}, Row{"time-out", std::nullopt, false}}) {
        SCOPED_TRACE(row.name);
        window.clear();
        window.bootstrap = true;
        checks = 0;
        seams.commit_timeout_s = 0.3;
        make();
        QSignalSpy committed(services.get(), &DesktopServices::bootstrapCommitted);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The writer is closed after writing, so the reader sees the bytes followed by end of
        // file.
        if (row.written) {
            ASSERT_EQ(::write(fds[1], row.written->data(), row.written->size()),
                      static_cast<ssize_t>(row.written->size()));
            ::close(fds[1]);
        }
        services->await_commit(fds[0]);
        // The wait runs on a worker, so busy holds as soon as await_commit returns.
        EXPECT_TRUE(services->busy());
        ASSERT_TRUE(wait_for([&] { return !services->busy(); }));
        // In the time-out row the writer stays open until the wait ended, so only the time limit
        // could end it.
        if (!row.written) ::close(fds[1]);
        // A commit leaves bootstrap mode, enables operations, restores pending work, refreshes
        // drives, resumes polling and emits the signal once.
        if (row.committed) {
            EXPECT_EQ(window.close_calls, 0);
            EXPECT_FALSE(window.bootstrap);
            EXPECT_THAT(window.operations, ElementsAre(true));
            EXPECT_EQ(window.restores, 1);
            EXPECT_EQ(window.refreshes, 1);
            EXPECT_THAT(window.polling, ElementsAre(true));
            EXPECT_EQ(committed.count(), 1);
            // The start-up that bootstrap mode held back follows.
            ASSERT_TRUE(wait_for([&] { return checks == 1 && !services->busy(); }));
            EXPECT_TRUE(services->usage_timer_active());
        } else {
            // Any other outcome closes the window without leaving bootstrap mode or enabling
            // anything.
            EXPECT_EQ(window.close_calls, 1);
            EXPECT_EQ(window.left_bootstrap, 0);
            EXPECT_TRUE(window.operations.empty());
            EXPECT_TRUE(window.polling.empty());
            EXPECT_EQ(committed.count(), 0);
            // A short wait shows that no update check follows a failed commit.
            QTest::qWait(20);
            EXPECT_EQ(checks, 0);
        }
    }
}

TEST_F(DesktopServicesTest, PreferencesStoreResetAndDeleteTheIdentifier) {
    make();
    services->preferences_dialog();
    UsageDialog* dialog = services->usage_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Preferences");
    EXPECT_FALSE(dialog->isModal());
    // Sharing starts off and no identifier exists until the user opts in.
    EXPECT_FALSE(dialog->share_box()->isChecked());
    EXPECT_EQ(dialog->identifier_text(), "Installation ID: Not generated");
    EXPECT_THAT(dialog->explanation().toStdString(), HasSubstr("write to " + build_support_address() +
                                                               " and quote your installation ID.\n"
                                                               "Sending is inactive in this build."));

    // Saving with sharing checked enables telemetry and creates an identifier.
    dialog->share_box()->setChecked(true);
    dialog->save();
    EXPECT_TRUE(services->telemetry().enabled());
    const std::string first = services->telemetry().installation_id();
    EXPECT_FALSE(first.empty());
    // A new Telemetry on the same root reads the stored choice, proving it was written to disk.
    EXPECT_TRUE(Telemetry(seams.telemetry).enabled()) << "the choice is on disk";
    EXPECT_TRUE(services->usage_dialog() == nullptr || !services->usage_dialog()->isVisible());

    services->preferences_dialog();
    dialog = services->usage_dialog();
    EXPECT_TRUE(dialog->share_box()->isChecked());
    EXPECT_EQ(dialog->identifier_text(), QString::fromStdString("Installation ID: " + first));
    // Resetting replaces the identifier, updates the label and stores the new value.
    dialog->reset_identifier();
    const std::string second = services->telemetry().installation_id();
    EXPECT_NE(second, first);
    EXPECT_EQ(dialog->identifier_text(), QString::fromStdString("Installation ID: " + second));
    EXPECT_EQ(Telemetry(seams.telemetry).installation_id(), second);

    // Disabling clears both the choice and the identifier on disk, with no error box.
    dialog->disable_and_delete();
    EXPECT_FALSE(dialog->share_box()->isChecked());
    EXPECT_EQ(dialog->identifier_text(), "Installation ID: Not generated");
    Telemetry stored(seams.telemetry);
    EXPECT_FALSE(stored.enabled());
    EXPECT_EQ(stored.installation_id(), "");
    EXPECT_EQ(dialog->error_box(), nullptr);

    // The privacy button is found by its label among the dialog's buttons.
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == "Privacy information") button->click();
    EXPECT_THAT(opened, ElementsAre(QString::fromStdString("https://" + build_website_host() + "/privacy-policy/")));
}

TEST_F(DesktopServicesTest, APreferenceThatCannotBeSavedWarnsAndKeepsTheDialogOpen) {
    // A file where the folder should be: no user, root included, can create the preferences there.
    seams.telemetry.root = temp.write("blocked", "") / "telemetry";
    make();
    services->preferences_dialog();
    UsageDialog* dialog = services->usage_dialog();
    dialog->share_box()->setChecked(true);
    // Saving fails because the root's parent is a file; the dialog must warn instead of closing.
    dialog->save();
    ASSERT_NE(dialog->error_box(), nullptr);
    EXPECT_EQ(dialog->error_box()->windowTitle(), "Preferences unavailable");
    EXPECT_EQ(dialog->error_box()->text(), "The usage preference could not be saved.");
    EXPECT_EQ(dialog->error_box()->icon(), QMessageBox::Warning);
    // Processes pending events so a queued close of the dialog would have happened before the
    // checks.
    QTest::qWait(0);
    EXPECT_EQ(services->usage_dialog(), dialog);
    EXPECT_TRUE(dialog->isVisible());
    // The failed save leaves telemetry disabled.
    EXPECT_FALSE(services->telemetry().enabled());
}

TEST_F(DesktopServicesTest, AboutShowsVersionAndChannel) {
    make();
    services->about();
    ASSERT_NE(services->about_box(), nullptr);
    EXPECT_EQ(services->about_box()->windowTitle(), "About Kelvora");
    // The about text is the name with the build version, the channel and the tagline on separate
    // lines.
    EXPECT_EQ(services->about_box()->text(),
              QString::fromStdString("Kelvora " + std::string(APP_VERSION) + "\nChannel: " + channel() +
                                     "\nDisc burning you can trust."));
}

TEST(FindUpdateHelper, LooksBesideTheProgramThenInTheBuildTreesHelperFolder) {
    TempDir temp;
    temp.write("prefix/bin/kelvora-gui", "");
    temp.write("prefix/bin/kelvora-update-helper", "");
    temp.write("build/src/gui/kelvora-gui", "");
    temp.write("build/src/helper/kelvora-update-helper", "");
    temp.write("bare/bin/kelvora-gui", "");
    temp.mkdir("bare/helper/kelvora-update-helper");
    // The helper beside the program wins when present.
    EXPECT_EQ(find_update_helper(temp / "prefix/bin/kelvora-gui"), temp / "prefix/bin/kelvora-update-helper");
    // Otherwise the helper folder next to the program's folder in a build tree is used.
    EXPECT_EQ(find_update_helper(temp / "build/src/gui/kelvora-gui"), temp / "build/src/helper/kelvora-update-helper");
    // A directory with the helper's name is not accepted, so nothing is found and the path is
    // empty.
    EXPECT_EQ(find_update_helper(temp / "bare/bin/kelvora-gui"), fs::path());
}

}  // namespace
}  // namespace kelvora
