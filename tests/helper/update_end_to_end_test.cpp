// The whole update on this machine: a stand-in for the running program stages a new version of a small
// program of ours (marked as a type-2 AppImage), starts the helper from the staging folder, waits for
// "READY" and exits; the helper replaces the file, starts the new version and commits, or rolls back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/app.h"
#include "core/posix_file.h"
#include "core/sha256.h"
#include "helper/adopting_child.h"
#include "helper/helper.h"
#include "support/temp_dir.h"
#include "support/updates/appimage_fixture.h"
#include "support/updates/policy_fixtures.h"
#include "updates/handoff.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::run_adopting;

// The fallback assumes a signal ended the process. Nothing here waits with WUNTRACED, so a stopped
// process is not reported.
std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit=" + std::to_string(WEXITSTATUS(status));
    return "signal=" + std::to_string(WTERMSIG(status));
}

// lstat gives the path's own inode without following links. It returns 0 when the path is missing.
// This tells whether the installed path still names the same file.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Overwrites any earlier copy and sets mode 0755, so the helper can be run from any user's
// process.
fs::path copy_program(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
    return to;
}

// What the stand-in does once the helper has answered.
struct StandIn {
    /// Runs after "READY" (or its absence), before the stand-in exits.
    std::function<void()> after_ready;
    /// Stays alive until the helper ends instead of exiting.
    bool stays = false;
};

