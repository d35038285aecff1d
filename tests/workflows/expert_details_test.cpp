// The expert details as gathered off the interface thread: every section in its place, tools asked through
// the runner, and drive access judged from the device node without opening it.
#include "workflows/expert_details.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/app.h"
#include "support/fake_process_runner.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps only the section titles, so the report order can be asserted separately from the section
// texts.
std::vector<std::string> names(const ExpertSections& sections) {
    std::vector<std::string> result;
    for (const auto& section : sections) result.push_back(section.first);
    return result;
}

TEST(ExpertDetails, GathersEverySectionInReportOrderWithoutOpeningTheDrive) {
    testing::TempDir dev;
    // An empty sr0 file under a temporary directory acts as the dev root, and the doctor's access
    // question is expected to name exactly that path.
    dev.write("sr0", "");
    testing::FakeProcessRunner runner;
    runner.programs["cdrskin"] = "/usr/bin/cdrskin";
    runner.replies["*"] = CapturedProcess{{},
                                          0,
                                          "Cdrecord 2.01-Emulation Copyright (C) 2006-2016, see libburnia-project.org\n"
                                          "cdrskin 1.5.6 : limited cdrecord compatibility wrapper for libburn\n",
                                          "",
                                          0.0};
    std::vector<std::filesystem::path> asked;
    // Every seam here is injected, so gathering needs no real tool, library or device.
    ExpertSeams seams;
    seams.runner = &runner;
    seams.doctor.dev_root = dev.path();
    seams.doctor.library_loads = [](const std::string&) { return true; };
    // Records each device the doctor asks about. Because this seam answers in place of the real
    // check, nothing is opened, and the test expects exactly one question, for dev_root/sr0.
    seams.doctor.read_write_access = [&](const std::filesystem::path& device) -> std::optional<bool> {
        asked.push_back(device);
        return false;
    };
    // The builder seam always throws. The filesystem section is expected to hold the exception's
    // message, so a builder failure becomes report text instead of escaping the gathering.
    seams.builder = [](const std::optional<std::string>& name) -> std::unique_ptr<FilesystemBuilder> {
        throw std::runtime_error("Unknown filesystem builder: " + name.value_or("?"));
    };
    ExpertFacts facts;
    facts.last_error = "drive vanished";
    facts.builder = "zfs";
    DriveInfo drive;
    drive.device = "/dev/sr0";
    drive.vendor = "SIM";
    facts.drive = drive;

    // Sections are (title, text) pairs, indexed below by their position in the report order.
    ExpertSections sections = gather_expert_sections(facts, seams);
    EXPECT_THAT(names(sections),
                ElementsAre("version", "last error", "drive", "media", "filesystem", "cdrskin", "mode", "doctor"));
    EXPECT_EQ(sections[0].second, std::string(APP_VERSION));
    EXPECT_EQ(sections[1].second, "drive vanished");
    // An empty model is still printed as "model=", which keeps the field layout fixed.
    EXPECT_THAT(sections[2].second, StartsWith("device=/dev/sr0, vendor=SIM, model=, "));
    // No media fact was given, so that section reads "none".
    EXPECT_EQ(sections[3].second, "none");
    EXPECT_EQ(sections[4].second, "Unknown filesystem builder: zfs");
    EXPECT_EQ(sections[5].second, "/usr/bin/cdrskin");
    // dry_run is left at its default, and the mode therefore reads "REAL MEDIA".
    EXPECT_EQ(sections[6].second, "REAL MEDIA");
    EXPECT_THAT(sections[7].second, HasSubstr("cdrskin: ok"));
    EXPECT_THAT(asked, ElementsAre(dev.path() / "sr0"));
}

TEST(ExpertDetails, ImmediateSectionsNeedNoToolAndNameTheDryRun) {
    ExpertFacts facts;
    facts.dry_run = true;
    MediaInfo media;
    media.device = "/dev/sr0";
    media.blank = true;
    media.supported_write_speeds = {4, 8};
    facts.media = media;
    // Only the sections that need no runner are built here: filesystem, cdrskin and doctor are
    // absent.
    ExpertSections sections = immediate_expert_sections(facts);
    EXPECT_THAT(names(sections), ElementsAre("version", "last error", "drive", "media", "mode"));
    EXPECT_EQ(sections[2].second, "none");
    // Unset optionals print as None, booleans as True, and the speed list in brackets.
    EXPECT_THAT(sections[3].second, HasSubstr("blank=True, appendable=None, sessions=None"));
    EXPECT_THAT(sections[3].second, HasSubstr("supported_write_speeds=[4, 8]"));
    EXPECT_EQ(sections[4].second, "DRY RUN (KELVORA_DRYRUN=1)");
}

TEST(ExpertDetails, MissingCdrskinReadsNotFound) {
    testing::TempDir dev;
    testing::FakeProcessRunner runner;
    ExpertSeams seams;
    seams.runner = &runner;
    seams.doctor.dev_root = dev.path();
    seams.doctor.library_loads = [](const std::string&) { return false; };
    // The runner knows no programs and no library loads, so the cdrskin section reads "NOT FOUND"
    // and the doctor reports cdrskin as MISSING.
    ExpertSections sections = gather_expert_sections({}, seams);
    EXPECT_EQ(sections[5].second, "NOT FOUND");
    EXPECT_THAT(sections[7].second, HasSubstr("cdrskin: MISSING"));
}

}  // namespace
}  // namespace kelvora
