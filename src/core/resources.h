// Where the program's data files live, found at run time from the running executable, so one build works
// from its build tree, an installed prefix and a mounted package alike.
#pragma once

#include <filesystem>

namespace kelvora {

/// The data folder's place below a prefix: PREFIX/share/kelvora holds "resources/" (icons) and
/// "diagnostics/schemas/".
inline constexpr const char* RESOURCE_TREE_SUFFIX = "share/kelvora";

/// How many folders above the executable's own a prefix may lie (bin/ of a prefix, src/LAYER/ of a build tree).
inline constexpr int RESOURCE_TREE_LEVELS = 3;

/// The data folder of the program at `executable`: the first PREFIX/share/kelvora holding a "resources"
/// folder, PREFIX going from the executable's folder up RESOURCE_TREE_LEVELS folders. Empty when none.
std::filesystem::path find_resource_tree(const std::filesystem::path& executable);

/// find_resource_tree for the running executable (the kernel's link to it), looked up once.
const std::filesystem::path& resource_tree();

}  // namespace kelvora