// Each test gets a fresh folder holding a bin folder, a home containing the old AppImage, and a
// state folder. SetUp copies both helper builds and trusts only the test key. It then signs a
// policy offering 0.9.0b2, whose size and hash are taken from new_app so the scripted download
// below passes verification.
class UpdateEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        copy_program(KELVORA_HELPER_UNDER_TEST, bin / "helper-under-test");
        copy_program(KELVORA_SHIPPED_HELPER, bin / "kelvora-update-helper");
        // The only official host is "localhost", matching the artifact URL set below.
        context.trust = TrustConfig{{{"test-1", key.public_key()}}, {}, {"localhost"}, ""};
        context.channel = "beta";
        context.version = std::string(APP_VERSION);
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        Json payload = testing::good_payload("beta", "localhost");
        payload["latest_version"] = "0.9.0b2";
        payload["minimum_supported_version"] = "0.9.0b1";
        // Issued a minute ago and valid for an hour, so the test's own running time cannot push
        // the policy outside its window.
        payload["issued_at"] = now - 60;
        payload["expires_at"] = now + 3600;
        payload["artifact_url"] = "https://localhost/download/Kelvora.AppImage";
        payload["artifact_size"] = new_app.size();
        // The size and hash come from the same bytes the scripted fetch serves, so the staged file
        // checks out.
        payload["artifact_sha256"] = sha256_hex(new_app);
        document = testing::signed_document(payload, key);
    }

    // Members are initialised in declaration order, and everything below depends on dir, state,
    // home or old_app. Reordering these members would use them before they are built.
    testing::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path home = testing::user_folder(dir / "home");
    fs::path state = testing::user_folder(dir / "state");
    fs::path log = state / "programs.log";
    std::string old_app = testing::with_type2_mark(read_all(KELVORA_FAKE_APP_OLD));
    std::string new_app = testing::with_type2_mark(read_all(KELVORA_FAKE_APP_NEW));
    // Written at construction, so every test starts with the old version installed at the same
    // path.
    fs::path app = testing::write_appimage(home / "Kelvora.AppImage", old_app);
    testing::SigningKey key;
    UpdateContext context;
    std::string document;

    // In the adopting child: the environment the old program would have, then staging with a scripted
    // download and the helper copied beside the staged files.
    StagedUpdate stage_as_old_program(const std::string& new_app_mode) {
        ::setenv("KELVORA_HOME", state.c_str(), 1);
        ::setenv("KELVORA_TEST_APP_LOG", log.c_str(), 1);
        ::setenv("KELVORA_TEST_NEW_APP", new_app_mode.c_str(), 1);
        std::string hex;
        // The key is encoded as two lowercase hex digits per byte. helper_under_test reads it back
        // as "test-1=<hex>", so the spawned helper trusts the same key that signed the policy.
        for (auto byte : key.public_key()) hex += fmt::format("{:02x}", byte);
        ::setenv("KELVORA_TEST_HELPER_KEYS", ("test-1=" + hex).c_str(), 1);
        // Left by the runtime of the old mount; the restarted program must not see them.
        ::setenv("APPIMAGE", app.c_str(), 1);
        ::setenv("APPDIR", "/tmp/.mount_Kelvora-old", 1);
        StageOptions options;
        options.context = context;
        // A copy is captured by value, so the fetch owns the bytes it serves.
        const std::string served = new_app;
        // The URL is ignored, the whole artifact goes to the sink in one chunk, and an empty
        // string is returned because the body went to the sink.
        options.fetch = [served](const std::string&, const RequestOptions& request) {
            request.sink(served);
            return std::string();
        };
        // The signed document is verified against the context before anything is staged.
        return stage(app, context.verify_policy(document), options);
    }

    // A stand-in for the old program: hands over to the helper, then exits (or stays); returns what it saw
    // and how the helper ended.
    std::string hand_over(const StagedUpdate& staged, const StandIn& how = {}) const {
        std::string seen = testing::run_in_child_process([&] {
            std::string out;
            try {
                // An empty result means the helper never reported ready.
                std::optional<StartedHelper> helper = hand_over_to_helper(staged, bin / "helper-under-test");
                // Called whether or not the helper was ready, before the outcome is recorded.
                if (how.after_ready) how.after_ready();
                if (!helper) {
                    out = fs::exists(staged.directory) ? "not-ready, staging kept" : "not-ready, staging removed";
                } else if (how.stays) {
                    int status = 0;
                    ::waitpid(helper->pid(), &status, 0);
                    out = "ready " + exit_text(status);
                } else {
                    // The pid travels back in the text so the adopting side can wait for the
                    // orphaned helper.
                    out = "ready pid=" + std::to_string(helper->pid());
                }
            } catch (const std::exception& error) {
                out = error.what();
            }
            return out;
        });
        // The stand-in is gone, so its helper is ours now.
        if (auto at = seen.find(" pid="); at != std::string::npos) {
            // The offset 5 skips " pid=". For "ready pid=1234", at is 5, atoi reads "1234", and
            // the text becomes "ready exit=0".
            pid_t helper = std::atoi(seen.c_str() + at + 5);
            int status = 0;
            ::waitpid(helper, &status, 0);
            seen = seen.substr(0, at) + " " + exit_text(status);
        }
        return seen;
    }

    std::string logged() const {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // With no log file, no lines are read and the text is empty, which the tests expect as
        // "ready exit=2 | ".
        return fmt::format("{}", fmt::join(lines, "; "));
    }

    // Runs one update as the ordinary user and reports the stand-in's view and the programs' log.
    std::string update(const std::string& new_app_mode, const StandIn& how = {},
                       const std::function<void(const StagedUpdate&)>& before = {}) {
        // Staging, hand-over and reaping all happen inside the adopting child. The log is read
        // only after the remaining descendants, such as the restarted program, have been reaped,
        // so it is complete.
        return run_adopting([&] {
            StagedUpdate staged = stage_as_old_program(new_app_mode);
            if (before) before(staged);
            std::string seen = hand_over(staged, how);
            testing::reap_descendants(20.0);
            return seen + " | " + logged();
        });
    }

    // Directory order is unspecified, so this relies on there being at most one staging folder. An
    // empty path means none was found.
    fs::path staging_folder() const {
        for (const auto& entry : fs::directory_iterator(home))
            if (entry.path().filename().string().starts_with(".kelvora-update-")) return entry.path();
        return {};
    }
};

// The start line the fake program writes to the log. It is compared verbatim, so any extra
// descriptor, a shared session, a leftover variable or a non-null stdin would change it.
const std::string STARTED = "started fds=0,1,2,3,4 own-session clean-env null-stdin";

