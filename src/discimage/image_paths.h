// Paths inside an image as the readers take and give them: "/" + components joined by "/" (internal to the
// library).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace discimage::detail {

/// Splits "/a/b" into {"a", "b"}; "/" gives no components. Throws for a relative path or empty components.
std::vector<std::string> split_image_path(std::string_view path);

/// Throws unless `name` can be one path component: not empty, not "." or "..", no "/" or NUL, not longer
/// than the readers accept.
void check_component(const std::string& name, std::string_view where);

/// Joins a directory path ("" for the root) and a name.
inline std::string child_path(const std::string& dir, const std::string& name) { return dir + "/" + name; }

}  // namespace discimage::detail
