// Shared pieces of the write-backend tests: image files with their descriptions, prepared jobs on common
// media, and a collector for what a backend reports from its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/models.h"
#include "optical/burn_backend.h"
#include "support/temp_dir.h"

namespace kelvora::testing {

/// Writes an image file of `bytes` bytes (a repeating pattern, or a hole when `sparse`) and describes it.
ImageInfo make_image(const std::filesystem::path& path, std::int64_t bytes, bool sparse = false);

/// A blank DVD+R that offers 4, 6 and 8x and 4.7 GB.
MediaInfo blank_dvd(const std::string& device = "/dev/sr0");

/// A single-session job at 4x onto a blank DVD+R.
PreparedJob single_session_job(const ImageInfo& image, const std::string& device = "/dev/sr0");

/// A multisession job appending at `write_lba` to a DVD+R that already holds a session.
PreparedJob appending_job(const ImageInfo& image, std::int64_t write_lba, bool keep_open);

/// Polls `condition` every 10 ms in real time until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// Everything a backend reports, collected from whichever thread reports it.
class Reports {
public:
    ProgressCallback on_progress();
    OutcomeCallback on_finished();
    OutputCallback on_output();

    /// Waits in real time for the first outcome; false when none came.
    bool wait_for_outcome(double timeout_s = 60.0);

    std::vector<BurnProgress> progress() const;
    std::vector<BurnOutcome> outcomes() const;
    std::vector<std::string> output() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BurnProgress> progress_;
    std::vector<BurnOutcome> outcomes_;
    std::vector<std::string> output_;
};

}  // namespace kelvora::testing
