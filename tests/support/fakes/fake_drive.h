// In-process fakes of a drive's host side: the CD-ROM ioctl answers per device, a mount table that a test
// can change while an action runs, and a sysfs tree.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "optical/drives.h"
#include "optical/media_inspection.h"
#include "support/temp_dir.h"

namespace kelvora::testing {

/// Answers the ioctls from a table and records every device it was asked about.
class FakeCdrom : public CdromQuery {
public:
    std::map<std::string, CdromAnswers> answers;
    std::vector<std::string> queried;

    CdromAnswers query(const std::string& device) override {
        queried.push_back(device);
        auto it = answers.find(device);
        return it == answers.end() ? CdromAnswers{} : it->second;
    }

    /// A drive that opened and answered `drive_status`; the capabilities default to open and close.
    void set(const std::string& device, std::optional<int> drive_status, std::optional<int> capabilities = 3) {
        answers[device] = CdromAnswers{true, drive_status, capabilities};
    }
};

/// One device, "/dev/sr0" with number 11:0, mounted where `mount_point` says (absent: not mounted).
class FakeMountTable : public DeviceSystem {
public:
    std::optional<std::string> mount_point;
    std::set<std::string> devices = {"/dev/sr0"};

    bool device_exists(const std::string& device) override { return devices.count(device) > 0; }
    std::optional<std::string> device_number(const std::string& device) override {
        if (device != "/dev/sr0") return std::nullopt;
        return "11:0";
    }
    std::optional<std::string> read_mountinfo() override {
        std::string text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
        if (mount_point) text += "40 22 11:0 / " + *mount_point + " ro,nosuid shared:2 - udf /dev/sr0 ro\n";
        return text;
    }
    bool is_directory(const std::string&) override { return true; }
};

// A sysfs tree as the kernel lays it out: block entries whose "device" links lead into the device tree.
class SysfsTree {
public:
    TempDir temp;
    std::filesystem::path root = temp / "sys";

    void add_block(const std::string& name, const std::string& device_dir, std::map<std::string, std::string> attrs,
                   std::string removable = "1") {
        std::filesystem::path real = temp.mkdir("sys/devices/" + device_dir);
        for (const auto& [attr, value] : attrs) temp.write("sys/devices/" + device_dir + "/" + attr, value);
        temp.mkdir("sys/block/" + name);
        temp.write("sys/block/" + name + "/removable", removable + "\n");
        std::filesystem::create_symlink(std::filesystem::relative(real, root / "block" / name),
                                        root / "block" / name / "device");
    }
};

}  // namespace kelvora::testing
