/*
 * Checks paths and names inside an image, throwing ImageReadError both for a malformed absolute
 * path and for a name that cannot be a single path component.
 */
#include "discimage/image_paths.h"

#include "discimage/reader_limits.h"
#include "discimage/sector_reader.h"

namespace discimage::detail {

std::vector<std::string> split_image_path(std::string_view path) {
    if (path.empty() || path.front() != '/') throw ImageReadError("not an absolute image path: " + std::string(path));
    std::vector<std::string> parts;
    std::size_t start = 1;
    // <= lets the last component be taken: "/a/b" yields "a" from start 1, "b" from start 3, and
    // stops at start 5.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end == start) {
            // Only "/" itself ends here; "/a/" and "//" throw for their empty component.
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
    if (name == "." || name == "..") throw ImageReadError("file name '" + name + "' in " + std::string(where));
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        throw ImageReadError("file name with '/' or NUL in " + std::string(where));
    // The limit counts bytes, not characters.
    if (name.size() > MAX_NAME_BYTES) throw ImageReadError("file name too long in " + std::string(where));
}

}  // namespace discimage::detail
