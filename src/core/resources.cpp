#include "core/resources.h"

#include <system_error>

namespace fs = std::filesystem;

namespace kelvora {

fs::path find_resource_tree(const fs::path& executable) {
    std::error_code ec;
    fs::path prefix = executable.parent_path();
    for (int level = 0; level <= RESOURCE_TREE_LEVELS && !prefix.empty(); ++level) {
        const fs::path tree = prefix / RESOURCE_TREE_SUFFIX;
        if (fs::is_directory(tree / "resources", ec)) return tree;
        if (prefix == prefix.root_path()) break;
        prefix = prefix.parent_path();
    }
    return {};
}

const fs::path& resource_tree() {
    static const fs::path tree = [] {
        std::error_code ec;
        // The real file, not a symbolic link to it: a link on the search path says nothing about the prefix.
        const fs::path executable = fs::canonical("/proc/self/exe", ec);
        return ec ? fs::path() : find_resource_tree(executable);
    }();
    return tree;
}

}  // namespace kelvora
