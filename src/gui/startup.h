// The one entry of the desktop program: repairs the library search path, then answers the packaging self-checks
// and the doctor shortcut, or lets the desktop application start.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kelvora {

enum class EntryMode { BUILD_INFO, PACKAGE_SMOKE, DOCTOR, DESKTOP };

/// The mode the arguments (without the program name) choose: the first of --build-info, --package-smoke and
/// --doctor present anywhere, else the desktop application.
EntryMode entry_mode(const std::vector<std::string>& args);

/// LD_LIBRARY_PATH becomes LD_LIBRARY_PATH_ORIG when that is set, and is removed otherwise, so tools started
/// later load the system's libraries instead of those a package bundles.
void repair_library_path();

/// The data files the self-checks require, relative to the resource tree.
inline const std::vector<std::string> REQUIRED_RESOURCES = {"resources/kelvora-icon.svg",
                                                            "diagnostics/schemas/report.json"};

/// One diagnostic line per required data file that is not a regular file in `tree`; empty when all are.
std::vector<std::string> missing_resources(const std::filesystem::path& tree);

struct EntrySeams {
    /// Where the data files are; empty means the running program's own tree.
    std::filesystem::path resource_tree;
    /// The command-line doctor; empty means the real one.
    std::function<int()> doctor;
    /// Whether the widget library is loaded; empty means asking the dynamic loader.
    std::function<bool()> toolkit_loaded;
};

/// Runs the entry for `argc`/`argv` after repairing the library path. Returns the exit status when the
/// arguments ask for a self-check or the doctor, or when the widget toolkit is missing (2); absent when the
/// desktop application should start.
std::optional<int> run_entry(int argc, char** argv, std::ostream& out, std::ostream& err, const EntrySeams& seams = {});

/// run_entry on the process's standard streams.
std::optional<int> run_entry(int argc, char** argv);

}  // namespace kelvora
