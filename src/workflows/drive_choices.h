// What the window's drive row, speed list, media label and scan label show, decided without widgets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/models.h"

namespace kelvora {

struct ChoiceEntry {
    std::string text;
    std::optional<std::string> device;
    bool operator==(const ChoiceEntry&) const = default;
};
/// "{device}  {display}" per drive sorted by device path; "(no optical drives found)" with no device when none;
/// "{device} (verification pending)" appended when pending_device is set and not among the drives.
std::vector<ChoiceEntry> drive_entries(std::vector<DriveInfo> drives, const std::optional<std::string>& pending_device);

struct SpeedEntry {
    std::string text;
    std::optional<int> speed;
    bool operator==(const SpeedEntry&) const = default;
};
struct SpeedChoices {
    std::vector<SpeedEntry> entries;
    int selected = 0;
};
/// "{n}x" per write speed in reported order, preselecting 2 when offered, else the smallest; without speeds
/// (or medium) the single entry "(no supported speed detected)".
SpeedChoices speed_choices(const std::optional<MediaInfo>& medium);

/// The media label: medium's display(), plus "\nDisc inspection notes are available in Expert details." when it has
/// notes; without medium: "No disc inserted." for NO_MEDIUM, "No drive selected." without device, else
/// "Kelvora could not inspect the disc. See Expert details.".
std::string media_label_text(const std::optional<MediaInfo>& medium, ErrorCode code, bool has_device);

/// Whether a medium result switches the session list to Multisession (not blank, appendable, true multisession family).
bool switches_to_multisession(const MediaInfo& medium);

/// "Scanning {description}…" description: "{f} folder(s)" and/or "{n} file(s)" joined by " and ", else "selection".
std::string scan_description(std::size_t folders, std::size_t files);

}  // namespace kelvora
