// The read-only device commands against a fake sysfs tree and fake tools that replay recorded output.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_run.h"
#include "core/json.h"
#include "optical/drives.h"
#include "support/fakes/fake_drive.h"
#include "support/fakes/fake_tools.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::fixture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Reply;

// The text output joins the sysfs vendor, model and rev values set in SetUp into this line. It is
// kept whole so the expectations cannot drift apart.
constexpr const char* HLDT_DRIVE = "HL-DT-ST BD-RE  WH16NS40 1.05";

// Only the first occurrence of from is replaced. When from is absent, the text comes back
// unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A parse failure is recorded as a test failure, but doc.value is still returned, so the caller's
// own expectations then report what is missing.
Json parsed(const Run& result) {
    auto doc = parse_json_strict(result.out);
    EXPECT_TRUE(doc.ok()) << result.out;
    return doc.value;
}

// One drive, /dev/sr0, in sysfs and in /dev; the tools on the search path are the fakes a test adds.
class DeviceCommands : public ::testing::Test {
protected:
    testing::SysfsTree sysfs;
    testing::FakeMountTable devices;
    // tools puts fake executables on the search path. Each one answers by argument pattern, with
    // "*" matching any arguments, and records the arguments it was called with for calls().
    testing::FakeTools tools;
    Context context;

    void SetUp() override {
        // sr0 is registered with type 5 under an ATA host path. The drives test shows that this
        // yields bus=ATA and removable=True.
        sysfs.add_block("sr0", "pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0",
                        {{"type", "5\n"}, {"vendor", "HL-DT-ST\n"}, {"model", "BD-RE  WH16NS40\n"}, {"rev", "1.05\n"}});
        // The seams point drive listing, lookup and media inspection at the fake sysfs tree and
        // the fake device table instead of the host.
        DriveSeams seams{nullptr, &devices, nullptr, sysfs.root};
        InspectionSeams inspection{nullptr, &devices};
        // Each lambda captures its seams by value, so the context stays usable after SetUp returns
        // and can be copied or wrapped by a test.
        context.list_drives = [seams] { return list_drives(true, seams); };
        context.find_drive = [seams](const std::string& device) { return get_drive(device, seams); };
        context.inspect_medium = [inspection](const std::string& device) {
            return inspect_media(device, {}, inspection);
        };
        context.detect_multisession = [inspection](const std::string& device) {
            return detect_multisession_state(device, std::nullopt, 45.0, inspection);
        };
    }

    // Whatever a case asked, the drive was only read, and never claimed exclusively.
    void TearDown() override {
        // Every cdrskin call made during a test must be exactly one of the two read-only queries,
        // always with --drive_not_exclusive. Any other argument line fails the test.
        for (const auto& call : tools.calls("cdrskin"))
            EXPECT_THAT(call, ::testing::MatchesRegex("--no_rc --drive_not_exclusive dev=/dev/sr0 -(minfo|msinfo)"));
    }

    void empty_drive() {
        // Both tools exit 1 with a no-medium message, so whichever one is asked first reports the
        // empty drive.
        tools.add("dvd+rw-mediainfo", {{"*", {"", ":-( /dev/sr0: No medium found\n", 1}}});
        tools.add("cdrskin", {{"*", {"", "cdrskin: FATAL : no medium\n", 1}}});
    }
    void blank_dvd() { tools.add("dvd+rw-mediainfo", {{"*", {fixture("mediainfo_dvdplusr_blank.txt")}}}); }
    // A written DVD+R that was closed: no session can be appended.
    void closed_dvd() {
        // The appendable fixture's status line is rewritten to "complete". cdrskin is given a
        // failing reply, so any session detection would fail rather than invent an answer.
        tools.add("dvd+rw-mediainfo",
                  {{"*",
                    {replaced(fixture("mediainfo_dvdplusr_appendable.txt"), "Disc status:           appendable",
                              "Disc status:           complete")}}});
        tools.add("cdrskin", {{"*", {"", "cdrskin: FATAL : no answer recorded\n", 1}}});
    }
    // A CD-R with one closed session and room for more; -msinfo answers `msinfo`.
    void appendable_cd(const std::string& msinfo = "0,123488\n") {
        // -minfo and -msinfo are answered separately. With the default "0,123488" the views agree:
        // one session starting at LBA 0, with the next write at 123488. Passing another value
        // makes them disagree.
        tools.add("cdrskin", {{"-minfo", {fixture("handmade_cdrskin_minfo_cdr_appendable.txt")}},
                              {"-msinfo", {msinfo, fixture("cdrskin_msinfo_stdio.stderr")}}});
    }
};

