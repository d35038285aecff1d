// The self-update checks on real folders and files, run as an ordinary user; the running-AppImage
// binding over recorded mount tables; staging with a scripted download; and the replacement with its
// backup and roll-back.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <system_error>

#include "core/sha256.h"
#include "support/temp_dir.h"
#include "support/updates/appimage_fixture.h"
#include "support/updates/policy_fixtures.h"
#include "updates/staging.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::checking_uid;
using testing::read_all;
using testing::run_unprivileged;
using testing::set_owner;
using testing::SigningKey;
using testing::TempDir;
using testing::TEST_NOW;
using testing::user_folder;
using testing::with_type2_mark;
using testing::write_appimage;

// What an action ended with: "ok", or the text of the rejection or file error.
std::string outcome(const std::function<void()>& action) {
    // Runs the action and turns any std::exception into its message, so each case compares a
    // rejection or a filesystem error as plain text. An exception not derived from std::exception
    // is not caught and ends the test.
    try {
        action();
        return "ok";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Uses lstat, so a symbolic link reports the link's own mode and not its target's. If lstat fails,
// st stays zeroed and the result is 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Keeps the permission bits plus the setuid, setgid and sticky bits and drops the file-type
    // bits, so a private folder reads as 700 and not 40700.
    return st.st_mode & 07777;
}

// The two contents differ, and in length too, so reading the installed file tells which version is
// in place.
const std::string OLD_APP = with_type2_mark("old version of the program");
const std::string NEW_APP = with_type2_mark("the new version, somewhat longer than the old one");

// Builds one layout for each refusal, then checks every path with safe_target as an ordinary user.
// All results are joined into one string, so a single mismatch shows every case side by side.
TEST(SafeTargetTest, RefusesEachUnsafeLayoutWithItsReason) {
    TempDir dir;
    const fs::path home = user_folder(dir / "home");
    const fs::path good = write_appimage(home / "Kelvora.AppImage", OLD_APP);

    const fs::path group_writable = user_folder(dir / "group");
    write_appimage(group_writable / "Kelvora.AppImage", OLD_APP);
    // Widens the folder to 0775 after the AppImage is written, so the file itself is fine and only
    // the group-writable folder causes the refusal.
    set_owner(group_writable, 0775);

    // A shared sticky folder may be an ancestor, never the AppImage's own folder.
    const fs::path shared = dir.mkdir("shared");
    // A world-writable sticky folder owned by uid 0. The user folder below it is accepted as an
    // ancestor case, but the file placed directly in it is refused.
    set_owner(shared, 01777, 0);
    write_appimage(user_folder(shared / "user") / "Kelvora.AppImage", OLD_APP);
    write_appimage(shared / "Kelvora.AppImage", OLD_APP);

    // A path through this link reaches a good file, yet it is refused as an unsafe directory, so a
    // link anywhere in the folder chain counts.
    fs::create_symlink(home, dir / "linked-home");
    fs::create_symlink(good, home / "Link.AppImage");
    write_appimage(home / "Twice.AppImage", OLD_APP);
    // The hard link gives the file a second name, and that alone makes it fail the
    // owned-regular-file check.
    fs::create_hard_link(home / "Twice.AppImage", home / "second-link");
    // Has a proper name and mode but no mark, so only the content check can refuse it.
    write_appimage(home / "Plain.AppImage", "no mark in this file at all");
    // Mode 0720 lets the group write the file, which is refused as unsafe file permissions.
    write_appimage(home / "Shared.AppImage", OLD_APP, 0720);
    // Mode 0600 has no execute bit, which is refused as not writable/executable.
    write_appimage(home / "Locked.AppImage", OLD_APP, 0600);
    // Differs from the good name only in the case of the extension, and the case list expects the
    // regular-user refusal, so the extension is matched exactly.
    write_appimage(home / "Kelvora.appimage", OLD_APP);
    // Made with dir.mkdir rather than user_folder, so it does not get the user folder's setup; the
    // case list expects its AppImage to be refused as not user-writable.
    const fs::path root_folder = dir.mkdir("root-owned");
    write_appimage(root_folder / "Kelvora.AppImage", OLD_APP);

    struct Case {
        std::string path;
        std::string expected;
    };
    // A relative name is refused as not a regular-user AppImage. The forms with "..", "." and a
    // doubled slash each resolve to the good file, but they are refused as noncanonical, so the
    // text of the path must already be canonical.
    std::vector<Case> cases{
        {good.string(), "ok"},
        {(shared / "user" / "Kelvora.AppImage").string(), "ok"},
        {"Kelvora.AppImage", "Self-update requires a regular-user AppImage"},
        {(home / "Kelvora.appimage").string(), "Self-update requires a regular-user AppImage"},
        {(home / ".." / "home" / "Kelvora.AppImage").string(), "Noncanonical AppImage path"},
        {(home / "." / "Kelvora.AppImage").string(), "Noncanonical AppImage path"},
        {home.string() + "//Kelvora.AppImage", "Noncanonical AppImage path"},
        {(group_writable / "Kelvora.AppImage").string(), "Unsafe AppImage directory"},
        {(shared / "Kelvora.AppImage").string(), "Unsafe AppImage directory"},
        {(dir / "linked-home" / "Kelvora.AppImage").string(), "Unsafe AppImage directory"},
        {(root_folder / "Kelvora.AppImage").string(), "AppImage directory is not user-writable"},
        {(home / "Link.AppImage").string(), "Expected owned regular file"},
        {(home / "Twice.AppImage").string(), "Expected owned regular file"},
        {(home / "Shared.AppImage").string(), "Unsafe file permissions"},
        {(home / "Locked.AppImage").string(), "AppImage is not writable/executable"},
        {(home / "Plain.AppImage").string(), "Not a type-2 AppImage"},
    };
    // Only runs as root: a folder owned by uid 12345 can be made only then. Calling safe_target
    // directly as root refuses even the good path, while the unprivileged run below accepts it.
    if (::geteuid() == 0) {
        // Only root can lay out a folder that belongs to somebody else.
        const fs::path foreign = dir.mkdir("foreign");
        set_owner(foreign, 0755, 12345);
        write_appimage(user_folder(foreign / "home") / "Kelvora.AppImage", OLD_APP);
        cases.push_back({(foreign / "home" / "Kelvora.AppImage").string(), "Untrusted directory owner"});
        EXPECT_EQ(outcome([&] { safe_target(good); }), "Self-update requires a regular-user AppImage");
    }
    // Built in the same order and format as the unprivileged output, so the two strings can be
    // compared in one check.
    std::string expected;
    for (const auto& c : cases) expected += c.path + ": " + c.expected + "\n";
    // The lambda runs as an ordinary user, and only its returned string comes back to this
    // process.
    std::string found = run_unprivileged([&] {
        std::string out;
        for (const auto& c : cases) out += c.path + ": " + outcome([&] { safe_target(c.path); }) + "\n";
        return out;
    });
    EXPECT_EQ(found, expected);
}

// safe_target and identity must give the same FileIdentity, and the identity must survive JSON
// text unchanged. A one-byte append must then change what safe_target returns.
TEST(SafeTargetTest, IdentityFollowsEveryChangeAndSurvivesTheCommandLine) {
    TempDir dir;
    const fs::path app = write_appimage(user_folder(dir / "home") / "Kelvora.AppImage", OLD_APP);
    std::string result = run_unprivileged([&] {
        FileIdentity before = safe_target(app);
        if (identity(app) != before) return std::string("identity and safe_target disagree");
        if (parse_identity_json(identity_json(before)) != before) return std::string("no round trip");
        {
            // Appending keeps the same inode, so the identity must cover more than the device and
            // inode numbers to register this change.
            std::ofstream out(app, std::ios::binary | std::ios::app);
            out << "x";
        }
        return std::string(safe_target(app) != before ? "changed" : "unchanged");
    });
    EXPECT_EQ(result, "changed");
}

// The written form puts ", " between the four numbers, while the parser also accepts the compact
// form without spaces.
TEST(SafeTargetTest, IdentityTextMustBeFourNonNegativeIntegers) {
    EXPECT_EQ(identity_json(FileIdentity{66306, 1234567, 4096, 1700000000123456789}),
              "[66306, 1234567, 4096, 1700000000123456789]");
    EXPECT_EQ(parse_identity_json("[1,2,3,4]"), (FileIdentity{1, 2, 3, 4}));
    // Each text must be refused: three or five members, a string, a float, a boolean, a negative
    // number, 2^63 (one past the signed 64-bit maximum), an object, empty text, and trailing text
    // after the array.
    for (const char* bad : {"[1, 2, 3]", "[1, 2, 3, 4, 5]", "[1, \"2\", 3, 4]", "[1, 2, 3, 4.0]", "[1, 2, 3, true]",
                            "[-1, 2, 3, 4]", "[1, 2, 9223372036854775808, 4]", "{\"a\": 1}", "", "[1, 2, 3, 4] x"})
        EXPECT_FALSE(parse_identity_json(bad)) << bad;
}

// Each case feeds a recorded mount table to appimage_binding_holds through the mountinfo callback,
// so no real /proc data is read.
TEST(AppImageBindingTest, MountTableMustShowTheAppImageMountedForThisUser) {
    TempDir dir;
    // The folder name holds a space and a backslash, which mountinfo writes as \040 and \134; this
    // forces the code to unescape before comparing paths.
    const fs::path mount = dir.mkdir("mount point\\x");
    const fs::path executable = dir.write("mount point\\x/usr/bin/kelvora", "program");
    // The escaped spelling of the mount folder, as it appears in the table's mount-point field.
    const std::string mounted = (dir / "mount\\040point\\134x").string();
    // Builds one mountinfo line: mount id, parent id, device, root, mount point, options, optional
    // fields, the "-" separator, filesystem type, source and superblock options.
    auto line = [&](const std::string& mount_field, const std::string& options, const std::string& type,
                    const std::string& source, const std::string& super) {
        return "1 2 0:45 / " + mount_field + " " + options + " shared:7 master:1 - " + type + " " + source + " " +
               super + "\n";
    };
    // A read-only fuse mount whose source has an escaped space in its folder name and whose
    // user_id matches running.uid (1000).
    const std::string good = line(mounted, "ro,nosuid,nodev", "fuse.Kelvora.AppImage",
                                  "/home/u/My\\040Apps/Kelvora.AppImage", "ro,user_id=1000,group_id=1000");
    struct Case {
        std::string name;
        std::string table;
        fs::path executable;
        bool expected;
    };
    // An unrelated root mount that comes first in the matching case and must be skipped rather
    // than refused.
    const std::string other = "25 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
    // The source matches by file name here: "/a/Kelvora.AppImage" passes although running.appimage
    // lies in /somewhere. The user id is compared exactly (10000 fails), and so is the mount point
    // (the extra "y" fails). A rw option, a non-fuse type, lines too short, or a line without the
    // "-" separator make the binding fail.
    const std::vector<Case> cases{
        {"matching", other + good, executable, true},
        {"no optional fields", line(mounted, "ro", "fuse.x", "/a/Kelvora.AppImage", "user_id=1000"), executable, true},
        {"executable outside the mount", good, dir.write("elsewhere", "x"), false},
        {"other file mounted", line(mounted, "ro", "fuse.x", "/a/Other.AppImage", "user_id=1000"), executable, false},
        {"writable mount", line(mounted, "rw,nosuid", "fuse.x", "/a/Kelvora.AppImage", "user_id=1000"), executable,
         false},
        {"not fuse", line(mounted, "ro", "squashfs", "/a/Kelvora.AppImage", "user_id=1000"), executable, false},
        {"other user", line(mounted, "ro", "fuse.x", "/a/Kelvora.AppImage", "user_id=10000"), executable, false},
        {"other mount point", line(mounted + "y", "ro", "fuse.x", "/a/Kelvora.AppImage", "user_id=1000"), executable,
         false},
        {"short lines", "1 2 0:45 / " + mounted + " ro - fuse.x\n1 2 3\n\n", executable, false},
        {"no separator", "1 2 0:45 / " + mounted + " ro fuse.x /a/Kelvora.AppImage user_id=1000\n", executable, false},
    };
    for (const auto& c : cases) {
        RunningProgram running;
        running.appimage = "/somewhere/Kelvora.AppImage";
        running.appdir = mount.string();
        running.executable = c.executable;
        // The table is captured by value, so the callback stays valid after the loop's case goes
        // out of scope.
        running.mountinfo = [table = c.table] { return std::optional<std::string>(table); };
        running.uid = 1000;
        running.packaged = true;
        EXPECT_EQ(appimage_binding_holds(running), c.expected) << c.name;
    }
    // Only the four three-digit octal escapes (space, tab, newline, backslash) are decoded; \041
    // and the cut-off \04 are kept as literal text.
    EXPECT_EQ(unescape_mountinfo("a\\040b\\011c\\012d\\134e\\041\\04"), "a b\tc\nd\\e\\041\\04");
}

// appimage_target returns the announced path only when the program is packaged, its appdir is set,
// and the mount table shows that very file mounted. If any of these fails, the result is empty.
TEST(AppImageBindingTest, TargetOnlyForThePackagedAppImageThatIsMounted) {
    TempDir dir;
    const fs::path app = write_appimage(user_folder(dir / "home") / "Kelvora.AppImage", OLD_APP);
    write_appimage(dir / "home" / "Other.AppImage", OLD_APP);
    const fs::path mount = dir.mkdir("mnt");
    const fs::path executable = dir.write("mnt/AppRun", "program");
    // Every program built here uses the same uid, mount table and executable, so only the
    // announced path and the packaged flag vary between calls.
    auto running_for = [&](const fs::path& announced, bool packaged) {
        RunningProgram running;
        running.appimage = announced.string();
        running.appdir = mount.string();
        running.executable = executable;
        running.uid = checking_uid();
        running.packaged = packaged;
        // The mount source is always the real app, so announcing Other.AppImage must not bind even
        // though Other.AppImage exists and passes the file checks.
        const std::string table = "1 2 0:45 / " + mount.string() + " ro,nosuid - fuse.Kelvora.AppImage " +
                                  app.string() + " ro,user_id=" + std::to_string(checking_uid()) + "\n";
        running.mountinfo = [table] { return std::optional<std::string>(table); };
        return running;
    };
    std::string result = run_unprivileged([&] {
        std::string out;
        auto target = appimage_target(running_for(app, true));
        out += target ? target->string() : "absent";
        out += " " + std::string(appimage_target(running_for(dir / "home" / "Other.AppImage", true)) ? "bound" : "-");
        out += " " + std::string(appimage_target(running_for(app, false)) ? "bound" : "-");
        RunningProgram unset = running_for(app, true);
        // With appdir cleared, there is no mount point to look up, and the result is "-".
        unset.appdir.reset();
        out += " " + std::string(appimage_target(unset) ? "bound" : "-");
        return out;
    });
    EXPECT_EQ(result, app.string() + " - - -");
    // As root, a program that matches in every other respect still gets no target.
    if (::geteuid() == 0) {
        EXPECT_FALSE(appimage_target(running_for(app, true)));
    }
}

// A staged update in a user-owned home, staged from a scripted download.
class StagingTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home = user_folder(dir / "home");
    fs::path app = write_appimage(home / "Kelvora.AppImage", OLD_APP);
    fs::path cache = user_folder(dir / "state") / "updates";
    SigningKey key;
    // Wall time starts at TEST_NOW; the refusal cases later move it with set_wall to expire the
    // policy.
    ManualClock clock{1000.0, testing::wall_at(TEST_NOW)};
    UpdateContext context = testing::test_context(key, clock, cache);

    // Policies pass through the context's verification, so the tests use a verified policy as
    // stage and replace_verified would receive it.
    Policy policy_of(const std::string& document) { return context.verify_policy(document); }

    // The scripted fetch ignores the URL, hands the whole body to the request's sink in one call,
    // and returns an empty string.
    StageOptions serving(const std::string& body) {
        StageOptions options;
        options.context = context;
        options.fetch = [body](const std::string&, const RequestOptions& request) {
            request.sink(body);
            return std::string();
        };
        return options;
    }

    // Stages the signed policy for NEW_APP and serves exactly those bytes, so staging is expected
    // to succeed.
    StagedUpdate staged_new_app() { return stage(app, policy_of(testing::policy_for(NEW_APP, key)), serving(NEW_APP)); }
};

