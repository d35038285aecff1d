// What the engines, the command line and the window know of an image builder, and the registry that picks
// one by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"
#include "core/project.h"
#include "core/source_read.h"

namespace kelvora {

/// Failure of a build: the message is the error's own text, the detail the underlying library's or tool's.
/// The code is IMAGE_BUILD_FAILED but for a source that changed (SOURCE_CHANGED) and a build that was told to
/// stop (CANCELLED).
class FilesystemBuildError : public std::runtime_error {
public:
    explicit FilesystemBuildError(const std::string& message, std::string detail = "",
                                  ErrorCode code = ErrorCode::IMAGE_BUILD_FAILED);
    const std::string& message() const noexcept { return message_; }
    const std::string& detail() const noexcept { return detail_; }
    ErrorCode code() const noexcept { return code_; }
    /// The message followed by the detail, as a user reads it.
    std::string full_text() const;

private:
    std::string message_;
    std::string detail_;
    ErrorCode code_;
};

/// An unregistered builder name; the message names it in single quotes.
class UnknownBuilderError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// One progress report of a build.
struct BuildProgress {
    std::int64_t files_done = 0;
    std::int64_t files_total = 0;
    std::string current;  // a disc path, "(writing image)" or "(finishing image)"
    std::optional<std::int64_t> bytes_done;
    std::optional<std::int64_t> bytes_total;
    bool complete = false;

    bool operator==(const BuildProgress&) const = default;
};

using BuildProgressCallback = std::function<void(const BuildProgress&)>;

/// A file the image carries beside the project's sources, made in memory rather than read from a disc
/// (the proof folder of a disc that proves itself).
struct ExtraFile {
    std::string relpath;  // disc path
    std::string content;
};

class FilesystemBuilder {
public:
    virtual ~FilesystemBuilder() = default;

    /// The registry key.
    virtual std::string name() const { return "abstract"; }
    virtual std::string version() const = 0;
    /// Whether the builder can build here, with a one-line explanation either way.
    virtual std::pair<bool, std::string> available() const = 0;
    /// The builder's own label rules; a label it cannot store is a blocking issue, never silently changed.
    virtual std::vector<LabelIssue> validate_label(const std::string& label) const = 0;
    /// A conservative estimate of the image size in bytes.
    virtual std::int64_t estimate_size(const Project& project) const = 0;
    virtual std::string describe() const = 0;
    /// Refuses, without reading any source, a project whose tree the builder cannot store (a name too long for
    /// it), with the FilesystemBuildError its build would end with. Nothing to refuse by default.
    virtual void check_tree(const Project& project) const;
    /// Creates the image file without modifying any source. Throws FilesystemBuildError. A builder that reads
    /// the sources itself reads each as one version of the scanned file and asks `control` to stop.
    virtual ImageInfo build(const Project& project, const std::string& label, const std::filesystem::path& output,
                            const BuildProgressCallback& progress = {}, const SourceReadControl& control = {}) = 0;
    /// The same image with `extras` added to the tree. A builder that cannot add them refuses any
    /// (FilesystemBuildError); without extras it is `build`.
    virtual ImageInfo build_with_extras(const Project& project, const std::string& label,
                                        const std::filesystem::path& output, const std::vector<ExtraFile>& extras,
                                        const BuildProgressCallback& progress = {},
                                        const SourceReadControl& control = {});
    /// Problems found in a built image; empty when it is valid. Never throws.
    virtual std::vector<std::string> validate(const ImageInfo& image) const = 0;
};

/// The volume label written when the trimmed label is empty.
inline constexpr const char* DEFAULT_VOLUME_LABEL = "CDROM";

/// A label as builders store it: Unicode white space removed at both ends (ASCII only when the text is not
/// valid UTF-8).
std::string trim_label(const std::string& label);
/// Characters (code points) of a label; bytes when it is not valid UTF-8.
std::size_t label_length(const std::string& label);
/// Every byte is a printable ASCII character (0x20 to 0x7E).
bool is_printable_ascii(const std::string& text);

using BuilderFactory = std::function<std::unique_ptr<FilesystemBuilder>()>;

/// A new instance of every registered builder, in registration order.
std::vector<std::unique_ptr<FilesystemBuilder>> list_builders();

/// With a non-empty name, a new instance of that builder (UnknownBuilderError when unregistered); without,
/// the first available builder, or the first registered one when none is available.
std::unique_ptr<FilesystemBuilder> get_builder(const std::optional<std::string>& name = std::nullopt);

/// The selection rule of get_builder over any list of factories.
std::unique_ptr<FilesystemBuilder> select_builder(const std::vector<std::pair<std::string, BuilderFactory>>& registry,
                                                  const std::optional<std::string>& name);

}  // namespace kelvora