// Success path. The helper exits 0, the new program starts, acknowledges and is committed, and the
// installed file holds the new bytes. The staging folder keeps the old copy as previous.AppImage,
// and new.AppImage is gone.
TEST_F(UpdateEndToEndTest, NewVersionIsInPlaceAndCommitted) {
    EXPECT_EQ(update("ack"), "ready exit=0 | new " + STARTED + "; new acknowledges 0.9.0b2 beta; new committed");
    EXPECT_TRUE(read_all(app) == new_app);
    const fs::path staged = staging_folder();
    EXPECT_TRUE(read_all(staged / "previous.AppImage") == old_app);
    EXPECT_EQ(testing::names_in(staged), (std::vector<std::string>{"helper", "policy.json", "previous.AppImage"}));
}

// Two ways the new program fails to confirm: it exits silently, or it acknowledges the wrong
// channel. Each time the helper exits 1, the old program is restarted and committed, and the
// installed path again names the same file with the old bytes.
TEST_F(UpdateEndToEndTest, UnconfirmedNewVersionIsRolledBackAndTheOldOneCommitted) {
    const std::string old_restarted = "old " + STARTED + "; old acknowledges 0.9.0b1 beta; old committed";
    struct Case {
        std::string mode;
        std::string new_version_log;
    };
    const std::vector<Case> cases{
        {"silent", "new " + STARTED + "; new exits without acknowledging"},
        {"other-channel", "new " + STARTED + "; new acknowledges 0.9.0b2 development"},
    };
    for (const auto& c : cases) {
        // Each case starts again from an empty log and a freshly written old version.
        fs::remove(log);
        testing::write_appimage(app, old_app);
        const ino_t before = inode_of(app);
        EXPECT_EQ(update(c.mode), "ready exit=1 | " + c.new_version_log + "; " + old_restarted) << c.mode;
        EXPECT_TRUE(read_all(app) == old_app) << c.mode;
        EXPECT_EQ(inode_of(app), before) << c.mode;
        const fs::path staged = staging_folder();
        EXPECT_EQ(testing::names_in(staged), (std::vector<std::string>{"helper", "policy.json"})) << c.mode;
        // Removed so the next case's staging_folder can only find its own folder.
        fs::remove_all(staged);
    }
}

TEST_F(UpdateEndToEndTest, OldProgramThatStaysChangesNothing) {
    ::setenv("KELVORA_TEST_HELPER_PARENT_WAIT_S", "0.3", 1);
    const std::string result = update("ack", StandIn{{}, true});
    ::unsetenv("KELVORA_TEST_HELPER_PARENT_WAIT_S");
    EXPECT_EQ(result, "ready exit=2 | ");
    EXPECT_TRUE(read_all(app) == old_app);
    EXPECT_EQ(testing::names_in(staging_folder()), (std::vector<std::string>{"helper", "new.AppImage", "policy.json"}));
}

// After the helper reports ready, the installed path is renamed over with another file. The helper
// exits 1, leaves that file in place and starts nothing.
TEST_F(UpdateEndToEndTest, InstalledFileReplacedAfterReadyIsNeitherReplacedNorStarted) {
    const std::string other = testing::with_type2_mark("another program put there meanwhile");
    const std::string result = update("ack", StandIn{[&] {
                                          const fs::path swap = home / "swap";
                                          testing::write_appimage(swap, other);
                                          fs::rename(swap, app);
                                      }});
    EXPECT_EQ(result, "ready exit=1 | ");
    EXPECT_TRUE(read_all(app) == other);
    EXPECT_EQ(testing::names_in(staging_folder()), (std::vector<std::string>{"helper", "new.AppImage", "policy.json"}));
}

