/*
 * Helpers shared by the backend tests. make_image writes an image file of an exact size and
 * returns its description. blank_dvd, single_session_job and appending_job build the media and
 * jobs most tests start from; each builds on the one before it. Reports collects progress, output
 * lines and outcomes under one mutex. wait_for_outcome lets the test thread block until a backend
 * thread has delivered its first outcome.
 */
#include "support/fakes/backend_test_support.h"

#include <fstream>
#include <stdexcept>
#include <thread>

namespace kelvora::testing {

namespace fs = std::filesystem;

ImageInfo make_image(const fs::path& path, std::int64_t bytes, bool sparse) {
    {
        // The stream lives in its own scope, so the file is closed before a sparse file is
        // resized.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot create " + path.string());
        if (!sparse) {
            std::string block(65536, '\0');
            // A linear congruential sequence fills a 64 KiB block, keeping the top byte of each
            // step. Every call yields the same block, so images are reproducible but not all
            // zeros.
            std::uint32_t state = 0x2545F491u;
            for (char& c : block) {
                state = state * 1664525u + 1013904223u;
                c = static_cast<char>(state >> 24);
            }
            // The block is repeated, and the last write is cut short. For example, 100 000 bytes
            // are written as 65 536 and then 34 464.
            for (std::int64_t left = bytes; left > 0;) {
                auto n =
                    static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
                out.write(block.data(), n);
                left -= n;
            }
        }
    }
    // A sparse image is left empty by the stream and only extended here, which gives a hole of
    // `bytes` bytes.
    if (sparse) fs::resize_file(path, static_cast<std::uintmax_t>(bytes));
    // Sectors are 2048 bytes, rounded up: 2048 bytes give 1 sector and 2049 give 2.
    return ImageInfo{path, bytes, (bytes + 2047) / 2048, "udf", "test", "TEST"};
}

MediaInfo blank_dvd(const std::string& device) {
    MediaInfo media;
    media.device = device;
    media.profile = "DVD+R";
    media.media_type = "DVD+R";
    media.capacity_bytes = 4'700'372'992;
    media.free_bytes = 4'700'372'992;
    media.blank = true;
    media.appendable = true;
    media.sessions = 0;
    media.supported_write_speeds = {4, 6, 8};
    media.writable = true;
    return media;
}

PreparedJob single_session_job(const ImageInfo& image, const std::string& device) {
    PreparedJob job;
    job.device = device;
    job.image = image;
    job.speed = 4;
    job.media = blank_dvd(device);
    return job;
}

PreparedJob appending_job(const ImageInfo& image, std::int64_t write_lba, bool keep_open) {
    // Starts from the blank single-session job, then turns the media into an appendable disc that
    // holds one session.
    PreparedJob job = single_session_job(image);
    job.burn_mode = BurnMode::MULTISESSION;
    job.media.blank = false;
    job.media.appendable = true;
    job.media.sessions = 1;
    job.media.next_writable_lba = write_lba;
    // The free space is stated in sectors: 2 171 632 × 2048 bytes.
    job.media.free_bytes = 2'171'632LL * 2048;
    job.write_lba = write_lba;
    job.keep_open = keep_open;
    return job;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds returns true at once,
    // even with a zero limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

ProgressCallback Reports::on_progress() {
    return [this](const BurnProgress& progress) {
        std::lock_guard lock(mutex_);
        progress_.push_back(progress);
    };
}

OutcomeCallback Reports::on_finished() {
    return [this](const BurnOutcome& outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(outcome);
        // Only outcomes wake waiters, because wait_for_outcome waits for nothing else.
        changed_.notify_all();
    };
}

OutputCallback Reports::on_output() {
    return [this](const std::string& line) {
        std::lock_guard lock(mutex_);
        output_.push_back(line);
    };
}

bool Reports::wait_for_outcome(double timeout_s) {
    std::unique_lock lock(mutex_);
    // The predicate returns at once when an outcome arrived before the wait, and it ignores
    // spurious wake-ups.
    return changed_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return !outcomes_.empty(); });
}

std::vector<BurnProgress> Reports::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

std::vector<BurnOutcome> Reports::outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
}

std::vector<std::string> Reports::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

}  // namespace kelvora::testing