TEST_F(DeviceCommands, DrivesInDiscoveryOrderAsTextAndJson) {
    // sdb is a type 5 drive on a USB path and prints bus=USB and removable=False. sda has type 0
    // and must not be listed at all.
    sysfs.add_block("sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0",
                    {{"type", "5\n"}, {"vendor", "ASUS\n"}, {"model", "SDRW-08D2S-U\n"}}, "0");
    sysfs.add_block("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", {{"type", "0\n"}}, "0");

    auto text = run({"drives"}, context);
    EXPECT_EQ(text.status, 0);
    // The columns are joined by two spaces, and sdb is listed before sr0 in both text and JSON.
    EXPECT_EQ(text.out,
              "/dev/sdb  ASUS SDRW-08D2S-U  bus=USB  removable=False\n"
              "/dev/sr0  " +
                  std::string(HLDT_DRIVE) + "  bus=ATA  removable=True\n");

    auto json = run({"drives", "--json"}, context);
    EXPECT_EQ(json.status, 0);
    Json doc = parsed(json);
    ASSERT_EQ(doc.size(), 2u);
    // The JSON record has its keys sorted. serial is empty because the fake tree gives none, and
    // source names sysfs as the origin.
    EXPECT_EQ(doc[1], (Json{{"bus", "ATA"},
                            {"device", "/dev/sr0"},
                            {"firmware", "1.05"},
                            {"model", "BD-RE  WH16NS40"},
                            {"removable", true},
                            {"serial", ""},
                            {"source", "sysfs"},
                            {"vendor", "HL-DT-ST"}}));
    EXPECT_EQ(doc[0]["device"], "/dev/sdb");

    // A drive whose bus could not be told apart, and a machine without drives.
    Context listed;
    // With vendor, model and firmware all empty, the text shows the device path in their place and
    // "?" for the bus.
    listed.list_drives = [] { return std::vector<DriveInfo>{{"/dev/sr3", "", "", "", "", "", false, "sysfs"}}; };
    EXPECT_EQ(run({"drives"}, listed).out, "/dev/sr3  /dev/sr3  bus=?  removable=False\n");
    listed.list_drives = [] { return std::vector<DriveInfo>{}; };
    // With no drives, the text prints a sentence while the JSON prints an empty array. Neither is
    // an error.
    EXPECT_EQ(run({"drives"}, listed).out, "No optical drives found.\n");
    EXPECT_EQ(run({"drives", "--json"}, listed).out, "[]\n");
}

TEST_F(DeviceCommands, MediaOfAnEmptyDrive) {
    empty_drive();
    // In JSON the status field carries the outcome and the exit code is 0. The text form of the
    // same result goes to err with exit 2.
    auto json = run({"media", "--device", "/dev/sr0", "--json"}, context);
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out,
              "{\n  \"device\": \"/dev/sr0\",\n  \"media\": null,\n  \"message\": \"No disc in the drive.\",\n"
              "  \"next_session\": null,\n  \"status\": \"no_medium\"\n}\n");
    auto text = run({"media", "--device", "/dev/sr0"}, context);
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "no_medium: No disc in the drive.\n");
    // The empty drive was seen by the first tool; the second never ran.
    EXPECT_THAT(tools.calls("cdrskin"), IsEmpty());
}

