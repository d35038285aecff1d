/*
 * Masters ISO 9660 session images with Rock Ridge and Joliet by running xorrisofs over a tree of
 * symbolic links staged in a private working folder beside the output. build and
 * build_append_session both lead to build_session, which checks the label, the project and the
 * tool, links every item in relpath order, runs the tool (once more after a crash) and then checks
 * its status and the image size. An append adds the device and the LBAs of the multisession state
 * to the command line. earlier_session_items turns the listing of an appendable medium into
 * project items, and the tool comes from a configured path or the runner's program search.
 */
#include "filesystem/xorriso_iso_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/project.h"
#include "core/text.h"

// The process environment, copied by tool_environment so the tool inherits it.
extern char** environ;

namespace kelvora {
namespace fs = std::filesystem;

namespace {

constexpr const char* TOOL_NAME = "xorrisofs";
constexpr const char* MISSING_DETAIL = "xorrisofs not found (install package 'xorriso')";
// Progress text used both when the tool starts and in the final report once the image exists.
constexpr const char* WRITING_IMAGE = "(writing image)";

// The private working folder of one build, removed with everything in it (links, never their targets) when
// the build ends in any way.
class WorkFolder {
public:
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable string; on
    // failure errno holds the reason given as detail.
    explicit WorkFolder(const fs::path& parent) {
        std::string pattern = (parent / (std::string(XORRISO_STAGING_PREFIX) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw FilesystemBuildError("Could not create a temporary folder for ISO mastering.",
                                       std::error_code(errno, std::generic_category()).message());
        path_ = pattern;
    }
    // Errors are ignored so that the destructor never throws while a failed build is unwinding.
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Splits on every slash and keeps empty parts, so "a//b/" gives {"a", "", "b", ""} and "" gives
// {""}; is_safe_disc_path relies on those empty parts.
std::vector<std::string> components(const std::string& relpath) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto slash = relpath.find('/', start);
        parts.push_back(relpath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// Accepts "docs/a.txt" but rejects "", "/x", "a/", "a//b", "./a" and "a/../b", so every staged
// link stays inside the tree.
bool is_safe_disc_path(const std::string& relpath) {
    if (relpath.empty() || relpath.front() == '/') return false;
    auto parts = components(relpath);
    return std::none_of(parts.begin(), parts.end(),
                        [](const std::string& part) { return part.empty() || part == "." || part == ".."; });
}

// The system_error raised here is caught in build_session and turned into a FilesystemBuildError
// whose detail is its what() text.
[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Makes the item's folders below `tree` and a link at its disc path to the resolved source. Folders that
// exist must be real folders: a link in their place (an earlier item's) would lead the tree out of the
// working folder.
void stage_item(const fs::path& tree, const ProjectItem& item) {
    auto parts = components(item.relpath);
    fs::path at = tree;
    // Walks every component except the last, which becomes the link itself.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        at /= parts[i];
        // EEXIST is accepted because several items share parent folders; the lstat below then
        // checks what is really there.
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(errno, "cannot create " + at.string());
        struct stat st {};
        // lstat, not stat, so a link standing where a folder should be is seen as a link and
        // rejected instead of followed.
        if (::lstat(at.c_str(), &st) != 0) throw_errno(errno, "cannot read " + at.string());
        if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, at.string());
    }
    // Resolves every link in the source so the staged link points at the real file; a missing
    // source makes canonical throw.
    fs::path target = fs::canonical(item.source);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) throw_errno(errno, "cannot read " + target.string());
    // Only regular files are staged; a folder or device as a source fails with EINVAL.
    if (!S_ISREG(st.st_mode)) throw_errno(EINVAL, "not a regular file: " + target.string());
    at /= parts.back();
    // Fails with EEXIST when two items share a disc path or a folder already has that name.
    if (::symlink(target.c_str(), at.c_str()) != 0) throw_errno(errno, "cannot link " + at.string());
}

Environment tool_environment() {
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        // Entries without '=' or with an empty name are skipped; emplace keeps the first of
        // duplicate names.
        if (equals == std::string_view::npos || equals == 0) continue;
        env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    // Any inherited MKISOFSRC value is replaced with /dev/null for the tool.
    env["MKISOFSRC"] = "/dev/null";
    return env;
}

// The runner's status when a stop request ended the tool; a signal shows up as a more negative
// status, e.g. -11 for signal 11, which crashed() counts.
constexpr int STOPPED_STATUS = -3;

// Our runner's own negative statuses (not found, timed out, stopped) are not crashes of the tool.
bool crashed(int returncode) { return returncode < STOPPED_STATUS; }

FilesystemBuildError stopped() { return FilesystemBuildError("Mastering was stopped.", "", ErrorCode::CANCELLED); }

std::int64_t image_file_size(const fs::path& path) {
    struct stat st {};
    // -1 when stat fails, so the caller's size <= 0 check treats a missing file like an empty one.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace

std::optional<fs::path> find_xorrisofs(ProcessRunner* runner) {
    return (runner ? *runner : system_process_runner()).find_program(TOOL_NAME);
}

XorrisoIsoBuilder::XorrisoIsoBuilder(std::optional<std::string> xorrisofs_path, ProcessRunner* runner)
    : configured_(std::move(xorrisofs_path)), runner_(runner) {}

ProcessRunner& XorrisoIsoBuilder::runner() const { return runner_ ? *runner_ : system_process_runner(); }

std::optional<fs::path> XorrisoIsoBuilder::find_xorrisofs() const { return kelvora::find_xorrisofs(&runner()); }

// A configured non-empty path is returned without checking that it exists; otherwise the search
// result is used, and if both fail it throws, which version() turns into "unavailable".
std::string XorrisoIsoBuilder::binary() const {
    if (configured_ && !configured_->empty()) return *configured_;
    if (auto found = find_xorrisofs()) return found->string();
    throw FilesystemBuildError("xorrisofs is unavailable. Install the xorriso package.");
}

std::string XorrisoIsoBuilder::version() const {
    std::string tool;
    try {
        tool = binary();
    } catch (const FilesystemBuildError&) {
        return "unavailable";
    }
    CaptureOptions options;
    options.timeout_s = XORRISOFS_VERSION_TIMEOUT_S;
    auto run = runner().run_capture({tool, "--no_rc", "-version"}, options);
    if (run.returncode != 0) return "unknown";
    std::string output = run.combined_output();
    // Keeps the trimmed first line of the output; without a line break, find_first_of gives npos
    // and the whole output is used.
    std::string first(strip_ascii(std::string_view(output).substr(0, output.find_first_of("\r\n"))));
    return first.empty() ? "unknown" : first;
}

std::pair<bool, std::string> XorrisoIsoBuilder::available() const {
    // A configured path counts as available without running it, so version() may still report
    // "unknown".
    if ((configured_ && !configured_->empty()) || find_xorrisofs()) return {true, version()};
    return {false, MISSING_DETAIL};
}

std::string XorrisoIsoBuilder::describe() const {
    auto [ok, detail] = available();
    return ok ? fmt::format("ISO9660 + Rock Ridge + Joliet ({})", detail)
              : fmt::format("ISO9660 multisession [missing: {}]", detail);
}

std::vector<LabelIssue> XorrisoIsoBuilder::validate_label(const std::string& label) const {
    std::vector<LabelIssue> issues;
    std::string trimmed = trim_label(label);
    // Both checks are blocking and independent; an empty trimmed label passes and build_session
    // then writes DEFAULT_VOLUME_LABEL.
    if (label_length(trimmed) > MAX_ISO_LABEL_CHARS)
        issues.push_back({fmt::format("Multisession disc names are limited to {} printable ASCII characters in this "
                                      "test version.",
                                      MAX_ISO_LABEL_CHARS),
                          true});
    if (!trimmed.empty() && !is_printable_ascii(trimmed))
        issues.push_back({"Multisession disc names must be printable ASCII in this test version.", true});
    return issues;
}

std::int64_t XorrisoIsoBuilder::estimate_size(const Project& project) const {
    return estimate_project_image_bytes(project.items);
}

std::vector<ProjectItem> XorrisoIsoBuilder::earlier_session_items(const MediaInfo& medium) const {
    // Returns nothing unless blank compares equal to false, appendable equal to true and a device
    // is named; a failing listing also gives an empty result.
    if (medium.blank != false || medium.appendable != true || medium.device.empty()) return {};
    ImageListing listing;
    try {
        // The listing_ hook, when set, takes the place of reading the device.
        listing = listing_ ? listing_(medium.device) : list_image_tree(medium.device);
    } catch (const std::exception&) {
        return {};
    }
    std::vector<ProjectItem> items;
    items.reserve(listing.size());
    for (const auto& [path, size] : listing)
        items.push_back(ProjectItem{{}, path.starts_with('/') ? path.substr(1) : path, size, 0});
    return items;
}

ImageInfo XorrisoIsoBuilder::build(const Project& project, const std::string& label, const fs::path& output,
                                   const BuildProgressCallback& progress, const SourceReadControl& control) {
    return build_session(project, label, output, std::nullopt, progress, control);
}

ImageInfo XorrisoIsoBuilder::build_append_session(const Project& project, const std::string& label,
                                                  const fs::path& output, const std::string& device,
                                                  const MultisessionState& state, const BuildProgressCallback& progress,
                                                  const SourceReadControl& control) {
    // Stops LBAs recorded for one drive's disc from being used with another device.
    if (state.device != device) throw FilesystemBuildError("Multisession state belongs to a different optical device.");
    return build_session(project, label, output, AppendTarget{device, state}, progress, control);
}

ImageInfo XorrisoIsoBuilder::build_session(const Project& project, const std::string& label,
                                           const fs::path& output_path, const std::optional<AppendTarget>& append,
                                           const BuildProgressCallback& progress, const SourceReadControl& control) {
    for (const auto& issue : validate_label(label))
        if (issue.blocking) throw FilesystemBuildError(issue.message);
    if (project.items.empty()) throw FilesystemBuildError("Cannot build an image from an empty project.");
    // Checked before anything is staged, so a missing tool creates no working folder.
    if (auto [ok, detail] = available(); !ok) throw FilesystemBuildError(detail);
    std::string tool = binary();
    // The tool runs in the staging tree, so every path it is given must not depend on our working directory.
    if (tool.find('/') != std::string::npos) tool = fs::absolute(tool).string();
    // Absolute because the tool's working directory becomes the tree; its parent also holds the
    // working folder.
    const fs::path output = fs::absolute(output_path);

    std::error_code error;
    fs::create_directories(output.parent_path(), error);
    if (error)
        throw FilesystemBuildError("Could not create the folder of the session image.",
                                   output.parent_path().string() + ": " + error.message());
    std::string written_label = trim_label(label);
    if (written_label.empty()) written_label = DEFAULT_VOLUME_LABEL;
    const std::int64_t estimate = estimate_size(project);
    const auto total = static_cast<std::int64_t>(project.file_count());

    CapturedProcess run;
    {
        WorkFolder work(output.parent_path());
        const fs::path tree = work.path() / "tree";
        if (::mkdir(tree.c_str(), 0700) != 0)
            throw FilesystemBuildError("Could not create a temporary folder for ISO mastering.",
                                       std::error_code(errno, std::generic_category()).message());

        std::vector<const ProjectItem*> items;
        for (const auto& item : project.items) items.push_back(&item);
        // Sorting makes staging and progress order independent of the project's order; parents are
        // created by stage_item either way.
        std::sort(items.begin(), items.end(),
                  [](const ProjectItem* a, const ProjectItem* b) { return a->relpath < b->relpath; });
        std::int64_t done = 0;
        for (const ProjectItem* item : items) {
            // A stop is checked before each item; the thrown error unwinds through WorkFolder,
            // which removes what was staged so far.
            if (control.stop && control.stop()) throw stopped();
            if (!is_safe_disc_path(item->relpath))
                throw FilesystemBuildError("Unsafe target path in project: " + item->relpath);
            try {
                stage_item(tree, *item);
            } catch (const std::exception& failure) {
                throw FilesystemBuildError(fmt::format("Could not stage {} for ISO mastering.", item->relpath),
                                           failure.what());
            }
            if (progress) progress(BuildProgress{++done, total, item->relpath});
        }

        std::vector<std::string> argv = {tool,           "--no_rc",       "-iso-level", "3",  "-r",         "-J",
                                         "-joliet-long", "-joliet-utf16", "-f",         "-V", written_label};
        if (append) {
            // For example, start LBA 0 and next writable LBA 12345 give "-C 0,12345".
            argv.insert(argv.end(),
                        {"-M", append->device, "-C",
                         fmt::format("{},{}", append->state.last_session_start_lba, append->state.next_writable_lba)});
        }
        argv.insert(argv.end(), {"-o", output.string(), tree.string()});

        // Reports 0 bytes of the estimate written; the final report after the run uses the real
        // size for both.
        if (progress) progress(BuildProgress{total, total, WRITING_IMAGE, 0, estimate});
        CaptureOptions options;
        // No timeout: only a stop request or the tool's own exit ends the run.
        options.timeout_s = std::nullopt;
        options.cwd = tree;
        options.env = tool_environment();
        options.stop = control.stop;
        run = runner().run_capture(argv, options);
        // xorriso has been seen to crash now and then while shutting down after a complete write. A crash
        // says nothing about the sources, so the build runs once more before it counts as failed; a second
        // crash is a real failure, and whatever it produced is checked against the manifest either way.
        if (crashed(run.returncode) && !(control.stop && control.stop())) {
            program_logger("filesystem")
                .warning(fmt::format("xorrisofs ended by signal {}; building the session image once more.",
                                     -run.returncode));
            ::unlink(output.c_str());
            run = runner().run_capture(argv, options);
        }
    }
    // Checked after the scope, so the working folder is already gone when CANCELLED is thrown.
    if (run.returncode == STOPPED_STATUS) throw stopped();
    if (run.returncode != 0)
        throw FilesystemBuildError("xorrisofs failed to create the session image.",
                                   std::string(strip_ascii(run.combined_output())));
    const std::int64_t size = image_file_size(output);
    if (size <= 0) throw FilesystemBuildError("xorrisofs produced no usable image file.");
    if (progress) progress(BuildProgress{total, total, WRITING_IMAGE, size, size, true});
    // Sectors are rounded up, e.g. 4097 bytes give (4097 + 2047) / 2048 = 3.
    return ImageInfo{output, size, (size + 2047) / 2048, XORRISO_BUILDER, version(), written_label};
}

std::vector<std::string> XorrisoIsoBuilder::validate(const ImageInfo& image) const {
    struct stat st {};
    // Only the first failing check is reported: missing, then empty, then not a multiple of 2048
    // bytes.
    if (::stat(image.path.c_str(), &st) != 0) return {"image file missing"};
    if (st.st_size == 0) return {"image file is empty"};
    if (st.st_size % 2048 != 0) return {"image size is not aligned to 2048-byte sectors"};
    return {};
}

}  // namespace kelvora
