#include "verify/growing_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "core/posix_file.h"
#include "core/sha256.h"
#include "discimage/image_reader.h"
#include "discimage/sector_reader.h"

namespace kelvora {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t PRIME_1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t PRIME_2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t PRIME_3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t PRIME_4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t PRIME_5 = 0x27D4EB2F165667C5ULL;

std::uint64_t rotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

std::uint64_t load64(const std::uint8_t* data) {
    std::uint64_t value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

std::uint64_t mix_round(std::uint64_t lane, std::uint64_t input) {
    return rotate(lane + input * PRIME_2, 31) * PRIME_1;
}

constexpr std::size_t MAX_PENDING_ENTRIES = 4096;
constexpr std::uint64_t PVD_OFFSET = 16 * discimage::SECTOR_SIZE;
constexpr std::size_t VOLUME_SPACE_SIZE_FIELD = 80;

// Thrown through the image reader to end the check; not an std::exception, so nothing on the way takes it for
// a reading failure.
struct Halted {};

// The image file as it grows: a read waits until the file holds every byte it asks for, or fails once the
// writer has ended without writing them.
class GrowingImageFile final : public discimage::SectorReader {
public:
    GrowingImageFile(UniqueFd fd, std::uint64_t size, const ImageCheckWhileWritten& check)
        : fd_(std::move(fd)), size_(size), check_(check) {}

    std::uint64_t size() const override { return size_; }

    /// Waits until the file is `end` bytes long.
    void wait_for(std::uint64_t end) const {
        auto pause = std::chrono::microseconds(20);
        while (known_ < end) {
            // Looked at before the size: a writer that has ended wrote everything it was going to.
            const bool ended = check_.image_is_complete();
            struct stat st {};
            if (::fstat(fd_.get(), &st) != 0) throw discimage::ImageReadError(std::strerror(errno));
            known_ = static_cast<std::uint64_t>(st.st_size);
            if (known_ >= end) return;
            if (ended) throw discimage::ImageReadError("the image ended at byte " + std::to_string(known_));
            if (check_.stopped()) throw Halted{};
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(1000));
        }
    }

protected:
    void read_at(std::uint64_t offset, void* buffer, std::size_t length) const override {
        wait_for(offset + length);
        auto* out = static_cast<std::uint8_t*>(buffer);
        while (length > 0) {
            ssize_t got = ::pread(fd_.get(), out, length, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw discimage::ImageReadError("cannot read the image at byte " + std::to_string(offset));
            out += got;
            offset += static_cast<std::uint64_t>(got);
            length -= static_cast<std::size_t>(got);
        }
    }

private:
    UniqueFd fd_;
    std::uint64_t size_;
    const ImageCheckWhileWritten& check_;
    mutable std::uint64_t known_ = 0;
};

// Opens the image once the writer has created it; closed when it never appears.
UniqueFd open_when_created(const fs::path& image, const ImageCheckWhileWritten& check) {
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        const bool ended = check.image_is_complete();
        UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd || errno != ENOENT || ended) return fd;
        if (check.stopped()) throw Halted{};
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
}

}  // namespace

std::size_t ContentChecksum::stripes(const std::uint8_t* data, std::size_t size) {
    // In locals: the bytes could alias the members, which would keep every lane in memory.
    std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
    std::size_t done = 0;
    for (; size - done >= sizeof tail_; done += sizeof tail_) {
        a = mix_round(a, load64(data + done));
        b = mix_round(b, load64(data + done + 8));
        c = mix_round(c, load64(data + done + 16));
        d = mix_round(d, load64(data + done + 24));
    }
    lanes_[0] = a, lanes_[1] = b, lanes_[2] = c, lanes_[3] = d;
    return done;
}

void ContentChecksum::update(const std::uint8_t* data, std::size_t size) {
    total_ += size;
    if (tail_size_ > 0) {
        std::size_t take = std::min(size, sizeof tail_ - tail_size_);
        std::memcpy(tail_ + tail_size_, data, take);
        tail_size_ += take;
        data += take;
        size -= take;
        if (tail_size_ < sizeof tail_) return;
        stripes(tail_, sizeof tail_);
        tail_size_ = 0;
    }
    std::size_t done = stripes(data, size);
    std::memcpy(tail_, data + done, size - done);
    tail_size_ = size - done;
}