TEST_F(DeviceCommands, MediaOfABlankAndOfAWrittenDisc) {
    blank_dvd();
    auto blank = run({"media", "--device", "/dev/sr0"}, context);
    EXPECT_EQ(blank.status, 0) << blank.err;
    // The blank DVD+R holds 4700372992 bytes, shown as 4.70 GB in decimal units and 4.38 GiB in
    // binary (4700372992 / 2^30 ≈ 4.38). The next session is number 1 at LBA 0 with the whole
    // capacity writable. The note says the fixture has no Current Profile line.
    EXPECT_EQ(blank.out,
              "Device: /dev/sr0\nMedium: DVD+R | CMC | 4.70 GB (4.38 GiB) | Blank | 1 session(s)\n"
              "Write speeds: 16, 8, 4x\nnote: dvd+rw-mediainfo: no Current Profile line\n"
              "Next session: 1 at LBA 0, 4700372992 bytes writable (4.70 GB (4.38 GiB))\n");
    EXPECT_EQ(blank.err, "");
    Json doc = parsed(run({"media", "--device", "/dev/sr0", "--json"}, context));
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_EQ(doc["message"], "");
    EXPECT_EQ(doc["media"]["blank"], true);
    EXPECT_EQ(doc["media"]["last_session_start_lba"], nullptr);
    EXPECT_EQ(doc["media"]["supported_write_speeds"], Json::array({16, 8, 4}));
    EXPECT_EQ(doc["media"]["raw_sources"], Json::array({"dvd+rw-mediainfo"}));
    // The media record carries 16 fields, and the JSON prints each of them even when the value is
    // null or empty.
    EXPECT_EQ(doc["media"].size(), 16u) << "every field of the record";
    EXPECT_EQ(doc["next_session"], (Json{{"number", 1}, {"start_lba", 0}, {"writable_bytes", 4700372992}}));

    // written_tools answers dvd+rw-mediainfo while tools still exists, and the expected output
    // shows its reply is the one used. Neither set provides cdrskin, so the next session cannot be
    // worked out and the line says why.
    testing::FakeTools written_tools;
    written_tools.add("dvd+rw-mediainfo", {{"*", {fixture("mediainfo_dvdplusr_appendable.txt")}}});
    auto written = run({"media", "--device", "/dev/sr0"}, context);
    // A non-blank disc is an error in text (status 2, media_not_blank on err) but exits 0 with
    // --json, where the status field says it.
    EXPECT_EQ(written.status, 2);
    EXPECT_EQ(written.out,
              "Device: /dev/sr0\nMedium: DVD+R | CMC | 252.9 MB (241.2 MiB) | Appendable | 2 session(s)\n"
              "Write speeds: 8, 4x\nnote: dvd+rw-mediainfo: no Current Profile line\n"
              "Next session: none (cdrskin was not found. Install it (e.g. 'sudo apt install cdrskin') and retry.)\n");
    EXPECT_EQ(written.err, "media_not_blank: Disc is not blank (DVD+R, CMC).\n");
    auto written_json = run({"media", "--device", "/dev/sr0", "--json"}, context);
    EXPECT_EQ(written_json.status, 0);
    EXPECT_EQ(parsed(written_json)["status"], "media_not_blank");
}

