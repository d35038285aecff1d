/*
 * Tests the `prune` command, which lists the staging images kept in attempt folders under the
 * state folder's logs and, with --yes, deletes those of attempts that are over. The fixture builds
 * attempt folders with `attempt` and can tie a pending-verification record to one with
 * `pending_on`. A live AttemptLog marks another folder as still running. The tests check sizes in
 * decimal and binary units, the reason given for each kept image, that other files survive, and
 * that a link leading out of logs is ignored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "cli/cli_run.h"
#include "core/app.h"
#include "core/log.h"
#include "core/project.h"
#include "diagnostics/attempt_log.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"
#include "verify/pending_store.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class PruneCommandTest : public ::testing::Test {
public:
    void SetUp() override {
        set_stderr_logging(false);
        // Prune reads pending records from the same store that `pending_on` writes into.
        context.engine.pending_store = &store;
    }
    void TearDown() override { set_stderr_logging(true); }

    /// An attempt folder as a failed burn leaves it, with a staging image of `bytes` (sparse).
    fs::path attempt(const std::string& name, std::int64_t bytes) {
        fs::path dir = state_dir() / "logs" / name;
        for (const char* file : {ATTEMPT_LOG_FILE, COMMAND_FILE, MANIFEST_FILE, RAW_LOG_FILE})
            temp.write((dir / file).lexically_relative(temp.path()).string(), "kept");
        // A negative `bytes` writes no staging image at all.
        if (bytes >= 0) {
            // Creates an empty file and resizes it, so the image has its full size without any
            // bytes being written.
            std::ofstream(dir / STAGING_IMAGE_FILE).close();
            fs::resize_file(dir / STAGING_IMAGE_FILE, static_cast<std::uintmax_t>(bytes));
        }
        return dir;
    }
    void pending_on(const fs::path& dir) {
        temp.write("src/a.txt", "alpha");
        Project project;
        project.add_paths({temp / "src"});
        // The record names `dir` as its attempt folder, and that is what makes prune keep that
        // folder's image.
        record = store.create(build_manifest(project.items), "/dev/sr0", "OLD", 4194304, BurnMode::SINGLE_SESSION,
                              MediaInfo{"/dev/sr0", "DVD+R"}, 0, std::nullopt, dir);
    }

    testing::TempDir temp;
    HomeGuard home{temp / "home"};
    PendingVerificationStore store{temp / "pending"};
    std::optional<PendingVerification> record;
    Context context;
};

TEST_F(PruneCommandTest, ListsThenRemovesOnlyTheImagesOfAttemptsThatAreOver) {
    // 2'400'000'000 bytes shows as 2.40 GB and 2.24 GiB (2.4e9 / 2^30 ≈ 2.235).
    auto over = attempt("cli-burn-20261215T100000Z-111", 2'400'000'000);
    auto running = attempt("cli-burn-20261215T110000Z-222", 1'000'000);
    auto pending = attempt("cli-burn-20261215T120000Z-333", 3'000'000);
    // Has no image, so it is not listed; three images are counted.
    auto succeeded = attempt("cli-burn-20261215T130000Z-444", -1);
    // A link in the logs folder leads elsewhere: not an attempt of ours.
    temp.write("elsewhere/burn.iso", "not ours");
    // Named like an attempt, but it is a link to a folder outside logs: it must be neither listed
    // nor touched.
    fs::create_symlink(temp / "elsewhere", state_dir() / "logs" / "cli-burn-20261215T140000Z-555");
    pending_on(pending);
    // While `live` is in scope, the running attempt is reported as still running in both prune
    // calls.
    AttemptLog live("cli-burn", running);

    // The total counts all three kept images: 2,404,000,000 bytes still rounds to 2.40 GB and 2.24
    // GiB. 3,000,000 bytes is 3.0 MB but 2.9 MiB (≈2.86).
    const std::string listed = fmt::format(
        "Staging images kept by attempts: 3, 2.40 GB (2.24 GiB) in all.\n"
        "  {}/burn.iso: 2.40 GB (2.24 GiB)\n"
        "  {}/burn.iso: 1.0 MB (1.0 MiB); kept: attempt still running\n"
        "  {}/burn.iso: 3.0 MB (2.9 MiB); kept: verification pending\n",
        over.string(), running.string(), pending.string());
    auto shown = run({"prune"}, context);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, listed +
                             "1 image of attempts that are over can go (2.40 GB (2.24 GiB)): kelvora prune --yes "
                             "removes them; logs, manifests and command files stay.\n");
    EXPECT_TRUE(fs::exists(over / STAGING_IMAGE_FILE)) << "listing removes nothing";

    auto removed = run({"prune", "--yes"}, context);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, fmt::format("Staging images kept by attempts: 3, 2.40 GB (2.24 GiB) in all.\n"
                                       "  {}/burn.iso: 2.40 GB (2.24 GiB); removed\n"
                                       "  {}/burn.iso: 1.0 MB (1.0 MiB); kept: attempt still running\n"
                                       "  {}/burn.iso: 3.0 MB (2.9 MiB); kept: verification pending\n"
                                       "Freed 2.40 GB (2.24 GiB). Logs, manifests and command files stay.\n",
                                       over.string(), running.string(), pending.string()));
    // Only the staging image is gone from the finished attempt; its four other files remain.
    EXPECT_EQ(testing::names_in(over),
              (std::vector<std::string>{"cdrskin-raw.log", "command.txt", "kelvora.log", "source-manifest.jsonl"}));
    for (const auto& dir : {running, pending}) EXPECT_TRUE(fs::exists(dir / STAGING_IMAGE_FILE)) << dir;
    EXPECT_EQ(testing::read_all(temp / "elsewhere/burn.iso"), "not ours");
    EXPECT_TRUE(fs::exists(succeeded / ATTEMPT_LOG_FILE));
}

TEST_F(PruneCommandTest, NothingGoesWhileThePendingAttemptCannotBeTold) {
    auto over = attempt("cli-burn-20261215T100000Z-111", 5000);
    pending_on(over);
    auto text = testing::read_all(record->manifest_path);
    // Corrupting the record's manifest makes the pending state unreadable. Prune then cannot tell
    // which attempt is pending, so it removes nothing even with --yes, yet still exits 0.
    text[text.size() / 2] ^= 1;
    {
        std::ofstream out(record->manifest_path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    auto refused = run({"prune", "--yes"}, context);
    EXPECT_EQ(refused.status, 0);
    // 5000 bytes shows as 5.0 kB, with no binary figure.
    EXPECT_THAT(refused.out, HasSubstr("burn.iso: 5.0 kB; kept: see below\n"
                                       "Nothing is removed while the pending verification state cannot be read "
                                       "(Recovery manifest checksum mismatch.); see kelvora pending.\n"));
    EXPECT_TRUE(fs::exists(over / STAGING_IMAGE_FILE));
}

TEST_F(PruneCommandTest, NothingKeptIsSaidSo) {
    auto result = run({"prune"}, context);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "No staging images are kept in " + (state_dir() / "logs").string() + ".\n");
    // Listing when the state folder does not exist must not create it.
    EXPECT_FALSE(fs::exists(state_dir())) << "looking creates nothing";
}

}  // namespace
}  // namespace kelvora
