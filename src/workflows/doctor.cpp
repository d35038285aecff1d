/*
 * Builds the environment report as a list of Check records, each holding a name, a pass flag,
 * whether the check is required, an optional version and a detail. run_doctor collects them in a
 * fixed report order, and every host access goes through DoctorSeams (process runner, device root,
 * library loader, access probe), with the real host used for any empty member. doctor_text formats
 * a padded status column for each check, and doctor_passed fails only when a required check
 * failed. compat_template is standalone text with hints aligned to one column.
 */
#include "workflows/doctor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/app.h"
#include "core/text.h"
#include "filesystem/udf_builder.h"
#include "optical/cdrskin_backend.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// Padding width of the bracketed status, one more than the longest status "optional-missing" (16
// characters).
constexpr int STATUS_WIDTH = 17;
// Example: "- Drive model:" is 14 characters, so 12 spaces precede its hint.
constexpr std::size_t HINT_COLUMN = 26;  // hints start in the 27th character

ProcessRunner& runner_of(const DoctorSeams& seams) { return seams.runner ? *seams.runner : system_process_runner(); }

// "2.36" and the like; a text that is not two numbers is absent.
std::optional<std::pair<int, int>> major_minor(const std::string& text) {
    int major = 0, minor = 0;
    // sscanf stops after the second number, so "2.36.1" gives (2, 36), while a single number such
    // as "2" fails and yields absent.
    if (std::sscanf(text.c_str(), "%d.%d", &major, &minor) != 2) return std::nullopt;
    return std::pair{major, minor};
}

// Compares the glibc version fixed at build time with the one running. The pairs compare major
// first, so 2.40 passes a 2.36 minimum and 3.0 passes 2.99. Either version failing to parse makes
// this required check fail.
Check runtime_check() {
    const std::string minimum = fmt::format("{}.{}", __GLIBC__, __GLIBC_MINOR__);
    const std::string running = gnu_get_libc_version();
    auto have = major_minor(running);
    auto need = major_minor(minimum);
    return {"glibc (runtime)", have && need && *have >= *need, true, running,
            fmt::format("Kelvora was built against glibc {} and needs that version or newer", minimum)};
}

Check tool_check(ProcessRunner& runner, const std::string& tool, const std::string& name, const std::string& missing) {
    auto found = runner.find_program(tool);
    // Tools checked here are optional; the detail is the found path, or the given missing text.
    return {name, found.has_value(), false, "", found ? found->string() : missing};
}

Check cdrskin_check(ProcessRunner& runner) {
    auto found = runner.find_program("cdrskin");
    if (!found) return {"cdrskin", false, true, "", "NOT FOUND - install with: sudo apt install cdrskin"};
    // A version that cannot be detected leaves the version empty, but the check still passes once
    // the program is found.
    auto version = detect_version(found->string(), runner);
    return {"cdrskin", true, true, version ? version->version : "", found->string()};
}

Check image_library_check() {
    UdfImageBuilder builder;
    // The builder's own detail is shown only when it reports itself unusable.
    auto [usable, detail] = builder.available();
    std::string version = builder.version();
    return {"discimage (built-in image library)", usable, true, version.empty() ? "unknown" : version,
            usable ? "built in; writes and reads UDF 2.60 bridge images (ISO 9660 + Rock Ridge + UDF)" : detail};
}

Check window_check(const DoctorSeams& seams) {
    std::vector<std::string> missing;
    // Every library is tried and all that fail are listed, not just the first.
    for (const auto& library : window_libraries())
        if (!(seams.library_loads ? seams.library_loads(library) : shared_library_loads(library)))
            missing.push_back(library);
    if (missing.empty())
        return {"Qt 6 (desktop window)", true, false, "",
                "found " + join(window_libraries(), ", ") + " for the desktop window"};
    return {"Qt 6 (desktop window)", false, false, "",
            "missing " + join(missing, ", ") +
                "; install the Qt 6 widget libraries (for example: sudo apt install libqt6widgets6) to use the "
                "desktop window; the kelvora command line works without them"};
}

Check drive_check(const DoctorSeams& seams) {
    std::vector<std::string> devices;
    std::error_code error;
    // An iteration error ends the loop and keeps the names found so far. Any entry whose name
    // starts with "sr" counts, whatever kind of file it is.
    for (fs::directory_iterator it(seams.dev_root, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with("sr")) devices.push_back(it->path().string());
    // Sorting is by text, so only the first node is probed and "/dev/sr10" sorts before
    // "/dev/sr2".
    std::sort(devices.begin(), devices.end());
    if (devices.empty()) return {"optical drive", false, false, "", "no /dev/sr* found"};
    std::string detail = join(devices, ", ");
    auto access =
        seams.read_write_access ? seams.read_write_access(devices.front()) : device_read_write_access(devices.front());
    // When access cannot be told, the detail stays the bare device list. The check passes once any
    // node exists, whatever its access.
    if (access)
        detail += *access ? "; accessible for reading/writing"
                          : "; NOT writable for this user (add yourself to the 'cdrom' group)";
    return {"optical drive", true, false, "", detail};
}

Check directories_check() {
    try {
        // ensure_dirs or the directory lookups may throw, and the message becomes the failed
        // check's detail. The shared error_code is only read through the two is_directory results.
        ensure_dirs();
        const fs::path cache = cache_dir();
        const fs::path state = state_dir();
        std::error_code error;
        const bool ok = fs::is_directory(cache, error) && fs::is_directory(state, error);
        return {"app directories", ok, true, "", fmt::format("cache={} state={}", cache.string(), state.string())};
    } catch (const std::exception& failure) {
        return {"app directories", false, true, "", failure.what()};
    }
}

std::string status_of(const Check& check) {
    if (check.ok) return "OK ";
    return check.required ? "MISSING" : "optional-missing";
}

}  // namespace