// The installed path is swapped after staging but before the helper starts. The hand-over then
// reports not ready, the staging folder is removed, and home holds only the installed file because
// the swap file was renamed away.
TEST_F(UpdateEndToEndTest, InstalledFileReplacedBeforeTheHelperStartsIsRefused) {
    const std::string result = update("ack", {}, [&](const StagedUpdate&) {
        const fs::path swap = home / "swap";
        testing::write_appimage(swap, old_app);
        fs::rename(swap, app);
    });
    EXPECT_EQ(result, "not-ready, staging removed | ");
    EXPECT_TRUE(read_all(app) == old_app);
    EXPECT_EQ(testing::names_in(home), std::vector<std::string>{"Kelvora.AppImage"});
}

// Started by hand, or with a damaged command line, both helpers refuse before touching anything.
TEST_F(UpdateEndToEndTest, RefusalsBeforeTheHandOff) {
    // Every case starts a helper with a ready pipe at descriptor 3. Each must exit 2 without
    // sending READY. The staging folder must still list the same three files afterwards.
    std::string result = run_adopting([&] {
        StagedUpdate staged = stage_as_old_program("ack");
        install_helper(staged, bin / "kelvora-update-helper");
        const std::string identity_text = identity_json(staged.original_identity);
        // The adopting child's own parent, not the process that spawns the helper below.
        // "--parent" therefore names a process that is not the helper's real parent.
        const std::string not_my_parent = std::to_string(::getppid());
        struct Case {
            std::string name;
            fs::path helper;
            std::vector<std::string> args;
        };
        const std::vector<Case> cases{
            {"shell parent",
             staged.directory / "helper",
             {staged.target, staged.directory, identity_text, "--parent", not_my_parent}},
            {"shell parent, helper under test",
             bin / "helper-under-test",
             {staged.target, staged.directory, identity_text, "--parent", not_my_parent}},
            {"parent 1",
             staged.directory / "helper",
             {staged.target, staged.directory, identity_text, "--parent", "1"}},
            {"three numbers",
             staged.directory / "helper",
             {staged.target, staged.directory, "[1, 2, 3]", "--parent", std::to_string(::getpid())}},
            {"number as text",
             staged.directory / "helper",
             {staged.target, staged.directory, "[1, \"2\", 3, 4]", "--parent", std::to_string(::getpid())}},
            {"no parent", staged.directory / "helper", {staged.target, staged.directory, identity_text}},
            {"parent not a number",
             staged.directory / "helper",
             {staged.target, staged.directory, identity_text, "--parent", "12x"}},
        };
        std::string out;
        for (const auto& c : cases) {
            // A fresh pipe for each case. O_CLOEXEC keeps the original ends out of the helper, so
            // only the mapped copy at 3 reaches it.
            int ready[2];
            if (::pipe2(ready, O_CLOEXEC) != 0) return std::string("no pipe");
            UniqueFd read_end(ready[0]);
            UniqueFd write_end(ready[1]);
            std::vector<std::string> argv{c.helper.string()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            // Any inherited ready variable is removed first, so the helper sees exactly one,
            // naming 3.
            std::vector<std::string> env = environment_without({HELPER_READY_FD_VARIABLE});
            env.push_back(std::string(HELPER_READY_FD_VARIABLE) + "=3");
            pid_t helper = spawn_with_descriptors(argv, env, {{write_end.get(), 3}}, false);
            // Closing this copy means read_once sees end-of-file once the helper exits without
            // writing.
            write_end.reset();
            auto message = read_once(read_end.get(), READY_READ_LIMIT, 10.0);
            int status = 0;
            ::waitpid(helper, &status, 0);
            // "ready " is shown only for exactly READY_MESSAGE, so any partial or other message
            // counts as none.
            out += c.name + ": " + (message && *message == READY_MESSAGE ? "ready " : "") + exit_text(status) + "\n";
        }
        return out + fmt::format("{}", fmt::join(testing::names_in(staged.directory), ","));
    });
    EXPECT_EQ(result,
              "shell parent: exit=2\nshell parent, helper under test: exit=2\nparent 1: exit=2\n"
              "three numbers: exit=2\nnumber as text: exit=2\nno parent: exit=2\nparent not a number: exit=2\n"
              "helper,new.AppImage,policy.json");
    EXPECT_TRUE(read_all(app) == old_app);
}

}  // namespace
}  // namespace kelvora
