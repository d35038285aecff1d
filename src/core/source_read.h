// Reading a source so that what was read is provably one version of it, as careful archivers do: the open
// descriptor is looked at right after the open, held to the scan, and looked at again after the last byte; a
// difference in device, inode, size, modification or change time (to the nanosecond) makes the read worthless.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/posix_file.h"

namespace kelvora {

/// What tells one version of a file from another.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    bool operator==(const FileVersion&) const = default;
};

FileVersion file_version(const struct stat& st);

/// A source that is no longer the file that was scanned, or that changed while it was read; the message
/// names it.
class SourceChangedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What a long read of sources is told from outside; both optional.
struct SourceReadControl {
    /// Asked before every read; true stops the read with the reader's own stop error.
    std::function<bool()> stop;
    /// Called between two reads of one source, `offset` bytes into it: where tests change a file in the middle
    /// of a read.
    std::function<void(const std::filesystem::path& source, std::int64_t offset)> between_reads;
};

/// One source open for a read that must see a single version of it.
class SourceRead {
public:
    /// Opens `path` for reading; `shown` names it in errors (its disc path). The file must still
    /// have the scanned size, and the scanned modification time when that is known (not 0). Throws
    /// SourceChangedError when it is gone, no longer a regular file or no longer as scanned, std::system_error
    /// when it cannot be looked up or opened for another reason.
    SourceRead(const std::filesystem::path& path, std::string shown, std::int64_t scanned_size,
               std::int64_t scanned_mtime_ns);

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

    /// Call after the last byte: throws SourceChangedError "{shown} changed while it was being read" unless the
    /// open file is still the version looked up before it was opened.
    void check_unchanged() const;

private:
    std::filesystem::path path_;
    std::string shown_;
    FileVersion before_;
    UniqueFd fd_;
};

}  // namespace kelvora
