// The write pipeline without a drive: the same validation and vector as the real writer, then a simulated
// write at a set rate through the same callbacks, optionally after replaying saved cdrskin output through
// the real progress parser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "optical/burn_backend.h"
#include "optical/write_thread.h"

namespace kelvora {

class DryRunBackend final : public BurnBackend {
public:
    /// 24 MiB/s.
    static constexpr double DEFAULT_SPEED_BYTES_PER_S = 25'165'824.0;
    static constexpr double TICK_S = 0.05;
    static constexpr const char* NOTICE = "Kelvora dry-run backend: no physical media will be written.";

    /// Throws std::invalid_argument unless the rate is a finite number above zero. The simulation tick
    /// sleeps on `clock`.
    explicit DryRunBackend(double speed_bytes_per_s = DEFAULT_SPEED_BYTES_PER_S,
                           std::optional<std::filesystem::path> fixture_path = std::nullopt,
                           const Clock& clock = system_clock());
    /// Stops a running simulation and waits for its thread.
    ~DryRunBackend() override;
    DryRunBackend(const DryRunBackend&) = delete;
    DryRunBackend& operator=(const DryRunBackend&) = delete;

    std::string name() const override { return "dryrun"; }
    BackendCapabilities capabilities() const override { return {false, true, true}; }

    /// The real writer's vector with "cdrskin" as the tool, after "(dry-run)".
    std::vector<std::string> prepare(const PreparedJob& job) const override;
    /// Ignores the confirmation; returns null, since no process runs.
    StreamHandle* start(const PreparedJob& job, bool explicit_confirmation, ProgressCallback on_progress,
                        OutcomeCallback on_finished, OutputCallback on_output = {}) override;
    void cancel() override;

    /// Waits for the simulation to end (at most `timeout_s` seconds when given); true when it has. Not
    /// from inside the callbacks, which run on the simulation thread.
    bool wait(std::optional<double> timeout_s = std::nullopt);

    double speed_bytes_per_s() const { return speed_bytes_per_s_; }
    const std::optional<std::filesystem::path>& fixture_path() const { return fixture_path_; }

private:
    void simulate(std::int64_t total, double start_s, const ProgressCallback& on_progress,
                  const OutcomeCallback& on_finished);

    double speed_bytes_per_s_;
    std::optional<std::filesystem::path> fixture_path_;
    const Clock& clock_;
    // Last, so that its thread has ended before anything it uses goes.
    WriteThread writer_;
};

}  // namespace kelvora
