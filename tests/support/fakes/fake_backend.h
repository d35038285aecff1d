// Stand-ins for what the burn engine drives: a backend that plays a script from a thread of its own, and a
// builder that wraps the real one with hooks between the steps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/builder.h"
#include "optical/burn_backend.h"

namespace kelvora::testing {

/// What the fake writer does once started.
struct WriteScript {
    std::vector<BurnProgress> progress;
    BurnOutcome outcome = success_outcome();
    /// When set, `start` returns a process whose end is this.
    std::optional<StreamResult> process;
    /// Runs inside `start` before anything is reported; a throw refuses the start.
    std::function<void()> on_start;
    /// Holds the outcome back until `cancel`, then reports a cancelled one.
    bool until_cancelled = false;

    static BurnOutcome success_outcome();
    static BurnOutcome failure(ErrorCode code, const std::string& detail, std::optional<int> exit_code = 1);
};

class FakeBackend final : public BurnBackend {
public:
    ~FakeBackend() override;

    std::string name() const override { return dry_run ? "dryrun" : "cdrskin"; }
    BackendCapabilities capabilities() const override { return {!dry_run && can_eject, true, dry_run}; }
    /// The real job checks, then the writer's vector with "cdrskin" as the tool.
    std::vector<std::string> prepare(const PreparedJob& job) const override;
    StreamHandle* start(const PreparedJob& job, bool explicit_confirmation, ProgressCallback on_progress,
                        OutcomeCallback on_finished, OutputCallback on_output = {}) override;
    /// Before a write has started, lost like a stop request cleared by the next start.
    void cancel() override;
    /// Counts the call, runs `on_reload`, then answers `reload`.
    std::optional<DriveActionResult> reload_media(const std::string& device) override;

    /// The simulation or a real writer, as far as the engine can tell.
    bool dry_run = true;
    WriteScript script;
    std::vector<std::string> output_lines{"fake writer line"};
    /// A real writer that cannot eject and reload the disc.
    bool can_eject = true;
    std::optional<DriveActionResult> reload = DriveActionResult{true, "Disc reloaded."};
    std::function<void()> on_reload;
    int reloads = 0;

    int starts() const { return starts_.load(); }
    int cancels_while_running() const { return cancels_while_running_.load(); }
    std::optional<PreparedJob> last_job() const;
    bool last_confirmation() const { return last_confirmation_.load(); }

private:
    class Process;

    std::atomic<int> starts_{0};
    std::atomic<int> cancels_while_running_{0};
    std::atomic<bool> last_confirmation_{false};
    mutable std::mutex mutex_;
    std::condition_variable cancelled_cv_;
    bool running_ = false;
    bool cancelled_ = false;
    std::optional<PreparedJob> last_job_;
    std::unique_ptr<StreamHandle> process_;
    std::thread thread_;
};

/// The real image builder with hooks around `build` and a way to add validation problems.
class HookedBuilder final : public FilesystemBuilder {
public:
    explicit HookedBuilder(FilesystemBuilder& real) : real_(real) {}

    std::string name() const override { return real_.name(); }
    std::string version() const override { return real_.version(); }
    std::pair<bool, std::string> available() const override { return real_.available(); }
    std::vector<LabelIssue> validate_label(const std::string& label) const override {
        return real_.validate_label(label);
    }
    std::int64_t estimate_size(const Project& project) const override { return real_.estimate_size(project); }
    std::string describe() const override { return real_.describe(); }
    void check_tree(const Project& project) const override { real_.check_tree(project); }
    ImageInfo build(const Project& project, const std::string& label, const std::filesystem::path& output,
                    const BuildProgressCallback& progress = {}, const SourceReadControl& control = {}) override;
    ImageInfo build_with_extras(const Project& project, const std::string& label, const std::filesystem::path& output,
                                const std::vector<ExtraFile>& extras, const BuildProgressCallback& progress = {},
                                const SourceReadControl& control = {}) override;
    std::vector<std::string> validate(const ImageInfo& image) const override;

    /// Drops the hooks and problems.
    void reset() {
        before_build = nullptr;
        after_build = nullptr;
        extra_problems.clear();
    }

    std::function<void()> before_build;
    std::function<void()> after_build;
    std::vector<std::string> extra_problems;
    int builds = 0;

private:
    FilesystemBuilder& real_;
};

}  // namespace kelvora::testing
