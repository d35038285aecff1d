// A project file stores each source's path and size, not the file it was: on open every source is looked at
// again under the rules of a scan, so that what the window shows and checks is what a burn will read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/project.h"

namespace kelvora {

struct SourceProblem {
    std::string relpath;
    std::filesystem::path source;
    std::string reason;  // reads after the file's name: "not found", "a folder, not a file", ...
    bool missing;
    bool operator==(const SourceProblem&) const = default;
};

struct ProjectRecheck {
    /// Every item with size and mtime refreshed from its file; problems kept as loaded.
    Project project;
    /// Missing/unreadable/not a regular file (missing=true) or changed size (missing=false).
    std::vector<SourceProblem> problems;
};

/// Re-checks every source of a loaded project under the scan rules. Never throws; the loaded project is not changed.
/// A stored modification time of 0 means "unknown" (the project file keeps none) and never counts as a change; a
/// known one that differs from the file's does.
ProjectRecheck recheck_sources(const Project& loaded);

/// The project the user keeps: with keep_changed, changed items stay (refreshed); missing ones are always dropped.
Project resolve_recheck(const ProjectRecheck& recheck, bool keep_changed);

}  // namespace kelvora
