// What both faces see of drives and media: one inspection call per device, and whether a disc is ready for a
// multisession session, as a record the command prints and the window shows.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/models.h"
#include "optical/drives.h"
#include "optical/media_inspection.h"

namespace kelvora {

/// The device seams of the faces; tests replace them. An empty member means the real one.
struct DeviceSeams {
    /// The read-only inspection with its status code and message.
    std::function<MediaInspection(const std::string& device)> inspect_medium;
    /// The append location of a written disc, confirmed by two read-only views.
    std::function<MultisessionInspection(const std::string& device)> detect_multisession;
    /// Every optical drive, in discovery order.
    std::function<std::vector<DriveInfo>()> list_drives;
    /// "xorrisofs", which masters the sessions of an append.
    std::function<std::optional<std::filesystem::path>()> find_xorrisofs;
    /// The drive record of a device, when drive discovery knows it.
    std::function<std::optional<DriveInfo>(const std::string& device)> find_drive;
};

/// The read-only inspection of the medium in `device`.
MediaInspection inspect_medium(const DeviceSeams& seams, const std::string& device);

/// Every optical drive, in discovery order.
std::vector<DriveInfo> discover_drives(const DeviceSeams& seams);

/// The drive record of `device`, when drive discovery knows it.
std::optional<DriveInfo> drive_of(const DeviceSeams& seams, const std::string& device);

/// Whether a disc can take a multisession session now, and what decided it.
struct AppendReadiness {
    std::string device;
    /// The inspected medium, absent when inspection found none.
    std::optional<MediaInfo> media;
    /// The inspection's own status and message, which names what is wrong when there is no medium.
    ErrorCode inspection_code = ErrorCode::OK;
    std::string inspection_message;
    /// The medium belongs to a family with true multisession support.
    bool medium_supported = false;
    std::optional<std::filesystem::path> xorrisofs;
    /// The append location of a written, appendable disc; absent for a blank one or when detection failed.
    std::optional<MultisessionState> state;
    /// The detection's status when it ran, else the inspection's.
    ErrorCode code = ErrorCode::OK;
    std::string message;
    bool blank = false;
    bool ready = false;

    bool operator==(const AppendReadiness&) const = default;
};

/// The rule: a supported medium with a write speed, `xorrisofs` found, and either a blank disc or an
/// appendable one whose append location was detected without error.
bool ready_for_append(const AppendReadiness& readiness);

/// What the next multisession session on a disc will be.
struct NextSession {
    std::int64_t number = 1;
    std::int64_t start_lba = 0;
    /// What a session may take: the capacity of a blank disc, the free space after the sessions of a written one.
    std::int64_t writable_bytes = 0;

    bool operator==(const NextSession&) const = default;
};

/// The next session of a disc of a true multisession family: the first, at address 0, on a blank disc; the one
/// after the detected sessions, at the confirmed next writable address, on an appendable disc. Absent when the
/// disc takes no session (another family, closed, no confirmed append location), whatever the tools found.
std::optional<NextSession> next_session(const AppendReadiness& readiness);

/// Inspects `device`, detects the append location of a written appendable disc of a supported family, and
/// applies the rule. Only reads.
AppendReadiness append_readiness(const DeviceSeams& seams, const std::string& device);

/// The files on the disc in `device` as its newest session shows them, read through its mount, or from the
/// disc file of a simulated drive; absent when the disc is neither mounted nor simulated. Throws when the
/// content cannot be read.
std::optional<std::vector<ProjectItem>> list_disc_content(const std::string& device);

}  // namespace kelvora
