// The policy cache: private files, monotonic acceptance, atomic replacement, fail-closed reading, the
// writers' lock, the fetch-or-cache decision and the write gate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "net/https.h"
#include "support/errors.h"
#include "support/temp_dir.h"
#include "support/updates/policy_fixtures.h"
#include "updates/policy_store.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::good_payload;
using testing::read_all;
using testing::signed_document;
using testing::SigningKey;
using testing::TempDir;
using testing::TEST_NOW;

// Runs the call and returns "ok", or the text of a thrown Rejection or std::system_error, so each
// test can tell its expected refusal apart from any other.
std::string outcome(const std::function<void()>& run) {
    return testing::error_text<Rejection, std::system_error>(run, "ok");
}

// lstat reports a symbolic link's own mode rather than its target's; the 07777 mask keeps the
// permission, setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The store's root lies two levels below the temporary folder and does not exist yet, so the first
// accept has to create it with private permissions.
class PolicyStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    SigningKey key, second;
    ManualClock clock{1000.0, testing::wall_at(TEST_NOW)};
    TrustConfig trust{{{"test-1", key.public_key()}, {"test-2", second.public_key()}},
                      {{"development", "https://updates.test/updates/development.json"}},
                      {testing::TEST_HOST},
                      "https://updates.test/download/"};
    PolicyStore store{dir / "state/updates", trust, "development", clock};

    // Moves only the clock's wall time, which is the time that expiry is checked against.
    void set_now(std::int64_t seconds) { clock.set_wall(testing::wall_at(seconds)); }

    // The change is applied before signing, so the signature stays valid and any refusal comes
    // from the store's own rules.
    std::string policy(const std::function<void(Json&)>& change = {}) {
        Json payload = good_payload();
        if (change) change(payload);
        return signed_document(payload, key);
    }

    // Listing the root shows that no temporary or leftover files remain after a write.
    std::vector<std::string> entries() const { return testing::names_in(store.root()); }
};

TEST_F(PolicyStoreTest, AcceptWritesPrivateCanonicalCacheThatLoads) {
    EXPECT_FALSE(store.load());
    Policy accepted = store.accept(policy());
    EXPECT_EQ(read_all(store.cache_file()), accepted.envelope());
    EXPECT_EQ(mode_of(store.root()), 0700u);
    EXPECT_EQ(mode_of(store.cache_file()), 0600u);
    EXPECT_EQ(mode_of(store.root() / ".lock"), 0600u);
    // Exactly the lock file and the cache file remain, so nothing is left over from writing the
    // cache.
    EXPECT_EQ(entries(), (std::vector<std::string>{".lock", "development.json"}));
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->envelope(), accepted.envelope());
}

TEST_F(PolicyStoreTest, MonotonicAcceptance) {
    store.accept(policy());  // sequence 5
    auto refused = [&](const std::function<void(Json&)>& change) {
        return outcome([&] { store.accept(policy(change)); });
    };
    EXPECT_EQ(refused([](Json& p) { p["sequence"] = 4; }), "Policy rollback refused");
    // An equal sequence with different content counts as a rollback too: a new policy must have a
    // strictly higher sequence.
    EXPECT_EQ(refused([](Json& p) { p["artifact_size"] = 99; }), "Policy rollback refused");  // same sequence
    EXPECT_EQ(refused([](Json& p) {
                  // A higher sequence does not help when latest drops from 1.0.0a2 to 1.0.0a1.
                  p["sequence"] = 6;
                  p["latest_version"] = "1.0.0a1";
              }),
              "Policy rollback refused");
    EXPECT_EQ(refused([](Json& p) {
                  p["sequence"] = 6;
                  // Lowering the minimum below the cached 1.0.0a1 is refused in the same way.
                  p["minimum_supported_version"] = "1.0.0a1.dev1";
              }),
              "Policy rollback refused");
    EXPECT_EQ(refused([](Json& p) {
                  p["sequence"] = 6;
                  // This is one second before the cached issued_at, which the 14-day boundary case
                  // in the policy tests puts at TEST_NOW - 60.
                  p["issued_at"] = TEST_NOW - 61;
              }),
              "Policy rollback refused");
    // After every refusal the file on disk still matches the policy that loads.
    EXPECT_EQ(read_all(store.cache_file()), store.load()->envelope());
    EXPECT_EQ(store.load()->sequence(), 5);

    // The cached envelope itself, in any spelling, may be accepted again.
    EXPECT_EQ(outcome([&] { store.accept(read_all(store.cache_file())); }), "ok");
    EXPECT_EQ(outcome([&] { store.accept(policy()); }), "ok");
    // The helper is reused here only for its outcome: sequence 6 is accepted and replaces the
    // cache.
    EXPECT_EQ(refused([](Json& p) { p["sequence"] = 6; }), "ok");
    EXPECT_EQ(store.load()->sequence(), 6);
}

