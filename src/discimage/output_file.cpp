#include "discimage/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "discimage/image_writer.h"

namespace discimage {
namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 20;
constexpr std::size_t PAGE_BYTES = 4096;
constexpr std::uint64_t SMALL_FILE_BYTES = 256 << 10;

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

// Reads one chunk on its own thread while the caller writes the one before it: the read and the write of
// large files each take about half of the copy, and two cores can do them side by side.
class OutputFile::ChunkReader {
public:
    ChunkReader() : thread_([this] { run(); }) {}
    ~ChunkReader() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    void start(int fd, std::uint8_t* into, std::size_t size, off_t offset) {
        {
            std::lock_guard lock(mutex_);
            request_ = {fd, into, size, offset};
            pending_ = true;
        }
        changed_.notify_all();
    }
    /// The bytes the last `start` read, or -1 with `error`; nothing is read afterwards until the next `start`.
    ssize_t finish(int& error) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
        error = error_;
        return got_;
    }
    /// Waits for a read under way, so that its buffer and descriptor may go.
    void settle() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
    }

private:
    struct Request {
        int fd;
        std::uint8_t* into;
        std::size_t size;
        off_t offset;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return pending_ || quit_; });
            if (quit_) return;
            Request request = request_;
            lock.unlock();
            ssize_t got;
            do {
                got = ::pread(request.fd, request.into, request.size, request.offset);
            } while (got < 0 && errno == EINTR);
            int error = got < 0 ? errno : 0;
            lock.lock();
            got_ = got;
            error_ = error;
            pending_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Request request_{};
    bool pending_ = false;
    bool quit_ = false;
    ssize_t got_ = 0;
    int error_ = 0;
    std::thread thread_;
};

OutputFile::OutputFile(const std::filesystem::path& path) : path_(path) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        throw ImageError("refusing to write the image into " + path.string() + ": not a regular file");
    // O_NONBLOCK keeps a FIFO from blocking the open; nothing is truncated before the type is checked.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd_ < 0) throw ImageError("cannot create " + path.string() + ": " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw ImageError("refusing to write the image into " + path.string() + ": not a regular file");
    }
    // Old bytes must go, or they would show through the holes left for sparse sources. A file that is
    // already empty (a new one) is not truncated: ext4 takes a truncation to zero as a file being replaced
    // and writes the whole image out when it is closed.
    if ((st.st_size > 0 && ::ftruncate(fd_, 0) != 0) || ::fcntl(fd_, F_SETFL, 0) != 0) {
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw ImageError("cannot truncate " + path.string() + ": " + errno_text(error));
    }
    buffer_.reserve(BUFFER_BYTES);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done, static_cast<off_t>(flushed_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ImageError("cannot write " + path_.string() + ": " + errno_text(n < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(n);
    }
    flushed_ += buffer_.size();
    buffer_.clear();
}

void OutputFile::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        std::size_t take = std::min(size, BUFFER_BYTES - buffer_.size());
        buffer_.insert(buffer_.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        position_ += take;
        if (buffer_.size() == BUFFER_BYTES) flush();
    }
}

void OutputFile::write_zeros(std::uint64_t size) {
    while (size > 0) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, BUFFER_BYTES - buffer_.size()));
        buffer_.resize(buffer_.size() + take, 0);
        size -= take;
        position_ += take;
        if (buffer_.size() == BUFFER_BYTES) flush();
    }
}

