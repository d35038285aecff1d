/*
 * Collects a tree of directories and files as nodes, fixes its layout once, then writes the whole
 * bridge image front to back in one pass. Impl keeps the options, the recording time and a flat
 * node vector indexed by NodeId, with the root at 0. Each add appends a child and links it into
 * its parent. The first image_size or write lays the tree out, and every later add throws. write
 * emits the descriptors, ISO 9660 and UDF directories and file entries, then streams each file's
 * data through a SourceAccess, checking at each stage that the output position is the block the
 * layout assigned.
 */
#include "discimage/image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include "discimage/cs0.h"
#include "discimage/iso9660_structures.h"
#include "discimage/layout.h"
#include "discimage/output_file.h"
#include "discimage/rock_ridge.h"
#include "discimage/udf_structures.h"

namespace discimage {
namespace {

// Wall-clock nanoseconds since the epoch, used as the recording time when the options give none.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sixteen hex digits: the recording time's seconds truncated to 32 bits, then 32 random bits. For
// example, 4096 seconds gives "00001000" followed by eight random digits.
std::string default_volume_set_id(std::int64_t time_ns) {
    std::random_device random;
    // Sixteen digits plus the terminator; each %08x of a 32-bit unsigned value is exactly eight
    // characters.
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(time_ns / 1000000000),
                  static_cast<unsigned>(random()));
    return text;
}

// Sources opened by path, each checked to be a regular file of the size it was added with.
class PathSources final : public SourceAccess {
public:
    ~PathSources() override { close(); }

    int open(NodeId, const std::string& source, std::uint64_t size) override {
        // Releases the previous source's descriptor first, so at most one is ever open.
        close();
        // O_NOATIME keeps reads from touching access times. O_NONBLOCK keeps the open from
        // blocking on a FIFO that now sits at the path, which fstat then refuses.
        fd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME | O_NOCTTY | O_NONBLOCK);
        // O_NOATIME fails with EPERM when the caller does not own the file, so the open is retried
        // without it.
        if (fd_ < 0 && errno == EPERM) fd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) throw ImageError("cannot open " + source + ": " + std::strerror(errno));
        struct stat st {};
        // fstat checks the descriptor that will actually be read, not whatever the path names
        // afterwards.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) throw ImageError("not a regular file: " + source);
        if (static_cast<std::uint64_t>(st.st_size) != size)
            throw ImageError("source file changed size since it was added: " + source);
        return fd_;
    }
    // The default access does not watch individual reads.
    void before_read(NodeId, std::uint64_t) override {}
    void done(NodeId) override { close(); }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
};

// Refuses names no directory entry can hold: empty, the two dot entries, or any name containing a
// slash or NUL byte.
void check_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw ImageError("invalid name '" + std::string(name) + "'");
}

}  // namespace

const char* library_version() { return "1.0"; }

// files counts file nodes, so directories are the remaining nodes. Once layout holds a value the
// tree is locked.
struct ImageWriter::Impl {
    WriterOptions options;
    std::int64_t recording_time_ns = 0;
    std::vector<Node> nodes;
    std::optional<Layout> layout;
    std::size_t files = 0;

    // Every check runs before anything is linked, so a refused add leaves the tree unchanged. The
    // returned reference points into nodes and is invalidated when the vector grows.
    Node& child_of(NodeId parent, std::string_view name, std::string_view iso_name, bool directory) {
        if (layout) throw ImageError("the image is already laid out; nothing can be added");
        if (parent >= nodes.size() || !nodes[parent].is_dir) throw ImageError("parent is not a directory");
        check_name(name);
        auto cs0 = cs0_from_utf8(name);
        if (!cs0) throw ImageError("name is not valid UTF-8: " + std::string(name));
        // UDF file identifiers hold at most 255 bytes of CS0; a name is refused, never cut.
        if (cs0->size() > 255)
            throw ImageError("name too long for UDF (" + std::to_string(cs0->size()) +
                             " bytes as a file identifier, at most 255): " + std::string(name));
        if (!valid_iso_alias(iso_name, directory))
            throw ImageError("invalid ISO 9660 " + std::string(directory ? "directory" : "file") + " identifier '" +
                             std::string(iso_name) + "' for " + std::string(name));
        // Keeps the new id, which is the current size, representable as a NodeId.
        if (nodes.size() >= std::numeric_limits<NodeId>::max()) throw ImageError("too many entries");
        NodeId id = static_cast<NodeId>(nodes.size());
        nodes[parent].children.push_back(id);
        Node& node = nodes.emplace_back();
        node.name = name;
        // Fits in a byte because names over 255 CS0 bytes were refused above.
        node.cs0_bytes = static_cast<std::uint8_t>(cs0->size());
        node.iso_name = iso_name;
        node.parent = parent;
        node.is_dir = directory;
        return node;
    }

