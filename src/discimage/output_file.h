// The image file being written: strictly front to back, metadata and small files through a buffer, large files
// read and written in chunks, holes of sparse sources left as holes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace discimage {

class OutputFile {
public:
    /// Opens `path` for writing: a new file or an existing regular file (emptied first); anything else is
    /// refused.
    explicit OutputFile(const std::filesystem::path& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* data, std::size_t size);
    void write_zeros(std::uint64_t size);
    /// Copies exactly `size` bytes of the regular file open as `source_fd` (`source` names it), calling
    /// `before_read` with the offset before every read of at most SOURCE_CHUNK_BYTES, then pads to `block`.
    void copy_file(int source_fd, const std::string& source, std::uint64_t size, std::uint32_t block,
                   const std::function<void(std::uint64_t offset)>& before_read);
    /// Writes out the buffer and sets the final length (a trailing hole still counts).
    void finish();

    std::uint64_t position() const { return position_; }
    int descriptor() const { return fd_; }

private:
    void flush();
    void copy_range(int source_fd, std::uint64_t offset, std::uint64_t size, const std::string& source,
                    const std::function<void(std::uint64_t offset)>& before_read);

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t position_ = 0;  // logical end of what has been written, buffer included
    std::uint64_t flushed_ = 0;   // file offset where the buffer starts
    std::vector<std::uint8_t> buffer_;
    struct Free {
        void operator()(std::uint8_t* bytes) const { std::free(bytes); }
    };
    std::unique_ptr<std::uint8_t, Free> chunks_[2];  // large files pass through them, one read while one is written
    class ChunkReader;
    std::unique_ptr<ChunkReader> reader_;
};

}  // namespace discimage
