#include "filesystem/udf_builder.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/source_read.h"
#include "core/text.h"
#include "discimage/image_writer.h"
#include "filesystem/image_contents.h"

namespace kelvora {
namespace fs = std::filesystem;

namespace {

// Full upper-case mappings (Unicode SpecialCasing, and the two letters whose simple upper case is ASCII)
// that matter to the alias rule, with '?' for every non-ASCII character of the mapping. Every other non-ASCII
// character upper-cases to exactly one non-ASCII character.
struct UpperMapping {
    char32_t code_point;
    const char* upper;
};
constexpr UpperMapping SPECIAL_UPPER[] = {
    {0xDF, "SS"},    {0x131, "I"},    {0x149, "?N"},   {0x17F, "S"},    {0x1F0, "J?"},   {0x390, "???"},
    {0x3B0, "???"},  {0x587, "??"},   {0x1E96, "H?"},  {0x1E97, "T?"},  {0x1E98, "W?"},  {0x1E99, "Y?"},
    {0x1E9A, "A?"},  {0x1F50, "??"},  {0x1F52, "???"}, {0x1F54, "???"}, {0x1F56, "???"}, {0x1F80, "??"},
    {0x1F81, "??"},  {0x1F82, "??"},  {0x1F83, "??"},  {0x1F84, "??"},  {0x1F85, "??"},  {0x1F86, "??"},
    {0x1F87, "??"},  {0x1F88, "??"},  {0x1F89, "??"},  {0x1F8A, "??"},  {0x1F8B, "??"},  {0x1F8C, "??"},
    {0x1F8D, "??"},  {0x1F8E, "??"},  {0x1F8F, "??"},  {0x1F90, "??"},  {0x1F91, "??"},  {0x1F92, "??"},
    {0x1F93, "??"},  {0x1F94, "??"},  {0x1F95, "??"},  {0x1F96, "??"},  {0x1F97, "??"},  {0x1F98, "??"},
    {0x1F99, "??"},  {0x1F9A, "??"},  {0x1F9B, "??"},  {0x1F9C, "??"},  {0x1F9D, "??"},  {0x1F9E, "??"},
    {0x1F9F, "??"},  {0x1FA0, "??"},  {0x1FA1, "??"},  {0x1FA2, "??"},  {0x1FA3, "??"},  {0x1FA4, "??"},
    {0x1FA5, "??"},  {0x1FA6, "??"},  {0x1FA7, "??"},  {0x1FA8, "??"},  {0x1FA9, "??"},  {0x1FAA, "??"},
    {0x1FAB, "??"},  {0x1FAC, "??"},  {0x1FAD, "??"},  {0x1FAE, "??"},  {0x1FAF, "??"},  {0x1FB2, "??"},
    {0x1FB3, "??"},  {0x1FB4, "??"},  {0x1FB6, "??"},  {0x1FB7, "???"}, {0x1FBC, "??"},  {0x1FC2, "??"},
    {0x1FC3, "??"},  {0x1FC4, "??"},  {0x1FC6, "??"},  {0x1FC7, "???"}, {0x1FCC, "??"},  {0x1FD2, "???"},
    {0x1FD3, "???"}, {0x1FD6, "??"},  {0x1FD7, "???"}, {0x1FE2, "???"}, {0x1FE3, "???"}, {0x1FE4, "??"},
    {0x1FE6, "??"},  {0x1FE7, "???"}, {0x1FF2, "??"},  {0x1FF3, "??"},  {0x1FF4, "??"},  {0x1FF6, "??"},
    {0x1FF7, "???"}, {0x1FFC, "??"},  {0xFB00, "FF"},  {0xFB01, "FI"},  {0xFB02, "FL"},  {0xFB03, "FFI"},
    {0xFB04, "FFL"}, {0xFB05, "ST"},  {0xFB06, "ST"},  {0xFB13, "??"},  {0xFB14, "??"},  {0xFB15, "??"},
    {0xFB16, "??"},  {0xFB17, "??"},
};

// Upper-cased name as ASCII, '?' standing for each non-ASCII character of the result.
std::string upper_ascii(std::string_view name) {
    std::string out;
    auto decoded = decode_utf8(name);
    if (!decoded) {
        for (unsigned char c : name) out += c < 0x80 ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c) : '?';
        return out;
    }
    for (char32_t c : *decoded) {
        if (c < 0x80) {
            out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            continue;
        }
        auto it = std::lower_bound(std::begin(SPECIAL_UPPER), std::end(SPECIAL_UPPER), c,
                                   [](const UpperMapping& m, char32_t value) { return m.code_point < value; });
        out += (it != std::end(SPECIAL_UPPER) && it->code_point == c) ? it->upper : "?";
    }
    return out;
}

bool is_d_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string file_name(std::string_view relpath) {
    auto slash = relpath.rfind('/');
    return std::string(slash == std::string_view::npos ? relpath : relpath.substr(slash + 1));
}

std::string parent_path(std::string_view relpath) {
    auto slash = relpath.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(relpath.substr(0, slash));
}

std::int64_t current_size(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// A stop asked for by the caller's control.
struct BuildStopped {};

// An anonymous file holding `content`, so that the writer reads an extra like any source.
UniqueFd memory_file(const std::string& content) {
    UniqueFd fd(::memfd_create("kelvora-extra", MFD_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "memfd_create");
    for (std::size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to memory file");
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "lseek");
    return fd;
}

// Reads each source as one version of the scanned file, and stops when told to.
class ScannedSources final : public discimage::SourceAccess {
public:
    explicit ScannedSources(const SourceReadControl& control) : control_(control) {}

    void add(discimage::NodeId file, const ProjectItem& item) {
        if (items_.size() <= file) items_.resize(file + 1);
        items_[file] = &item;
    }
    void add_extra(discimage::NodeId file, const ExtraFile& extra) { extras_[file] = &extra; }

    int open(discimage::NodeId file, const std::string&, std::uint64_t) override {
        stop_if_asked();
        open_.reset();
        memory_.reset();
        if (auto extra = extras_.find(file); extra != extras_.end()) {
            memory_ = memory_file(extra->second->content);
            return memory_.get();
        }
        const ProjectItem& item = *items_.at(file);
        open_.emplace(item.source, item.relpath, item.size, item.mtime_ns);
        return open_->fd();
    }
    void before_read(discimage::NodeId, std::uint64_t offset) override {
        stop_if_asked();
        if (open_ && offset > 0 && control_.between_reads)
            control_.between_reads(open_->path(), static_cast<std::int64_t>(offset));
    }
    void done(discimage::NodeId) override {
        if (open_) open_->check_unchanged();
        open_.reset();
        memory_.reset();
    }

    /// After a failure: the change of the source being read, which explains a short or failed read better than
    /// the read itself.
    std::optional<std::string> change_of_open_source() const {
        if (!open_) return std::nullopt;
        try {
            open_->check_unchanged();
        } catch (const SourceChangedError& changed) {
            return changed.what();
        } catch (const std::exception&) {
            // Not a change that can be told; the failure itself is reported.
        }
        return std::nullopt;
    }

private:
    void stop_if_asked() const {
        if (control_.stop && control_.stop()) throw BuildStopped{};
    }

    const SourceReadControl& control_;
    std::vector<const ProjectItem*> items_;
    std::map<discimage::NodeId, const ExtraFile*> extras_;
    std::optional<SourceRead> open_;
    UniqueFd memory_;
};

discimage::WriterOptions writer_options(const std::string& label) {
    discimage::WriterOptions options;
    options.iso_volume_id = label;
    options.udf_volume_id = label;
    options.application_id = "KELVORA";
    options.implementation_id = "*Kelvora";
    return options;
}

// The failure being handled as the build's FilesystemBuildError (call from a catch). A stopped build's
// `partial` image is removed: nothing can use it.
[[noreturn]] void rethrow_build_failure(const fs::path* partial) {
    try {
        throw;
    } catch (const BuildStopped&) {
        std::error_code ignored;
        if (partial) fs::remove(*partial, ignored);
        throw FilesystemBuildError("The image build was cancelled.", "", ErrorCode::CANCELLED);
    } catch (const SourceChangedError& error) {
        throw FilesystemBuildError(error.what(), "", ErrorCode::SOURCE_CHANGED);
    } catch (const FilesystemBuildError& error) {
        // Which path and why: the library's reason is the part a user can act on.
        std::string detail = error.message();
        if (!error.detail().empty()) detail += ": " + error.detail();
        throw FilesystemBuildError("Failed to create the UDF image.", detail);
    } catch (const std::exception& error) {
        throw FilesystemBuildError("Failed to create the UDF image.", error.what());
    }
}

// Adds the project's directories and files, and the extras, to the writer with their scanned sizes and times
// (an extra's time is `extras_time_ns`), reporting after each file; `sources`, when given, learns which item or
// extra each file node stands for.
void populate(discimage::ImageWriter& writer, const Project& project, const std::vector<ExtraFile>& extras,
              std::int64_t extras_time_ns, std::int64_t estimate, const BuildProgressCallback& progress,
              ScannedSources* sources) {
    const std::vector<ProjectItem> extra_items = [&] {
        std::vector<ProjectItem> stand_ins;
        for (const auto& extra : extras)
            stand_ins.push_back({"", extra.relpath, static_cast<std::int64_t>(extra.content.size()), extras_time_ns});
        return stand_ins;
    }();
    std::set<std::string> needed;
    for (const auto* list : {&project.items, &extra_items})
        for (const auto& item : *list)
            for (std::string dir = parent_path(item.relpath); !dir.empty(); dir = parent_path(dir)) needed.insert(dir);
    std::vector<std::string> directories(needed.begin(), needed.end());
    std::stable_sort(directories.begin(), directories.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
    });
    // One alias set per parent for directories and files together: a directory DATA beside a file DATA would
    // otherwise be two entries of one name to a plain ISO 9660 reader.
    std::map<std::string, std::set<std::string>> used;
    std::map<std::string, std::map<std::string, std::size_t>> counters;
    std::map<std::string, discimage::NodeId> nodes{{"", discimage::ROOT_NODE}};
    for (const auto& dir : directories) {
        std::string parent = parent_path(dir);
        std::string name = file_name(dir);
        std::string alias = iso_alias(name, used[parent], true, &counters[parent]);
        used[parent].insert(alias);
        try {
            nodes[dir] = writer.add_directory(nodes.at(parent), name, alias, DIRECTORY_MODE);
        } catch (const std::exception& error) {
            throw FilesystemBuildError("Failed to add folder to image: " + dir, error.what());
        }
    }
    writer.reserve(directories.size() + project.items.size() + extra_items.size());
    std::vector<const ProjectItem*> items;
    items.reserve(project.items.size() + extra_items.size());
    for (const auto* list : {&project.items, &extra_items})
        for (const auto& item : *list) items.push_back(&item);
    std::sort(items.begin(), items.end(),
              [](const ProjectItem* a, const ProjectItem* b) { return a->relpath < b->relpath; });
    const auto total = static_cast<std::int64_t>(items.size());
    std::int64_t done = 0;
    // In disc-path order a folder's files come in one run, its subfolders' between them; once a path outside it
    // comes, its aliases are no longer needed. Folders whose files are still to come, outermost first:
    std::vector<std::string> open;
    auto inside = [](const std::string& relpath, const std::string& folder) {
        return folder.empty() || (relpath.size() > folder.size() && relpath.compare(0, folder.size(), folder) == 0 &&
                                  relpath[folder.size()] == '/');
    };
    for (const ProjectItem* item : items) {
        std::string parent = parent_path(item->relpath);
        for (; !open.empty() && !inside(item->relpath, open.back()); open.pop_back()) {
            used.erase(open.back());
            counters.erase(open.back());
        }
        if (open.empty() || open.back() != parent) open.push_back(parent);
        std::string alias = iso_alias(file_name(item->relpath), used[parent], false, &counters[parent]);
        used[parent].insert(alias);
        try {
            // The scan's figures, which every read of the source is held to.
            auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, item->size));
            discimage::NodeId file = writer.add_file(nodes.at(parent), file_name(item->relpath), alias,
                                                     item->source.string(), size, item->mtime_ns, FILE_MODE);
            if (sources) {
                if (item >= extra_items.data() && item < extra_items.data() + extra_items.size())
                    sources->add_extra(file, extras[static_cast<std::size_t>(item - extra_items.data())]);
                else
                    sources->add(file, *item);
            }
        } catch (const std::exception& error) {
            throw FilesystemBuildError("Failed to add file to image: " + item->relpath, error.what());
        }
        if (progress) progress(BuildProgress{++done, total, item->relpath});
    }
    if (progress) progress(BuildProgress{total, total, "(writing image)", 0, estimate});
}

