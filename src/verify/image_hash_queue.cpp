#include "verify/image_hash_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "discimage/extent_stream.h"
#include "verify/growing_image.h"

namespace kelvora {
namespace {

constexpr unsigned MOST_WORKERS = 4;

/// A worker was told to give up; never leaves the worker.
struct Abandoned {};

/// Feeds the file's bytes to `consume` chunk by chunk. Before each chunk is consumed `go_on` is asked with the
/// bytes consumed so far, and gives up by returning false; after it, `after` is told the new total.
void stream_checked(const discimage::SectorReader& source, const discimage::DataExtents& extents,
                    const std::function<void(const std::uint8_t*, std::size_t)>& consume,
                    const std::function<bool(std::int64_t)>& go_on, const std::function<void(std::int64_t)>& after) {
    std::int64_t done = 0;
    discimage::stream_extents(source, extents, [&](const std::uint8_t* data, std::size_t size) {
        if (!go_on(done)) throw Abandoned{};
        consume(data, size);
        done += static_cast<std::int64_t>(size);
        after(done);
    });
}

}  // namespace

unsigned image_hash_workers(const std::filesystem::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return std::clamp(std::thread::hardware_concurrency(), 1u, MOST_WORKERS);
}

ImageHashQueue::ImageHashQueue(std::shared_ptr<const discimage::SectorReader> source, unsigned workers)
    : source_(std::move(source)), wanted_workers_(workers) {}

void ImageHashQueue::start_workers() {
    // A thread that cannot be started leaves its share to the others, and all of it to `take` without any.
    try {
        for (unsigned i = 0; i < wanted_workers_; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
}

ImageHashQueue::~ImageHashQueue() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    queued_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ImageHashQueue::push(discimage::DataExtents extents, std::optional<std::uint64_t> before) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_.emplace_back();
        for (const auto& extent : extents) slot.length += extent.length;
        slot.extents = std::move(extents);
        slot.before = before;
        ++unclaimed_;
        // Threads only once there is something to share: a one-file check must not pay for starting them.
        start = workers_.empty() && unclaimed_ >= 2;
    }
    if (start) start_workers();
    queued_.notify_one();
}

std::size_t ImageHashQueue::queued() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

ImageHashQueue::Outcome ImageHashQueue::hash(const Slot& slot, const std::function<bool(std::int64_t)>& go_on,
                                             const std::function<void(std::int64_t)>& after) const {
    Outcome outcome;
    try {
        if (slot.before) {
            ContentChecksum now;
            stream_checked(
                *source_, slot.extents, [&](const std::uint8_t* data, std::size_t size) { now.update(data, size); },
                go_on, after);
            if (now.value() == *slot.before) {
                outcome.same_as_before = true;
                return outcome;
            }
        }
        Sha256 sha;
        std::int64_t size = 0;
        stream_checked(
            *source_, slot.extents,
            [&](const std::uint8_t* data, std::size_t part) {
                sha.update(data, part);
                size += static_cast<std::int64_t>(part);
            },
            go_on, after);
        outcome.sha256 = sha.hex_digest();
        outcome.size = size;
    } catch (const Abandoned&) {
        throw;
    } catch (const std::exception& error) {
        outcome = Outcome{};
        outcome.error = error.what();
    }
    return outcome;
}

void ImageHashQueue::work() {
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return abandoned_ || unclaimed_ > 0; });
            if (abandoned_) return;
            // The largest file queued first: the workers then end together instead of one hashing the last
            // large file alone. The report still waits for the oldest.
            for (Slot& candidate : slots_)
                if (!candidate.claimed && (!slot || candidate.length > slot->length)) slot = &candidate;
            slot->claimed = true;
            --unclaimed_;
        }
        Outcome outcome;
        try {
            outcome = hash(
                *slot, [&](std::int64_t) { return !abandoned_; },
                [&](std::int64_t done) {
                    {
                        std::lock_guard lock(mutex_);
                        slot->chunk_ends.push_back(done);
                    }
                    read_.notify_all();
                });
        } catch (const Abandoned&) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            slot->outcome = std::move(outcome);
            slot->done = true;
        }
        read_.notify_all();
    }
}

ImageHashQueue::Outcome ImageHashQueue::take(const HashProgress& progress, const StopCheck& stop,
                                             const std::function<void()>& idle) {
    if (!threaded()) {
        Slot* front = nullptr;
        {
            std::lock_guard lock(mutex_);
            front = &slots_.front();
            front->claimed = true;
            --unclaimed_;
        }
        // As the reading loops of the files do: the stop request is asked before every chunk is used.
        std::optional<std::string> reason;
        std::int64_t used = 0;
        Outcome outcome;
        try {
            outcome = hash(
                *front,
                [&](std::int64_t done) {
                    used = done;
                    if (stop) reason = stop();
                    return !reason;
                },
                [&](std::int64_t done) {
                    if (progress) progress(done);
                });
        } catch (const Abandoned&) {
            std::lock_guard lock(mutex_);
            slots_.pop_front();
            throw HashingStopped(*reason, used);
        }
        std::lock_guard lock(mutex_);
        slots_.pop_front();
        return outcome;
    }
    // The stop request is asked once for every chunk of this file, in order, as the reading loop would have,
    // however far the worker has got: a stop then counts the same bytes, and a budget the same clock readings,
    // as when the caller reads the file itself.
    std::unique_lock lock(mutex_);
    Slot& front = slots_.front();
    std::vector<std::int64_t> ends;
    std::size_t asked = 0;
    std::int64_t used = 0;
    for (;;) {
        ends.assign(front.chunk_ends.begin() + static_cast<std::ptrdiff_t>(asked), front.chunk_ends.end());
        const bool done = front.done;
        lock.unlock();
        if (idle) idle();
        for (std::int64_t end : ends) {
            if (stop) {
                if (auto reason = stop()) throw HashingStopped(*reason, used);
            }
            if (progress) progress(end);
            used = end;
            ++asked;
        }
        lock.lock();
        if (done) break;
        read_.wait(lock, [&] { return front.done || front.chunk_ends.size() > asked; });
    }
    Outcome outcome = std::move(front.outcome);
    slots_.pop_front();
    return outcome;
}

}  // namespace kelvora