TEST_F(StagingTest, StagedFilesArePrivateAndTheFolderGoesOnFailure) {
    std::string result = run_unprivileged([&] {
        StagedUpdate staged = staged_new_app();
        // The staging folder must be a direct child of the target's folder and carry the
        // ".kelvora-update-" prefix, which is what cleanup checks later.
        std::string out = staged.directory.parent_path() == home ? "beside " : "elsewhere ";
        out += staged.directory.filename().string().starts_with(".kelvora-update-") ? "named " : "misnamed ";
        // The expected modes are 700 for the folder and the artifact and 600 for the policy file.
        out +=
            fmt::format("{:o} {:o} {:o} ", mode_of(staged.directory), mode_of(staged.artifact), mode_of(staged.policy));
        out += read_all(staged.artifact) == NEW_APP ? "artifact " : "wrong-artifact ";
        // The policy file holds the verified envelope, not the raw document text.
        out += read_all(staged.policy) == policy_of(testing::policy_for(NEW_APP, key)).envelope() ? "policy"
                                                                                                  : "wrong-policy";
        out += staged.original_identity == safe_target(app) ? " same" : " moved";
        // cleanup must both report success and leave the target as the only name in home.
        out += staged.cleanup() && testing::names_in(home) == std::vector<std::string>{"Kelvora.AppImage"} ? " cleaned"
                                                                                                           : " left";
        return out;
    });
    EXPECT_EQ(result, "beside named 700 700 600 artifact policy same cleaned");
}

