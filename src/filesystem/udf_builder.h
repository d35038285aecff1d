// The builder behind every single-session burn: a UDF 2.60 bridge image (ISO 9660 level 3 + Rock Ridge 1.09
// + UDF 2.60) mastered in one pass by our own image library, with exact names in UDF and Rock Ridge and
// short upper-case aliases in the ISO 9660 tree.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "filesystem/builder.h"

namespace kelvora {

inline constexpr const char* UDF_BRIDGE_BUILDER = "udf-bridge";
inline constexpr std::size_t MAX_PVD_LABEL_CHARS = 32;
inline constexpr const char* IMAGE_PROGRESS_THREAD = "kelvora-image-progress";
inline constexpr std::uint32_t DIRECTORY_MODE = 040755;
inline constexpr std::uint32_t FILE_MODE = 0100644;

/// The ISO 9660 alias of `name` (8 + 3 upper-case d-characters, a counter on collisions) that is not yet in
/// `used`. Directories have no extension.
/// `next_counter`, when given, remembers per stem where the counter search goes on, so that thousands of
/// names with the same first eight characters do not rescan every counter already taken; the result is the
/// same as without it.
std::string iso_alias(std::string_view name, const std::set<std::string>& used, bool directory,
                      std::map<std::string, std::size_t>* next_counter = nullptr);

/// Polls a growing image file every 0.25 s on its own thread and reports its size as "(writing image)", or
/// "(finishing image)" once it has reached 95 % of `expected` and not grown for 1.5 s; past 98 % the reported
/// total grows with the file so that the fraction stays below 98 % until the builder's final report.
/// Polls fall on a fixed 0.25 s grid from construction, skipping any a slow receiver made it miss.
class ImageProgressMonitor {
public:
    /// `clock` must outlive the monitor; its thread stops using it before stop() returns.
    ImageProgressMonitor(std::filesystem::path path, std::int64_t expected, std::int64_t files_total,
                         BuildProgressCallback callback, const Clock& clock = system_clock());
    ~ImageProgressMonitor();
    ImageProgressMonitor(const ImageProgressMonitor&) = delete;
    ImageProgressMonitor& operator=(const ImageProgressMonitor&) = delete;

    /// Tells the thread to stop and waits at most one second for it; a thread held up longer by its receiver
    /// is left to finish on its own.
    void stop();

private:
    struct State;
    static void run(State& state, const Clock& clock, double started, const std::filesystem::path& path,
                    std::int64_t expected, std::int64_t files_total, const BuildProgressCallback& callback);

    const Clock& clock_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

class UdfImageBuilder : public FilesystemBuilder {
public:
    /// `library_usable` false models a build without the image library (it is built in, so only tests do).
    explicit UdfImageBuilder(bool library_usable = true) : library_usable_(library_usable) {}

    std::string name() const override { return UDF_BRIDGE_BUILDER; }
    std::string version() const override;
    std::pair<bool, std::string> available() const override;
    std::vector<LabelIssue> validate_label(const std::string& label) const override;
    std::int64_t estimate_size(const Project& project) const override;
    std::string describe() const override;
    /// Adds the whole tree to an image in memory and lays it out, reading nothing.
    void check_tree(const Project& project) const override;
    /// A source that is not as scanned or changes while it is read fails with SOURCE_CHANGED and its disc path;
    /// a stop asked by `control` removes the partial image and fails with CANCELLED.
    ImageInfo build(const Project& project, const std::string& label, const std::filesystem::path& output,
                    const BuildProgressCallback& progress = {}, const SourceReadControl& control = {}) override;
    /// Extras are laid out like sources; their modification time is the build's.
    ImageInfo build_with_extras(const Project& project, const std::string& label, const std::filesystem::path& output,
                                const std::vector<ExtraFile>& extras, const BuildProgressCallback& progress = {},
                                const SourceReadControl& control = {}) override;
    std::vector<std::string> validate(const ImageInfo& image) const override;

private:
    bool library_usable_;
};

}  // namespace kelvora
