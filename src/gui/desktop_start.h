// How the desktop application comes up and goes down: the lifecycle marker, the window in two steps, the
// hand-off from an update that has just been installed, the first notices, and the clean mark after the loop.
#pragma once

#include <QPointer>
#include <filesystem>
#include <functional>
#include <memory>

#include "diagnostics/lifecycle.h"
#include "gui/main_window.h"

namespace kelvora {

class IncidentPresenter;

inline constexpr const char* NO_DRIVE_TITLE = "No optical drive found";
inline constexpr const char* NO_DRIVE_TEXT = "No optical drive was detected. You can still report a problem from Help.";

struct DesktopOptions {
    /// Where the lifecycle marker lives; empty: the state directory.
    std::filesystem::path marker_dir;
    WindowServices services;
    /// Creates the bare window (its set-up comes after); empty: a MainWindow. Tests pass windows that answer
    /// their own message boxes.
    std::function<MainWindow*(WindowServices)> make_window;
};

/// One run of the desktop application on an existing Qt application and incident presenter.
class DesktopRun {
public:
    DesktopRun(IncidentPresenter& presenter, DesktopOptions options);
    /// Releases the marker without the clean mark, unless `finish` already marked it.
    ~DesktopRun();
    DesktopRun(const DesktopRun&) = delete;
    DesktopRun& operator=(const DesktopRun&) = delete;

    /// Takes the marker, then builds and shows the window, completes an update hand-off and posts the first
    /// notices. A failure on the way is offered to the presenter as an unsafe start-up incident; the run
    /// goes on, so that the user can report it.
    void start();
    /// Runs the event loop, marks the run clean and returns the loop's status.
    int exec();
    /// The clean mark after the event loop; the presenter is shut down in every case.
    int finish(int loop_status);

    MainWindow* window() const { return window_; }
    bool previous_unclean() const { return unclean_; }

private:
    void build_window();
    void complete_update_handoff();
    void first_notices();

    IncidentPresenter& presenter_;
    DesktopOptions options_;
    LifecycleMarker marker_;
    QPointer<MainWindow> window_;
    std::unique_ptr<MainWindow> owned_window_;
    bool unclean_ = false;
    bool finished_ = false;
};

/// Posts the no-drive notice when the window is not waiting for an update's commit and has no drive to
/// offer (an empty list or only the placeholder entry).
void post_no_drive_notice(MainWindow& window);

}  // namespace kelvora
