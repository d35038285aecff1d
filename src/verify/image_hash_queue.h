// Hashes files of an image on worker threads while the caller walks the manifest in order: the caller queues
// each file's extents ahead and takes the outcomes back in the order it queued them, so reports, progress and
// stop requests stay on the caller's thread and in manifest order. Without workers the caller hashes each file
// itself when it takes it, which keeps a disc's reads in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "discimage/image_reader.h"

namespace kelvora {

class ImageHashQueue {
public:
    struct Outcome {
        /// The bytes still give the checksum an earlier check took of them after proving them with SHA-256.
        bool same_as_before = false;
        /// Otherwise their SHA-256 and how many there were.
        std::string sha256;
        std::int64_t size = 0;
        /// Why they could not be read; nothing else is set then.
        std::optional<std::string> error;
    };

    /// `workers` threads read and hash, started once two files are queued; 0 leaves all of it to `take`.
    ImageHashQueue(std::shared_ptr<const discimage::SectorReader> source, unsigned workers);
    /// Abandons what is queued and joins the workers.
    ~ImageHashQueue();
    ImageHashQueue(const ImageHashQueue&) = delete;
    ImageHashQueue& operator=(const ImageHashQueue&) = delete;

    /// Queues one file. With `before` (a checksum taken when the bytes were proved), the file is first read
    /// for that checksum only, and hashed with SHA-256 only when it differs.
    void push(discimage::DataExtents extents, std::optional<std::uint64_t> before);
    std::size_t queued() const;
    /// Whether files are read on workers: the caller may then queue far ahead.
    bool parallel() const { return wanted_workers_ > 0; }

    /// The outcome of the oldest queued file. `stop` is asked before each of its chunks is used and `progress`
    /// told the bytes after it, in order and once per chunk, as if the caller read the file itself; `idle` may
    /// queue more while the caller waits. A stop reason raises HashingStopped with the bytes used before it.
    Outcome take(const HashProgress& progress, const StopCheck& stop, const std::function<void()>& idle = {});

private:
    struct Slot {
        discimage::DataExtents extents;
        std::optional<std::uint64_t> before;
        std::uint64_t length = 0;
        bool claimed = false;
        bool done = false;
        std::vector<std::int64_t> chunk_ends;  // the bytes read after each chunk, in order
        Outcome outcome;
    };
    /// Reads the slot's file: `go_on` is asked before each chunk is used and gives up by returning false (which
    /// leaves by a private exception), `after` is told the bytes used so far.
    Outcome hash(const Slot& slot, const std::function<bool(std::int64_t)>& go_on,
                 const std::function<void(std::int64_t)>& after) const;
    void work();
    void start_workers();
    bool threaded() const { return !workers_.empty(); }

    std::shared_ptr<const discimage::SectorReader> source_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable read_;
    std::deque<Slot> slots_;
    std::size_t unclaimed_ = 0;
    std::atomic<bool> abandoned_{false};
    const unsigned wanted_workers_;
    std::vector<std::thread> workers_;
};

/// How many workers hash an image target: none for a block device (a disc reads best in order), a few for a
/// file, which is read from the page cache or a disk that serves parallel reads.
unsigned image_hash_workers(const std::filesystem::path& target);

}  // namespace kelvora
