/*
 * Helpers the UDF and ISO 9660 readers share: an absolute image path is split into components,
 * recorded names are checked as single path components, data runs are merged as they are appended,
 * and zeros are handed to a sink in fixed pieces.
 */
#include "discimage/reader_support.h"

#include <algorithm>
#include <array>

namespace discimage::detail {

std::vector<std::string> split_image_path(std::string_view path) {
    if (path.empty() || path.front() != '/') throw ImageReadError("not an absolute image path: " + std::string(path));
    std::vector<std::string> parts;
    std::size_t start = 1;
    // Looping while start equals the size makes a trailing slash refused: for "/a/" start reaches
    // 3, the next end is also 3, and since parts already holds "a" it throws.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end == start) {
            if (end == path.size() && parts.empty()) break;  // "/" itself
            throw ImageReadError("empty component in image path: " + std::string(path));
        }
        parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

void check_component(const std::string& name, std::string_view where) {
    if (name.empty()) throw ImageReadError("empty file name in " + std::string(where));
    if (name == "." || name == "..")
        throw ImageReadError("file name '" + name + "' in " + std::string(where));
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        throw ImageReadError("file name with '/' or NUL in " + std::string(where));
    if (name.size() > MAX_NAME_BYTES) throw ImageReadError("file name too long in " + std::string(where));
}

void append_extent(DataExtents& extents, const DataExtent& next) {
    if (next.length == 0) return;
    if (!extents.empty()) {
        DataExtent& last = extents.back();
        // Two unrecorded runs always merge; recorded runs merge only when contiguous, so offset
        // 100 length 50 followed by offset 150 becomes one run of 100.
        if (last.recorded == next.recorded && (!next.recorded || last.offset + last.length == next.offset)) {
            last.length += next.length;
            return;
        }
    }
    extents.push_back(next);
}

void stream_zeros(std::uint64_t count, const ChunkSink& sink) {
    static const std::array<std::uint8_t, 64 * 1024> zeros{};
    while (count > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
        sink(zeros.data(), n);
        count -= n;
    }
}

}  // namespace discimage::detail