constexpr double POLL_INTERVAL_S = 0.25;
constexpr double FINISHING_AFTER_S = 1.5;
constexpr double STOP_WAIT_S = 1.0;

}  // namespace

struct ImageProgressMonitor::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool finished = false;
};

ImageProgressMonitor::ImageProgressMonitor(fs::path path, std::int64_t expected, std::int64_t files_total,
                                           BuildProgressCallback callback, const Clock& clock)
    : clock_(clock), state_(std::make_shared<State>()) {
    const double started = clock.monotonic_s();
    thread_ = std::thread([state = state_, &clock, started, path = std::move(path), expected, files_total,
                           callback = std::move(callback)] {
        // Thread names are limited to 15 bytes on Linux; the start of the name identifies it.
        std::string name = std::string(IMAGE_PROGRESS_THREAD).substr(0, 15);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        run(*state, clock, started, path, expected, files_total, callback);
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->changed.notify_all();
    });
}

ImageProgressMonitor::~ImageProgressMonitor() { stop(); }

void ImageProgressMonitor::stop() {
    if (!thread_.joinable()) return;
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
    bool finished = clock_.wait_until_s(state_->changed, lock, clock_.monotonic_s() + STOP_WAIT_S,
                                        [&] { return state_->finished; });
    lock.unlock();
    if (finished)
        thread_.join();
    else
        thread_.detach();  // a receiver that blocks must not hold up the build; the state outlives us
}

