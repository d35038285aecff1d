/*
 * These tests cover the drive layer: device-path rules, listing drives from sysfs, bus names, tray
 * and media status from the cdrom ioctls, and the tray-cycle, mount, unmount, eject and cdrskin
 * --devices actions. Each function takes a DriveSeams bundle of process runner, mount table, cdrom
 * query and sysfs root. DriveTest fills these with fakes: a loop device, a hard disk sda, a USB
 * optical drive sdb and an ATA optical drive sr0. The recorded runner calls let tests check each
 * argument vector and timeout, and check that a refused action ran nothing. The last tests use the
 * real runner with recording scripts and the real cdrom query.
 */
#include "optical/drives.h"

#include <linux/cdrom.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "support/fake_process_runner.h"
#include "support/fakes/fake_drive.h"
#include "support/fakes/fake_tools.h"
#include "support/temp_dir.h"

namespace kelvora {

// These PrintTo overloads sit in namespace kelvora so gtest finds them by argument lookup. Failure
// messages then show actions and statuses in readable form.
void PrintTo(const DriveAction& action, std::ostream* out) {
    *out << "{" << action.success << ", \"" << action.message << "\"}";
}

void PrintTo(const OpticalDriveStatus& status, std::ostream* out) {
    *out << "{drive " << status.drive_ready << ", media " << status.media_ready << ", tray "
         << (status.tray_open ? (*status.tray_open ? "open" : "closed") : "unknown") << ", cycle "
         << status.supports_cycle << "}";
}

namespace {

namespace fs = std::filesystem;
using kelvora::testing::FakeCdrom;
using kelvora::testing::FakeMountTable;
using kelvora::testing::FakeProcessRunner;
using kelvora::testing::FakeTools;
using kelvora::testing::SysfsTree;
using kelvora::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A runner that can change the world when a tool runs (a disc unmounted by udisksctl).
class ActingRunner : public FakeProcessRunner {
public:
    // The hook runs after the fake reply has been computed. A change it makes, such as clearing
    // the mount point, is seen by the code under test only when it checks state after the tool
    // returns.
    std::function<void(const std::vector<std::string>&)> on_run;

    CapturedProcess run_capture(const std::vector<std::string>& argv, const CaptureOptions& options = {}) override {
        auto result = FakeProcessRunner::run_capture(argv, options);
        if (on_run) on_run(argv);
        return result;
    }
};

CapturedProcess exit_with(int rc, std::string out = {}, std::string err = {}) {
    CapturedProcess run;
    run.returncode = rc;
    run.stdout = std::move(out);
    run.stderr = std::move(err);
    return run;
}

class DriveTest : public ::testing::Test {
protected:
    SysfsTree sysfs;
    ActingRunner runner;
    FakeCdrom cdrom;
    FakeMountTable mounts;
    // The seams are declared after the four fakes, so they are initialised after them and can take
    // their addresses and the sysfs root.
    DriveSeams seams{&runner, &mounts, &cdrom, sysfs.root};

    void SetUp() override {
        sysfs.add_block("loop0", "virtual/block/loop0", {}, "0");
        // Type 0 is a SCSI disk and type 5 an optical drive. So sda is a non-optical disk, even
        // though its name is a valid drive name.
        sysfs.add_block("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", {{"type", "0\n"}}, "0");
        sysfs.add_block(
            "sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0",
            {{"type", "5\n"}, {"vendor", "ASUS    \n"}, {"model", "SDRW-08D2S-U    \n"}, {"rev", "B901\n"}});
        // The padded vendor and model strings, and the serial with an invalid byte, test trimming
        // and sanitising. The listing test expects that byte as the replacement character EF BF
        // BD.
        sysfs.add_block("sr0", "pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0",
                        {{"type", "5\n"},
                         {"vendor", "HL-DT-ST\n"},
                         {"model", "BD-RE  WH16NS40\n"},
                         {"rev", "1.05\n"},
                         {"serial", "K9\xffZ\n"}});
        // Only eject and udisksctl resolve by name here, so cdrskin lookups fall back to the bare
        // name.
        runner.programs = {{"eject", "/usr/bin/eject"}, {"udisksctl", "/usr/bin/udisksctl"}};
    }