    // Lays out on the first call and caches the result, so image_size and write see the same
    // layout.
    const Layout& laid_out() {
        if (!layout) layout = lay_out(nodes, recording_time_ns, options);
        return *layout;
    }
};

ImageWriter::ImageWriter(WriterOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->recording_time_ns = options.recording_time_ns.value_or(now_ns());
    // The default set id is derived from the recording time, so a fixed recording time still
    // varies through the random half.
    if (!options.volume_set_id) options.volume_set_id = default_volume_set_id(impl_->recording_time_ns);
    // All options are validated before anything is stored, so a refused constructor builds
    // nothing.
    if (options.iso_volume_id.size() > 32) throw ImageError("ISO 9660 volume identifier longer than 32 characters");
    for (char c : options.iso_volume_id)
        if (c < 0x20 || c > 0x7E) throw ImageError("ISO 9660 volume identifier is not printable ASCII");
    if (!cs0_from_utf8(options.udf_volume_id)) throw ImageError("UDF volume identifier is not valid UTF-8");
    if (options.implementation_id.size() > 23) throw ImageError("implementation identifier longer than 23 bytes");
    impl_->options = std::move(options);
    // The root is node 0. It has no name, a directory mode, and the recording time as its time.
    Node& root = impl_->nodes.emplace_back();
    root.is_dir = true;
    root.mode = 040755;
    root.mtime_ns = impl_->recording_time_ns;
}

ImageWriter::~ImageWriter() = default;

NodeId ImageWriter::add_directory(NodeId parent, std::string_view name, std::string_view iso_name, std::uint32_t mode) {
    Node& node = impl_->child_of(parent, name, iso_name, true);
    // Only permission and special bits come from the caller, and the type is forced to directory:
    // 0100644 becomes 040644.
    node.mode = (mode & 07777) | 040000;
    node.mtime_ns = impl_->recording_time_ns;
    // child_of appended the node last, so its id is the last index.
    return static_cast<NodeId>(impl_->nodes.size() - 1);
}

NodeId ImageWriter::add_file(NodeId parent, std::string_view name, std::string_view iso_name,
                             const std::filesystem::path& source, std::uint32_t mode) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted and its target's size
    // and time are recorded.
    if (::stat(source.c_str(), &st) != 0)
        throw ImageError("cannot read " + source.string() + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw ImageError("not a regular file: " + source.string());
    // Combines seconds and nanoseconds: 5 s and 250 ns give 5000000250.
    return add_file(parent, name, iso_name, source.string(), static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, mode);
}

NodeId ImageWriter::add_file(NodeId parent, std::string_view name, std::string_view iso_name, std::string source,
                             std::uint64_t size, std::int64_t mtime_ns, std::uint32_t mode) {
    Node& node = impl_->child_of(parent, name, iso_name, false);
    node.source = std::move(source);
    node.size = size;
    node.mtime_ns = mtime_ns;
    // The type is forced to regular file: 0755 becomes 0100755.
    node.mode = (mode & 07777) | 0100000;
    ++impl_->files;
    return static_cast<NodeId>(impl_->nodes.size() - 1);
}

void ImageWriter::reserve(std::size_t entries) {
    // One extra slot covers the root. After layout no adds can follow, so nothing is reserved.
    if (!impl_->layout) impl_->nodes.reserve(entries + 1);
}

std::size_t ImageWriter::file_count() const { return impl_->files; }
// Every node that is not a file is a directory, the root included.
std::size_t ImageWriter::directory_count() const { return impl_->nodes.size() - impl_->files; }

std::uint64_t ImageWriter::image_size() { return impl_->laid_out().image_bytes(); }

void ImageWriter::write(const std::filesystem::path& output) {
    // The default access opens each source by its path and checks its size.
    PathSources sources;
    write(output, sources);
}

