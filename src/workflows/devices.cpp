/*
 * Routes each device query through the test seams and falls back to the real drive and media calls
 * when a seam is empty. It also derives append readiness and the next multisession session from a
 * single inspection. append_readiness fills its record in order: the xorrisofs lookup, the medium
 * inspection, then multisession detection, but only for a written, appendable disc of a supported
 * family. When detection runs, its status replaces the inspection's code and message, and
 * ready_for_append and next_session read the finished record. Disc content is read through a mount
 * when there is one, else from a simulated drive's disc file starting at its newest session.
 */
#include "workflows/devices.h"

#include "core/scanner.h"
#include "discimage/image_reader.h"
#include "discimage/sector_reader.h"
#include "filesystem/image_contents.h"
#include "filesystem/xorriso_iso_builder.h"
#include "optical/simulated_drive.h"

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
    // The comparisons against true work on optional bools, so an unknown blank or appendable flag
    // counts as no. For an appendable disc, `code` is the detection's status, so a disc whose
    // detection failed is not ready even though inspection succeeded.
    return media && readiness.medium_supported && readiness.xorrisofs && !media->supported_write_speeds.empty() &&
           (media->blank == true || (media->appendable == true && readiness.state && readiness.code == ErrorCode::OK));
}

AppendReadiness append_readiness(const DeviceSeams& seams, const std::string& device) {
    AppendReadiness readiness;
    readiness.device = device;
    readiness.xorrisofs = seams.find_xorrisofs ? seams.find_xorrisofs() : find_xorrisofs();
    auto inspection = inspect_medium(seams, device);
    readiness.media = std::move(inspection.media);
    readiness.inspection_code = inspection.code;
    // The message is copied here before it is moved on the next line. Reversing the two would
    // leave inspection_message empty.
    readiness.inspection_message = inspection.message;
    readiness.code = inspection.code;
    readiness.message = std::move(inspection.message);
    const auto& media = readiness.media;
    readiness.medium_supported = media && supports_true_multisession(*media);
    readiness.blank = media && media->blank == true;
    // Detection runs only when blank is known false and appendable known true. An unknown flag
    // skips it and leaves `state` absent.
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

std::optional<NextSession> next_session(const AppendReadiness& readiness) {
    const auto& media = readiness.media;
    if (!media || !readiness.medium_supported) return std::nullopt;
    // Unlike ready_for_append, this ignores xorrisofs and write speeds. It can therefore return a
    // session for a disc whose `ready` is false.
    if (media->blank == true) return NextSession{1, 0, multisession_writable_bytes(*media)};
    if (media->appendable != true || !readiness.state || readiness.code != ErrorCode::OK) return std::nullopt;
    return NextSession{readiness.state->next_session(), readiness.state->next_writable_lba,
                       multisession_writable_bytes(*media)};
}

namespace {

// A disc file read as a drive reads a multisession disc: the newest session's volume descriptors are found
// from that session's start.
class NewestSession final : public discimage::SectorReader {
public:
    // Size and reads pass straight to the wrapped disc. Only last_session_start is replaced, so
    // the image reader looks for volume descriptors at the newest session's start.
    NewestSession(std::shared_ptr<const discimage::SectorReader> disc, std::uint32_t start)
        : disc_(std::move(disc)), start_(start) {}
    std::uint64_t size() const override { return disc_->size(); }
    std::uint32_t last_session_start() const override { return start_; }

protected:
    void read_at(std::uint64_t offset, void* buffer, std::size_t length) const override {
        disc_->read(offset, buffer, length);
    }

private:
    std::shared_ptr<const discimage::SectorReader> disc_;
    std::uint32_t start_;
};

// Returns absent when the device is not simulated, an empty list for a disc with no sessions, and
// absent when the device shows no visible bytes.
std::optional<std::vector<ProjectItem>> simulated_disc_content(const std::string& device) {
    auto folder = simulated_drive_folder(device);
    if (!folder) return std::nullopt;
    const SimulatedDrive drive(*folder);
    const SimulatedDisc disc = drive.load();
    if (disc.sessions.empty()) return std::vector<ProjectItem>{};
    if (simulated_visible_bytes(device) == 0) return std::nullopt;
    discimage::ImageReader image(std::make_shared<NewestSession>(
        discimage::open_sector_reader(drive.disc_file()), static_cast<std::uint32_t>(disc.sessions.back().start_lba)));
    std::vector<ProjectItem> items;
    for (const auto& [path, size] : list_name_space(image, image.preferred_name_space()))
        items.push_back(ProjectItem{{}, path.starts_with('/') ? path.substr(1) : path, size, 0});
    return items;
}

}  // namespace

std::optional<std::vector<ProjectItem>> list_disc_content(const std::string& device) {
    // A mounted disc takes precedence; the simulated drive is consulted only when no mount is
    // found.
    if (auto mount = mounted_path_for_device(device)) return scan_disc_contents(*mount).items;
    return simulated_disc_content(device);
}

}  // namespace kelvora
