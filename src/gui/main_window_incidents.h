// The window's state for problem reports, its orderly close, the expert details and the sleep inhibitor.
#pragma once

#include <QPointer>
#include <memory>

#include "diagnostics/incident.h"
#include "gui/main_window.h"
#include "gui/problem_reporter.h"
#include "gui/sleep_inhibitor.h"
#include "gui/workers.h"
#include "workflows/expert_details.h"

class QPushButton;
class QTimer;

namespace kelvora {

class ExpertDialog;

struct MainWindow::ReportState {
    ~ReportState();

    /// Evidence of the current or last operation.
    std::unique_ptr<IncidentRecorder> recorder;
    QPointer<DiagnosticDialog> dialog;
    QPushButton* report_button = nullptr;
    QTimer* close_timer = nullptr;
    /// What reporters opened by the window use; tests give a fake transport.
    ReporterOptions reporter_options;
    ExpertSeams expert_seams;
    /// The login manager's when absent at the first hold.
    std::unique_ptr<SleepInhibitor> inhibitor;
    QPointer<TaskWorker> expert_worker;
    QPointer<ExpertDialog> expert_dialog;
};

}  // namespace kelvora