TEST_F(DeviceCommands, InspectShowsDriveAndMediumAndPassesAWrittenDisc) {
    closed_dvd();
    // inspect exits 0 for a written disc. Because the disc is closed, it is labelled "Not blank"
    // rather than "Appendable".
    auto written = run({"inspect", "--device", "/dev/sr0"}, context);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "Drive:  " + std::string(HLDT_DRIVE) +
                               " (/dev/sr0)\nMedium: DVD+R | CMC | 252.9 MB (241.2 MiB) | Not blank | 2 session(s)\n"
                               "Speeds: 8, 4x\n");
    Json doc = parsed(run({"inspect", "--device", "/dev/sr0", "--json"}, context));
    EXPECT_EQ(doc["drive"]["model"], "BD-RE  WH16NS40");
    EXPECT_EQ(doc["status"], "media_not_blank");
    EXPECT_EQ(doc["media"]["profile"], "DVD+R");

    // empty_tools takes over the dvd+rw-mediainfo reply from the closed_dvd set for the runs
    // below.
    testing::FakeTools empty_tools;
    empty_tools.add("dvd+rw-mediainfo", {{"*", {"", ":-( /dev/sr0: No medium found\n", 1}}});
    auto empty = run({"inspect", "--device", "/dev/sr0"}, context);
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.out, "Drive:  " + std::string(HLDT_DRIVE) + " (/dev/sr0)\nMedium: No disc in the drive.\n");
    auto empty_json = run({"inspect", "--device", "/dev/sr0", "--json"}, context);
    EXPECT_EQ(empty_json.status, 2);
    EXPECT_EQ(parsed(empty_json)["media"], nullptr);

    // A device sysfs does not know, and that does not exist: nothing runs.
    auto unknown = run({"inspect", "--device", "/dev/sr5"}, context);
    // /dev/sr5 is in neither the fake tree nor the device table. The drive is shown as unknown,
    // and in JSON the drive field is null.
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "Drive:  unknown (/dev/sr5)\nMedium: Device /dev/sr5 does not exist.\n");
    EXPECT_EQ(parsed(run({"inspect", "--device", "/dev/sr5", "--json"}, context))["drive"], nullptr);
    // Only the two /dev/sr0 runs reached the tool, each passing just the device path. The /dev/sr5
    // runs never started it.
    EXPECT_THAT(empty_tools.calls("dvd+rw-mediainfo"), ElementsAre("/dev/sr0", "/dev/sr0"));
}

TEST_F(DeviceCommands, ProbeOfABlankDiscNeedsXorrisofs) {
    blank_dvd();
    // xorrisofs is not on the search path, so the probe is not ready and exits 2, even though the
    // medium itself is supported.
    auto missing = run({"multisession-probe", "--device", "/dev/sr0"}, context);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out,
              "Device: /dev/sr0\nMedium: DVD+R | CMC | 4.70 GB (4.38 GiB) | Blank | 1 session(s)\n"
              "True multisession profile: yes\n"
              "xorrisofs: NOT FOUND\nSession target: first session, write LBA 0\n"
              "Ready for Multisession test mode: NO\n"
              "Next session: 1 at LBA 0, 4700372992 bytes writable (4.70 GB (4.38 GiB))\n");

    // add_script places an executable script and returns its path. The probe prints that path and
    // only checks that it exists; it never runs it.
    auto xorrisofs = tools.add_script("xorrisofs", "exit 0\n");
    auto ready = run({"multisession-probe", "--device", "/dev/sr0"}, context);
    EXPECT_EQ(ready.status, 0);
    EXPECT_THAT(ready.out, HasSubstr("\nxorrisofs: " + xorrisofs.string() +
                                     "\nSession target: first session, write LBA 0\n"
                                     "Ready for Multisession test mode: YES\n"));
    auto json = run({"multisession-probe", "--device", "/dev/sr0", "--json"}, context);
    EXPECT_EQ(json.status, 0);
    Json doc = parsed(json);
    EXPECT_EQ(doc["ready"], true);
    EXPECT_EQ(doc["medium_supported"], true);
    EXPECT_EQ(doc["xorrisofs"], xorrisofs.string());
    EXPECT_EQ(doc["multisession_state"], nullptr);
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_THAT(tools.calls("xorrisofs"), IsEmpty()) << "found, never run";

    // The same blank disc offering no write speed is not ready.
    context.inspect_medium = [inner = context.inspect_medium](const std::string& device) {
        auto inspection = inner(device);
        inspection.media->supported_write_speeds.clear();
        return inspection;
    };
    auto no_speed = run({"multisession-probe", "--device", "/dev/sr0"}, context);
    EXPECT_EQ(no_speed.status, 2);
    EXPECT_THAT(no_speed.out, HasSubstr("Ready for Multisession test mode: NO\n"));
}

