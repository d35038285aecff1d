#include "workflows/project_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/scanner.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

struct Checked {
    std::optional<std::string> missing;  // why the source cannot go on the disc
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
};

std::string unreachable_reason(int error) {
    if (error == ENOENT || error == ENOTDIR) return "not found";
    if (error == EACCES) return "cannot be reached: permission denied";
    return fmt::format("cannot be checked: {}", std::strerror(error));
}

Checked check_source(const fs::path& source) {
    const std::string& text = source.native();
    // The operating system would read such a path only up to its first NUL: another file than the one named.
    if (text.find('\0') != std::string::npos) return {"not a valid file path"};
    // A relative path would be looked up from wherever the program happens to run.
    if (!source.is_absolute()) return {"not given as a full path"};
    struct stat st {};
    if (::lstat(text.c_str(), &st) != 0) return {unreachable_reason(errno)};
    if (S_ISLNK(st.st_mode)) return {"a symbolic link; links are not followed"};
    if (S_ISDIR(st.st_mode)) return {"a folder, not a file"};
    if (S_ISFIFO(st.st_mode)) return {"a named pipe (FIFO), not a file"};
    if (!S_ISREG(st.st_mode)) return {"not a regular file"};
    // The scanner opens the file without following links and takes size and time from the open file.
    ScanReport report;
    try {
        report = scan_path(source);
    } catch (const ScanError&) {
        return {"not readable"};
    }
    // Replaced by a link, a special file or a folder since the look above.
    if (report.items.size() != 1 || !report.skipped.empty()) return {"not a regular file"};
    return {std::nullopt, report.items.front().size, report.items.front().mtime_ns};
}

}  // namespace

ProjectRecheck recheck_sources(const Project& loaded) {
    ProjectRecheck recheck{loaded, {}};
    for (auto& item : recheck.project.items) {
        Checked checked;
        try {
            checked = check_source(item.source);
        } catch (const std::exception& error) {
            checked.missing = fmt::format("cannot be checked: {}", error.what());
        }
        if (checked.missing) {
            recheck.problems.push_back({item.relpath, item.source, *checked.missing, true});
            continue;
        }
        if (checked.size != item.size)
            recheck.problems.push_back({item.relpath, item.source,
                                        fmt::format("size changed from {} to {} bytes", item.size, checked.size),
                                        false});
        else if (item.mtime_ns != 0 && checked.mtime_ns != item.mtime_ns)
            recheck.problems.push_back({item.relpath, item.source, "modified since it was added", false});
        item.size = checked.size;
        item.mtime_ns = checked.mtime_ns;
    }
    return recheck;
}

Project resolve_recheck(const ProjectRecheck& recheck, bool keep_changed) {
    std::set<std::string> dropped;
    for (const auto& problem : recheck.problems)
        if (problem.missing || !keep_changed) dropped.insert(problem.relpath);
    Project kept = recheck.project;
    std::erase_if(kept.items, [&](const ProjectItem& item) { return dropped.count(item.relpath) != 0; });
    return kept;
}

}  // namespace kelvora