void ImageProgressMonitor::run(State& state, const Clock& clock, double started, const fs::path& path,
                               std::int64_t expected, std::int64_t files_total, const BuildProgressCallback& callback) {
    std::int64_t last_size = -1;
    double last_growth = started;
    const std::int64_t finishing_from = std::max<std::int64_t>(1, expected * 95 / 100);
    const std::int64_t capped_from = std::max<std::int64_t>(1, expected * 98 / 100);
    auto poll_time = [&](std::int64_t poll) { return started + static_cast<double>(poll) * POLL_INTERVAL_S; };
    double now = started;
    for (std::int64_t poll = 1;; ++poll) {
        // Poll times that passed before the last poll are skipped, not made up in a burst.
        if (poll_time(poll) <= now) poll = static_cast<std::int64_t>(std::floor((now - started) / POLL_INTERVAL_S)) + 1;
        {
            // The clock is only touched with the lock held and no stop asked, so a monitor that gave up
            // waiting for this thread (and the clock it was given) is never reached through it. Stop is looked at
            // before the clock is called: a receiver that returns late finds the clock may already be gone.
            std::unique_lock lock(state.mutex);
            if (state.stop) return;
            if (clock.wait_until_s(state.changed, lock, poll_time(poll), [&] { return state.stop; })) return;
            now = clock.monotonic_s();
        }
        std::int64_t size = current_size(path);
        if (size > last_size) {
            last_size = size;
            last_growth = now;
        }
        bool finishing = size >= finishing_from && now - last_growth >= FINISHING_AFTER_S;
        std::int64_t total = expected;
        // Past 98 % the total grows with the file, so the bar stays below 98 % until the final report.
        if (size >= capped_from)
            total = std::max(expected, static_cast<std::int64_t>(static_cast<double>(size) / 0.98) + 1);
        try {
            callback(BuildProgress{files_total, files_total, finishing ? "(finishing image)" : "(writing image)", size,
                                   total, false});
        } catch (...) {
            return;  // nowhere to pass it on this thread; the build itself goes on
        }
    }
}

