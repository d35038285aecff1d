#include "workflows/devices.h"

#include "filesystem/xorriso_iso_builder.h"

namespace kelvora {

MediaInspection inspect_medium(const DeviceSeams& seams, const std::string& device) {
    return seams.inspect_medium ? seams.inspect_medium(device) : inspect_media(device);
}

std::vector<DriveInfo> discover_drives(const DeviceSeams& seams) {
    return seams.list_drives ? seams.list_drives() : list_drives();
}

std::optional<DriveInfo> drive_of(const DeviceSeams& seams, const std::string& device) {
    return seams.find_drive ? seams.find_drive(device) : get_drive(device);
}

bool ready_for_append(const AppendReadiness& readiness) {
    const auto& media = readiness.media;
    return media && readiness.medium_supported && readiness.xorrisofs && !media->supported_write_speeds.empty() &&
           (media->blank == true || (media->appendable == true && readiness.state && readiness.code == ErrorCode::OK));
}

AppendReadiness append_readiness(const DeviceSeams& seams, const std::string& device) {
    AppendReadiness readiness;
    readiness.device = device;
    readiness.xorrisofs = seams.find_xorrisofs ? seams.find_xorrisofs() : find_xorrisofs();
    auto inspection = inspect_medium(seams, device);
    readiness.media = std::move(inspection.media);
    readiness.inspection_message = inspection.message;
    readiness.code = inspection.code;
    readiness.message = std::move(inspection.message);
    const auto& media = readiness.media;
    readiness.medium_supported = media && supports_true_multisession(*media);
    readiness.blank = media && media->blank == true;
    if (media && readiness.medium_supported && media->blank == false && media->appendable == true) {
        auto detected =
            seams.detect_multisession ? seams.detect_multisession(device) : detect_multisession_state(device);
        readiness.state = std::move(detected.state);
        readiness.code = detected.code;
        readiness.message = std::move(detected.message);
    }
    readiness.ready = ready_for_append(readiness);
    return readiness;
}

}  // namespace kelvora