TEST_F(PolicyStoreTest, ExpiredCacheStillConstrainsButNoLongerCounts) {
    store.accept(policy());
    // A day after TEST_NOW is past the good payload's day of validity.
    set_now(TEST_NOW + 86400);
    EXPECT_FALSE(store.load());
    // load(true) still returns the expired policy, and accept compares against it, so the
    // sequence-4 policy below is refused even though it would not yet be expired itself.
    ASSERT_TRUE(store.load(true));
    EXPECT_EQ(outcome([&] {
                  store.accept(policy([](Json& p) {
                      p["sequence"] = 4;
                      p["expires_at"] = TEST_NOW + 2 * 86400;
                  }));
              }),
              "Policy rollback refused");
}

TEST_F(PolicyStoreTest, RefusedDocumentsLeaveTheCacheAsItWas) {
    store.accept(policy());
    const std::string before = read_all(store.cache_file());
    // Each tampered fixture must fail with its own text and leave the cache's bytes untouched.
    for (const auto& bad : testing::bad_policies(key, second)) {
        EXPECT_EQ(outcome([&] { store.accept(bad.document); }), bad.expected) << bad.name;
        EXPECT_EQ(read_all(store.cache_file()), before) << bad.name;
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{".lock", "development.json"}));
}

TEST_F(PolicyStoreTest, TruncatedOrOversizeCacheIsNeverTrusted) {
    const std::string full = store.accept(policy()).envelope();
    // Every strict prefix, including the empty file, fails to load even with expired policies
    // allowed.
    for (std::size_t length = 0; length < full.size(); ++length) {
        dir.write("state/updates/development.json", full.substr(0, length));
        EXPECT_FALSE(store.load(true)) << "length " << length;
    }
    std::string padded = full;
    // Trailing spaces up to exactly MAX_POLICY_BYTES still load; one more byte, or a megabyte
    // more, does not.
    padded.append(MAX_POLICY_BYTES - full.size(), ' ');
    dir.write("state/updates/development.json", padded);
    EXPECT_TRUE(store.load());
    dir.write("state/updates/development.json", padded + " ");
    EXPECT_FALSE(store.load(true));
    dir.write("state/updates/development.json", full + std::string(1 << 20, ' '));
    EXPECT_FALSE(store.load(true));

    // A damaged cache constrains nothing: an older policy replaces it.
    dir.write("state/updates/development.json", full.substr(0, full.size() / 2));
    // Sequence 1 is lower than the damaged cache's 5, yet it is accepted because a cache that does
    // not load constrains nothing.
    EXPECT_EQ(outcome([&] { store.accept(policy([](Json& p) { p["sequence"] = 1; })); }), "ok");
    EXPECT_EQ(store.load()->sequence(), 1);
}