std::string iso_alias(std::string_view name, const std::set<std::string>& used, bool directory,
                      std::map<std::string, std::size_t>* next_counter) {
    std::string_view stem_text = name, ext_text;
    if (!directory) {
        auto dot = name.find('.');
        if (dot != std::string_view::npos) stem_text = name.substr(0, dot), ext_text = name.substr(dot + 1);
    }
    std::string stem;
    for (char c : upper_ascii(stem_text)) stem += is_d_char(c) ? c : '_';
    if (stem.empty()) stem = "_";
    std::string ext;
    for (char c : upper_ascii(ext_text))
        if (is_d_char(c) && ext.size() < 3) ext += c;
    auto with_ext = [&](const std::string& part) { return ext.empty() ? part : part + "." + ext; };
    std::string candidate = with_ext(stem.substr(0, 8));
    if (!used.count(candidate)) return candidate;
    // Counters below the remembered one were all taken for this stem, and taken aliases stay taken. A suffix
    // leaves at most six characters of the stem, so stems alike in those share their candidates and their
    // counter: a folder of note 1000 ... note 1999 does not search from _1 for every file.
    std::size_t* resume = next_counter ? &(*next_counter)[stem.substr(0, 6) + '.' + ext] : nullptr;
    for (std::size_t counter = resume && *resume ? *resume : 1;; ++counter) {
        std::string suffix = "_" + std::to_string(counter);
        std::string part = stem.substr(0, suffix.size() < 8 ? 8 - suffix.size() : 0) + suffix;
        if (part.size() > 8) part = part.substr(part.size() - 8);
        candidate = with_ext(part);
        if (!used.count(candidate)) {
            if (resume) *resume = counter + 1;
            return candidate;
        }
    }
}

std::string UdfImageBuilder::version() const { return library_usable_ ? discimage::library_version() : "unavailable"; }

