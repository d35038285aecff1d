// The expert details: what a support person asks first, as named plain-text sections. Gathering runs tools
// (`cdrskin -version` can take many seconds), so the window calls it off its interface thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"
#include "core/process.h"
#include "filesystem/builder.h"
#include "workflows/doctor.h"

namespace kelvora {

/// What the window knows at the moment of the request; copied, so gathering never reads the window.
struct ExpertFacts {
    std::string last_error;
    std::optional<DriveInfo> drive;
    std::optional<MediaInfo> media;
    /// The builder named by the filesystem choice; absent: the default builder.
    std::optional<std::string> builder;
    bool dry_run = false;
};

struct ExpertSeams {
    /// Runs the doctor's tools and finds `cdrskin`; the system runner when absent.
    ProcessRunner* runner = nullptr;
    /// The doctor's other seams; its runner is `runner`.
    DoctorSeams doctor;
    /// The builder for a name; get_builder when empty.
    std::function<std::unique_ptr<FilesystemBuilder>(const std::optional<std::string>&)> builder;
};

using ExpertSections = std::vector<std::pair<std::string, std::string>>;

/// Every field of the drive with its name and value on one line.
std::string drive_fields_line(const DriveInfo& drive);
/// Every field of the medium with its name and value on one line.
std::string media_fields_line(const MediaInfo& media);

/// The sections that need no tool: version, last error, drive, media, mode. Cheap, for a placeholder.
ExpertSections immediate_expert_sections(const ExpertFacts& facts);

/// All sections in report order: version, last error, drive, media, filesystem, cdrskin, mode, doctor.
/// Never opens a drive device: access is judged from the device node's permissions.
ExpertSections gather_expert_sections(const ExpertFacts& facts, const ExpertSeams& seams = {});

}  // namespace kelvora