// Each refusal must come with its own text, and afterwards home must hold only the original
// AppImage, so no staging folder is left behind.
TEST_F(StagingTest, EveryRefusalRemovesTheStagingFolder) {
    // Same length as NEW_APP and signed with its own digest, so size and digest pass and only the
    // missing mark refuses it.
    const std::string unmarked = std::string(NEW_APP.size(), 'u');
    struct Case {
        std::string name;
        std::string document;
        std::string served;
        std::string expected;
        std::function<void()> during_download;
    };
    // "digest differs" keeps the mark and the length but changes the bytes. "too long" adds one
    // byte past the signed size. "replaced meanwhile" renames a new file over the installed one
    // just before the body arrives.
    const std::vector<Case> cases{
        {"digest differs",
         testing::policy_for(NEW_APP, key),
         with_type2_mark(std::string(NEW_APP.size(), 'z')),
         "Artifact integrity check failed",
         {}},
        {"no mark", testing::policy_for(unmarked, key), unmarked, "Invalid AppImage artifact", {}},
        {"too long", testing::policy_for(NEW_APP, key), NEW_APP + "!", "Artifact too large", {}},
        {"replaced meanwhile", testing::policy_for(NEW_APP, key), NEW_APP, "AppImage changed during download",
         [&] { fs::rename(write_appimage(home / "swap", OLD_APP), app); }},
    };
    for (const auto& c : cases) {
        std::string result = run_unprivileged([&] {
            StageOptions options = serving(c.served);
            auto fetch = options.fetch;
            // The earlier fetch is captured by value because options.fetch is reassigned here;
            // capturing it by reference would make the wrapper call itself.
            options.fetch = [&, fetch](const std::string& url, const RequestOptions& request) {
                if (c.during_download) c.during_download();
                return fetch(url, request);
            };
            // stage is given the verified policy for each case's document, so the refusal comes
            // from the download checks and not from policy verification.
            std::string out = outcome([&] { stage(app, policy_of(c.document), options); });
            return out + " " + fmt::format("{}", fmt::join(testing::names_in(home), ","));
        });
        EXPECT_EQ(result, c.expected + " Kelvora.AppImage") << c.name;
    }
}

