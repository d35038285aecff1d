// Session images for multisession discs: ISO 9660 level 3 with Rock Ridge and Joliet, mastered by the external
// xorrisofs from a private tree of links to the sources. A follow-up session imports the session already on
// the disc at coordinates the caller has confirmed; writing the image stays with the write backend.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"
#include "core/process.h"
#include "filesystem/builder.h"
#include "filesystem/image_contents.h"

namespace kelvora {

inline constexpr const char* XORRISO_BUILDER = "iso9660-xorriso";
inline constexpr std::size_t MAX_ISO_LABEL_CHARS = 32;
inline constexpr const char* XORRISO_STAGING_PREFIX = ".kelvora-xorriso-";
inline constexpr double XORRISOFS_VERSION_TIMEOUT_S = 15.0;

/// The path of "xorrisofs" on the executable search path, or absent. `runner` null: the real one.
std::optional<std::filesystem::path> find_xorrisofs(ProcessRunner* runner = nullptr);

class XorrisoIsoBuilder final : public FilesystemBuilder {
public:
    /// `xorrisofs_path` absent: looked up on the search path at each use. `runner` null: the real one; it
    /// must outlive the builder.
    explicit XorrisoIsoBuilder(std::optional<std::string> xorrisofs_path = std::nullopt,
                               ProcessRunner* runner = nullptr);

    std::string name() const override { return XORRISO_BUILDER; }
    std::optional<std::filesystem::path> find_xorrisofs() const;
    /// The configured path, else the search-path lookup; FilesystemBuildError when neither gives one.
    std::string binary() const;
    std::string version() const override;
    std::pair<bool, std::string> available() const override;
    std::string describe() const override;
    std::vector<LabelIssue> validate_label(const std::string& label) const override;
    std::int64_t estimate_size(const Project& project) const override;
    /// Lists the files of the newest session on a disc; tests replace the image reader's listing.
    using DiscListing = std::function<ImageListing(const std::filesystem::path& device)>;
    void set_disc_listing(DiscListing listing) { listing_ = std::move(listing); }
    /// The files a follow-up session on this medium carries over from the disc, with disc path and size: none
    /// for a medium not known to be appendable, and none when the disc cannot be listed (mastering imports the
    /// same tree and fails on it then).
    std::vector<ProjectItem> earlier_session_items(const MediaInfo& medium) const;
    /// A first-session image. The tool reads the sources; `control` is not asked.
    ImageInfo build(const Project& project, const std::string& label, const std::filesystem::path& output,
                    const BuildProgressCallback& progress = {}, const SourceReadControl& control = {}) override;
    /// A follow-up session image for the disc in `device`, to be written at the state's next writable address.
    /// `device` is read by xorrisofs while mastering. Refused before anything is staged when the state was
    /// detected on another device.
    ImageInfo build_append_session(const Project& project, const std::string& label,
                                   const std::filesystem::path& output, const std::string& device,
                                   const MultisessionState& state, const BuildProgressCallback& progress = {},
                                   const SourceReadControl& control = {});
    std::vector<std::string> validate(const ImageInfo& image) const override;

private:
    struct AppendTarget {
        const std::string& device;
        const MultisessionState& state;
    };

    ImageInfo build_session(const Project& project, const std::string& label, const std::filesystem::path& output,
                            const std::optional<AppendTarget>& append, const BuildProgressCallback& progress,
                            const SourceReadControl& control);
    ProcessRunner& runner() const;

    std::optional<std::string> configured_;
    ProcessRunner* runner_;
    DiscListing listing_;
};

}  // namespace kelvora
