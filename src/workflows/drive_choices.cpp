/*
 * Turns drive lists and inspection results into the entries and labels the window shows, with no
 * widget code. Each function works only on its arguments and returns text or an entry list.
 */
#include "workflows/drive_choices.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "optical/media_inspection.h"

namespace kelvora {

std::vector<ChoiceEntry> drive_entries(std::vector<DriveInfo> drives,
                                       const std::optional<std::string>& pending_device) {
    // A stable sort keeps discovery order among drives with equal paths. The drives are taken by
    // value, so the caller's list is not reordered.
    std::stable_sort(drives.begin(), drives.end(),
                     [](const DriveInfo& a, const DriveInfo& b) { return a.device < b.device; });
    std::vector<ChoiceEntry> entries;
    for (const auto& drive : drives)
        entries.push_back({fmt::format("{}  {}", drive.device, drive.display()), drive.device});
    // The placeholder carries no device, so choosing it selects no drive.
    if (entries.empty()) entries.push_back({"(no optical drives found)", std::nullopt});
    // The pending check compares against the drives, not the entries, so with no drives the list
    // is the placeholder followed by the pending device.
    if (pending_device && std::none_of(drives.begin(), drives.end(),
                                       [&](const DriveInfo& drive) { return drive.device == *pending_device; }))
        entries.push_back({fmt::format("{} (verification pending)", *pending_device), *pending_device});
    return entries;
}

SpeedChoices speed_choices(const std::optional<MediaInfo>& medium) {
    SpeedChoices choices;
    if (medium) {
        for (std::int64_t speed : medium->supported_write_speeds) {
            // A speed the list cannot carry is left out rather than offered as something else.
            if (speed <= 0 || speed > std::numeric_limits<int>::max()) continue;
            choices.entries.push_back({fmt::format("{}x", speed), static_cast<int>(speed)});
        }
    }
    if (choices.entries.empty()) {
        choices.entries.push_back({"(no supported speed detected)", std::nullopt});
        return choices;
    }
    // Every entry here has a speed, since the placeholder case returned above, so dereferencing
    // speed is safe. Example: [8, 2] selects index 1, while [6, 4, 8] has no 2x and selects 4 at
    // index 1.
    auto is_two = [](const SpeedEntry& entry) { return entry.speed == 2; };
    auto chosen = std::find_if(choices.entries.begin(), choices.entries.end(), is_two);
    if (chosen == choices.entries.end())
        chosen = std::min_element(choices.entries.begin(), choices.entries.end(),
                                  [](const SpeedEntry& a, const SpeedEntry& b) { return *a.speed < *b.speed; });
    choices.selected = static_cast<int>(chosen - choices.entries.begin());
    return choices;
}

std::string media_label_text(const std::optional<MediaInfo>& medium, ErrorCode code, bool has_device) {
    if (medium) {
        std::string text = medium->display();
        if (!medium->notes.empty()) text += "\nDisc inspection notes are available in Expert details.";
        return text;
    }
    // A medium wins over any code, and NO_MEDIUM is reported even when no device is selected.
    if (code == ErrorCode::NO_MEDIUM) return "No disc inserted.";
    if (!has_device) return "No drive selected.";
    return "Kelvora could not inspect the disc. See Expert details.";
}

bool switches_to_multisession(const MediaInfo& medium) {
    // Unknown blank or appendable flags count as no, so the session list does not switch.
    return medium.blank == false && medium.appendable == true && supports_true_multisession(medium);
}

std::string scan_description(std::size_t folders, std::size_t files) {
    // A zero count is left out, e.g. (0, 3) gives "3 file(s)".
    if (folders && files) return fmt::format("{} folder(s) and {} file(s)", folders, files);
    if (folders) return fmt::format("{} folder(s)", folders);
    if (files) return fmt::format("{} file(s)", files);
    return "selection";
}

}  // namespace kelvora