    std::vector<std::string> argvs() const {
        std::vector<std::string> out;
        for (const auto& call : runner.calls) {
            std::string line;
            // Each call is joined with single spaces, so one string can be compared against a
            // whole command line.
            for (const auto& arg : call.argv) line += (line.empty() ? "" : " ") + arg;
            out.push_back(line);
        }
        return out;
    }
};

TEST(DevicePath, OnlyTheKernelsOwnSpellingOfADrive) {
    struct Case {
        std::string path;
        bool optical;  // may be written, inspected, cycled, mounted, recorded
        bool drive;    // may be listed, looked up, ejected
    };
    using namespace std::string_literals;
    // The rules these cases pin down are /dev/sr plus one to three digits without a leading zero,
    // and /dev/sd plus one to four lowercase letters. For example, sr999 passes and sr1000 fails,
    // and sdabcd passes while sdabcde fails. Only the sr form counts as optical.
    const std::vector<Case> cases = {
        {"/dev/sr0", true, true},
        {"/dev/sr9", true, true},
        {"/dev/sr10", true, true},
        {"/dev/sr999", true, true},
        {"/dev/sda", false, true},
        {"/dev/sdb", false, true},
        {"/dev/sdzz", false, true},
        {"/dev/sdabcd", false, true},
        // Ends that look right around a path that leads elsewhere.
        {"/dev/../tmp/sr0", false, false},
        {"/dev/./sr0", false, false},
        {"/dev//sr0", false, false},
        {"//dev/sr0", false, false},
        {"/dev/sr0/", false, false},
        {"/dev/sr0/..", false, false},
        {"/dev/sr0/../sda", false, false},
        {"/dev/block/../sr0", false, false},
        {"/dev/../dev/sdb", false, false},
        {"/dev/sdb/.", false, false},
        {"/tmp/dev/sr0", false, false},
        {"dev/sr0", false, false},
        {"sr0", false, false},
        // Not the kernel's names: too long, a leading zero, a partition, wrong case, stray bytes.
        {"/dev/sr0000", false, false},
        {"/dev/sr1000", false, false},
        {"/dev/sr00", false, false},
        {"/dev/sr01", false, false},
        {"/dev/sr", false, false},
        {"/dev/sd", false, false},
        {"/dev/sdabcde", false, false},
        {"/dev/sda1", false, false},
        {"/dev/sdB", false, false},
        {"/dev/SR0", false, false},
        {"/dev/sr0x", false, false},
        {"/dev/sr-1", false, false},
        {"/dev/sr+1", false, false},
        {"/dev/sr0 ", false, false},
        {" /dev/sr0", false, false},
        {"/dev/sr0\n"s, false, false},
        {"/dev/sr0\n/dev/sda"s, false, false},
        {"/dev/sr0\0"s, false, false},
        {"/dev/sr\0"s + "0", false, false},
        {"/dev/sda\0"s, false, false},
        {"/dev/nvme0n1", false, false},
        {"/dev/sg0", false, false},
        {"", false, false},
    };
    // The std::string cases keep bytes after an embedded NUL. A check that stopped at the NUL
    // would wrongly accept "/dev/sr0\0".
    for (const auto& c : cases) {
        EXPECT_EQ(is_optical_device_path(c.path), c.optical) << quote_for_log(c.path);
        EXPECT_EQ(is_drive_device_path(c.path), c.drive) << quote_for_log(c.path);
    }
}

TEST_F(DriveTest, ListsOpticalDrivesFromSysfsSortedByDevice) {
    // Names the kernel would never give a drive are not turned into device paths.
    sysfs.add_block("sr1000", "pci0000:00/0000:00:1f.2/ata4/host3/target3:0:0/3:0:0:0", {{"type", "5\n"}});
    sysfs.add_block("sr01", "pci0000:00/0000:00:1f.2/ata5/host4/target4:0:0/4:0:0:0", {{"type", "5\n"}});
    auto drives = list_drives(true, seams);
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0], (DriveInfo{"/dev/sdb", "ASUS", "SDRW-08D2S-U", "B901", "USB", "", true, "sysfs"}));
    EXPECT_EQ(drives[1],
              (DriveInfo{"/dev/sr0", "HL-DT-ST", "BD-RE  WH16NS40", "1.05", "ATA", "K9\xef\xbf\xbdZ", true, "sysfs"}));
    EXPECT_THAT(list_drives(false, seams), IsEmpty());
    DriveSeams no_sysfs = seams;
    no_sysfs.sysfs_root = sysfs.temp / "missing";
    // A missing sysfs root yields an empty list rather than an error.
    EXPECT_THAT(list_drives(true, no_sysfs), IsEmpty());
    // Listing reads sysfs only and never runs a tool.
    EXPECT_THAT(runner.calls, IsEmpty());
}