std::pair<bool, std::string> UdfImageBuilder::available() const {
    if (!library_usable_) return {false, "The built-in ISO 9660/UDF image library is not usable in this build."};
    return {true, fmt::format("discimage {}, UDF 2.60 bridge (ISO9660+RockRidge+UDF)", discimage::library_version())};
}

std::string UdfImageBuilder::describe() const {
    auto [ok, detail] = available();
    return "UDF (" + std::string(ok ? "" : "UNAVAILABLE: ") + detail + ")";
}

std::vector<LabelIssue> UdfImageBuilder::validate_label(const std::string& label) const {
    std::vector<LabelIssue> issues;
    std::string trimmed = trim_label(label);
    std::size_t length = label_length(trimmed);
    if (length > MAX_PVD_LABEL_CHARS)
        issues.push_back({fmt::format("Label is {} characters. Kelvora v0.1 supports at most {} (the label is stored "
                                      "unmodified; it is never silently truncated). Shorten it and try again.",
                                      length, MAX_PVD_LABEL_CHARS),
                          true});
    if (!trimmed.empty() && !is_printable_ascii(trimmed))
        issues.push_back(
            {"v0.1 labels must be printable ASCII (file names on the disc may be any Unicode). "
             "Non-ASCII labels are rejected rather than mangled.",
             true});
    return issues;
}

std::int64_t UdfImageBuilder::estimate_size(const Project& project) const {
    return estimate_project_image_bytes(project.items);
}

void UdfImageBuilder::check_tree(const Project& project) const {
    try {
        discimage::ImageWriter writer(writer_options(DEFAULT_VOLUME_LABEL));
        populate(writer, project, {}, 0, 0, {}, nullptr);
        writer.image_size();
    } catch (...) {
        rethrow_build_failure(nullptr);
    }
}

ImageInfo UdfImageBuilder::build(const Project& project, const std::string& label, const fs::path& output,
                                 const BuildProgressCallback& progress, const SourceReadControl& control) {
    return build_with_extras(project, label, output, {}, progress, control);
}

ImageInfo UdfImageBuilder::build_with_extras(const Project& project, const std::string& label, const fs::path& output,
                                             const std::vector<ExtraFile>& extras,
                                             const BuildProgressCallback& progress, const SourceReadControl& control) {
    for (const auto& issue : validate_label(label))
        if (issue.blocking) throw FilesystemBuildError(issue.message);
    if (project.items.empty()) throw FilesystemBuildError("Cannot build an image from an empty project.");
    if (auto [ok, detail] = available(); !ok) throw FilesystemBuildError(detail);
    std::string effective = trim_label(label);
    if (effective.empty()) effective = DEFAULT_VOLUME_LABEL;

    ScannedSources sources(control);
    try {
        discimage::ImageWriter writer(writer_options(effective));
        const std::int64_t estimate = estimate_size(project);
        const std::int64_t now_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        populate(writer, project, extras, now_ns, estimate, progress, &sources);
        if (output.has_parent_path()) fs::create_directories(output.parent_path());
        const auto total = static_cast<std::int64_t>(project.items.size() + extras.size());
        {
            std::optional<ImageProgressMonitor> monitor;
            if (progress) monitor.emplace(output, estimate, total, progress);
            writer.write(output, sources);
        }
        if (progress) {
            std::int64_t size = current_size(output);
            progress(BuildProgress{total, total, "(writing image)", size, size, true});
        }
    } catch (...) {
        if (auto change = sources.change_of_open_source())
            throw FilesystemBuildError(*change, "", ErrorCode::SOURCE_CHANGED);
        rethrow_build_failure(&output);
    }
    std::int64_t size = current_size(output);
    return ImageInfo{output, size, (size + 2047) / 2048, UDF_BRIDGE_BUILDER, version(), effective};
}

std::vector<std::string> UdfImageBuilder::validate(const ImageInfo& image) const {
    std::error_code error;
    if (!fs::exists(image.path, error)) return {"image file missing"};
    if (image.bytes == 0 || current_size(image.path) == 0) return {"image file is empty"};
    std::size_t files = 0;
    try {
        files = count_udf_files(image.path);
    } catch (const std::exception& failure) {
        return {std::string("image could not be parsed as UDF bridge: ") + failure.what()};
    }
    std::vector<std::string> problems;
    if (files == 0) problems.emplace_back("UDF tree contains no files");
    std::string label;
    try {
        label = read_udf_label(image.path);
    } catch (const std::exception&) {
        // An unreadable label is a mismatch like any other.
    }
    if (label != image.volume_label)
        problems.push_back(
            fmt::format("volume label mismatch: image has '{}', expected '{}'", label, image.volume_label));
    return problems;
}

}  // namespace kelvora