TEST_F(DeviceCommands, ProbeOfAnAppendableDiscConfirmsTheAppendLocation) {
    tools.add_script("xorrisofs", "exit 0\n");
    // Both views agree here: one existing session starting at LBA 0, next writable LBA 123488 and
    // next session 2. The 484063232 writable bytes show as 484.1 MB and 461.6 MiB (484063232 /
    // 2^20).
    appendable_cd();
    auto text = run({"multisession-probe", "--device", "/dev/sr0"}, context);
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_THAT(text.out, HasSubstr("\nTrue multisession profile: yes\n"));
    EXPECT_THAT(text.out,
                HasSubstr("\nExisting sessions: 1\nLast session start LBA: 0\nNext writable LBA: 123488\n"
                          "Next session number: 2\nReady for Multisession test mode: YES\n"
                          "Next session: 2 at LBA 123488, 484063232 bytes writable (484.1 MB (461.6 MiB))\n"));
    Json doc = parsed(run({"multisession-probe", "--device", "/dev/sr0", "--json"}, context));
    EXPECT_EQ(doc["next_session"], (Json{{"number", 2}, {"start_lba", 123488}, {"writable_bytes", 484063232}}));
    EXPECT_EQ(doc["multisession_state"], (Json{{"device", "/dev/sr0"},
                                               {"existing_sessions", 1},
                                               {"last_session_start_lba", 0},
                                               {"next_writable_lba", 123488}}));
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_EQ(doc["message"], "");
    EXPECT_EQ(doc["ready"], true);
}

TEST_F(DeviceCommands, ProbeRefusesWhatItCannotConfirm) {
    tools.add_script("xorrisofs", "exit 0\n");
    // The two read-only views disagree about where the next session starts.
    appendable_cd("0,123472\n");
    auto disagree = run({"multisession-probe", "--device", "/dev/sr0", "--json"}, context);
    EXPECT_EQ(disagree.status, 2);
    Json doc = parsed(disagree);
    EXPECT_EQ(doc["ready"], false);
    EXPECT_EQ(doc["multisession_state"], nullptr);
    EXPECT_EQ(doc["status"], "media_unsupported");
    EXPECT_EQ(doc["message"], "cdrskin -minfo and -msinfo disagree about the append location; refusing to guess.");
    auto text = run({"multisession-probe", "--device", "/dev/sr0"}, context);
    EXPECT_THAT(text.out, HasSubstr("\nDetection: cdrskin -minfo and -msinfo disagree about the append location; "
                                    "refusing to guess.\nReady for Multisession test mode: NO\nNext session: none\n"));
    EXPECT_EQ(doc["next_session"], nullptr);
}

TEST_F(DeviceCommands, ProbeOfAClosedDiscNeverRunsTheDetection) {
    tools.add_script("xorrisofs", "exit 0\n");
    closed_dvd();
    // A closed disc fails at the media check with media_not_blank, so the -msinfo query is never
    // issued.
    auto text = run({"multisession-probe", "--device", "/dev/sr0"}, context);
    EXPECT_EQ(text.status, 2);
    EXPECT_THAT(text.out, HasSubstr("\nTrue multisession profile: yes\n"));
    EXPECT_THAT(text.out, HasSubstr("\nDetection: Disc is not blank (DVD+R, CMC).\n"
                                    "Ready for Multisession test mode: NO\n"));
    Json doc = parsed(run({"multisession-probe", "--device", "/dev/sr0", "--json"}, context));
    EXPECT_EQ(doc["status"], "media_not_blank");
    EXPECT_EQ(doc["ready"], false);
    for (const auto& call : tools.calls("cdrskin")) EXPECT_THAT(call, Not(HasSubstr("-msinfo")));

    // An empty drive: no record, the inspection's own answer.
    testing::FakeTools empty_tools;
    empty_tools.add_script("xorrisofs", "exit 0\n");
    empty_tools.add("dvd+rw-mediainfo", {{"*", {"", ":-( /dev/sr0: No medium found\n", 1}}});
    auto empty = run({"multisession-probe", "--device", "/dev/sr0"}, context);
    EXPECT_EQ(empty.status, 2);
    // The xorrisofs path printed belongs to empty_tools, which shows that the later FakeTools set
    // is the one found first on the search path.
    EXPECT_EQ(empty.out, "Device: /dev/sr0\nMedium: No disc in the drive.\nTrue multisession profile: no\nxorrisofs: " +
                             (empty_tools.dir() / "xorrisofs").string() +
                             "\nDetection: No disc in the drive.\nReady for Multisession test mode: NO\n");
}