TEST_F(PolicyStoreTest, SymbolicLinksAreNeverFollowed) {
    const std::string cached = store.accept(policy()).envelope();
    fs::path elsewhere = dir.write("elsewhere.json", cached);

    // The cache file replaced by a link to a valid policy reads as nothing.
    fs::remove(store.cache_file());
    // The link points at a valid copy of the policy, so the refusal comes from the link itself and
    // not from its content.
    fs::create_symlink(elsewhere, store.cache_file());
    EXPECT_FALSE(store.load(true));
    // Accepting replaces the link itself, never writing through it.
    store.accept(policy([](Json& p) { p["sequence"] = 1; }));
    EXPECT_FALSE(fs::is_symlink(store.cache_file()));
    // The link's target still holds sequence 5.
    EXPECT_EQ(read_all(elsewhere), cached);

    // The folder replaced by a link: nothing is read from it or written into it.
    fs::path real = dir.mkdir("real");
    fs::copy_file(store.cache_file(), real / "development.json");
    fs::remove_all(store.root());
    // The root itself becomes a link to a folder that holds a valid cache.
    fs::create_symlink(real, store.root());
    EXPECT_FALSE(store.load(true));
    EXPECT_NE(outcome([&] { store.accept(policy([](Json& p) { p["sequence"] = 9; })); }), "ok");
    // The real folder still holds only its single development.json: accept wrote no policy and no
    // lock file there.
    EXPECT_EQ(fs::directory_iterator(real)->path().filename(), "development.json");
    EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 1);
}