TEST_F(DriveTest, BusFromTheResolvedDeviceLink) {
    // The first match decides among usb, ata, nvme and virtio components. Anything unmatched,
    // including an empty path, falls back to SCSI.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "USB"},
        {"/sys/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0", "ATA"},
        {"/sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0", "NVMe"},
        {"/sys/devices/pci0000:00/0000:00:05.0/virtio2/host0/target0:0:0/0:0:0:0", "virtio"},
        // A bridge named only in the tail, in any case; "block" in the path turns that rule off.
        {"/sys/devices/platform/xhci/USB-Bridge/host0/target0:0:0/0:0:0:0", "USB"},
        {"/sys/devices/platform/USB-Bridge/block/host0/target0:0:0/0:0:0:0", "SCSI"},
        {"/sys/devices/platform/USB-Bridge/a/host0/target0:0:0/0:0:0:0", "SCSI"},
        {"/sys/devices/platform/sas/host0/target0:0:0/0:0:0:0", "SCSI"},
        {"", "SCSI"},
    };
    for (const auto& [path, bus] : cases) EXPECT_EQ(bus_from_device_path(path), bus) << path;
}

TEST_F(DriveTest, GetDriveAndOpticalType) {
    // For a listed drive, the lookup returns exactly the same record as the listing.
    EXPECT_EQ(get_drive("/dev/sr0", seams), list_drives(true, seams)[1]);
    EXPECT_EQ(get_drive("/dev/sr1", seams), std::nullopt);
    // Known to sysfs but not an optical drive: only the path is vouched for.
    EXPECT_EQ(get_drive("/dev/sda", seams), (DriveInfo{"/dev/sda", "", "", "", "", "", true, "sysfs-minimal"}));
    EXPECT_TRUE(is_optical_device("sdb", seams));
    EXPECT_TRUE(is_optical_device("sr0", seams));
    // Bare names are checked against sysfs. Empty names and names that climb or contain a slash
    // are rejected, along with non-optical and unknown devices.
    for (const char* name : {"sda", "loop0", "sdz", "", "..", "../block/sdb"})
        EXPECT_FALSE(is_optical_device(name, seams)) << name;
    // Each of these ends in the name of a drive sysfs knows.
    for (const char* device : {"/dev/../dev/sr0", "/dev//sr0", "/dev/./sdb", "/tmp/sr0", "/dev/sr0/", "sr0"})
        EXPECT_EQ(get_drive(device, seams), std::nullopt) << device;
}