void ImageWriter::write(const std::filesystem::path& output, SourceAccess& sources) {
    // Laying out before the output is opened means a layout failure leaves any existing output
    // untouched.
    const Layout& layout = impl_->laid_out();
    const auto& nodes = impl_->nodes;
    WriteContext context{nodes, layout, impl_->options, impl_->recording_time_ns};
    {
        // Writing over one of the sources would destroy it before it is read. Only sources of the output's
        // size can be it (a source that changed size is refused anyway), which spares a lookup per file.
        struct stat target {
        }, source{};
        // A missing output cannot be a source, so the scan runs only when it exists. Device and
        // inode identify the same file under any path.
        if (::stat(output.c_str(), &target) == 0)
            for (const Node& node : nodes)
                if (!node.is_dir && node.size == static_cast<std::uint64_t>(target.st_size) &&
                    ::stat(node.source.c_str(), &source) == 0 && source.st_dev == target.st_dev &&
                    source.st_ino == target.st_ino)
                    throw ImageError("the output " + output.string() + " is one of the source files");
    }
    OutputFile out(output);
    std::uint8_t block[BLOCK];
    // Throws logic_error rather than ImageError because a mismatch means layout and writer
    // disagree, not that the input was bad.
    auto expect = [&](std::uint64_t lba, const char* what) {
        if (out.position() != lba * BLOCK) throw std::logic_error(std::string("image layout out of step at ") + what);
    };
    auto put = [&] { out.write(block, BLOCK); };
    // lba must not lie before the current position.
    auto zeros_to = [&](std::uint64_t lba) { out.write_zeros(lba * BLOCK - out.position()); };

    // The primary volume descriptor follows at block 16.
    out.write_zeros(16 * BLOCK);  // system area
    fill_primary_volume_descriptor(block, context);
    put();
    fill_set_terminator(block);
    put();
    // The recognition sequence follows the ISO terminator directly: readers stop at the first gap.
    for (const char* id : {"BEA01", "NSR03", "TEA01"}) {
        fill_recognition(block, id);
        put();
    }
    // The main and reserve sequences carry the same six descriptors, each told where its own
    // sequence starts.
    for (std::uint32_t first : {MAIN_VDS_LBA, RESERVE_VDS_LBA}) {
        zeros_to(first);
        for (int index = 0; index < 6; ++index) {
            fill_volume_descriptor(block, context, first, index);
            put();
        }
    }
    zeros_to(LVID_LBA);
    fill_integrity(block, context);
    put();
    fill_terminator(block, LVID_LBA + 1);
    put();
    zeros_to(FIRST_ANCHOR_LBA);
    fill_anchor(block, FIRST_ANCHOR_LBA);
    put();

    // The file set descriptor opens the partition. Its terminator is addressed as 1, the next
    // block counted from PARTITION_START, unlike the absolute block given after the integrity
    // descriptor.
    expect(PARTITION_START, "file set descriptor");
    fill_file_set(block, context);
    put();
    fill_terminator(block, 1);
    put();
    expect(layout.l_path_lba, "path table");
    // Little-endian table first, then big-endian, each padded to whole blocks as the layout
    // expects.
    for (bool big_endian : {false, true}) {
        std::string table = encode_path_table(context, big_endian);
        out.write(table.data(), table.size());
        out.write_zeros((BLOCK - table.size() % BLOCK) % BLOCK);
    }
    for (NodeId id : layout.iso_dirs) {
        expect(nodes[id].iso_lba, "ISO 9660 directory");
        std::string extent = encode_iso_directory(context, id);
        out.write(extent.data(), extent.size());
    }
    // The continuation area starts with the ER entry, which the root's dot record points at. Each
    // long name's NM chain then goes at its assigned block and offset, with zeros filling the
    // gaps.
    expect(layout.ce_first_lba, "continuation area");
    std::string er = rr_er_entry();
    out.write(er.data(), er.size());
    for (NodeId id : layout.ce_nodes) {
        const Node& node = nodes[id];
        out.write_zeros(node.ce_lba * std::uint64_t{BLOCK} + node.ce_offset - out.position());
        std::string chain = rr_nm_chain(node.name);
        out.write(chain.data(), chain.size());
    }
    zeros_to(layout.ce_first_lba + layout.ce_blocks);
    // Each UDF directory is one file entry block followed by its identifiers, padded to whole
    // blocks.
    for (NodeId id : layout.udf_dirs) {
        expect(PARTITION_START + nodes[id].fe_lbn, "directory entry");
        fill_file_entry(block, context, id);
        put();
        std::string fids = encode_fids(context, id);
        out.write(fids.data(), fids.size());
        out.write_zeros((BLOCK - fids.size() % BLOCK) % BLOCK);
    }
    // File entries are one block each and sit consecutively, so no position check is needed
    // between them.
    for (NodeId id : layout.file_fes) {
        fill_file_entry(block, context, id);
        put();
    }

    zeros_to(layout.data_first_lba);

    for (NodeId id : layout.data_order) {
        const Node& node = nodes[id];
        expect(node.data_lba, "file data");
        // Each source is opened, copied in chunks with before_read called per chunk, and released
        // in data_order.
        int source = sources.open(id, node.source, node.size);
        out.copy_file(source, node.source, node.size, BLOCK,
                      [&sources, id](std::uint64_t offset) { sources.before_read(id, offset); });
        sources.done(id);
    }
    expect(layout.end_anchor_lba, "end of the partition");
    fill_anchor(block, layout.end_anchor_lba);
    put();
    // The final anchor sits on the last block, which also gives the image its size.
    zeros_to(layout.last_lba);
    fill_anchor(block, layout.last_lba);
    put();
    out.finish();
}

}  // namespace discimage