TEST_F(DeviceCommands, ProjectInfoFitsAgainstTheMediumInTheDrive) {
    testing::TempDir temp;
    temp.write("P/a.txt", "abc");
    const std::string folder = (temp / "P").string();
    empty_drive();
    // These runs without --device are the baselines. An empty drive, and later a device that does
    // not exist, must leave the output identical with status 0.
    const auto without = run({"project-info", folder}, context);
    const auto without_json = run({"project-info", "--json", folder}, context);
    auto empty = run({"project-info", "--device", "/dev/sr0", folder}, context);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, without.out);
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(run({"project-info", "--json", "--device", "/dev/sr0", folder}, context).out, without_json.out);
    EXPECT_EQ(run({"project-info", "--device", "/dev/sr9", folder}, context).out, without.out)
        << "a drive that is gone is no error either";

    testing::FakeTools blank_tools;
    blank_tools.add("dvd+rw-mediainfo", {{"*", {fixture("mediainfo_dvdplusr_blank.txt")}}});
    // A blank medium adds a fit object: 4700372992 bytes of capacity, with fits true for the
    // 3-byte project.
    auto blank = run({"project-info", "--json", "--device", "/dev/sr0", folder}, context);
    EXPECT_EQ(blank.status, 0);
    Json fit = parsed(blank)["fit"];
    EXPECT_EQ(fit["media_capacity_bytes"], 4700372992);
    EXPECT_EQ(fit["fits"], true);
    EXPECT_THAT(run({"project-info", "--device", "/dev/sr0", folder}, context).out,
                HasSubstr("Used: 3 B of 4.70 GB (4.38 GiB) (image estimate "));
}

TEST_F(DeviceCommands, EveryDeviceOptionTakesOnlyADrivesOwnPath) {
    testing::TempDir temp;
    temp.write("P/a.txt", "abc");
    const std::string folder = (temp / "P").string();
    HomeGuard home(temp / "home");  // a burn that got through would keep its attempt there
    blank_dvd();
    // lookups counts every call to inspect_medium or find_drive. It must stay 0, which shows that
    // a bad device is rejected while the arguments are parsed, before any lookup.
    int lookups = 0;
    auto inspect = context.inspect_medium;
    auto find = context.find_drive;
    context.inspect_medium = [&](const std::string& device) {
        ++lookups;
        return inspect(device);
    };
    context.find_drive = [&](const std::string& device) {
        ++lookups;
        return find(device);
    };
    // read_line yields no line, so a burn that somehow got past parsing would receive no
    // confirmation.
    context.read_line = [] { return std::optional<std::string>(); };
    // --device is the last word of each command, so each device string below is appended as its
    // value.
    const std::vector<std::vector<std::string>> commands = {
        {"media", "--device"},
        {"inspect", "--device"},
        {"multisession-probe", "--device"},
        {"project-info", folder, "--device"},
        {"burn", "--dry-run", folder, "--device"},
        {"burn", "--yes-really-burn", "--speed", "4", folder, "--device"},
    };
    // Each string is rejected: a parent segment, a doubled slash, a dot segment, a trailing slash,
    // a padded number, a device that is not sr, and a trailing newline. Only /dev/sr followed by
    // its number is accepted.
    for (const char* device :
         {"/dev/../tmp/sr0", "/dev//sr0", "/dev/./sr0", "/dev/sr0/", "/dev/sr0000", "/dev/sdb", "/dev/sr0\n"}) {
        for (auto args : commands) {
            args.push_back(device);
            auto result = run(args, context);
            EXPECT_EQ(result.status, 2) << args[0] << " " << device;
            EXPECT_EQ(result.out, "") << args[0] << " " << device;
            EXPECT_THAT(result.err, HasSubstr(": error: argument --device: not an optical drive: ")) << args[0];
        }
    }
    EXPECT_EQ(lookups, 0);
    EXPECT_THAT(tools.calls("dvd+rw-mediainfo"), IsEmpty());
    EXPECT_THAT(run({"media", "--device", "/dev/../tmp/sr0"}, context).err,
                HasSubstr("not an optical drive: '/dev/../tmp/sr0' (expected /dev/sr and its number, such as "
                          "/dev/sr0)\n"));
    // The newline is shown escaped as \n inside the quotes, so the error stays on one line.
    EXPECT_THAT(run({"media", "--device", "/dev/sr0\n"}, context).err, HasSubstr("drive: '/dev/sr0\\n' (expected"));
    // The plain /dev/sr0 still succeeds with the same wrapped context. The rejections therefore
    // come from the path check, not from the wrappers.
    EXPECT_EQ(run({"media", "--device", "/dev/sr0"}, context).status, 0);
}