TEST_F(PolicyStoreTest, FolderOpenToOthersIsNotTrusted) {
    store.accept(policy());
    // Adding group write to the root is enough for load to return nothing and for accept to fail.
    fs::permissions(store.root(), fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(store.load());
    EXPECT_NE(outcome([&] { store.accept(policy([](Json& p) { p["sequence"] = 6; })); }), "ok");
    fs::permissions(store.root(), fs::perms::group_write, fs::perm_options::remove);
    // Removing the bit again brings back sequence 5, so the refusals changed nothing on disk.
    EXPECT_EQ(store.load()->sequence(), 5);
}

TEST_F(PolicyStoreTest, WritersWaitForTheLock) {
    store.accept(policy());
    int fd = ::open((store.root() / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock locks belong to open file descriptions, so this lock blocks the store's own flock on
    // .lock even within one process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto writer =
        std::async(std::launch::async, [&] { return store.accept(policy([](Json& p) { p["sequence"] = 6; })); });
    // After 300 ms the writer is still waiting for the lock.
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(store.load()->sequence(), 5);  // readers take no lock
    ::close(fd);
    EXPECT_EQ(writer.get().sequence(), 6);
    EXPECT_EQ(store.load()->sequence(), 6);
}

TEST_F(PolicyStoreTest, CheckFetchesWithTheUpdateLimitsAndFallsBackToTheCache) {
    std::vector<std::string> urls;
    RequestOptions seen;
    std::function<std::string()> answer;
    // The injected fetch records the URL and options it receives and returns whatever answer
    // currently yields.
    Fetch fetch = [&](const std::string& url, const RequestOptions& options) {
        urls.push_back(url);
        seen = options;
        return answer();
    };
    std::atomic<bool> cancelled{false};

    answer = [&] { return policy(); };
    auto fresh = store.check(fetch, &cancelled);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->sequence(), 5);
    EXPECT_EQ(urls, std::vector<std::string>{"https://updates.test/updates/development.json"});
    // The store passes the update limits: the policy size cap, a 5 s timeout, the caller's cancel
    // flag, the update DNS slot, and no request body.
    EXPECT_EQ(seen.limit, MAX_POLICY_BYTES);
    EXPECT_EQ(seen.timeout, 5000ms);
    EXPECT_EQ(seen.cancelled, &cancelled);
    EXPECT_EQ(seen.dns_slot, &update_dns_slot());
    EXPECT_FALSE(seen.body);

    // Every failure of the fetch or of acceptance leaves the answer to the valid cache.
    const std::function<std::string()> failures[] = {
        []() -> std::string { throw ConnectionFailure("HTTPS connection unavailable"); },
        []() -> std::string { throw TimeoutFailure(""); },
        []() -> std::string { throw Rejection("HTTPS response refused"); },
        []() -> std::string { throw std::runtime_error("anything"); },
        [&] { return policy([](Json& p) { p["sequence"] = 4; }); },
        [&] { return policy([](Json& p) { p["channel"] = "beta"; }); },
    };
    // Neither a thrown exception of any type nor a policy that accept refuses loses the valid
    // cached sequence 5.
    for (const auto& failure : failures) {
        answer = failure;
        auto result = store.check(fetch);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->sequence(), 5);
    }
    set_now(TEST_NOW + 86400);
    // Once the cache has expired, the last failing answer, a beta-channel policy, leaves nothing
    // to return.
    EXPECT_FALSE(store.check(fetch));
}

TEST_F(PolicyStoreTest, CheckNeverFetchesWithoutUrlKeysOrOfficialHost) {
    int fetches = 0;
    Fetch fetch = [&](const std::string&, const RequestOptions&) {
        ++fetches;
        return policy();
    };
    // Sequence 3 is cached so that each store below shows whether it still falls back to the
    // cache.
    store.accept(policy([](Json& p) { p["sequence"] = 3; }));
    TrustConfig no_keys = trust, foreign = trust;
    no_keys.public_keys.clear();
    foreign.policy_urls["development"] = "https://mirror.test/updates/development.json";
    // With no keys nothing can be verified, so even the cached policy is not returned.
    EXPECT_EQ(PolicyStore(store.root(), no_keys, "development", clock).check(fetch), std::nullopt);
    // The mirror host is not official, so no fetch is made, but the cache, read with the same
    // keys, still answers.
    EXPECT_EQ(PolicyStore(store.root(), foreign, "development", clock).check(fetch)->sequence(), 3);
    // The trust config has no stable URL, and the fresh root holds no cache.
    EXPECT_EQ(PolicyStore(dir / "other", trust, "stable", clock).check(fetch), std::nullopt);
    EXPECT_EQ(fetches, 0);
}

TEST_F(PolicyStoreTest, GateRefusesOnlyAValidUnexpiredMandatoryPolicy) {
    // Converts the gate into "allowed" or the refusal text; every refusal must carry
    // ErrorCode::UNKNOWN.
    auto gate = [&](std::string_view running) {
        try {
            assert_new_write_allowed(store, running);
            return std::string("allowed");
        } catch (const UpdateRequired& e) {
            EXPECT_EQ(e.code(), ErrorCode::UNKNOWN);
            return std::string(e.what());
        }
    };
    EXPECT_EQ(gate("0.9.0"), "allowed");  // no cache
    store.accept(policy());
    const std::string refusal = "Update Kelvora before starting a new burn. Recovery and readback remain available.";
    // 0.9.0 is below the minimum 1.0.0a1, so the update is mandatory and a new write is refused.
    EXPECT_EQ(gate("0.9.0"), refusal);
    // A development release of 1.0.0a1 sorts before 1.0.0a1 itself, so it is still below the
    // minimum.
    EXPECT_EQ(gate("1.0.0a1.dev9"), refusal);
    EXPECT_EQ(gate("1.0.0a1"), "allowed");  // optional update
    EXPECT_EQ(gate("1.0.0a2"), "allowed");
    // The same refusal can also be caught as a BurnError, with the same message.
    try {
        assert_new_write_allowed(store, "0.9.0");
        ADD_FAILURE() << "not refused";
    } catch (const BurnError& e) {
        EXPECT_EQ(e.message(), refusal);
    }

    set_now(TEST_NOW + 86400);  // expired
    // An expired or damaged cache does not block writing.
    EXPECT_EQ(gate("0.9.0"), "allowed");
    set_now(TEST_NOW);
    dir.write("state/updates/development.json", read_all(store.cache_file()).substr(1));  // damaged
    EXPECT_EQ(gate("0.9.0"), "allowed");
}

// The default store is rooted at $KELVORA_HOME/kelvora/updates; the old value is saved and put
// back so that later tests see the same environment.
TEST(WriteGate, DefaultStoreWithoutCacheAllows) {
    TempDir home;
    const char* old = std::getenv("KELVORA_HOME");
    std::string saved = old ? old : "";
    ::setenv("KELVORA_HOME", home.path().c_str(), 1);
    EXPECT_NO_THROW(assert_new_write_allowed());
    EXPECT_EQ(PolicyStore().root(), home.path() / "kelvora" / "updates");
    // Neither the gate nor root() creates the folder.
    EXPECT_FALSE(fs::exists(home.path() / "kelvora" / "updates"));  // the gate creates nothing
    if (old)
        ::setenv("KELVORA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("KELVORA_HOME");
}

}  // namespace
}  // namespace kelvora
