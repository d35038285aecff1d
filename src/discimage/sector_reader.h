// Bounded random access to the bytes of an image: a file, a block device or a buffer in memory. Every read
// is checked against the image size first, so a hostile length or location in a descriptor can only ever
// produce an ImageReadError, never a read outside the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace discimage {

inline constexpr std::size_t SECTOR_SIZE = 2048;

/// Any failure to read or make sense of an image; the message says what and where.
class ImageReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads may come from several threads at once.
class SectorReader {
public:
    virtual ~SectorReader() = default;

    /// Image size in bytes.
    virtual std::uint64_t size() const = 0;
    std::uint64_t sector_count() const { return size() / SECTOR_SIZE; }

    /// First sector of the newest session on a multisession disc (0 for files and single-session discs).
    /// ISO 9660 volume descriptors of that session start 16 sectors later; extent locations stay absolute.
    virtual std::uint32_t last_session_start() const { return 0; }

    /// Fills `length` bytes from `offset`; throws ImageReadError when the range leaves the image or the
    /// device cannot be read.
    void read(std::uint64_t offset, void* buffer, std::size_t length) const;
    /// `count` whole sectors from `lba`.
    std::vector<std::uint8_t> read_sectors(std::uint64_t lba, std::size_t count) const;

    /// Whether [offset, offset + length) lies inside the image (no overflow).
    bool contains(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size() && length <= size() - offset;
    }

protected:
    virtual void read_at(std::uint64_t offset, void* buffer, std::size_t length) const = 0;
};

/// Opens an image file or a block device read-only. Throws ImageReadError when it cannot be opened or is
/// neither a regular file nor a block device.
std::shared_ptr<const SectorReader> open_sector_reader(const std::filesystem::path& path);

/// An image held in memory (tests, fuzzing).
std::shared_ptr<const SectorReader> memory_sector_reader(std::vector<std::uint8_t> bytes);

}  // namespace discimage
