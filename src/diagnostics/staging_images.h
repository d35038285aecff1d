// The staging images that attempts keep in their folders under the state directory's logs folder (a failed
// attempt keeps its image for inspection), and their removal once the attempt is over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvora {

struct KeptStagingImage {
    std::filesystem::path attempt_dir;
    std::int64_t bytes = 0;
    /// A running process has the attempt's log open: an attempt log holds a shared lock on kelvora.log
    /// for as long as it lives.
    bool in_use = false;

    std::filesystem::path image() const;
};

/// Every folder directly under `logs`, not reached through a link, that holds a regular staging image, in
/// name order. Folders that cannot be read are left out; a missing `logs` gives none.
std::vector<KeptStagingImage> kept_staging_images(const std::filesystem::path& logs);

enum class StagingRemoval { REMOVED, IN_USE, GONE };

/// Removes the staging image of the attempt folder `name` directly under `logs` unless the attempt's log is
/// open, holding the log's lock while it does, so that no attempt log opens there meanwhile. Nothing else in
/// the folder is touched. Failures throw std::system_error.
StagingRemoval remove_staging_image(const std::filesystem::path& logs, const std::string& name);

}  // namespace kelvora
