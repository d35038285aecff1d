// What is in a drive, read without changing the medium: dvd+rw-mediainfo and cdrskin -minfo merged
// into one record with a status code, the append location confirmed by two cdrskin views, the media
// families that may take appended sessions, and where a device is mounted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/models.h"
#include "core/process.h"
#include "optical/device_path.h"

namespace kelvora {

/// The parts of the host that inspection reads; tests put a fake in its place.
class DeviceSystem {
public:
    virtual ~DeviceSystem() = default;
    virtual bool device_exists(const std::string& device) = 0;
    /// "major:minor" of the device the path names (symbolic links followed), or absent.
    virtual std::optional<std::string> device_number(const std::string& device) = 0;
    /// The text of /proc/self/mountinfo, or absent when it cannot be read.
    virtual std::optional<std::string> read_mountinfo() = 0;
    virtual bool is_directory(const std::string& path) = 0;
};

class RealDeviceSystem final : public DeviceSystem {
public:
    bool device_exists(const std::string& device) override;
    std::optional<std::string> device_number(const std::string& device) override;
    std::optional<std::string> read_mountinfo() override;
    bool is_directory(const std::string& path) override;
};

DeviceSystem& real_device_system();

/// The seams inspection runs through; null members mean the real ones.
struct InspectionSeams {
    ProcessRunner* runner = nullptr;
    DeviceSystem* system = nullptr;
};

struct InspectOptions {
    /// Absent: "cdrskin" from the search path.
    std::optional<std::string> cdrskin_path;
    bool use_mediainfo = true;
    /// Per tool run.
    double timeout_s = 45.0;
};

struct MediaInspection {
    std::optional<MediaInfo> media;
    ErrorCode code = ErrorCode::OK;
    std::string message;
};

struct MultisessionInspection {
    std::optional<MultisessionState> state;
    ErrorCode code = ErrorCode::OK;
    std::string message;
};

MediaInspection inspect_media(const std::string& device, const InspectOptions& options = {},
                              const InspectionSeams& seams = {});

MultisessionInspection detect_multisession_state(const std::string& device,
                                                 const std::optional<std::string>& cdrskin_path = std::nullopt,
                                                 double timeout_s = 45.0, const InspectionSeams& seams = {});

/// Whether the medium's family may take appended sessions. Read-only profiles never do.
bool supports_true_multisession(const MediaInfo& media);

/// Why the parsed `cdrskin -minfo` view of a medium gives no multisession target (notes, family, status,
/// sessions, addresses and their order, capacity, checked in that order), or absent when it gives one.
std::optional<std::string> multisession_view_refusal(const MediaInfo& media);

/// The refusal when the two views of the append location name different addresses.
inline constexpr const char* APPEND_VIEWS_DISAGREE =
    "cdrskin -minfo and -msinfo disagree about the append location; refusing to guess.";

/// The directory where the device's filesystem is mounted, or absent.
std::optional<std::filesystem::path> mounted_path_for_device(const std::string& device, DeviceSystem* system = nullptr);

/// The first existing mount-point directory of `device_number` in a mountinfo text.
std::optional<std::filesystem::path> mount_point_in(std::string_view mountinfo, std::string_view device_number,
                                                    DeviceSystem& system);

}  // namespace kelvora