TEST_F(DriveTest, StatusFromTheTwoIoctls) {
    struct Case {
        CdromAnswers answers;
        OpticalDriveStatus expected;
    };
    // The tray can be cycled only when both the open and close capabilities are present. A lock
    // bit alone changes nothing.
    const int both = CDC_CLOSE_TRAY | CDC_OPEN_TRAY;
    // The answers are opened, drive status and capabilities. The expected fields are drive ready,
    // media ready, tray open (unknown when unset) and cycle support. Case two shows that cycling
    // needs a status answer. Any status besides disc OK, no disc or tray open leaves the tray
    // unknown.
    const std::vector<Case> cases = {
        {{false, CDS_DISC_OK, both}, {}},
        {{true, std::nullopt, both}, {true, false, std::nullopt, false}},
        {{true, CDS_DISC_OK, both | CDC_LOCK}, {true, true, false, true}},
        {{true, CDS_DISC_OK, std::nullopt}, {true, true, false, false}},
        {{true, CDS_DISC_OK, CDC_OPEN_TRAY}, {true, true, false, false}},
        {{true, CDS_NO_DISC, both}, {true, false, false, true}},
        {{true, CDS_TRAY_OPEN, both}, {true, false, true, true}},
        {{true, CDS_NO_INFO, both}, {true, false, std::nullopt, true}},
        {{true, CDS_DRIVE_NOT_READY, both}, {true, false, std::nullopt, true}},
        {{true, 99, both}, {true, false, std::nullopt, true}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cdrom.answers["/dev/sr0"] = cases[i].answers;
        EXPECT_EQ(optical_drive_status("/dev/sr0", seams), cases[i].expected) << "case " << i;
    }
    // Paths that fail the optical rule must return the default status without any ioctl query.
    // Clearing the query log first makes that checkable.
    cdrom.queried.clear();
    for (const char* device : {"/dev/sda", "/dev/sr", "/dev/sr1000", "/dev/sr0/", "sr0"})
        EXPECT_EQ(optical_drive_status(device, seams), OpticalDriveStatus{}) << device;
    EXPECT_THAT(cdrom.queried, IsEmpty());
}

TEST_F(DriveTest, TrayCycleOnlyFromAKnownClosedTrayWithADisc) {
    const std::string refused = "Automatic tray refresh is unavailable in the current drive state.";
    // Cycling is refused unless the disc is OK and both tray capabilities are present. Missing
    // answers for the drive are refused the same way.
    cdrom.set("/dev/sr0", CDS_TRAY_OPEN);
    EXPECT_EQ(cycle_tray_for_readback("/dev/sr0", {}, 10.0, seams), (DriveAction{false, refused}));
    cdrom.set("/dev/sr0", CDS_NO_DISC);
    EXPECT_EQ(cycle_tray_for_readback("/dev/sr0", {}, 10.0, seams), (DriveAction{false, refused}));
    cdrom.set("/dev/sr0", CDS_NO_INFO);
    EXPECT_EQ(cycle_tray_for_readback("/dev/sr0", {}, 10.0, seams), (DriveAction{false, refused}));
    cdrom.set("/dev/sr0", CDS_DISC_OK, CDC_OPEN_TRAY);
    EXPECT_EQ(cycle_tray_for_readback("/dev/sr0", {}, 10.0, seams), (DriveAction{false, refused}));
    cdrom.answers.clear();
    EXPECT_EQ(cycle_tray_for_readback("/dev/sr0", {}, 10.0, seams), (DriveAction{false, refused}));
    EXPECT_EQ(cycle_tray_for_readback("/dev/sda", {}, 10.0, seams), (DriveAction{false, "Unexpected optical device."}));
    EXPECT_THAT(runner.calls, IsEmpty());

    cdrom.set("/dev/sr0", CDS_DISC_OK);
    // Once the drive state allows cycling, a missing eject tool gives its own message.
    runner.programs.erase("eject");
    EXPECT_EQ(cycle_tray_for_readback("/dev/sr0", {}, 10.0, seams),
              (DriveAction{false, "Automatic tray refresh is unavailable."}));

    runner.replies["/dev/sr0"] = exit_with(0, "ignored\n");
    EXPECT_EQ(cycle_tray_for_readback("/dev/sr0", "/opt/eject", 0.01, seams),
              (DriveAction{true, "Close the drive tray to continue verification."}));
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_THAT(runner.calls[0].argv, ElementsAre("/opt/eject", "/dev/sr0"));
    EXPECT_EQ(runner.calls[0].options.timeout_s, 0.1);

    // On failure, trimmed stderr becomes the message. A negative status with no output gives the
    // generic tray message.
    runner.replies["/dev/sr0"] = exit_with(1, "", "  eject: unable to open /dev/sr0 \n");
    EXPECT_EQ(cycle_tray_for_readback("/dev/sr0", "/opt/eject", 10.0, seams),
              (DriveAction{false, "eject: unable to open /dev/sr0"}));
    runner.replies["/dev/sr0"] = exit_with(-2);
    EXPECT_EQ(cycle_tray_for_readback("/dev/sr0", "/opt/eject", 10.0, seams),
              (DriveAction{false, "The drive tray could not be opened."}));
    EXPECT_EQ(runner.calls.back().options.timeout_s, 10.0);
}

TEST_F(DriveTest, ReadOnlyMount) {
    // Only /dev/srN paths may be mounted. The optical sdb is refused because its path does not fit
    // that rule.
    EXPECT_EQ(mount_optical_device_readonly("/dev/sdb", {}, 5.0, seams),
              (DriveAction{false, "Unexpected optical device."}));
    mounts.mount_point = "/media/user/DISC";
    // When the mount table already shows a mount point, the call succeeds without running
    // udisksctl.
    EXPECT_EQ(mount_optical_device_readonly("/dev/sr0", {}, 5.0, seams),
              (DriveAction{true, "Disc filesystem is mounted."}));
    EXPECT_THAT(runner.calls, IsEmpty());

    mounts.mount_point.reset();
    runner.replies["ro"] = exit_with(0, "Mounted /dev/sr0 at /media/user/DISC\n");
    // The trimmed stdout becomes the success message. The 0.0 timeout is raised to the 0.1 s
    // floor.
    EXPECT_EQ(mount_optical_device_readonly("/dev/sr0", {}, 0.0, seams),
              (DriveAction{true, "Mounted /dev/sr0 at /media/user/DISC"}));
    EXPECT_THAT(argvs(), ElementsAre("/usr/bin/udisksctl mount -b /dev/sr0 --options ro"));
    EXPECT_EQ(runner.calls[0].options.timeout_s, 0.1);
    runner.replies["ro"] = exit_with(1, "", "Error mounting: not authorized\n");
    EXPECT_EQ(mount_optical_device_readonly("/dev/sr0", {}, 5.0, seams),
              (DriveAction{false, "Error mounting: not authorized"}));
    runner.programs.clear();
    EXPECT_EQ(mount_optical_device_readonly("/dev/sr0", {}, 5.0, seams),
              (DriveAction{false, "Automatic disc mounting is unavailable."}));
}

TEST_F(DriveTest, UnmountBeforeAWrite) {
    // A partition path is refused and its path is echoed in the message.
    EXPECT_EQ(unmount_optical_device("/dev/sda1", {}, seams),
              (DriveAction{false, "Refusing to unmount unexpected device path: /dev/sda1"}));
    EXPECT_EQ(unmount_optical_device("/dev/sr0", {}, seams), (DriveAction{true, "Optical disc is already unmounted."}));
    EXPECT_THAT(runner.calls, IsEmpty());

    mounts.mount_point = "/media/user/DISC";
    const DriveAction missing{false, "udisksctl is unavailable. Unmount the optical disc manually before burning."};
    // An explicit empty tool path and an unresolvable udisksctl both give the same missing-tool
    // message, and neither runs anything.
    EXPECT_EQ(unmount_optical_device("/dev/sr0", "", seams), missing);
    auto found = runner.programs;
    runner.programs.clear();
    EXPECT_EQ(unmount_optical_device("/dev/sr0", {}, seams), missing);
    runner.programs = found;
    EXPECT_THAT(runner.calls, IsEmpty());

    runner.replies["/dev/sr0"] = exit_with(1, "", "Error unmounting: target is busy\n");
    EXPECT_EQ(unmount_optical_device("/dev/sr0", {}, seams), (DriveAction{false, "Error unmounting: target is busy"}));
    EXPECT_THAT(argvs(), ElementsAre("/usr/bin/udisksctl unmount -b /dev/sr0"));
    // Unmount always waits 30 s for udisksctl, since it takes no timeout argument.
    EXPECT_EQ(runner.calls[0].options.timeout_s, 30.0);
    runner.replies["/dev/sr0"] = exit_with(4);
    // A non-zero exit with empty stderr falls back to a message naming the exit code.
    EXPECT_EQ(unmount_optical_device("/dev/sr0", {}, seams), (DriveAction{false, "udisksctl unmount exited with 4."}));

    // A zero exit is not enough: the disc must be gone from the mount table.
    runner.replies["/dev/sr0"] = exit_with(0);
    EXPECT_EQ(unmount_optical_device("/dev/sr0", {}, seams),
              (DriveAction{false, "The optical disc is still mounted; refusing to start a burn."}));

    // The hook makes the unmount take effect, so the follow-up mount-table check passes.
    runner.on_run = [&](const std::vector<std::string>&) { mounts.mount_point.reset(); };
    EXPECT_EQ(unmount_optical_device("/dev/sr0", {}, seams),
              (DriveAction{true, "Optical disc unmounted successfully."}));
    mounts.mount_point = "/media/user/DISC";
    runner.replies["/dev/sr0"] = exit_with(0, "Unmounted /dev/sr0.\n");
    EXPECT_EQ(unmount_optical_device("/dev/sr0", "/opt/udisksctl", seams), (DriveAction{true, "Unmounted /dev/sr0."}));
    EXPECT_EQ(runner.calls.back().argv[0], "/opt/udisksctl");
    // No unmount call in this test may force the unmount.
    for (const auto& call : runner.calls) EXPECT_THAT(call.argv, ::testing::Not(::testing::Contains("--force")));
}

TEST_F(DriveTest, EjectOnlyOpticalDevicesByPattern) {
    // The "*" reply accepts any call. Every refusal below must come from the path check, not from
    // a failing tool.
    runner.replies["*"] = exit_with(0);
    for (const char* device :
         {"/tmp/sr0", "/dev/sda1", "/dev/sdB", "/dev/sr", "/dev/nvme0n1", "/dev/sr0x", "sr0", "/dev/sd", "/dev/sr0/",
          "/dev/../tmp/sr0", "/dev//sr0", "/dev/./sdb", "/dev/sr0000", "/dev/block/../sdb"}) {
        EXPECT_EQ(eject_drive(device, {}, seams),
                  (DriveAction{false, fmt::format("Refusing to eject unexpected device path: {}", device)}));
    }
    // "sd" names hard disks too: a disk that is not of the optical SCSI type is never ejected.
    EXPECT_EQ(eject_drive("/dev/sda", {}, seams),
              (DriveAction{false, "Refusing to eject unexpected device path: /dev/sda"}));
    EXPECT_EQ(eject_drive("/dev/sdc", {}, seams),
              (DriveAction{false, "Refusing to eject unexpected device path: /dev/sdc"}));
    EXPECT_THAT(runner.calls, IsEmpty());

    EXPECT_EQ(eject_drive("/dev/sr0", {}, seams), (DriveAction{true, "Disc ejected."}));
    EXPECT_EQ(eject_drive("/dev/sdb", {}, seams), (DriveAction{true, "Disc ejected."}));
    // sr12 has no sysfs entry but is accepted by its name alone.
    EXPECT_EQ(eject_drive("/dev/sr12", {}, seams), (DriveAction{true, "Disc ejected."}));
    EXPECT_THAT(argvs(), ElementsAre("/usr/bin/eject /dev/sr0", "/usr/bin/eject /dev/sdb", "/usr/bin/eject /dev/sr12"));
    // Eject waits 15 s.
    EXPECT_EQ(runner.calls[0].options.timeout_s, 15.0);

    // The failure text here comes only on stdout, and the trimmed stdout becomes the message.
    runner.replies["*"] = exit_with(1, "eject: /dev/sr0: not found mountpoint or device\n");
    EXPECT_EQ(eject_drive("/dev/sr0", {}, seams),
              (DriveAction{false, "eject: /dev/sr0: not found mountpoint or device"}));
    runner.replies["*"] = exit_with(-2);
    EXPECT_EQ(eject_drive("/dev/sr0", {}, seams), (DriveAction{false, "eject exited with status -2."}));
    runner.programs.clear();
    EXPECT_EQ(eject_drive("/dev/sr0", {}, seams),
              (DriveAction{false,
                           "The Linux 'eject' helper is not installed. Install it (for example: sudo apt "
                           "install eject) and try again."}));
}

TEST_F(DriveTest, CdrskinDeviceList) {
    runner.replies["--devices"] = exit_with(0, "0  dev='/dev/sr0'  rwrw-- :  'HL-DT-ST' 'BD-RE  WH16NS40'\n", "note\n");
    // The result is stdout followed by stderr, unchanged.
    EXPECT_EQ(cdrskin_device_list({}, seams), "0  dev='/dev/sr0'  rwrw-- :  'HL-DT-ST' 'BD-RE  WH16NS40'\nnote\n");
    runner.programs["cdrskin"] = "/usr/bin/cdrskin";
    cdrskin_device_list({}, seams);
    cdrskin_device_list("/opt/cdrskin", seams);
    // When cdrskin does not resolve, the bare name runs. Otherwise the resolved path or the
    // explicit one is used, with a 30 s timeout.
    EXPECT_THAT(argvs(), ElementsAre("cdrskin --devices", "/usr/bin/cdrskin --devices", "/opt/cdrskin --devices"));
    EXPECT_EQ(runner.calls[0].options.timeout_s, 30.0);
}

TEST(RealCdromQuery, AnswersNothingForWhatIsNotADrive) {
    TempDir temp;
    // A plain file named like a drive opens but answers neither ioctl. A missing path does not
    // open at all.
    auto file = temp.write("sr0", "");
    auto answers = real_cdrom_query().query(file.string());
    EXPECT_TRUE(answers.opened);
    EXPECT_FALSE(answers.drive_status);
    EXPECT_FALSE(answers.capabilities);
    EXPECT_FALSE(real_cdrom_query().query((temp / "missing").string()).opened);
}

// The same actions through the real process runner, with recording shell scripts in place of the tools.
TEST(DriveTools, ActionsRunTheToolsWithTheirArgumentVectors) {
    FakeTools tools;
    tools.add("eject", {{"*", {"", "", 0}}});
    tools.add("udisksctl", {{"ro", {"Mounted /dev/sr0 at /media/x\n", "", 0}}, {"/dev/sr0", {"", "busy\n", 1}}});
    FakeCdrom cdrom;
    cdrom.set("/dev/sr0", CDS_DISC_OK);
    FakeMountTable mounts;
    // The null runner selects the real process runner, so the scripts in FakeTools actually run.
    // The nonexistent sysfs root means no sysfs data is available.
    DriveSeams seams{nullptr, &mounts, &cdrom, "/nonexistent"};
    EXPECT_EQ(cycle_tray_for_readback("/dev/sr0", {}, 10.0, seams),
              (DriveAction{true, "Close the drive tray to continue verification."}));
    EXPECT_EQ(mount_optical_device_readonly("/dev/sr0", {}, 5.0, seams),
              (DriveAction{true, "Mounted /dev/sr0 at /media/x"}));
    mounts.mount_point = "/media/x";
    EXPECT_EQ(unmount_optical_device("/dev/sr0", {}, seams), (DriveAction{false, "busy"}));
    EXPECT_EQ(eject_drive("/dev/sr0", {}, seams), (DriveAction{true, "Disc ejected."}));
    // Eject runs twice, once for the tray cycle and once for the eject itself, each with the
    // device as its only argument.
    EXPECT_THAT(tools.calls("eject"), ElementsAre("/dev/sr0", "/dev/sr0"));
    EXPECT_THAT(tools.calls("udisksctl"), ElementsAre("mount -b /dev/sr0 --options ro", "unmount -b /dev/sr0"));
}

}  // namespace
}  // namespace kelvora
