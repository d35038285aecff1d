#include "discimage/reader_support.h"

#include <algorithm>
#include <array>

namespace discimage::detail {

std::vector<std::string> split_image_path(std::string_view path) {
    if (path.empty() || path.front() != '/') throw ImageReadError("not an absolute image path: " + std::string(path));
    std::vector<std::string> parts;
    std::size_t start = 1;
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

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t len;
        char32_t cp, min;
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        bool ok = i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto b = static_cast<unsigned char>(bytes[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            append_utf8(out, 0xFFFD);
            ++i;
        }
    }
    return out;
}

}  // namespace discimage::detail
