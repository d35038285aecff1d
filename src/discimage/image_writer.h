// One-pass writer of bridge images: an ISO 9660 tree (interchange level 3) with Rock Ridge 1.09 names and a
// UDF 2.60 tree, both pointing at one copy of every file's data. File contents are streamed from their sources
// while the image is written; memory grows with the number of files, never with their size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace discimage {

/// Any refusal or failure of the writer; the text says what and where.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using NodeId = std::uint32_t;
inline constexpr NodeId ROOT_NODE = 0;

struct WriterOptions {
    /// ISO 9660 volume identifier: printable ASCII, at most 32 characters, stored as given although the
    /// standard asks for d-characters (readers show any printable text as is).
    std::string iso_volume_id;
    /// UDF logical volume identifier (UTF-8); the UDF primary volume and file set identifiers keep its first
    /// 30 characters, as their fields are shorter.
    std::string udf_volume_id;
    /// ISO 9660 application identifier (a-characters), blank when empty.
    std::string application_id;
    /// UDF implementation identifier: "*" and at most 22 characters.
    std::string implementation_id = "*discimage";
    /// Volume recording time (nanoseconds since the epoch, UTC); now when absent.
    std::optional<std::int64_t> recording_time_ns;
    /// The 16 hex digits that start the UDF volume set identifier; time and random bits when absent.
    std::optional<std::string> volume_set_id;
};

/// The library's version text.
const char* library_version();

/// The most bytes of a source read at once while the image is written.
inline constexpr std::uint64_t SOURCE_CHUNK_BYTES = 1 << 20;

/// How `write` reaches the sources' bytes. The default opens each source by path and refuses one that is not a
/// regular file of the size it was added with; a caller can supply its own to watch every read, to stop the
/// write or to prove that a source did not change while it was read. Whatever it throws ends the write and
/// passes through unchanged.
class SourceAccess {
public:
    virtual ~SourceAccess() = default;
    /// A descriptor open for reading on the source of `file` (a node of add_file), positioned anywhere; it stays
    /// the access's and must remain open until `done` or the next `open`.
    virtual int open(NodeId file, const std::string& source, std::uint64_t size) = 0;
    /// Before each read of at most SOURCE_CHUNK_BYTES, `offset` bytes into the open source.
    virtual void before_read(NodeId file, std::uint64_t offset) = 0;
    /// After the last byte of the open source was read.
    virtual void done(NodeId file) = 0;
};

class ImageWriter {
public:
    explicit ImageWriter(WriterOptions options);
    ~ImageWriter();
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    /// Adds a directory under `parent`. `name` is the exact name (UDF and Rock Ridge); `iso_name` its ISO 9660
    /// directory identifier (d-characters, at most 31). The directory's times are the recording time.
    NodeId add_directory(NodeId parent, std::string_view name, std::string_view iso_name, std::uint32_t mode = 040755);

    /// Adds a regular file. `iso_name` is "NAME" or "NAME.EXT" in d-characters (at most 30 with the dot).
    /// The source's size and modification time are taken now; its bytes are read only by `write`.
    NodeId add_file(NodeId parent, std::string_view name, std::string_view iso_name,
                    const std::filesystem::path& source, std::uint32_t mode = 0100644);

    /// The same for a caller that already knows the source's size and modification time (a scan): saves a
    /// lookup per file. `write` still refuses a source whose size is no longer `size`.
    NodeId add_file(NodeId parent, std::string_view name, std::string_view iso_name, std::string source,
                    std::uint64_t size, std::int64_t mtime_ns, std::uint32_t mode = 0100644);

    /// Room for `entries` directories and files to come, so that a large tree is not moved while it grows.
    void reserve(std::size_t entries);

    std::size_t file_count() const;
    std::size_t directory_count() const;  // the root included

    /// The exact size of the image in bytes. Lays the image out on first use; later adds are refused.
    std::uint64_t image_size();

    /// Creates `output` (or empties an existing one), which must be a regular file or a new path, and writes
    /// the image front to back; the file grows as it is written. A source that no longer has the size it had
    /// when added fails the write.
    void write(const std::filesystem::path& output);
    /// The same, reading the sources through `sources`.
    void write(const std::filesystem::path& output, SourceAccess& sources);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace discimage