// Sets the running version to "1.0.0a2"; the expected text shows the signed policy offers nothing
// newer than this, so staging is refused.
TEST_F(StagingTest, CurrentVersionIsNotStaged) {
    context.version = "1.0.0a2";
    std::string result = run_unprivileged(
        [&] { return outcome([&] { staged_new_app(); }) + " " + fmt::format("{}", testing::names_in(home).size()); });
    EXPECT_EQ(result, "No newer version to install 1");
}

// After replace_verified, the installed path holds the new content, the old file sits as
// previous.AppImage in the staging folder, and the policy is accepted into the store.
TEST_F(StagingTest, ReplacementKeepsTheOldFileAsBackupAndAcceptsThePolicy) {
    std::string result = run_unprivileged([&] {
        StagedUpdate staged = staged_new_app();
        std::string seen;
        fs::path backup = replace_verified(
            staged, [&](const fs::path& path) { seen = path == app ? read_all(path) : "wrong path"; }, context);
        std::string out = seen == NEW_APP ? "restarted-new " : "restarted-other ";
        out += read_all(app) == NEW_APP ? "new-in-place " : "old-in-place ";
        out +=
            backup == staged.directory / "previous.AppImage" && read_all(backup) == OLD_APP ? "backup " : "no-backup ";
        // Only policy.json and previous.AppImage remain in the staging folder, so the artifact
        // itself was moved into place.
        out += fmt::format("{} ", fmt::join(testing::names_in(staged.directory), ","));
        auto cached = context.policy_store().load();
        // The stored policy must carry the same envelope as the staged policy file.
        out += cached && cached->envelope() == read_all(staged.policy) ? "cached" : "not-cached";
        return out;
    });
    EXPECT_EQ(result, "restarted-new new-in-place backup policy.json,previous.AppImage cached");
}

