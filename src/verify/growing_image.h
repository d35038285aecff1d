// The check of an image file that begins while the image is still being written. A writer that writes front to
// back never goes back to bytes it has written, so a file's bytes are final once the image file has grown past
// them: each file is hashed from the image file itself, through the image's own UDF records, as soon as the
// file has grown past the bytes the records name and the manifest holds the file's digest. The check of the
// finished image then only confirms that every such file still reads back as what was hashed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "verify/manifest.h"

namespace kelvora {

/// A fast, non-cryptographic 64-bit checksum of a byte stream, the same whatever the chunks it is fed in. It only
/// tells whether bytes already proved by SHA-256 were changed since, never whether they are right.
class ContentChecksum {
public:
    void update(const std::uint8_t* data, std::size_t size);
    std::uint64_t value() const;

private:
    /// Mixes in every whole stripe of 32 bytes; returns how many bytes that took.
    std::size_t stripes(const std::uint8_t* data, std::size_t size);

    std::uint64_t lanes_[4] = {0x9E3779B185EBCA87ULL + 0xC2B2AE3D27D4EB4FULL, 0xC2B2AE3D27D4EB4FULL, 0,
                               0 - 0x9E3779B185EBCA87ULL};
    std::uint8_t tail_[32] = {};
    std::size_t tail_size_ = 0;
    std::uint64_t total_ = 0;
};

/// What the check made while the image was written found, for the check of the finished image: for each manifest
/// entry, by its index, whether its bytes in the image matched the manifest's SHA-256, and the checksum of those
/// bytes. Only valid for the image file it was read from.
struct EarlyImageHashes {
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::uint64_t> checksums;
    std::vector<bool> matched;

    /// The checksum of entry `index` when its bytes matched the manifest.
    const std::uint64_t* checksum(std::size_t index) const {
        return index < matched.size() && matched[index] ? &checksums[index] : nullptr;
    }
};

/// Follows an image file while a writer writes it, on a thread of its own, and hashes every file of it as soon
/// as its bytes are in the file and its manifest entry has been added. It never reports issues: a file it cannot
/// check, or that does not match, is left to the check of the finished image.
class ImageCheckWhileWritten {
public:
    /// `image` must not exist yet: the writer creates it. `stop` is polled from the checking thread; true ends
    /// the check at its next wait or chunk.
    ImageCheckWhileWritten(std::filesystem::path image, std::function<bool()> stop);
    /// Stops the check and waits for its thread.
    ~ImageCheckWhileWritten();
    ImageCheckWhileWritten(const ImageCheckWhileWritten&) = delete;
    ImageCheckWhileWritten& operator=(const ImageCheckWhileWritten&) = delete;

    /// The next manifest entry, in manifest order.
    void add(const ManifestEntry& entry);
    /// Nothing more will be written to the image, whether the writer finished or failed.
    void image_complete();
    /// Checks what was added and not yet checked, unless stopped, and hands over what was found. No entry may be
    /// added after it.
    EarlyImageHashes finish();

    /// Read from the checking thread while the image grows.
    bool stopped() const { return abandoned_ || stop_(); }
    bool image_is_complete() const { return image_complete_; }

private:
    void run();
    bool next_entry(std::size_t& index, ManifestEntry& entry);

    std::filesystem::path image_;
    std::function<bool()> stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::size_t, ManifestEntry>> pending_;  // by manifest index
    std::size_t added_ = 0;
    bool entries_complete_ = false;
    std::atomic<bool> image_complete_ = false;
    std::atomic<bool> abandoned_ = false;
    EarlyImageHashes found_;
    std::thread thread_;
};

}  // namespace kelvora
