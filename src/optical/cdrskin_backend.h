// The only backend that writes real media, and only through the external cdrskin: it refuses every job it
// has not been shown to be safe, builds one exact argument vector, runs it without a shell and classifies
// the result. Beside it the small cdrskin tool layer: lookup, version, eject and reload.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/models.h"
#include "core/process.h"
#include "optical/burn_backend.h"
#include "optical/cdrskin_parsers.h"

namespace kelvora {

/// "cdrskin" on the executable search path, or absent.
std::optional<std::filesystem::path> find_cdrskin(ProcessRunner& runner = system_process_runner());

/// The version of the given cdrskin when it exists, else of the one on the search path; absent when there
/// is none or it prints no version banner.
std::optional<CdrskinVersion> detect_version(const std::optional<std::string>& cdrskin_path = std::nullopt,
                                             ProcessRunner& runner = system_process_runner());

/// Refuses, with the first failing check's BurnError, a job that is not safe to write: device, medium
/// state, write address, speed, image file and capacity, then whether the image file is the one described.
void validate_job(const PreparedJob& job);

/// The write vector for a validated job, run with `binary`. Throws BurnError when an argument holds a NUL
/// or a line feed.
std::vector<std::string> cdrskin_write_argv(const PreparedJob& job, const std::string& binary);

/// Levels and speeds seen during one write.
struct WriteSamples {
    std::vector<int> fifo_percent;
    std::vector<int> buffer_percent;
    std::vector<double> speed_x;
};

/// The outcome of a finished write from its whole output, exit code and cancellation; the duration runs
/// from `start_s` on `clock` (0 without a start).
BurnOutcome analyze_result(std::string_view output, std::optional<int> exit_code, bool cancelled,
                           std::optional<double> start_s, const WriteSamples& samples,
                           const Clock& clock = system_clock());

class CdrskinBackend final : public BurnBackend {
public:
    /// `write_gate` runs before every write and must not be empty. An empty or absent `cdrskin_path`
    /// means the tool on the search path.
    explicit CdrskinBackend(WriteGate write_gate, std::optional<std::string> cdrskin_path = std::nullopt,
                            ProcessRunner& runner = system_process_runner(), const Clock& clock = system_clock());
    ~CdrskinBackend() override;
    CdrskinBackend(const CdrskinBackend&) = delete;
    CdrskinBackend& operator=(const CdrskinBackend&) = delete;

    std::string name() const override { return "cdrskin"; }
    BackendCapabilities capabilities() const override { return {true, true, false}; }

    /// The configured cdrskin when it exists, else the one on the search path; BurnError CDRSKIN_MISSING
    /// when there is neither.
    std::string binary() const;

    std::vector<std::string> prepare(const PreparedJob& job) const override;
    StreamHandle* start(const PreparedJob& job, bool explicit_confirmation, ProgressCallback on_progress,
                        OutcomeCallback on_finished, OutputCallback on_output = {}) override;
    void cancel() override;

    /// Opens the tray; the tool's answer is not examined. BurnError DRIVE_GONE for an unexpected device.
    void eject(const std::string& device);
    std::optional<DriveActionResult> reload_media(const std::string& device) override;

    const std::optional<std::string>& cdrskin_path() const { return cdrskin_path_; }

private:
    struct Write;

    WriteGate write_gate_;
    std::optional<std::string> cdrskin_path_;
    ProcessRunner& runner_;
    const Clock& clock_;

    std::mutex mutex_;
    std::shared_ptr<Write> write_;
    std::unique_ptr<StreamHandle> process_;
};

}  // namespace kelvora
