// The disc project: label, builder choice and items; its file; label rules and the capacity fit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/models.h"
#include "core/scanner.h"

namespace kelvora {

inline constexpr const char* PROJECT_FORMAT = "kelvora-project/1";
inline constexpr const char* DEFAULT_FILESYSTEM = "udf-bridge";

inline constexpr std::int64_t SECTOR = 2048;
inline constexpr std::int64_t FIXED_OVERHEAD_BYTES = 8388608;
inline constexpr std::int64_t PER_FILE_OVERHEAD_BYTES = 2112;
inline constexpr std::int64_t PER_DIR_OVERHEAD_BYTES = 1024;
inline constexpr std::size_t MAX_LABEL_CHARS = 127;

class Project {
public:
    std::string label;
    std::string filesystem = DEFAULT_FILESYSTEM;
    std::vector<ProjectItem> items;  // sorted by disc path
    std::vector<SkipEntry> skipped;  // newest scans first

    std::int64_t total_bytes() const;
    std::size_t file_count() const { return items.size(); }

    /// Scans and merges every path; on ScanError the project is left exactly as it was.
    void add_paths(const std::vector<std::filesystem::path>& paths);
    void remove_selected(const std::set<std::string>& relpaths);
    void clear();

    std::string to_json() const;
    /// Refuses the whole text (ScanError) when anything in it is wrong; never returns half a project.
    static Project from_json(const std::string& text);
    /// Replaces the file atomically.
    void save(const std::filesystem::path& file) const;
    static Project load(const std::filesystem::path& file);
};

std::vector<LabelIssue> validate_label(const std::string& label);

std::int64_t round_up(std::int64_t value, std::int64_t block = SECTOR);
std::int64_t estimate_image_bytes(std::int64_t data_bytes, std::int64_t file_count, std::int64_t dir_count);
/// Distinct immediate parent folders of the items, the disc root included when it holds files.
std::int64_t count_directories(const std::vector<ProjectItem>& items);
/// The image estimate of a project's items: `estimate_image_bytes` fed with what the items really occupy.
/// Every file starts on a block, and every file and folder carries records whose size grows with its name;
/// the plain byte total leaves both out and can undershoot by half for many small files.
std::int64_t estimate_project_image_bytes(const std::vector<ProjectItem>& items);
/// The directory tree of files already on a disc, as a follow-up session carries it again: the records of
/// their names and folders, none of their data. 0 without earlier files.
std::int64_t earlier_tree_bytes(const std::vector<ProjectItem>& earlier);
/// What a multisession write may still use of the medium: the free bytes of a disc known not to be blank,
/// else the capacity, or the free bytes when the capacity is unknown (0).
std::int64_t multisession_writable_bytes(const MediaInfo& medium);
/// The fit of a single-session image against the medium's capacity.
FitReport compute_fit(const Project& project, const std::optional<MediaInfo>& media);
/// The fit of a multisession session against the medium's writable bytes. `earlier` are the files already on
/// the disc (disc path and size), whose tree the new session carries as well.
FitReport compute_multisession_fit(const Project& project, const std::optional<MediaInfo>& media,
                                   const std::vector<ProjectItem>& earlier = {});

}  // namespace kelvora
