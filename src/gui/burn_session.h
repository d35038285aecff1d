// What the window keeps of a burn between the burn button and the end of its worker; private to the window.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/project.h"
#include "diagnostics/attempt_log.h"
#include "diagnostics/incident.h"
#include "gui/main_window.h"
#include "workflows/burn_setup.h"
#include "workflows/session_burn.h"

namespace kelvora {

/// Everything the flow knows between the burn button and the launch.
struct MainWindow::BurnPlan {
    bool dry_run = false;
    std::string device;
    SessionChoice session;
    std::optional<std::string> builder_name;
    Project project;
    MediaInfo medium;
    int speed = 0;
    ReviewChoice choice;
};

/// What a running burn needs to stay alive until its worker has ended.
struct MainWindow::BurnSession {
    bool dry_run = false;
    BurnMode burn_mode = BurnMode::SINGLE_SESSION;
    std::string device;
    std::unique_ptr<AttemptLog> log;
    PendingVerificationStore store;
    WriterSetup writer;
    std::unique_ptr<BurnRun> run;
    Project project;
    BurnRequest request;
};

}  // namespace kelvora
