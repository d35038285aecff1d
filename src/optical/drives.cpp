/*
 * Finds optical drives and acts on them: it lists drives from sysfs alongside simulated ones,
 * reads tray and media state through CDROM ioctls, and runs eject, udisksctl and cdrskin through a
 * ProcessRunner. DriveSeams lets callers swap the runner, the ioctl query, the sysfs root and the
 * mount lookup, and a null runner or query falls back to the system one. The status, tray, mount,
 * unmount and eject entry points hand simulated devices to their own handlers first. They then
 * refuse any path the device_path checks reject, before any device is opened or any tool is
 * started.
 */
#include "optical/drives.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/durable.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "optical/simulated_drive.h"
#include "optical/text_scan.h"

namespace kelvora {
namespace fs = std::filesystem;

namespace {

class RealCdromQuery final : public CdromQuery {
public:
    // Opens non-blocking so the open can succeed with an empty or open tray. A failed open leaves
    // opened false with both answers absent, and a negative ioctl result leaves only that answer
    // absent.
    CdromAnswers query(const std::string& device) override {
        CdromAnswers answers;
        UniqueFd fd(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return answers;
        answers.opened = true;
        int status = ::ioctl(fd.get(), CDROM_DRIVE_STATUS, CDSL_CURRENT);
        if (status >= 0) answers.drive_status = status;
        int capabilities = ::ioctl(fd.get(), CDROM_GET_CAPABILITY, 0);
        if (capabilities >= 0) answers.capabilities = capabilities;
        return answers;
    }
};

ProcessRunner& runner_of(const DriveSeams& seams) { return seams.runner ? *seams.runner : system_process_runner(); }

CdromQuery& cdrom_of(const DriveSeams& seams) { return seams.cdrom ? *seams.cdrom : real_cdrom_query(); }

std::optional<fs::path> mounted_path(const std::string& device, const DriveSeams& seams) {
    return mounted_path_for_device(device, seams.system);
}

/// A given path, else `name` from the search path.
std::optional<std::string> tool_path(const DriveSeams& seams, const std::optional<std::string>& given,
                                     const std::string& name) {
    // An empty given path counts as not given, so the search path is tried instead.
    if (given && !given->empty()) return *given;
    auto found = runner_of(seams).find_program(name);
    if (!found) return std::nullopt;
    return found->string();
}

std::string trimmed_output(const CapturedProcess& run) { return std::string(strip_ascii(run.combined_output())); }

CapturedProcess run_tool(const DriveSeams& seams, std::vector<std::string> argv, double timeout_s) {
    CaptureOptions options;
    options.timeout_s = timeout_s;
    return runner_of(seams).run_capture(argv, options);
}

// Any system_error becomes an empty string, so a missing sysfs attribute just fails to equal "1"
// or "5" instead of aborting a listing. Invalid UTF-8 is replaced and surrounding ASCII whitespace
// is stripped.
std::string read_attribute(const fs::path& file) {
    try {
        return std::string(strip_ascii(replace_invalid_utf8(read_file(file))));
    } catch (const std::system_error&) {
        return {};
    }
}

// On failure this returns an empty string, which bus_from_device_path maps to "SCSI".
std::string real_path_text(const fs::path& link) {
    std::error_code error;
    fs::path real = fs::canonical(link, error);
    return error ? std::string() : real.string();
}

DriveInfo drive_from_sysfs(const fs::path& entry, const std::string& name) {
    DriveInfo drive;
    drive.device = "/dev/" + name;
    drive.vendor = read_attribute(entry / "device/vendor");
    drive.model = read_attribute(entry / "device/model");
    drive.firmware = read_attribute(entry / "device/rev");
    drive.bus = bus_from_device_path(real_path_text(entry / "device"));
    drive.serial = read_attribute(entry / "device/serial");
    drive.removable = read_attribute(entry / "removable") == "1";
    drive.source = "sysfs";
    return drive;
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

}  // namespace

CdromQuery& real_cdrom_query() {
    static RealCdromQuery query;
    return query;
}

// The tests run in order and the first match wins, so a path containing both "/usb" and "/ata" is
// reported as USB.
std::string bus_from_device_path(std::string_view real_path) {
    if (real_path.find("/usb") != std::string_view::npos) return "USB";
    if (real_path.find("/nvme") != std::string_view::npos) return "NVMe";
    if (real_path.find("/ata") != std::string_view::npos) return "ATA";
    if (real_path.find("/virtio") != std::string_view::npos) return "virtio";
    // Only for a path without "block": start walks back to just after the fourth '/' from the end,
    // so "/a/b/c/d/e/f" leaves "c/d/e/f" to search. With fewer than four slashes, start reaches 0
    // and the whole path is searched.
    if (real_path.find("block") == std::string_view::npos) {
        // The tail of the path names the bridge when the controller's own name says nothing.
        std::size_t start = real_path.size();
        for (int separators = 0; start > 0; --start) {
            if (real_path[start - 1] == '/' && ++separators == 4) break;
        }
        if (scan::ifind(real_path.substr(start), "usb") != std::string_view::npos) return "USB";
    }
    return "SCSI";
}

// Simulated drives are always returned, even when sysfs is skipped or missing. A directory error
// ends the scan quietly and keeps the names read so far.
std::vector<DriveInfo> list_drives(bool include_sysfs, const DriveSeams& seams) {
    std::vector<DriveInfo> drives = list_simulated_drives();
    const fs::path block = seams.sysfs_root / "block";
    if (!include_sysfs || !is_folder(block)) return drives;
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(block, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const fs::path entry = block / name;
        if (!is_drive_device_path("/dev/" + name)) continue;
        // A name must first pass is_drive_device_path. Then "sr" names are kept outright, and "sd"
        // names only with a device/type of "5", the same test is_optical_device uses.
        if (name.starts_with("sr") || read_attribute(entry / "device/type") == "5")
            drives.push_back(drive_from_sysfs(entry, name));
    }
    // The result is sorted by plain string order, which merges simulated and sysfs entries;
    // "/dev/sr10" therefore sorts before "/dev/sr2".
    std::sort(drives.begin(), drives.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.device < b.device; });
    return drives;
}

std::optional<DriveInfo> get_drive(const std::string& device, const DriveSeams& seams) {
    if (is_simulated_device(device)) return get_simulated_drive(device);
    if (!is_drive_device_path(device)) return std::nullopt;
    const std::string name = fs::path(device).filename().string();
    // A valid name whose sysfs device folder is absent gives no drive at all. One that exists but
    // is filtered out of the listing, such as a non-optical "sd" disk, gets the minimal record
    // below with only the device and source set.
    if (!is_folder(seams.sysfs_root / "block" / name / "device")) return std::nullopt;
    for (auto& drive : list_drives(true, seams))
        if (drive.device == device) return drive;
    DriveInfo minimal;
    minimal.device = device;
    minimal.source = "sysfs-minimal";
    return minimal;
}

bool is_optical_device(const std::string& name, const DriveSeams& seams) {
    // These rejections keep the name from leaving the sysfs block folder before it is joined into
    // a path.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    return read_attribute(seams.sysfs_root / "block" / name / "device/type") == "5";
}

OpticalDriveStatus optical_drive_status(const std::string& device, const DriveSeams& seams) {
    if (is_simulated_device(device)) return simulated_drive_status(device);
    OpticalDriveStatus status;
    if (!is_optical_device_path(device)) return status;
    CdromAnswers answers = cdrom_of(seams).query(device);
    // drive_ready means only that the open succeeded. Media and tray state depend on the drive
    // status answer.
    if (!answers.opened) return status;
    status.drive_ready = true;
    if (!answers.drive_status) return status;
    const int drive = *answers.drive_status;
    status.media_ready = drive == CDS_DISC_OK;
    // tray_open is set only for an open tray, no disc or disc present; any other status leaves it
    // untouched.
    if (drive == CDS_TRAY_OPEN) {
        status.tray_open = true;
    } else if (drive == CDS_NO_DISC || drive == CDS_DISC_OK) {
        status.tray_open = false;
    }
    const int capabilities = answers.capabilities.value_or(0);
    // Cycling needs both the close and open capabilities. A failed capability query counts as 0,
    // so cycling is then unsupported.
    status.supports_cycle = (capabilities & CDC_CLOSE_TRAY) != 0 && (capabilities & CDC_OPEN_TRAY) != 0;
    return status;
}

DriveAction cycle_tray_for_readback(const std::string& device, const std::optional<std::string>& eject_path,
                                    double timeout_s, const DriveSeams& seams) {
    if (is_simulated_device(device)) return cycle_simulated_tray(device);
    if (!is_optical_device_path(device)) return {false, "Unexpected optical device."};
    OpticalDriveStatus status = optical_drive_status(device, seams);
    // Only a tray reported closed passes here; a tray state the status left unset refuses just
    // like an open one.
    if (!status.drive_ready || !status.media_ready || status.tray_open != false || !status.supports_cycle)
        return {false, "Automatic tray refresh is unavailable in the current drive state."};
    auto eject = tool_path(seams, eject_path, "eject");
    if (!eject) return {false, "Automatic tray refresh is unavailable."};
    // The timeout is floored at 0.1 seconds, so a zero or negative value still gives the tool time
    // to run.
    auto run = run_tool(seams, {*eject, device}, std::max(timeout_s, 0.1));
    if (run.returncode != 0) {
        std::string output = trimmed_output(run);
        return {false, output.empty() ? "The drive tray could not be opened." : output};
    }
    return {true, "Close the drive tray to continue verification."};
}

DriveAction mount_optical_device_readonly(const std::string& device, const std::optional<std::string>& udisksctl_path,
                                          double timeout_s, const DriveSeams& seams) {
    if (is_simulated_device(device)) return {false, "A simulated disc is never mounted."};
    if (!is_optical_device_path(device)) return {false, "Unexpected optical device."};
    // An already mounted disc counts as success without running udisksctl.
    if (mounted_path(device, seams)) return {true, "Disc filesystem is mounted."};
    auto udisksctl = tool_path(seams, udisksctl_path, "udisksctl");
    if (!udisksctl) return {false, "Automatic disc mounting is unavailable."};
    auto run = run_tool(seams, {*udisksctl, "mount", "-b", device, "--options", "ro"}, std::max(timeout_s, 0.1));
    // Success rests only on the exit status, and the message is the tool's trimmed output, which
    // may be empty.
    return {run.returncode == 0, trimmed_output(run)};
}

DriveAction unmount_optical_device(const std::string& device, const std::optional<std::string>& udisksctl_path,
                                   const DriveSeams& seams) {
    if (is_simulated_device(device)) return {true, "Optical disc is already unmounted."};
    if (!is_optical_device_path(device))
        return {false, fmt::format("Refusing to unmount unexpected device path: {}", device)};
    if (!mounted_path(device, seams)) return {true, "Optical disc is already unmounted."};
    // An explicitly given path is used as it stands; an empty one means the tool is missing.
    auto udisksctl = udisksctl_path ? udisksctl_path : tool_path(seams, std::nullopt, "udisksctl");
    if (!udisksctl || udisksctl->empty())
        return {false, "udisksctl is unavailable. Unmount the optical disc manually before burning."};
    auto run = run_tool(seams, {*udisksctl, "unmount", "-b", device}, 30.0);
    std::string output = trimmed_output(run);
    if (run.returncode != 0)
        return {false, output.empty() ? fmt::format("udisksctl unmount exited with {}.", run.returncode) : output};
    // The mount is checked again after a zero exit, so a burn cannot start while the filesystem is
    // still mounted.
    if (mounted_path(device, seams)) return {false, "The optical disc is still mounted; refusing to start a burn."};
    return {true, output.empty() ? "Optical disc unmounted successfully." : output};
}

DriveAction eject_drive(const std::string& device, const std::optional<std::string>& eject_path,
                        const DriveSeams& seams) {
    if (is_simulated_device(device)) return eject_simulated_drive(device);
    // "sd" names hard disks as well as USB optical drives: only an optical one may be ejected.
    if (!is_drive_device_path(device) || (device.starts_with("/dev/sd") && !is_optical_device(device.substr(5), seams)))
        return {false, fmt::format("Refusing to eject unexpected device path: {}", device)};
    auto eject = tool_path(seams, eject_path, "eject");
    if (!eject)
        return {false,
                "The Linux 'eject' helper is not installed. Install it (for example: sudo apt install eject) "
                "and try "
                "again."};
    auto run = run_tool(seams, {*eject, device}, 15.0);
    std::string output = trimmed_output(run);
    if (run.returncode == 0) return {true, output.empty() ? "Disc ejected." : output};
    return {false, output.empty() ? fmt::format("eject exited with status {}.", run.returncode) : output};
}

std::string cdrskin_device_list(const std::optional<std::string>& cdrskin_path, const DriveSeams& seams) {
    // When no path is given or found, the bare name "cdrskin" is passed. The combined output is
    // returned whatever the exit status.
    std::string cdrskin = tool_path(seams, cdrskin_path, "cdrskin").value_or("cdrskin");
    return run_tool(seams, {cdrskin, "--devices"}, 30.0).combined_output();
}

}  // namespace kelvora
