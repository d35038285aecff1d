// The optical drives of the machine and the few physical actions taken on a drive other than writing:
// reading the tray and medium state, opening the tray, mounting a disc read-only and unmounting it.
// Discovery reads sysfs only; every action runs a standard tool without a shell and never forces anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"
#include "core/process.h"
#include "optical/media_inspection.h"

namespace kelvora {

/// A read-only view of one drive. An unknown tray state never leads to an automatic tray action.
struct OpticalDriveStatus {
    bool drive_ready = false;       // the device could be opened
    bool media_ready = false;       // a disc is in and ready
    std::optional<bool> tray_open;  // absent: unknown
    bool supports_cycle = false;    // the drive can both open and close its tray by command

    bool operator==(const OpticalDriveStatus&) const = default;
};

/// The answer of a drive action, shown to the user as it stands.
struct DriveAction {
    bool success = false;
    std::string message;

    bool operator==(const DriveAction&) const = default;
};

/// What the two read-only CD-ROM ioctls answered for one device.
struct CdromAnswers {
    bool opened = false;              // the device could be opened read-only, non-blocking
    std::optional<int> drive_status;  // CDROM_DRIVE_STATUS; absent when the query failed
    std::optional<int> capabilities;  // CDROM_GET_CAPABILITY; absent when the query failed
};

/// The ioctl seam; the real one opens the device, asks both questions and closes it again.
class CdromQuery {
public:
    virtual ~CdromQuery() = default;
    virtual CdromAnswers query(const std::string& device) = 0;
};

CdromQuery& real_cdrom_query();

/// The seams drive discovery and actions run through; null members mean the real ones.
struct DriveSeams {
    ProcessRunner* runner = nullptr;
    DeviceSystem* system = nullptr;
    CdromQuery* cdrom = nullptr;
    std::filesystem::path sysfs_root = "/sys";
};

/// The simulated drives and all optical drives in sysfs whose names make a drive device path, sorted by device
/// path; only the simulated ones when sysfs is not consulted.
std::vector<DriveInfo> list_drives(bool include_sysfs = true, const DriveSeams& seams = {});

/// The listed drive of that path, a minimal record when sysfs knows the device but does not list it, or
/// absent; always absent for a path that is not a drive device path.
std::optional<DriveInfo> get_drive(const std::string& device, const DriveSeams& seams = {});

/// Whether the block device (a name such as "sdb") has SCSI peripheral type 5, an MMC optical device.
bool is_optical_device(const std::string& name, const DriveSeams& seams = {});

/// "USB", "NVMe", "ATA", "virtio" or "SCSI" from the resolved path of a block entry's device link.
std::string bus_from_device_path(std::string_view real_path);

OpticalDriveStatus optical_drive_status(const std::string& device, const DriveSeams& seams = {});

/// Opens the tray once after a write so that the user closes it; never closes it. Callers keep the
/// once-only flag of the pending record.
DriveAction cycle_tray_for_readback(const std::string& device, const std::optional<std::string>& eject_path = {},
                                    double timeout_s = 10.0, const DriveSeams& seams = {});

DriveAction mount_optical_device_readonly(const std::string& device,
                                          const std::optional<std::string>& udisksctl_path = {}, double timeout_s = 5.0,
                                          const DriveSeams& seams = {});

/// Unmounts before a write; a failure or a still-mounted disc must stop the caller from writing.
DriveAction unmount_optical_device(const std::string& device, const std::optional<std::string>& udisksctl_path = {},
                                   const DriveSeams& seams = {});

/// Opens the tray on the user's request (`eject` unmounts a mounted disc first).
DriveAction eject_drive(const std::string& device, const std::optional<std::string>& eject_path = {},
                        const DriveSeams& seams = {});

/// The raw combined output of `cdrskin --devices`.
std::string cdrskin_device_list(const std::optional<std::string>& cdrskin_path = {}, const DriveSeams& seams = {});

}  // namespace kelvora
