// The environment check: the tools, libraries, drive access and directories Kelvora needs, one line per
// check. The desktop executable answers --doctor with the same checks.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"

namespace kelvora {

struct Check {
    std::string name;
    bool ok = false;
    bool required = false;
    std::string version;
    std::string detail;

    bool operator==(const Check&) const = default;
};

/// What the checks look at; empty members mean the real host.
struct DoctorSeams {
    /// Finds the tools and runs `cdrskin -version`.
    ProcessRunner* runner = nullptr;
    /// Where the sr* device nodes are.
    std::filesystem::path dev_root = "/dev";
    /// Whether the shared library of that name can be loaded.
    std::function<bool(const std::string& soname)> library_loads;
    /// Whether this user may open the device for reading and writing; absent when that cannot be told.
    std::function<std::optional<bool>(const std::filesystem::path& device)> read_write_access;
};

/// The shared libraries the desktop window needs.
const std::vector<std::string>& window_libraries();

/// The real host's answer to DoctorSeams::library_loads.
bool shared_library_loads(const std::string& soname);

/// The answer of the real host to DoctorSeams::read_write_access: the access rights of the device node for
/// this process's user. The device itself is never opened, so no drive is woken or its tray moved.
std::optional<bool> device_read_write_access(const std::filesystem::path& device);

/// Every check, in report order.
std::vector<Check> run_doctor(const DoctorSeams& seams = {});

/// The report: a title line, an empty line, then one line per check; lines joined by line feeds.
std::string doctor_text(const std::vector<Check>& checks);

/// Whether every check that failed is optional.
bool doctor_passed(const std::vector<Check>& checks);

/// The blank drive and media compatibility report, ending in a line feed.
std::string compat_template();

}  // namespace kelvora
