#include "discimage/sector_reader.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace discimage {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

class FileSectorReader final : public SectorReader {
public:
    FileSectorReader(int fd, std::uint64_t size, std::uint32_t session_start, std::string name, bool windowed)
        : fd_(fd), size_(size), session_start_(session_start), name_(std::move(name)), windowed_(windowed) {}
    ~FileSectorReader() override { ::close(fd_); }
    FileSectorReader(const FileSectorReader&) = delete;
    FileSectorReader& operator=(const FileSectorReader&) = delete;

    std::uint64_t size() const override { return size_; }
    std::uint32_t last_session_start() const override { return session_start_; }

protected:
    void read_at(std::uint64_t offset, void* buffer, std::size_t length) const override {
        if (windowed_ && length <= SMALL_READ_BYTES && read_through_window(offset, buffer, length)) return;
        read_exactly(offset, buffer, length);
    }

private:
    // Metadata is read a sector or two at a time, one file entry after the other: a window around the
    // request turns thousands of small reads into a few large ones. A window starts small, so that opening an
    // image reads and touches little, and doubles while the misses go on where the last window ended.
    static constexpr std::size_t SMALL_READ_BYTES = 4 * SECTOR_SIZE;
    static constexpr std::size_t FIRST_WINDOW_BYTES = 8 * SECTOR_SIZE;
    static constexpr std::size_t LARGEST_WINDOW_BYTES = 32 * SECTOR_SIZE;

    void read_exactly(std::uint64_t offset, void* buffer, std::size_t length) const {
        auto* out = static_cast<std::uint8_t*>(buffer);
        while (length > 0) {
            ssize_t got = ::pread(fd_, out, length, static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw ImageReadError("cannot read " + name_ + " at byte " + std::to_string(offset) + ": " +
                                     errno_text(errno));
            }
            if (got == 0) throw ImageReadError("unexpected end of " + name_ + " at byte " + std::to_string(offset));
            out += got;
            offset += static_cast<std::uint64_t>(got);
            length -= static_cast<std::size_t>(got);
        }
    }

    // False when no window can be filled; the exact read then says what is wrong.
    bool read_through_window(std::uint64_t offset, void* buffer, std::size_t length) const {
        std::lock_guard lock(window_mutex_);
        for (const Window& window : windows_)
            if (offset >= window.start && offset + length <= window.start + window.size) {
                std::memcpy(buffer, window.bytes.get() + (offset - window.start), length);
                return true;
            }
        const std::uint64_t start = offset - offset % FIRST_WINDOW_BYTES;
        const std::size_t size =
            start == last_end_ ? std::min(2 * last_size_, LARGEST_WINDOW_BYTES) : FIRST_WINDOW_BYTES;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - start));
        if (offset + length > start + want) return false;
        // The oldest goes: the volume descriptors, the directories and the file entries each keep one.
        Window& window = windows_[next_window_];
        next_window_ = (next_window_ + 1) % windows_.size();
        // Not zeroed: only the bytes read are ever touched.
        if (!window.bytes) window.bytes.reset(new std::uint8_t[LARGEST_WINDOW_BYTES]);
        window.size = 0;
        try {
            read_exactly(start, window.bytes.get(), want);
        } catch (const ImageReadError&) {
            return false;
        }
        window.start = start;
        window.size = want;
        last_end_ = start + want;
        last_size_ = size;
        std::memcpy(buffer, window.bytes.get() + (offset - start), length);
        return true;
    }

    struct Window {
        std::uint64_t start = 0;
        std::size_t size = 0;
        std::unique_ptr<std::uint8_t[]> bytes;
    };

    int fd_;
    std::uint64_t size_;
    std::uint32_t session_start_;
    std::string name_;
    bool windowed_;
    mutable std::mutex window_mutex_;
    mutable std::array<Window, 4> windows_;
    mutable std::size_t next_window_ = 0;
    mutable std::uint64_t last_end_ = UINT64_MAX;
    mutable std::size_t last_size_ = FIRST_WINDOW_BYTES;
};

class MemorySectorReader final : public SectorReader {
public:
    explicit MemorySectorReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }

protected:
    void read_at(std::uint64_t offset, void* buffer, std::size_t length) const override {
        std::memcpy(buffer, bytes_.data() + offset, length);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// The newest session's start on a multisession CD; 0 when the drive does not say.
std::uint32_t multisession_start(int fd) {
    cdrom_multisession info{};
    info.addr_format = CDROM_LBA;
    if (::ioctl(fd, CDROMMULTISESSION, &info) != 0 || !info.xa_flag || info.addr.lba < 0) return 0;
    return static_cast<std::uint32_t>(info.addr.lba);
}

}  // namespace

void SectorReader::read(std::uint64_t offset, void* buffer, std::size_t length) const {
    if (!contains(offset, length))
        throw ImageReadError("read of " + std::to_string(length) + " bytes at byte " + std::to_string(offset) +
                             " lies past the end of the image (" + std::to_string(size()) + " bytes)");
    if (length > 0) read_at(offset, buffer, length);
}

std::vector<std::uint8_t> SectorReader::read_sectors(std::uint64_t lba, std::size_t count) const {
    if (lba > size() / SECTOR_SIZE || count > (size() / SECTOR_SIZE) - lba)
        throw ImageReadError("sectors " + std::to_string(lba) + "+" + std::to_string(count) +
                             " lie past the end of the image (" + std::to_string(size() / SECTOR_SIZE) + " sectors)");
    std::vector<std::uint8_t> out(count * SECTOR_SIZE);
    read(lba * SECTOR_SIZE, out.data(), out.size());
    return out;
}

std::shared_ptr<const SectorReader> open_sector_reader(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ImageReadError("cannot open " + path.string() + ": " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        throw ImageReadError("cannot inspect " + path.string() + ": " + errno_text(error));
    }
    std::uint64_t size = 0;
    std::uint32_t session_start = 0;
    if (S_ISREG(st.st_mode)) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
            int error = errno;
            ::close(fd);
            throw ImageReadError("cannot get the size of " + path.string() + ": " + errno_text(error));
        }
        session_start = multisession_start(fd);
    } else {
        ::close(fd);
        throw ImageReadError(path.string() + " is neither a regular file nor a block device");
    }
    // O_NONBLOCK only kept open() from waiting on a drive; reads must block.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Only an image file is read through a window: on a disc, a wider read could reach a damaged sector that
    // the request itself does not touch.
    return std::make_shared<FileSectorReader>(fd, size, session_start, path.string(), S_ISREG(st.st_mode));
}

std::shared_ptr<const SectorReader> memory_sector_reader(std::vector<std::uint8_t> bytes) {
    return std::make_shared<MemorySectorReader>(std::move(bytes));
}

}  // namespace discimage
