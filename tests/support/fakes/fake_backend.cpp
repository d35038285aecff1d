/*
 * A scriptable write backend and a hooked image builder for the engine tests. FakeBackend::start
 * records the job, checks it and builds the same argument vector a real cdrskin write would use.
 * It then replays the script on its own thread: output lines first, then progress, then the
 * outcome, or a cancellation once cancel() is called when the script says to wait for one.
 * Counters and the last job are shared between the test and that thread through atomics and the
 * mutex. HookedBuilder forwards to a real builder, counts builds, runs hooks around each build and
 * adds chosen validation problems.
 */
#include "support/fakes/fake_backend.h"

#include "optical/cdrskin_backend.h"

namespace kelvora::testing {

BurnOutcome WriteScript::success_outcome() {
    BurnOutcome outcome;
    outcome.success = true;
    outcome.exit_code = 0;
    outcome.duration_s = 1.25;
    return outcome;
}

// A failed outcome: `success` keeps its default, and the exit code may be left empty.
BurnOutcome WriteScript::failure(ErrorCode code, const std::string& detail, std::optional<int> exit_code) {
    BurnOutcome outcome;
    outcome.exit_code = exit_code;
    outcome.error_code = code;
    outcome.error_detail = detail;
    return outcome;
}

// The process handle returned to callers only answers `wait` with the scripted StreamResult.
// Starting and cancelling it do nothing.
class FakeBackend::Process final : public StreamHandle {
public:
    explicit Process(StreamResult result) : result_(std::move(result)) {}
    void start() override {}
    void cancel(double) override {}
    StreamResult wait(std::optional<double>) override { return result_; }

private:
    StreamResult result_;
};

FakeBackend::~FakeBackend() {
    // Cancelling first releases a thread that waits for cancellation, so the join cannot block
    // forever.
    cancel();
    if (thread_.joinable()) thread_.join();
}

std::optional<DriveActionResult> FakeBackend::reload_media(const std::string&) {
    ++reloads;
    if (on_reload) on_reload();
    return reload;
}

std::vector<std::string> FakeBackend::prepare(const PreparedJob& job) const {
    validate_job(job);
    return cdrskin_write_argv(job, "cdrskin");
}

StreamHandle* FakeBackend::start(const PreparedJob& job, bool explicit_confirmation, ProgressCallback on_progress,
                                 OutcomeCallback on_finished, OutputCallback on_output) {
    // Only one run exists at a time: the previous thread is joined before its std::thread is
    // replaced.
    if (thread_.joinable()) thread_.join();
    starts_.fetch_add(1);
    last_confirmation_.store(explicit_confirmation);
    {
        std::lock_guard lock(mutex_);
        last_job_ = job;
    }
    if (script.on_start) script.on_start();
    // The job check may throw here, before `running_` is set and before any thread starts. The
    // start is still counted and the job still recorded.
    prepare(job);
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        cancelled_ = false;
    }
    process_.reset();
    if (script.process) process_ = std::make_unique<Process>(*script.process);
    // The script and output lines are copied into the thread, so a test that changes them after
    // start does not affect the run in progress.
    thread_ = std::thread([this, script = script, lines = output_lines, on_progress, on_finished, on_output] {
        if (on_output)
            for (const auto& line : lines) on_output(line);
        for (const auto& progress : script.progress)
            if (on_progress) on_progress(progress);
        BurnOutcome outcome = script.outcome;
        if (script.until_cancelled) {
            std::unique_lock lock(mutex_);
            // The wait holds the mutex, and cancel() sets `cancelled_` under the same mutex, so a
            // cancel that came first is still seen.
            cancelled_cv_.wait(lock, [this] { return cancelled_; });
            outcome = WriteScript::failure(ErrorCode::CANCELLED, "cancelled by user", std::nullopt);
            outcome.cancelled = true;
        }
        {
            std::lock_guard lock(mutex_);
            // running_ is cleared before on_finished runs, so a cancel() arriving after the
            // outcome is neither counted nor effective.
            running_ = false;
        }
        if (on_finished) on_finished(outcome);
    });
    // This is null unless the script provides a process result.
    return process_.get();
}

void FakeBackend::cancel() {
    std::lock_guard lock(mutex_);
    // A cancel with nothing running is ignored and leaves cancels_while_running_ unchanged.
    if (!running_) return;
    cancelled_ = true;
    cancels_while_running_.fetch_add(1);
    cancelled_cv_.notify_all();
}

std::optional<PreparedJob> FakeBackend::last_job() const {
    std::lock_guard lock(mutex_);
    return last_job_;
}

ImageInfo HookedBuilder::build(const Project& project, const std::string& label, const std::filesystem::path& output,
                               const BuildProgressCallback& progress, const SourceReadControl& control) {
    return build_with_extras(project, label, output, {}, progress, control);
}

ImageInfo HookedBuilder::build_with_extras(const Project& project, const std::string& label,
                                           const std::filesystem::path& output, const std::vector<ExtraFile>& extras,
                                           const BuildProgressCallback& progress, const SourceReadControl& control) {
    ++builds;
    if (before_build) before_build();
    // The hooks run on the caller's thread, just before and just after the real build. A throw
    // from before_build skips the build.
    auto image = real_.build_with_extras(project, label, output, extras, progress, control);
    if (after_build) after_build();
    return image;
}

std::vector<std::string> HookedBuilder::validate(const ImageInfo& image) const {
    auto problems = real_.validate(image);
    // The configured extra problems follow the real builder's own problems.
    problems.insert(problems.end(), extra_problems.begin(), extra_problems.end());
    return problems;
}

}  // namespace kelvora::testing