std::uint64_t ContentChecksum::value() const {
    std::uint64_t hash = rotate(lanes_[0], 1) + rotate(lanes_[1], 7) + rotate(lanes_[2], 12) + rotate(lanes_[3], 18);
    for (std::uint64_t lane : lanes_) hash = (hash ^ mix_round(0, lane)) * PRIME_1 + PRIME_4;
    hash += total_;
    std::size_t at = 0;
    for (; at + 8 <= tail_size_; at += 8)
        hash = rotate(hash ^ mix_round(0, load64(tail_ + at)), 27) * PRIME_1 + PRIME_4;
    for (; at < tail_size_; ++at) hash = rotate(hash ^ (tail_[at] * PRIME_5), 11) * PRIME_1;
    hash ^= hash >> 33;
    hash *= PRIME_2;
    hash ^= hash >> 29;
    hash *= PRIME_3;
    return hash ^ (hash >> 32);
}

ImageCheckWhileWritten::ImageCheckWhileWritten(fs::path image, std::function<bool()> stop)
    : image_(std::move(image)), stop_(std::move(stop)) {
    if (!stop_) stop_ = [] { return false; };
    thread_ = std::thread([this] { run(); });
}

ImageCheckWhileWritten::~ImageCheckWhileWritten() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ImageCheckWhileWritten::add(const ManifestEntry& entry) {
    {
        std::lock_guard lock(mutex_);
        // An entry that finds the check too far behind is left to the check of the finished image: the copies
        // held here must not grow with the project.
        if (pending_.size() < MAX_PENDING_ENTRIES) pending_.push_back({added_, entry});
        ++added_;
    }
    changed_.notify_one();
}

void ImageCheckWhileWritten::image_complete() { image_complete_ = true; }

EarlyImageHashes ImageCheckWhileWritten::finish() {
    {
        std::lock_guard lock(mutex_);
        entries_complete_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return std::move(found_);
}

bool ImageCheckWhileWritten::next_entry(std::size_t& index, ManifestEntry& entry) {
    std::unique_lock lock(mutex_);
    // The stop callback is polled as well as waited for: it reads a flag nobody notifies this thread of.
    while (pending_.empty() && !entries_complete_) {
        if (abandoned_ || stop_()) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (pending_.empty() || abandoned_) return false;
    index = pending_.front().first;
    entry = std::move(pending_.front().second);
    pending_.pop_front();
    return true;
}

void ImageCheckWhileWritten::run() {
    try {
        UniqueFd fd = open_when_created(image_, *this);
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return;
        found_.device = st.st_dev;
        found_.inode = st.st_ino;
        // The volume's size, from its primary volume descriptor, bounds every read as the finished file will.
        std::uint8_t pvd[discimage::SECTOR_SIZE];
        GrowingImageFile probe(UniqueFd(::dup(fd.get())), PVD_OFFSET + sizeof pvd, *this);
        probe.read(PVD_OFFSET, pvd, sizeof pvd);
        if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return;
        std::uint32_t blocks = 0;
        for (int at = 3; at >= 0; --at) blocks = (blocks << 8) | pvd[VOLUME_SPACE_SIZE_FIELD + at];
        discimage::ImageReader image(
            std::make_shared<GrowingImageFile>(std::move(fd), std::uint64_t{blocks} * discimage::SECTOR_SIZE, *this));
        if (!image.has_udf()) return;
        std::size_t index = 0;
        ManifestEntry entry;
        while (next_entry(index, entry)) {
            bool matched = false;
            ContentChecksum checksum;
            try {
                Sha256 sha;
                std::uint64_t streamed = image.stream_file(discimage::NameSpace::UDF, "/" + entry.relpath,
                                                           [&](const std::uint8_t* data, std::size_t size) {
                                                               if (stopped()) throw Halted{};
                                                               sha.update(data, size);
                                                               checksum.update(data, size);
                                                           });
                matched = streamed == static_cast<std::uint64_t>(entry.size) && sha.hex_digest() == entry.sha256;
            } catch (const discimage::ImageReadError&) {
                // Missing, unreadable or cut short: the check of the finished image says which.
            }
            found_.matched.resize(index + 1);
            found_.checksums.resize(index + 1);
            found_.matched[index] = matched;
            found_.checksums[index] = matched ? checksum.value() : 0;
        }
    } catch (const Halted&) {
    } catch (const std::exception&) {
        // Whatever this check could not do, the check of the finished image does in full.
    }
}

}  // namespace kelvora
