// The one shape of a long task: a progress sink it reports to, a cancel token it honours, and a result record
// it ends with. The burn engine, the multisession engine and the pending retry all take it, so a face drives
// any of them with the same code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/models.h"
#include "core/task.h"
#include "diagnostics/incident.h"
#include "filesystem/builder.h"
#include "optical/burn_backend.h"
#include "verify/manifest.h"

namespace kelvora {

/// All members optional. Building reports arrive from the builder's thread and writing reports from the
/// backend's; the rest from the task's own thread. A face that shows them on another thread must hand them
/// over itself.
struct ProgressSink {
    std::function<void(const Stage& stage)> on_stage;
    ManifestProgress on_hashing;
    BuildProgressCallback on_building;
    ProgressCallback on_writing;
    std::function<void(std::int64_t done, std::int64_t total)> on_verifying;

    void stage(const Stage& stage) const {
        if (on_stage) on_stage(stage);
    }
    void stage(StageKind kind) const { stage(Stage{kind, std::nullopt, false}); }
};

/// How every task ends: OK, or a code with the message a user reads, and the verification report when one was
/// made. Tasks never throw to their caller.
struct TaskResult {
    ErrorCode error_code = ErrorCode::OK;
    std::string error_message;
    /// The pre-write image check when it failed, else the verification of what was written.
    std::optional<VerifyReport> verification;
    /// Present when the task ended on a failure nothing expected, for a problem report.
    std::optional<ExceptionEvidence> exception_evidence;
};

}  // namespace kelvora