const std::vector<std::string>& window_libraries() {
    static const std::vector<std::string> libraries{"libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Widgets.so.6"};
    return libraries;
}

bool shared_library_loads(const std::string& soname) {
    // Kept mapped: a library's start-up code may leave allocations that only its own globals point to, and
    // unmapping it would turn those into leaks.
    void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    // A null handle means the library could not be found or loaded; the reason is not read.
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

std::optional<bool> device_read_write_access(const fs::path& device) {
    // AT_EACCESS checks against the effective user and group IDs rather than the real ones.
    if (::faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) == 0) return true;
    // Only these errors are a definite no; any other failure, such as a missing node, leaves the
    // answer absent.
    if (errno == EACCES || errno == EPERM || errno == EROFS) return false;
    return std::nullopt;
}

std::vector<Check> run_doctor(const DoctorSeams& seams) {
    ProcessRunner& runner = runner_of(seams);
    std::vector<Check> checks;
    checks.push_back(runtime_check());
    checks.push_back(cdrskin_check(runner));
    checks.push_back(tool_check(runner, "dvd+rw-mediainfo", "dvd+rw-mediainfo",
                                "missing (read-only media inspection will be degraded)"));
    checks.push_back(tool_check(runner, "xorrisofs", "xorrisofs (Multisession mastering)",
                                "missing; install package 'xorriso' to use Multisession test mode"));
    // growisofs is only reported, never required. Its row always passes and only the detail
    // differs.
    const bool growisofs = runner.find_program("growisofs").has_value();
    checks.push_back({"growisofs(present-but-unused)", true, false, "",
                      growisofs ? "found; Kelvora never invokes growisofs for writing by design"
                                : "not installed (not needed for writing)"});
    checks.push_back(image_library_check());
    checks.push_back(window_check(seams));
    checks.push_back(drive_check(seams));
    // A fixed row that always passes, stating the backend rule in the report.
    checks.push_back({"write-backend-invariant", true, true, "", "cdrskin is the only write backend"});
    checks.push_back(directories_check());
    return checks;
}

std::string doctor_text(const std::vector<Check>& checks) {
    std::vector<std::string> lines{fmt::format("{} {} ({}) doctor", APP_NAME, APP_VERSION, channel()), ""};
    for (const auto& check : checks)
        lines.push_back(fmt::format("  [{:<{}}] {}{}: {}", status_of(check), STATUS_WIDTH, check.name,
                                    check.version.empty() ? "" : " [" + check.version + "]", check.detail));
    return join(lines, "\n");
}

bool doctor_passed(const std::vector<Check>& checks) {
    // Optional failures never fail the run, and an empty list passes.
    return std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.ok || !c.required; });
}

std::string compat_template() {
    static const std::pair<const char*, const char*> FIELDS[] = {
        {"Drive model", "(e.g. HL-DT-ST BD-RE BU40N)"},
        {"Firmware", "(e.g. 1.05)"},
        {"Connection", "(USB / SATA / ...)"},
        {"Media type", "(BD-R / BD-R DL / BDXL / M-DISC BD / ...)"},
        {"Media ID", "(e.g. VERBAT/IMf)"},
        {"Kelvora version", ""},
        {"cdrskin version", ""},
        {"OS / distribution", ""},
        {"Requested speed", "(e.g. 2x)"},
        {"Actual speed", "(e.g. 1.9x-2.1x)"},
        {"Write result", "(success / SK=3h WRITE ERROR / ...)"},
        {"Verification result", "(PASS n files / FAIL details)"},
        {"Notes", ""},
    };
    std::string text = "## Drive / media compatibility report\n\n";
    for (const auto& [label, hint] : FIELDS) {
        std::string line = fmt::format("- {}:", label);
        // An empty hint adds no padding. std::min keeps the subtraction from wrapping for a label
        // of 26 or more characters. Example: "- Verification result:" is 22 characters and gets 4
        // spaces.
        if (*hint) line += std::string(HINT_COLUMN - std::min(HINT_COLUMN, line.size()), ' ') + hint;
        text += line + "\n";
    }
    text += "\nPaste the Kelvora diagnostic report (paths sanitized) below this line:\n\n";
    return text;
}

}  // namespace kelvora
