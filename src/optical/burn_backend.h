// What an engine sees of a writer: a backend validates a prepared job, turns it into the exact argument
// vector it will run, writes it while reporting progress, and reports one outcome at the end. The real
// writer and the simulation both sit behind this interface, so an engine never knows which one it drives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"
#include "core/process.h"

namespace kelvora {

struct BackendCapabilities {
    bool supports_eject = false;
    bool supports_speed_selection = false;
    /// True for the simulation: no confirmation, write gate or pending-verification record applies.
    bool dry_run = false;

    bool operator==(const BackendCapabilities&) const = default;
};

using ProgressCallback = std::function<void(const BurnProgress& progress)>;
using OutcomeCallback = std::function<void(const BurnOutcome& outcome)>;
using OutputCallback = std::function<void(const std::string& line)>;

/// Asks whether a new real write may start; throws a BurnError (the update policy's UpdateRequired among
/// them) when it may not. Whoever builds a real backend supplies it, since the policy lives above this layer.
using WriteGate = std::function<void()>;

/// (success, message) of a drive action.
using DriveActionResult = std::pair<bool, std::string>;

class BurnBackend {
public:
    virtual ~BurnBackend() = default;

    /// "cdrskin" or "dryrun".
    virtual std::string name() const = 0;
    virtual BackendCapabilities capabilities() const = 0;

    /// Validates the job and returns the argument vector that `start` will run; throws BurnError on any
    /// invalid input.
    virtual std::vector<std::string> prepare(const PreparedJob& job) const = 0;

    /// Begins the write and returns at once. `on_progress` gets snapshots and `on_finished` exactly one
    /// outcome, both on the backend's own thread; `on_output` (optional) gets every raw output line. Every
    /// refusal is a BurnError thrown before anything is written; failures of the running write arrive only
    /// as an unsuccessful outcome. Returns the running process, owned by the backend and valid until the
    /// next `start` or the backend's end, or null when no process runs. A second `start` while a write is
    /// still running is refused. The callbacks must not start, or destroy, the backend that calls them.
    virtual StreamHandle* start(const PreparedJob& job, bool explicit_confirmation, ProgressCallback on_progress,
                                OutcomeCallback on_finished, OutputCallback on_output = {}) = 0;

    /// Asks the running write to stop; its outcome still arrives through `on_finished`. Any thread.
    virtual void cancel() = 0;

    /// Ejects and loads the medium again so that the kernel sees what was just written. Absent when the
    /// backend has no such action.
    virtual std::optional<DriveActionResult> reload_media(const std::string& device) {
        (void)device;
        return std::nullopt;
    }
};

}  // namespace kelvora