void OutputFile::copy_range(int source_fd, std::uint64_t offset, std::uint64_t size, const std::string& source,
                            const std::function<void(std::uint64_t offset)>& before_read) {
    // Read and written through page-aligned buffers: on ext4, copy_file_range in chunks of this size took
    // 45 % longer than reading and writing them.
    for (auto& chunk : chunks_) {
        if (!chunk) chunk.reset(static_cast<std::uint8_t*>(std::aligned_alloc(PAGE_BYTES, BUFFER_BYTES)));
        if (!chunk) throw std::bad_alloc();
    }
    if (!reader_) reader_ = std::make_unique<ChunkReader>();
    const std::uint64_t end = offset + size;
    auto want = [&](std::uint64_t at) {
        return static_cast<std::size_t>(std::min<std::uint64_t>({end - at, SOURCE_CHUNK_BYTES, BUFFER_BYTES}));
    };
    struct Settle {
        ChunkReader& reader;
        ~Settle() { reader.settle(); }
    } settle{*reader_};
    std::uint64_t in = offset;
    int current = 0;
    before_read(in);
    reader_->start(source_fd, chunks_[current].get(), want(in), static_cast<off_t>(in));
    while (true) {
        int error = 0;
        ssize_t got = reader_->finish(error);
        if (got < 0) throw ImageError("cannot read " + source + ": " + errno_text(error));
        if (got == 0) throw ImageError("source file shrank while the image was written: " + source);
        const std::uint8_t* data = chunks_[current].get();
        const auto out = static_cast<off_t>(flushed_ + in);
        in += static_cast<std::uint64_t>(got);
        if (in < end) {
            current ^= 1;
            before_read(in);
            reader_->start(source_fd, chunks_[current].get(), want(in), static_cast<off_t>(in));
        }
        for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
            ssize_t n =
                ::pwrite(fd_, data + done, static_cast<std::size_t>(got) - done, out + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw ImageError("cannot write " + path_.string() + ": " + errno_text(n < 0 ? errno : ENOSPC));
            done += static_cast<std::size_t>(n);
        }
        if (in >= end) return;
    }
}

void OutputFile::copy_file(int source_fd, const std::string& source, std::uint64_t size, std::uint32_t block,
                           const std::function<void(std::uint64_t offset)>& before_read) {
    if (size <= SMALL_FILE_BYTES) {
        // Small files go through the buffer: four system calls per file instead of eight.
        if (buffer_.size() + size > BUFFER_BYTES) flush();
        std::size_t at = buffer_.size();
        buffer_.resize(at + size);
        std::size_t done = 0;
        while (done < size) {
            before_read(done);
            ssize_t got = ::pread(source_fd, buffer_.data() + at + done, size - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw ImageError("cannot read " + source + ": " + errno_text(errno));
            if (got == 0) throw ImageError("source file shrank while the image was written: " + source);
            done += static_cast<std::size_t>(got);
        }
        position_ += size;
    } else {
        flush();
        ::posix_fadvise(source_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        struct stat st {};
        if (::fstat(source_fd, &st) != 0) throw ImageError("cannot read " + source + ": " + errno_text(errno));
        // Holes of a sparse source stay holes in the image: they read back as the same zeros.
        bool sparse = static_cast<std::uint64_t>(st.st_blocks) * 512 < size;
        std::uint64_t offset = 0;
        while (offset < size) {
            off_t data =
                sparse ? ::lseek(source_fd, static_cast<off_t>(offset), SEEK_DATA) : static_cast<off_t>(offset);
            if (data < 0 && errno == ENXIO) break;            // only a hole remains
            if (data < 0) data = static_cast<off_t>(offset);  // no hole support: copy everything
            if (static_cast<std::uint64_t>(data) >= size) break;
            off_t hole = sparse ? ::lseek(source_fd, data, SEEK_HOLE) : static_cast<off_t>(size);
            std::uint64_t stop = hole < 0 ? size : std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
            if (stop <= static_cast<std::uint64_t>(data)) stop = size;
            copy_range(source_fd, static_cast<std::uint64_t>(data), stop - static_cast<std::uint64_t>(data), source,
                       before_read);
            offset = stop;
        }
        flushed_ += size;
        position_ += size;
    }
    write_zeros((block - size % block) % block);
}

void OutputFile::finish() {
    flush();
    // A source ending in a hole leaves nothing written at its end; the length must still be exact.
    if (::ftruncate(fd_, static_cast<off_t>(position_)) != 0)
        throw ImageError("cannot set the length of " + path_.string() + ": " + errno_text(errno));
    if (::close(fd_) != 0) {
        fd_ = -1;
        throw ImageError("cannot close " + path_.string() + ": " + errno_text(errno));
    }
    fd_ = -1;
}

}  // namespace discimage
