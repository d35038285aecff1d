/*
 * Holds the project model's behaviour: totals, merging scans into the item list, a strict JSON
 * round trip, label checks and capacity estimates. add_paths scans every path and passes the
 * reports, the current items last, to merge_reports, assigning only after that succeeds. from_json
 * checks every field and throws ScanError before it returns anything, and load turns read failures
 * into the same error type. The estimates build on round_up: estimate_project_image_bytes adds
 * sector-rounded file sizes to tree_record_bytes, estimate_image_bytes adds the fixed, per-file
 * and per-folder overheads, and the two fit functions compare that against the medium.
 */
#include "core/project.h"

#include <algorithm>
#include <numeric>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/durable.h"
#include "core/json.h"
#include "core/text.h"

namespace kelvora {
namespace fs = std::filesystem;

// The 64-bit start value keeps the whole sum in std::int64_t.
std::int64_t Project::total_bytes() const {
    return std::accumulate(items.begin(), items.end(), std::int64_t{0},
                           [](std::int64_t sum, const ProjectItem& item) { return sum + item.size; });
}

void Project::add_paths(const std::vector<fs::path>& paths) {
    std::vector<ScanReport> reports;
    reports.reserve(paths.size() + 1);
    // A scan that throws leaves the project untouched, because nothing has been assigned yet.
    for (const auto& path : paths) reports.push_back(scan_path(path));
    // The existing items and skips go in as one more report, so the merge sees old and new entries
    // together.
    ScanReport current;
    current.items = items;
    current.skipped = skipped;
    reports.push_back(std::move(current));
    ScanReport merged = merge_reports(std::move(reports));
    // Only now, with nothing left that can fail, does the project change.
    items = std::move(merged.items);
    skipped = std::move(merged.skipped);
}

// Paths in the set that match no item are ignored; skipped entries are left as they are.
void Project::remove_selected(const std::set<std::string>& relpaths) {
    std::erase_if(items, [&](const ProjectItem& item) { return relpaths.count(item.relpath) != 0; });
}

void Project::clear() {
    items.clear();
    skipped.clear();
}

std::string Project::to_json() const {
    Json list = Json::array();
    for (const auto& item : items)
        list.push_back(Json{{"relpath", item.relpath}, {"size", item.size}, {"source", item.source.string()}});
    // "format" is written with PROJECT_FORMAT, the exact value from_json requires on the way back
    // in.
    Json doc{{"filesystem", filesystem}, {"format", PROJECT_FORMAT}, {"items", std::move(list)}, {"label", label}};
    return dump_pretty(doc);
}

namespace {

[[noreturn]] void malformed(const std::string& why) {
    throw ScanError(ErrorCode::UNREADABLE_SOURCE, "Malformed project file: " + why);
}

// Returns a reference either into `object` or to `fallback`, so the fallback must outlive the
// caller's use; from_json passes static strings for this.
const std::string& string_member(const Json& object, const char* key, const std::string& fallback, bool required) {
    auto found = object.find(key);
    if (found == object.end()) {
        if (required) malformed(fmt::format("an item has no \"{}\"", key));
        return fallback;
    }
    if (!found->is_string()) malformed(fmt::format("\"{}\" is not a string", key));
    return found->get_ref<const std::string&>();
}

}  // namespace

Project Project::from_json(const std::string& text) {
    JsonParse parsed = parse_json_strict(text);
    if (!parsed.ok()) malformed(parsed.error);
    const Json& doc = parsed.value;
    // A text that is not an object, or has no matching "format", is refused as not a project file
    // rather than reported as malformed.
    if (!doc.is_object()) throw ScanError("badformat", "Not a Kelvora project file");
    auto format = doc.find("format");
    if (format == doc.end() || !format->is_string() || format->get<std::string>() != PROJECT_FORMAT)
        throw ScanError("badformat", "Not a Kelvora project file");

    Project project;
    static const std::string empty;
    static const std::string default_fs = DEFAULT_FILESYSTEM;
    project.label = string_member(doc, "label", empty, false);
    // A file without "filesystem" gets DEFAULT_FILESYSTEM; one without "label" gets an empty
    // label.
    project.filesystem = string_member(doc, "filesystem", default_fs, false);
    auto list = doc.find("items");
    // A file without "items" loads as a project with no items.
    if (list != doc.end()) {
        if (!list->is_array()) malformed("\"items\" is not an array");
        std::unordered_set<std::string> seen;
        for (const auto& element : *list) {
            if (!element.is_object()) malformed("an item is not an object");
            const std::string& source = string_member(element, "source", empty, true);
            const std::string& relpath = string_member(element, "relpath", empty, true);
            auto size = element.find("size");
            if (size == element.end()) malformed("an item has no \"size\"");
            // The integer check comes before get, so a fractional, textual or negative size is
            // refused instead of converted.
            if (!size->is_number_integer() || size->get<std::int64_t>() < 0)
                malformed(fmt::format("the size of {} is not a whole number of bytes", relpath));
            // A path that is not a plain relative disc path could place a file outside the disc tree.
            if (!is_valid_disc_path(relpath)) malformed(fmt::format("invalid disc path \"{}\"", relpath));
            if (source.empty()) malformed(fmt::format("the source of {} is empty", relpath));
            // A repeated disc path makes the whole load fail with PROJECT_CONFLICT, not just the
            // second item.
            if (!seen.insert(relpath).second)
                throw ScanError(ErrorCode::PROJECT_CONFLICT, "Duplicate target path on disc: " + relpath);
            project.items.push_back(ProjectItem{source, relpath, size->get<std::int64_t>(), 0});
        }
    }
    return project;
}

void Project::save(const fs::path& file) const { write_file_atomic(file, to_json()); }

Project Project::load(const fs::path& file) {
    std::string text;
    try {
        // Read failures become ScanError, so callers handle one error type for both an unreadable
        // file and bad content.
        text = read_file(file);
    } catch (const std::system_error& ex) {
        throw ScanError(ErrorCode::UNREADABLE_SOURCE, ex.what());
    }
    return from_json(text);
}

std::vector<LabelIssue> validate_label(const std::string& label) {
    std::vector<LabelIssue> issues;
    auto decoded = decode_utf8(label);
    // Text that is not valid UTF-8 yields this one issue and nothing else, because the later
    // checks need code points.
    if (!decoded) return {{"Label is not valid UTF-8 text.", true}};
    std::u32string text = *decoded;
    std::size_t first = 0, last = text.size();
    while (first < last && is_unicode_space(text[first])) ++first;
    while (last > first && is_unicode_space(text[last - 1])) --last;
    std::u32string stripped = text.substr(first, last - first);
    // An empty or all-whitespace label yields no issues at all.
    if (stripped.empty()) return issues;
    // A size difference means stripping removed something at one end or both.
    if (stripped.size() != text.size())
        issues.push_back({"Label has leading/trailing whitespace; it will be stripped.", false});
    if (std::any_of(stripped.begin(), stripped.end(), [](char32_t c) { return c < 0x20; }))
        issues.push_back({"Label contains control characters.", true});
    if (stripped.find(U'/') != std::u32string::npos) issues.push_back({"Label must not contain '/'.", true});
    // Lengths are counted in code points, not bytes. A 40-character label gets the 32-character
    // warning; a 128-character one gets only the limit issue, because of the else.
    if (stripped.size() > MAX_LABEL_CHARS)
        issues.push_back(
            {fmt::format("Label is longer than {} characters (UDF limit); it will not be written.", MAX_LABEL_CHARS),
             true});
    else if (stripped.size() > 32)
        issues.push_back(
            {"Label exceeds 32 characters: very old ISO9660-only readers may not show it. UDF "
             "readers (Linux, Windows, macOS) will show it in full.",
             false});
    if (std::any_of(stripped.begin(), stripped.end(), [](char32_t c) { return c > 0x7F; }))
        issues.push_back(
            {"Non-ASCII label: the ISO9660 legacy layer will store an ASCII fallback; UDF keeps the "
             "exact text.",
             false});
    return issues;
}

// Rounds up to a multiple of `block`; a block of 0 or less returns the value unchanged. Example:
// 5000 gives rest 904 and 5000 + 1144 = 6144. For -5000, rest is -904 and the result is -4096,
// still upward.
std::int64_t round_up(std::int64_t value, std::int64_t block) {
    if (block <= 0) return value;
    std::int64_t rest = value % block;
    if (rest == 0) return value;
    return rest > 0 ? value + (block - rest) : value - rest;
}

// The whole sum is rounded once, so the result is always a whole number of sectors.
std::int64_t estimate_image_bytes(std::int64_t data_bytes, std::int64_t file_count, std::int64_t dir_count) {
    return round_up(data_bytes + FIXED_OVERHEAD_BYTES + PER_FILE_OVERHEAD_BYTES * file_count +
                    PER_DIR_OVERHEAD_BYTES * dir_count);
}

// Example: "a.txt", "d/b" and "d/c" give the parents "" and "d", so 2. The empty view stands for
// the disc root.
std::int64_t count_directories(const std::vector<ProjectItem>& items) {
    std::unordered_set<std::string_view> parents;
    for (const auto& item : items) {
        std::string_view path(item.relpath);
        auto slash = path.rfind('/');
        parents.insert(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
    }
    return static_cast<std::int64_t>(parents.size());
}

namespace {

// The directory records of the items' names and of every folder above them, without the files' data. Per name,
// room for its ISO 9660 record with Rock Ridge fields and its UDF identifier (UTF-16 at worst); per folder, its
// own UDF file entry and one block each for its ISO 9660 and UDF directory extents.
std::int64_t tree_record_bytes(const std::vector<ProjectItem>& items) {
    constexpr std::int64_t RECORD_BYTES = 192;
    constexpr std::int64_t NAME_FACTOR = 3;
    constexpr std::int64_t FOLDER_BLOCKS = 3;
    std::int64_t occupied = 0;
    std::unordered_set<std::string_view> folders;
    for (const auto& item : items) {
        auto slash = item.relpath.rfind('/');
        std::int64_t name_bytes = static_cast<std::int64_t>(
            slash == std::string::npos ? item.relpath.size() : item.relpath.size() - slash - 1);
        // Example: a name "photo.jpg" of 9 bytes adds 192 + 3 * 9 = 219 bytes.
        occupied += RECORD_BYTES + NAME_FACTOR * name_bytes;
        // Every ancestor folder, not just the parent: each one is a directory in both trees.
        std::string_view path(item.relpath);
        // Walks from the parent upward and stops at the first folder already seen, since its
        // ancestors were counted along with it. Example: "a/b/c.txt" adds "a/b" then "a", each 3 *
        // 2048 + 192 + 3 = 6339 bytes. The root is never added.
        while ((slash = path.rfind('/')) != std::string_view::npos) {
            path = path.substr(0, slash);
            if (!folders.insert(path).second) break;
            auto cut = path.rfind('/');
            occupied += FOLDER_BLOCKS * SECTOR + RECORD_BYTES +
                        NAME_FACTOR * static_cast<std::int64_t>(cut == std::string_view::npos ? path.size()
                                                                                              : path.size() - cut - 1);
        }
    }
    return occupied;
}

}  // namespace

std::int64_t estimate_project_image_bytes(const std::vector<ProjectItem>& items) {
    std::int64_t occupied = tree_record_bytes(items);
    // Negative sizes count as 0, and each file takes whole sectors, so a 1-byte file counts as
    // 2048.
    for (const auto& item : items) occupied += round_up(std::max<std::int64_t>(0, item.size));
    return estimate_image_bytes(occupied, static_cast<std::int64_t>(items.size()), count_directories(items));
}

std::int64_t earlier_tree_bytes(const std::vector<ProjectItem>& earlier) {
    if (earlier.empty()) return 0;
    // Earlier files add only their tree and per-folder overhead: no data and no fixed overhead,
    // since the new session does not rewrite them.
    return round_up(tree_record_bytes(earlier) + PER_DIR_OVERHEAD_BYTES * count_directories(earlier));
}

std::int64_t multisession_writable_bytes(const MediaInfo& medium) {
    // Only a disc reported as not blank uses its free bytes; in every other case the capacity is
    // used, with free_bytes as the fallback when the capacity is 0 or less.
    if (medium.blank == false) return medium.free_bytes;
    return medium.capacity_bytes > 0 ? medium.capacity_bytes : medium.free_bytes;
}

FitReport compute_fit(const Project& project, const std::optional<MediaInfo>& media) {
    FitReport report;
    report.data_bytes = project.total_bytes();
    report.image_estimate_bytes = estimate_project_image_bytes(project.items);
    report.media_capacity_bytes = media ? media->capacity_bytes : 0;
    // Without media the capacity is 0, so fits is false and the margin is the negated estimate.
    report.fits = report.media_capacity_bytes > 0 && report.image_estimate_bytes <= report.media_capacity_bytes;
    report.margin_bytes = report.media_capacity_bytes - report.image_estimate_bytes;
    return report;
}

FitReport compute_multisession_fit(const Project& project, const std::optional<MediaInfo>& media,
                                   const std::vector<ProjectItem>& earlier) {
    FitReport report;
    report.data_bytes = project.total_bytes();
    // The earlier files' tree is added because the new session carries it again.
    report.image_estimate_bytes = estimate_project_image_bytes(project.items) + earlier_tree_bytes(earlier);
    report.media_capacity_bytes = media ? multisession_writable_bytes(*media) : 0;
    report.fits = report.media_capacity_bytes > 0 && report.image_estimate_bytes <= report.media_capacity_bytes;
    report.margin_bytes = report.media_capacity_bytes - report.image_estimate_bytes;
    return report;
}

}  // namespace kelvora
