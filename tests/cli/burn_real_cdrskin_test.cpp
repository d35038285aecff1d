// A real burn up to the write, with the real cdrskin writing into an emulated drive. On the search path, a
// dvd+rw-mediainfo that replays the recorded answer for a blank DVD+R and a "cdrskin" wrapper: it declines
// the read-only inspection (so the medium is the recorded blank disc) and hands the write vector to the real
// tool, pointed at a file, allowed to use an emulated drive, and run as an unprivileged user when we are root
// (the tool refuses emulated drives to root). Readback recovery is the real one with short budgets; the
// device does not exist here, so it times out and the write stays pending.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_run.h"
#include "core/app.h"
#include "core/log.h"
#include "core/process.h"
#include "diagnostics/attempt_log.h"
#include "support/fakes/fake_tools.h"
#include "support/temp_dir.h"
#include "verify/pending_store.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class OneDrive final : public DeviceSystem {
public:
    bool device_exists(const std::string& device) override { return device == "/dev/sr0"; }
    std::optional<std::string> device_number(const std::string&) override { return std::nullopt; }
    std::optional<std::string> read_mountinfo() override { return std::string(); }
    bool is_directory(const std::string&) override { return false; }
};

TEST(RealBurn, EmulatedDriveUpToTheWriteThenPendingUntilDiscarded) {
    std::string why;
    auto real = testing::find_real_cdrskin(why);
    if (!real) GTEST_SKIP() << why;
    set_stderr_logging(false);
    testing::TempDir temp;
    temp.write("tree/a.txt", "alpha");
    temp.write("tree/docs/b.bin", std::string(300000, 'b'));
    auto disc = temp.write("disc.img", "");
    fs::permissions(disc, fs::perms(0666));
    HomeGuard home(temp / "kelvora");

    const char* search = std::getenv("PATH");
    auto chmod = find_on_path("chmod", search ? search : "");
    ASSERT_TRUE(chmod);
    testing::FakeTools tools;
    tools.add("dvd+rw-mediainfo", {{"*", {testing::fixture("mediainfo_dvdplusr_blank.txt")}}});
    // The medium is inspected from recorded answers: an emulated drive reports no speeds and an odd profile.
    // The attempt folder and its parents are private to us; a tool run as another user must be let through.
    tools.add_script("cdrskin", testing::emulated_cdrskin_script(*real, temp.path(), disc,
                                                                 fmt::format(R"(case " $* " in
  *" -minfo "*|*" -msinfo "*) echo "cdrskin: FATAL : no recorded answer" >&2; exit 1 ;;
  *" -version "*) exec '{}' -version ;;
esac
for a do case "$a" in *.iso) d="${{a%/*}}"; '{}' o+x "$d" "${{d%/*}}" "${{d%/*/*}}" ;; esac; done
)",
                                                                             real->tool.string(), chmod->string())));

    OneDrive drive;
    Context context;
    context.inspect_medium = [&drive](const std::string& device) {
        return inspect_media(device, {}, InspectionSeams{nullptr, &drive});
    };
    context.engine.inspect = [&drive](const std::string& device) {
        InspectOptions options;
        options.timeout_s = 15.0;
        return inspect_media(device, options, InspectionSeams{nullptr, &drive});
    };
    context.engine.recovery_config = RecoveryConfig(0.5, 0.05, 0.5);
    context.read_line = [] { return std::optional<std::string>("/dev/sr0"); };
    context.stderr_is_terminal = [] { return false; };
    const std::vector<std::string> burn{
        "burn", "--yes-really-burn",     "--device", "/dev/sr0", "--speed", "4", "--label",
        "REAL", (temp / "tree").string()};

    auto first = run(burn, context);
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_THAT(first.out, HasSubstr("Type exactly '/dev/sr0' to burn (irreversible): "));
    EXPECT_THAT(first.out, HasSubstr("\nWrite: OK\n"));
    EXPECT_THAT(first.out, EndsWith("FAILURE (logs kept for inspection)\n"));
    // Recovery texts reach the user on lines of their own.
    EXPECT_THAT(first.err, HasSubstr("Write complete. Preparing verification… 1 seconds remaining.\n"));
    EXPECT_THAT(first.err, EndsWith("Write complete \u2014 verification pending.\n"
                                    "error (readback_failed): Reading the disc back failed. Write complete \u2014 "
                                    "verification pending.\n"));

    PendingVerificationStore store;
    auto record = store.load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, PENDING_WRITTEN);
    EXPECT_EQ(record->device, "/dev/sr0");
    EXPECT_EQ(record->media_id, "CMC");
    ASSERT_TRUE(record->log_dir);
    const fs::path attempt = *record->log_dir;
    auto image = testing::read_all(attempt / STAGING_IMAGE_FILE);
    EXPECT_EQ(static_cast<std::int64_t>(image.size()), record->image_bytes);
    EXPECT_TRUE(testing::read_all(disc) == image) << "the emulated drive holds the image, byte for byte";
    auto command = testing::read_all(attempt / COMMAND_FILE);
    std::vector<std::string> argv;
    std::ifstream recorded(temp / "argv");
    for (std::string line; std::getline(recorded, line);) argv.push_back(line);
    EXPECT_EQ(command, tools.dir().string() + "/cdrskin " + fmt::format("{}", fmt::join(argv, " ")) + "\n");
    EXPECT_THAT(command, HasSubstr(" dev=/dev/sr0 gracetime=2 fs=64m assert_write_lba=0 speed=4 tsize="));
    auto log = testing::read_all(attempt / ATTEMPT_LOG_FILE);
    EXPECT_THAT(log, HasSubstr("burn finished | success=True exit_code=0 error='ok'"));
    EXPECT_THAT(log, HasSubstr("post-write readback failed | target='/dev/sr0'"));
    EXPECT_THAT(testing::read_all(attempt / RAW_LOG_FILE), HasSubstr("cdrskin"));

    auto second = run(burn, context);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "") << "refused before the confirmation is asked for";
    EXPECT_THAT(second.err, EndsWith("error (verify_incomplete): Verification is still pending. Resolve it before "
                                     "starting another write.\nTo verify that disc now: kelvora pending --verify\n"
                                     "To give up on proving that disc: kelvora pending --discard\n"));

    auto shown = run({"pending"}, context);
    EXPECT_EQ(shown.status, 1);
    EXPECT_THAT(shown.out, HasSubstr("Status: written\nDevice: /dev/sr0\nLabel: REAL\n"));

    auto discarded = run({"pending", "--discard"}, context);
    EXPECT_EQ(discarded.status, 0) << discarded.err;
    EXPECT_FALSE(store.load());
    EXPECT_THAT(testing::read_all(attempt / ATTEMPT_LOG_FILE), HasSubstr("pending verification discarded by the user"));
    set_stderr_logging(true);
}

}  // namespace
}  // namespace kelvora