// The restart callback throws, and replace_verified must pass its message on after putting the old
// file back.
TEST_F(StagingTest, UnconfirmedRestartPutsTheSameOldFileBack) {
    std::string result = run_unprivileged([&] {
        StagedUpdate staged = staged_new_app();
        std::string out = outcome([&] {
            replace_verified(
                staged, [](const fs::path&) { throw Rejection("Updated application did not acknowledge startup"); },
                context);
        });
        // The identity equals the one recorded at staging, so the backup was moved back in place
        // rather than copied.
        out += safe_target(app) == staged.original_identity ? " same-file " : " other-file ";
        out += read_all(app) == OLD_APP ? "old-content " : "other-content ";
        // Only policy.json is left, which shows previous.AppImage was used for the roll-back.
        out += fmt::format("{}", fmt::join(testing::names_in(staged.directory), ","));
        return out;
    });
    EXPECT_EQ(result, "Updated application did not acknowledge startup same-file old-content policy.json");
}

// Each change made after staging must stop replace_verified with its own text. The restart must
// not run, the installed file must stay as it was, and no backup may be left; any of these would
// add a suffix to the result.
TEST_F(StagingTest, ReplacementRefusesWhatChangedAfterStaging) {
    struct Case {
        std::string name;
        std::function<void(StagedUpdate&)> change;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"installed file replaced", [&](StagedUpdate&) { fs::rename(write_appimage(home / "swap", OLD_APP), app); },
         "Installed AppImage changed"},
        {"artifact altered",
         [&](StagedUpdate& s) {
             // Opening with in and out overwrites one byte in place without truncating, so the
             // size stays the same and only the digest can catch the change.
             std::fstream out(s.artifact, std::ios::binary | std::ios::in | std::ios::out);
             out.seekp(20);
             out << "X";
         },
         "Staged artifact integrity check failed"},
        {"artifact without mark",
         [&](StagedUpdate& s) {
             // The expected text shows this change is reported as a missing mark, not as a digest
             // failure.
             std::fstream out(s.artifact, std::ios::binary | std::ios::in | std::ios::out);
             out.seekp(8);
             out << "X";
         },
         "Invalid AppImage"},
        {"artifact linked twice", [&](StagedUpdate& s) { fs::create_hard_link(s.artifact, s.directory / "extra"); },
         "Expected owned regular file"},
        {"folder opened to the group",
         [&](StagedUpdate& s) { fs::permissions(s.directory, fs::perms::group_read, fs::perm_options::add); },
         "Unsafe staging directory"},
        {"folder behind a link",
         [&](StagedUpdate& s) {
             // The folder keeps its name, but that name is now a link to the real folder, which
             // must be refused.
             fs::rename(s.directory, home / "moved");
             fs::create_symlink(home / "moved", s.directory);
         },
         "Unsafe staging directory"},
        {"other artifact name", [&](StagedUpdate& s) { s.artifact = s.directory / "other.AppImage"; },
         "Invalid staging paths"},
        {"policy expired", [&](StagedUpdate&) { clock.set_wall(testing::wall_at(TEST_NOW + 86400)); },
         "Expired policy"},
        {"policy rolled back",
         [&](StagedUpdate&) { context.policy_store().accept(testing::policy_for(NEW_APP, key, 6)); },
         "Policy rollback refused"},
    };
    // Wall time and the policy cache are reset before each case, so an expired clock or a
    // rolled-back store does not carry over. remove_all with an error code tolerates a cache that
    // does not exist.
    for (const auto& c : cases) {
        clock.set_wall(testing::wall_at(TEST_NOW));
        std::error_code ignored;
        fs::remove_all(cache, ignored);
        std::string result = run_unprivileged([&] {
            StagedUpdate staged = staged_new_app();
            // Read after staging and before the change, so the "installed file replaced" case
            // compares against the swapped-in file.
            const std::string installed_before = read_all(app);
            c.change(staged);
            bool restarted = false;
            std::string out = outcome([&] {
                replace_verified(
                    staged, [&](const fs::path&) { restarted = true; }, context);
            });
            out += restarted ? " restarted" : "";
            // Adds a suffix only if the installed contents differ from what was there before the
            // change.
            out += read_all(app) == installed_before ? "" : " installed file touched";
            out += fs::exists(staged.directory / "previous.AppImage") ? " backup left" : "";
            return out;
        });
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

// cleanup must refuse a record whose target lies in another folder, or whose directory is the home
// itself. The real record must remove only its own folder, without following a link inside it.
TEST_F(StagingTest, CleanupRemovesOnlyItsOwnFolderBesideTheTarget) {
    std::string result = run_unprivileged([&] {
        StagedUpdate staged = staged_new_app();
        // A link to the app inside the staging folder: removal must delete the link, not the file
        // it points to.
        fs::create_symlink(app, staged.directory / "link-to-app");
        // Copies share the real directory, so a wrong removal by either copy would show up as
        // "gone" in the next check.
        StagedUpdate elsewhere = staged;
        elsewhere.target = dir / "other" / "Kelvora.AppImage";
        StagedUpdate misnamed = staged;
        misnamed.directory = home;
        std::string out = elsewhere.cleanup() ? "elsewhere-removed " : "elsewhere-refused ";
        out += misnamed.cleanup() ? "misnamed-removed " : "misnamed-refused ";
        out += fs::exists(staged.directory) ? "still-there " : "gone ";
        out += staged.cleanup() ? "cleaned " : "not-cleaned ";
        out += read_all(app) == OLD_APP ? "app-intact" : "app-damaged";
        return out;
    });
    EXPECT_EQ(result, "elsewhere-refused misnamed-refused still-there cleaned app-intact");
    // Checked outside the unprivileged run as well: home ends with only the AppImage.
    EXPECT_EQ(testing::names_in(home), std::vector<std::string>{"Kelvora.AppImage"});
}

}  // namespace
}  // namespace kelvora