// The installed command on the real host: its sysfs, its /dev (where no /dev/sr999 exists) and the search
// path, one case per command.
TEST(DeviceProgram, EachCommandOnTheRealHost) {
    testing::TempDir home;
    home.write("P/a.txt", "abc");
    const std::string folder = (home / "P").string();
    // These in-process runs use the real host. The built program must reproduce their output.
    const auto in_process = run({"drives"});
    const auto without_device = run({"project-info", folder});

    testing::FakeTools tools;
    // The fake tools would fail if they were ever called. The checks at the end confirm that the
    // rejected device never reached them.
    tools.add("dvd+rw-mediainfo", {{"*", {"", ":-( no medium\n", 1}}});
    tools.add("cdrskin", {{"*", {"", "cdrskin: FATAL : no answer recorded\n", 1}}});
    const auto xorrisofs = tools.add_script("xorrisofs", "exit 0\n");

    auto drives = run_program("drives", tools.dir(), home / "k");
    EXPECT_EQ(drives.status, 0);
    EXPECT_EQ(drives.out, in_process.out);

    // With --json a missing device gives status drive_gone and exit 0. The text forms of inspect
    // and probe exit 2 for the same device.
    auto media = run_program("media --device /dev/sr999 --json", tools.dir(), home / "k");
    EXPECT_EQ(media.status, 0) << media.err;
    EXPECT_EQ(media.out,
              "{\n  \"device\": \"/dev/sr999\",\n  \"media\": null,\n  \"message\": \"Device /dev/sr999 does not "
              "exist.\",\n  \"next_session\": null,\n  \"status\": \"drive_gone\"\n}\n");

    auto inspect = run_program("inspect --device /dev/sr999", tools.dir(), home / "k");
    EXPECT_EQ(inspect.status, 2);
    EXPECT_EQ(inspect.out, "Drive:  unknown (/dev/sr999)\nMedium: Device /dev/sr999 does not exist.\n");

    auto probe = run_program("multisession-probe --device /dev/sr999", tools.dir(), home / "k");
    EXPECT_EQ(probe.status, 2);
    EXPECT_EQ(probe.out,
              "Device: /dev/sr999\nMedium: Device /dev/sr999 does not exist.\nTrue multisession profile: "
              "no\nxorrisofs: " +
                  xorrisofs.string() +
                  "\nDetection: Device /dev/sr999 does not exist.\nReady for Multisession test mode: NO\n");

    // project-info treats a missing drive as no medium and prints the same output as without
    // --device.
    auto info = run_program("project-info --device /dev/sr999 '" + folder + "'", tools.dir(), home / "k");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, without_device.out);

    // A device outside the drive pattern never reaches a tool either.
    auto odd = run_program("media --device /dev/null", tools.dir(), home / "k");
    // /dev/null fails the drive-path check during parsing, with the program and subcommand named
    // before the error.
    EXPECT_EQ(odd.status, 2);
    EXPECT_THAT(odd.err, HasSubstr("kelvora media: error: argument --device: not an optical drive: '/dev/null'"));
    EXPECT_THAT(tools.calls("dvd+rw-mediainfo"), IsEmpty());
    EXPECT_THAT(tools.calls("cdrskin"), IsEmpty());
}

}  // namespace
}  // namespace kelvora
