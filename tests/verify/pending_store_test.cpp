/*
 * Tests a store that keeps one pending-verification record on disk: a private state folder holding
 * a lock file and a record folder with record.json and manifest.jsonl, whose digest the record
 * carries. The tests drive create, mark_written, mark_cycle_attempted, clear, load and
 * damaged_record_device, and check that any damaged, linked, oversized or foreign state makes load
 * fail closed instead of reading as "nothing pending". ScriptedCalls is handed to the store to
 * fail or SIGKILL one numbered write, fsync or rename, which proves that each step is atomic.
 * Forked processes test the lock, and IdentityTest feeds a fake process runner and mount table to
 * target_identity.
 */
#include "verify/pending_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/fake_process_runner.h"
#include "support/fakes/fake_drive.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using kelvora::testing::FakeMountTable;
using kelvora::testing::FakeProcessRunner;
using kelvora::testing::read_all;
using kelvora::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Exact what() texts of PendingVerificationError; the detail of each refusal is carried separately
// in cause().
const std::string UNREADABLE = "Pending verification recovery data is unreadable or invalid; no new write is allowed.";
const std::string CHANGED = "The pending write changed; recovery state was preserved.";
const std::string STILL_PENDING = "Verification is still pending. Resolve it before starting another write.";

// The fixed created_utc keeps the manifest text, and so the manifest_sha256 written into the
// record, the same on every run; the second entry has size 0 and non-ASCII path bytes.
Manifest sample_manifest() {
    Manifest manifest;
    manifest.created_utc = "2025-01-14T09:30:05Z";
    manifest.entries = {{"Docs/a.txt", 5, std::string(64, 'a')},
                        {"Docs/\xc3\xa9t\xc3\xa9.txt", 0, std::string(64, '0')}};
    return manifest;
}

// Profile and media id as recorded at create; IdentityTest builds its hand-made records with the
// same two values.
MediaInfo dvd_before_writing() {
    MediaInfo media;
    media.profile = "DVD+R";
    media.media_id = "CMC MAG/M01";
    return media;
}

// Sorted so that comparisons against literal vectors do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Replaces the whole file without newline translation, bypassing the store so that damaged or
// hand-edited content can be planted.
void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

/// The failure of `body` as (message, cause); empty when it did not throw the store's error.
std::pair<std::string, std::string> store_error(const std::function<void()>& body) {
    // Only the store's error is caught; any other exception escapes and fails the test, and a body
    // that returns normally yields two empty strings.
    try {
        body();
    } catch (const PendingVerificationError& ex) {
        return {ex.what(), ex.cause()};
    }
    return {};
}

/// Durable calls that fail, or kill the process, at one numbered call.
class ScriptedCalls : public DurableCalls {
public:
    // FAIL makes the numbered call report an error; KILL_BEFORE raises SIGKILL before the real
    // call runs; KILL_AFTER raises it right after the real call has completed.
    enum class Act { NONE, FAIL, KILL_BEFORE, KILL_AFTER };
    Act act = Act::NONE;
    // Zero-based number of the call to act on, counted across writes, fsyncs and renames together;
    // -1 never matches, so the object only counts.
    int at = -1;
    // Mutable because the overridden calls are const; a counting run reads this afterwards as the
    // total number of durable calls.
    mutable int count = 0;
    // Kind of each call in order, so a failing check can name which call was numbered at.
    mutable std::vector<std::string> seen;

    // On a hit, half of the data reaches the file before ENOSPC is thrown, as on a disk that fills
    // up; for 100 bytes, 50 are written and the partial file stays behind.
    void write_all(int fd, std::string_view data, const fs::path& shown) const override {
        if (hit("write")) {
            // A disk that fills up part of the way through.
            DurableCalls::write_all(fd, data.substr(0, data.size() / 2), shown);
            throw std::system_error(ENOSPC, std::generic_category(), "Cannot write " + shown.string());
        }
        DurableCalls::write_all(fd, data, shown);
        after();
    }
    // Failure comes back the way the system call reports it, -1 with errno EIO, rather than as an
    // exception.
    int fsync(int fd) const override {
        if (hit("fsync")) {
            errno = EIO;
            return -1;
        }
        int rc = DurableCalls::fsync(fd);
        after();
        return rc;
    }
    // Like fsync, a failed rename returns -1 with errno EIO, and the real rename is skipped.
    int renameat(int old_folder, const char* old_name, int new_folder, const char* new_name) const override {
        if (hit("rename")) {
            errno = EIO;
            return -1;
        }
        int rc = DurableCalls::renameat(old_folder, old_name, new_folder, new_name);
        after();
        return rc;
    }

private:
    // True when this call is to fail; kills before the call when told to.
    bool hit(const char* name) const {
        seen.push_back(name);
        current_ = count++ == at;
        if (current_ && act == Act::KILL_BEFORE) ::raise(SIGKILL);
        return current_ && act == Act::FAIL;
    }
    // Called only after the real call has run, so KILL_AFTER dies with that step's effect already
    // on disk.
    void after() const {
        if (current_ && act == Act::KILL_AFTER) ::raise(SIGKILL);
    }
    // Set again by every hit, so after() always refers to the most recent counted call.
    mutable bool current_ = false;
};

// The root is not created here; the store makes the state folder itself on first use.
class PendingStoreTest : public ::testing::Test {
protected:
    TempDir temp;
    fs::path root = temp / "state";
    PendingVerificationStore store{root};

    // The arguments are manifest, device, label, image size in bytes, burn mode and media info;
    // the remaining parameters keep their defaults.
    PendingVerification create_default(PendingVerificationStore& target) {
        return target.create(sample_manifest(), "/dev/sr0", "ARCHIVE", 1048576, BurnMode::SINGLE_SESSION,
                             dvd_before_writing());
    }
    PendingVerification create_default() { return create_default(store); }

    // These paths repeat the store's on-disk layout, so the test can damage files behind the
    // store's back.
    fs::path record_file() const { return root / "pending-verification/record.json"; }
    fs::path manifest_file() const { return root / "pending-verification/manifest.jsonl"; }

    Json record_json() const { return parse_json_strict(read_all(record_file())).value; }
    // Serialized the way the store writes records (sorted keys), so an edited object differs from
    // a real record only in the edit.
    void write_record_json(const Json& object) const { write_bytes(record_file(), dump_line(object, true)); }

    /// Loading fails closed with the unreadable-state message; returns the cause.
    std::string load_refusal() const {
        auto [message, cause] = store_error([&] { store.load(); });
        EXPECT_EQ(message, UNREADABLE);
        return cause;
    }
};

// Checks the exact bytes of record.json: keys sorted, non-ASCII and quotes escaped,
// manifest_sha256 equal to the digest of the manifest text, and status starting as
// write_uncertain.
TEST_F(PendingStoreTest, CreateWritesTheRecordByteForByte) {
    auto record =
        store.create(sample_manifest(), "/dev/sr0", "Archiv \xc3\x9c \xf0\x9f\x98\x80 \"q\"", 1048576,
                     BurnMode::SINGLE_SESSION, dvd_before_writing(), 0, std::nullopt, fs::path("/logs/burn-1"));
    // 32 lowercase hex digits with '4' at position 13 and one of 8, 9, a, b at position 17: the
    // layout of a random version 4 UUID without dashes.
    EXPECT_THAT(record.token, MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
    const std::string manifest_text = sample_manifest().to_text();
    EXPECT_EQ(read_all(manifest_file()), manifest_text);
    EXPECT_EQ(read_all(record_file()),
              fmt::format("{{\"burn_mode\": \"single_session\", \"cycle_attempted\": false, \"device\": \"/dev/sr0\", "
                          "\"expected_sessions\": null, \"image_bytes\": 1048576, \"label\": \"Archiv \\u00dc "
                          "\\ud83d\\ude00 \\\"q\\\"\", \"log_dir\": \"/logs/burn-1\", \"manifest_sha256\": \"{}\", "
                          "\"media_id\": \"CMC MAG/M01\", \"profile\": \"DVD+R\", \"status\": \"write_uncertain\", "
                          "\"token\": \"{}\", \"version\": 1, \"write_lba\": 0}}",
                          sha256_hex(manifest_text), record.token));

    // Only the lock file and the record folder remain, with no staging leftovers from the create.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{".pending-verification.lock", "pending-verification"}));
    EXPECT_EQ(names_in(root / "pending-verification"), (std::vector<std::string>{"manifest.jsonl", "record.json"}));
    struct stat st {};
    ASSERT_EQ(::stat((root / "pending-verification").c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, leaving permission bits: 0700 for the folder,
    // 0600 for both files.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& file : {record_file(), manifest_file()}) {
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }

    EXPECT_EQ(record.status, "write_uncertain");
    EXPECT_EQ(record.manifest_path, manifest_file());
    EXPECT_EQ(record.manifest.entries, sample_manifest().entries);
    EXPECT_EQ(record.manifest.created_utc, "2025-01-14T09:30:05Z");
    EXPECT_EQ(record.log_dir, fs::path("/logs/burn-1"));
    EXPECT_EQ(record.check_extra(), std::nullopt);
    EXPECT_EQ(store.load(), record);

    // Another store object, as another process would have, sees the same record.
    EXPECT_EQ(PendingVerificationStore(root).load(), record);
}

// Every bad input is refused before anything is written, so the record folder never appears, not
// even partially.
TEST_F(PendingStoreTest, CreateRefusesBadInputAndAnExistingRecord) {
    struct Case {
        std::function<void(Manifest&)> edit;
        std::string device = "/dev/sr0";
        std::int64_t bytes = 2048;
        std::int64_t lba = 0;
        std::optional<std::int64_t> sessions;
        std::string message;
    };
    const std::string needs = "Recovery requires a verification manifest.";
    const std::string invalid = "Recovery manifest contains an invalid entry.";
    // A missing mode or empty entry list means no manifest. Paths may not climb out, be absolute,
    // be empty or repeat. Digests must be 64 lowercase hex. Sizes may not be negative. The device
    // must be an optical /dev path without dot segments. Image size must be positive, the LBA not
    // negative, and the session count not negative.
    const std::vector<Case> cases = {
        {[](Manifest& m) { m.mode = VerificationMode::NONE; }, "/dev/sr0", 2048, 0, {}, needs},
        {[](Manifest& m) { m.entries.clear(); }, "/dev/sr0", 2048, 0, {}, needs},
        {[](Manifest& m) { m.entries[0].relpath = "../x"; }, "/dev/sr0", 2048, 0, {}, invalid},
        {[](Manifest& m) { m.entries[0].relpath = "Docs/../../x"; }, "/dev/sr0", 2048, 0, {}, invalid},
        {[](Manifest& m) { m.entries[0].relpath = "/etc/passwd"; }, "/dev/sr0", 2048, 0, {}, invalid},
        {[](Manifest& m) { m.entries[0].relpath = ""; }, "/dev/sr0", 2048, 0, {}, invalid},
        {[](Manifest& m) { m.entries[1].relpath = m.entries[0].relpath; }, "/dev/sr0", 2048, 0, {}, invalid},
        {[](Manifest& m) { m.entries[0].sha256 = std::string(64, 'A'); }, "/dev/sr0", 2048, 0, {}, invalid},
        {[](Manifest& m) { m.entries[0].sha256 = std::string(63, 'a'); }, "/dev/sr0", 2048, 0, {}, invalid},
        {[](Manifest& m) { m.entries[0].size = -1; }, "/dev/sr0", 2048, 0, {}, invalid},
        {[](Manifest&) {}, "", 2048, 0, {}, "Invalid recovery target or write coordinates."},
        {[](Manifest&) {}, "/dev/../tmp/sr0", 2048, 0, {}, "Invalid recovery target or write coordinates."},
        {[](Manifest&) {}, "/dev/sda", 2048, 0, {}, "Invalid recovery target or write coordinates."},
        {[](Manifest&) {}, "/dev/sr0", 0, 0, {}, "Invalid recovery target or write coordinates."},
        {[](Manifest&) {}, "/dev/sr0", 2048, -1, {}, "Invalid recovery target or write coordinates."},
        {[](Manifest&) {}, "/dev/sr0", 2048, 0, -1, "Invalid expected session count."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh manifest for each case, so the edits do not pile up.
        Manifest manifest = sample_manifest();
        cases[i].edit(manifest);
        auto [message, cause] = store_error([&] {
            store.create(manifest, cases[i].device, "L", cases[i].bytes, BurnMode::MULTISESSION, {}, cases[i].lba,
                         cases[i].sessions);
        });
        EXPECT_EQ(message, cases[i].message) << "case " << i;
        EXPECT_FALSE(fs::exists(root / "pending-verification")) << "case " << i;
    }

    auto record = create_default();
    const std::string before = read_all(record_file());
    // A second create while a record exists is refused and leaves record.json byte-for-byte as it
    // was.
    EXPECT_EQ(store_error([&] { create_default(); }).first, STILL_PENDING);
    EXPECT_EQ(read_all(record_file()), before);
    EXPECT_EQ(store.load(), record);
}

TEST_F(PendingStoreTest, LifecycleMarksAndClears) {
    auto record =
        store.create(sample_manifest(), "/dev/sr0", "L", 4096, BurnMode::MULTISESSION, dvd_before_writing(), 123472, 2);
    EXPECT_EQ(record.check_extra(), false);
    // Same record apart from the token: marking or clearing checks the token on disk and refuses
    // without writing anything.
    auto other = record;
    other.token = std::string(32, '0');
    const std::string before = read_all(record_file());
    EXPECT_EQ(store_error([&] { store.mark_written(other); }).first, CHANGED);
    EXPECT_EQ(store_error([&] { store.mark_cycle_attempted(other); }).first, CHANGED);
    EXPECT_EQ(store_error([&] { store.clear(other); }).first, CHANGED);
    EXPECT_EQ(read_all(record_file()), before);

    // A key this version does not know survives a rewrite, and keys stay sorted.
    Json object = record_json();
    object["zz_later"] = "\xc3\xa9";
    write_record_json(object);
    auto written = store.mark_written(record);
    EXPECT_EQ(written.status, "written");
    EXPECT_FALSE(written.cycle_attempted);
    auto cycled = store.mark_cycle_attempted(written);
    EXPECT_TRUE(cycled.cycle_attempted);
    EXPECT_EQ(cycled.status, "written");
    EXPECT_EQ(store.load(), cycled);
    // The expected file is the hand-edited object with only the two changed fields updated.
    object["status"] = "written";
    object["cycle_attempted"] = true;
    EXPECT_EQ(read_all(record_file()), dump_line(object, true));
    EXPECT_THAT(read_all(record_file()), HasSubstr("\"zz_later\": \"\\u00e9\"}"));
    EXPECT_EQ(names_in(root / "pending-verification"), (std::vector<std::string>{"manifest.jsonl", "record.json"}));

    // clear removes the whole record folder; only the lock file is left.
    store.clear(record);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(names_in(root), std::vector<std::string>{".pending-verification.lock"});
    // Once cleared, the old record is refused rather than ignored, so a repeated mark or clear
    // cannot pass silently.
    EXPECT_EQ(store_error([&] { store.mark_written(record); }).first, CHANGED);
    EXPECT_EQ(store_error([&] { store.clear(record); }).first, CHANGED);
    EXPECT_NE(create_default().token, record.token);
}

// Each case changes or removes one key of a valid record; load must refuse with that key's cause,
// and create must refuse as well while the damaged record is there.
TEST_F(PendingStoreTest, EveryLoadRuleFailsClosedWithItsCause) {
    create_default();
    const Json good = record_json();
    struct Case {
        std::string key;
        std::optional<Json> value;  // absent: the key is removed
        std::string cause;
    };
    const std::string field = "Invalid recovery field.";
    const std::string coordinates = "Invalid recovery coordinates.";
    // Type checks are strict: version must be the integer 1, so 1.0, true and "1" fail. The device
    // must already be canonical, with no doubled slash, dot segment, trailing newline, embedded
    // NUL or extra digits. A digest of the wrong manifest fails the same way as a missing one.
    const std::vector<Case> cases = {
        {"version", 2, "Unsupported recovery version."},
        {"version", 1.0, "Unsupported recovery version."},
        {"version", true, "Unsupported recovery version."},
        {"version", "1", "Unsupported recovery version."},
        {"version", std::nullopt, "Unsupported recovery version."},
        {"token", 5, field},
        {"device", nullptr, field},
        {"label", std::nullopt, field},
        {"media_id", Json::array(), field},
        {"profile", std::nullopt, field},
        {"status", std::nullopt, field},
        {"device", "", "Missing recovery identity."},
        {"device", "/dev/../tmp/sr0", "Invalid recovery device."},
        {"device", "/dev//sr0", "Invalid recovery device."},
        {"device", "/dev/./sr0", "Invalid recovery device."},
        {"device", "/dev/sr0/..", "Invalid recovery device."},
        {"device", "/dev/sr0000", "Invalid recovery device."},
        {"device", "/dev/sr0\n", "Invalid recovery device."},
        {"device", std::string("/dev/sr0\0", 9), "Invalid recovery device."},
        {"device", "/dev/sdb", "Invalid recovery device."},
        {"token", "", "Missing recovery identity."},
        {"status", "done", "Invalid write status."},
        {"cycle_attempted", "true", "Invalid tray recovery status."},
        {"cycle_attempted", 1, "Invalid tray recovery status."},
        {"cycle_attempted", nullptr, "Invalid tray recovery status."},
        {"image_bytes", 1.0, coordinates},
        {"image_bytes", true, coordinates},
        {"image_bytes", "2048", coordinates},
        {"image_bytes", -1, coordinates},
        {"image_bytes", std::nullopt, coordinates},
        {"write_lba", -1, coordinates},
        {"write_lba", 0.5, coordinates},
        {"expected_sessions", std::nullopt, coordinates},
        {"expected_sessions", -2, coordinates},
        {"expected_sessions", false, coordinates},
        {"image_bytes", 0, "Invalid image size."},
        {"log_dir", 7, field},
        {"manifest_sha256", std::string(64, '0'), "Recovery manifest checksum mismatch."},
        {"manifest_sha256", std::nullopt, "Recovery manifest checksum mismatch."},
        {"burn_mode", "dual_session", "Invalid burn mode."},
        {"burn_mode", std::nullopt, "Invalid burn mode."},
    };
    for (const auto& c : cases) {
        // Every case starts from the untouched record, so exactly one key differs.
        Json object = good;
        if (c.value) {
            object[c.key] = *c.value;
        } else {
            object.erase(c.key);
        }
        write_record_json(object);
        EXPECT_EQ(load_refusal(), c.cause) << c.key << " = " << (c.value ? c.value->dump() : "missing");
        EXPECT_EQ(store_error([&] { create_default(); }).first, UNREADABLE) << c.key;
    }

    // What the reading rules allow.
    const std::vector<std::pair<std::string, std::optional<Json>>> allowed = {
        {"cycle_attempted", std::nullopt},
        {"log_dir", std::nullopt},
        {"log_dir", ""},
        {"log_dir", nullptr},
        {"expected_sessions", 3},
        {"label", ""},
        {"media_id", ""},
        {"profile", ""},
        {"write_lba", 0},
    };
    for (const auto& [key, value] : allowed) {
        Json object = good;
        if (value) {
            object[key] = *value;
        } else {
            object.erase(key);
        }
        write_record_json(object);
        auto loaded = store.load();
        ASSERT_TRUE(loaded) << key;
        EXPECT_FALSE(loaded->cycle_attempted);
        EXPECT_FALSE(loaded->log_dir);
    }

    // Text that is not a single valid object is refused with a cause starting "Recovery record is
    // not": a non-object, a truncation, empty content, a repeated key and an invalid UTF-8 byte.
    for (const std::string text : {"[]", "{", "", "{\"version\": 1, \"version\": 1}", "\xff"}) {
        write_bytes(record_file(), text);
        EXPECT_THAT(load_refusal(), ::testing::StartsWith("Recovery record is not")) << text;
    }
}

// A folder without record.json, as a create interrupted partway leaves it, is refused rather than
// taken as empty, and it blocks a new create.
TEST_F(PendingStoreTest, ACreateCutShortOrAManifestEditIsRefused) {
    create_default();
    fs::remove(record_file());
    EXPECT_THAT(load_refusal(), HasSubstr("record.json"));
    EXPECT_EQ(store_error([&] { create_default(); }).first, UNREADABLE);

    fs::remove_all(root / "pending-verification");
    create_default();
    std::string manifest = read_all(manifest_file());
    // Flipping the low bit of one byte near the end is enough for the stored digest to no longer
    // match.
    manifest[manifest.size() - 5] ^= 1;
    write_bytes(manifest_file(), manifest);
    EXPECT_EQ(load_refusal(), "Recovery manifest checksum mismatch.");
}

// Every proper prefix, from 0 to size-1 bytes, must be refused; the inner EXPECT_TRUE only runs if
// load returns at all, so nullopt would fail the test too.
TEST_F(PendingStoreTest, TruncationAtEveryLengthIsRefused) {
    create_default();
    const std::string record = read_all(record_file());
    const std::string manifest = read_all(manifest_file());
    for (std::size_t n = 0; n < record.size(); ++n) {
        write_bytes(record_file(), record.substr(0, n));
        EXPECT_EQ(store_error([&] { EXPECT_TRUE(store.load()) << n; }).first, UNREADABLE) << "record cut at " << n;
    }
    // The record is restored so that the manifest prefixes are judged against a valid record.
    write_bytes(record_file(), record);
    for (std::size_t n = 0; n < manifest.size(); ++n) {
        write_bytes(manifest_file(), manifest.substr(0, n));
        EXPECT_EQ(store_error([&] { store.load(); }).first, UNREADABLE) << "manifest cut at " << n;
    }
}

// Each record byte is flipped with 0x01, 0x20 and 0x80; a change that still parses must load as a
// record, and none may read as nothing pending.
TEST_F(PendingStoreTest, SingleByteChangesNeverReadAsNothingPending) {
    create_default();
    const std::string record = read_all(record_file());
    const std::string manifest = read_all(manifest_file());
    int refused = 0;
    for (std::size_t i = 0; i < record.size(); ++i) {
        for (unsigned char flip : {0x01, 0x20, 0x80}) {
            std::string changed = record;
            changed[i] = static_cast<char>(changed[i] ^ flip);
            write_bytes(record_file(), changed);
            // A changed label or token is still a record that blocks; nothing may read as "no record".
            try {
                EXPECT_TRUE(store.load()) << "byte " << i;
            } catch (const PendingVerificationError& ex) {
                EXPECT_EQ(std::string(ex.what()), UNREADABLE);
                ++refused;
            }
        }
    }
    // More refusals than bytes, so at least one of the three flips per byte is refused on average.
    EXPECT_GT(refused, static_cast<int>(record.size()));
    write_bytes(record_file(), record);
    // The digest covers every manifest byte, so any single-bit change is a checksum mismatch.
    for (std::size_t i = 0; i < manifest.size(); ++i) {
        std::string changed = manifest;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        write_bytes(manifest_file(), changed);
        EXPECT_EQ(load_refusal(), "Recovery manifest checksum mismatch.") << "byte " << i;
    }
}

// Links are not followed anywhere: a linked record folder, manifest or record.json is refused even
// when what it points to is valid.
TEST_F(PendingStoreTest, HostileStateDirectory) {
    // The record directory as a link to a real record elsewhere.
    TempDir elsewhere;
    PendingVerificationStore other(elsewhere / "state");
    create_default(other);
    fs::create_directories(root);
    fs::create_directory_symlink(elsewhere / "state/pending-verification", root / "pending-verification");
    EXPECT_EQ(load_refusal(), "Recovery directory must not be a symbolic link.");
    fs::remove(root / "pending-verification");

    // The manifest as a link to a file with the right content.
    create_default();
    fs::copy_file(manifest_file(), temp / "copy.jsonl");
    fs::remove(manifest_file());
    fs::create_symlink(temp / "copy.jsonl", manifest_file());
    EXPECT_EQ(load_refusal(), "Recovery manifest must not be a symbolic link.");

    // record.json as a link is not followed either.
    fs::remove(manifest_file());
    fs::copy_file(temp / "copy.jsonl", manifest_file());
    fs::copy_file(record_file(), temp / "record.json");
    fs::remove(record_file());
    fs::create_symlink(temp / "record.json", record_file());
    EXPECT_THAT(load_refusal(), HasSubstr("record.json"));
    fs::remove(record_file());
    fs::copy_file(temp / "record.json", record_file());
    ASSERT_TRUE(store.load());

    // A manifest entry that climbs out of the disc, stored with a matching digest.
    std::string manifest = read_all(manifest_file());
    auto at = manifest.find("Docs/a.txt");
    manifest.replace(at, 10, "../a.txt");
    write_bytes(manifest_file(), manifest);
    Json object = record_json();
    object["manifest_sha256"] = sha256_hex(manifest);
    write_record_json(object);
    EXPECT_THAT(load_refusal(), HasSubstr("../a.txt"));

    // The record name taken by a plain file.
    fs::remove_all(root / "pending-verification");
    // A plain file where the record folder belongs is refused, and the cause names it.
    write_bytes(root / "pending-verification", "");
    EXPECT_THAT(load_refusal(), HasSubstr("pending-verification"));
    fs::remove(root / "pending-verification");

    // A link as the lock file is not followed.
    fs::remove(root / ".pending-verification.lock");
    fs::create_symlink(temp / "lock-target", root / ".pending-verification.lock");
    EXPECT_THROW(store.load(), std::system_error);
    EXPECT_FALSE(fs::exists(temp / "lock-target"));
}

// padded is exactly PENDING_RECORD_MAX_BYTES long and loads; one byte more is refused.
TEST_F(PendingStoreTest, ARecordIsReadWholeAndBoundedOrNotAtAll) {
    using namespace std::string_literals;
    create_default();
    const std::string record = read_all(record_file());
    const std::string padded = record + std::string(PENDING_RECORD_MAX_BYTES - record.size(), ' ');
    const std::pair<std::string, std::string> refused[] = {
        {record + "\0"s + "{\"version\": 2}", "NUL byte at offset"},
        {"\xEF\xBB\xBF" + record, "byte-order mark"},
        {record + std::string(4 << 20, '\0'), "larger than 65536 bytes"},
        {padded + " ", "larger than 65536 bytes"},
    };
    for (const auto& [text, cause] : refused) {
        write_bytes(record_file(), text);
        EXPECT_THAT(load_refusal(), HasSubstr(cause)) << text.size();
    }
    write_bytes(record_file(), padded);
    EXPECT_TRUE(store.load());
}

// damaged_record_device reports the device of a record that will not load, but only when the file
// is one bounded JSON object whose device is an optical /dev path string, and it returns nothing
// when there is no record at all.
TEST_F(PendingStoreTest, ADamagedRecordNamesItsDeviceOnlyWhenItSaysOnePlainly) {
    EXPECT_EQ(store.damaged_record_device(), std::nullopt);
    create_default();
    const Json good = record_json();
    const std::string text = read_all(record_file());
    // Damage elsewhere leaves the device readable; a device that is missing, no text, or no optical drive
    // names none, and so does a file that is not one JSON object within its bound.
    const std::pair<std::function<void()>, std::optional<std::string>> cases[] = {
        {[&] { write_bytes(manifest_file(), "damaged"); }, "/dev/sr0"},
        {[&] {
             write_record_json(Json{{"device", "/dev/sr1"}});
         },
         "/dev/sr1"},
        {[&] {
             write_record_json(Json{{"device", "/dev/sda"}});
         },
         std::nullopt},
        {[&] {
             write_record_json(Json{{"device", 0}});
         },
         std::nullopt},
        {[&] {
             write_record_json(Json{{"label", "/dev/sr0"}});
         },
         std::nullopt},
        {[&] { write_record_json(Json::array({"/dev/sr0"})); }, std::nullopt},
        {[&] { write_bytes(record_file(), text.substr(0, text.size() / 2)); }, std::nullopt},
        {[&] { write_bytes(record_file(), text + std::string(PENDING_RECORD_MAX_BYTES, ' ')); }, std::nullopt},
        {[&] {
             fs::remove(record_file());
             fs::create_symlink(temp.write("elsewhere.json", text), record_file());
         },
         std::nullopt},
    };
    // Each case starts from the valid record, so only that case's damage applies.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fs::remove(record_file());
        write_record_json(good);
        cases[i].first();
        EXPECT_EQ(store.damaged_record_device(), cases[i].second) << "case " << i;
    }
}

// The manifest's size bound follows from its stated file count, so blank lines, which the parser
// would skip, are caught only by that bound.
TEST_F(PendingStoreTest, TheManifestIsReadNoFurtherThanItsFileCountCanNeed) {
    create_default();
    const std::string manifest = read_all(manifest_file());
    // Rewrites the record's digest to match the planted text, so only the manifest checks can
    // refuse it.
    auto store_manifest = [&](const std::string& text) {
        write_bytes(manifest_file(), text);
        Json object = record_json();
        object["manifest_sha256"] = sha256_hex(text);
        write_record_json(object);
    };
    // Blank lines are skipped by the parser, so only the bound tells this from the real manifest.
    store_manifest(manifest + std::string(200000, '\n'));
    EXPECT_THAT(load_refusal(), HasSubstr("larger than its 2 files can need"));

    // Two entries with the longest paths the bound allows, every byte escaped, still load.
    Manifest longest = sample_manifest();
    // Paths of 4096 control bytes each, every byte escaped in the text, still fit within the bound
    // for two files.
    longest.entries = {{std::string(4096, '\x01'), 1, std::string(64, 'a')},
                       {std::string(4095, '\x02') + "b", 1, std::string(64, 'b')}};
    store_manifest(longest.to_text());
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.load()->manifest.entries, longest.entries);

    std::string uncounted = longest.to_text();
    // Without a number after "files:", no bound can be derived, so the manifest is refused.
    uncounted.replace(uncounted.find("files: 2"), 8, "files: x");
    store_manifest(uncounted);
    EXPECT_THAT(load_refusal(), HasSubstr("states no file count"));
}

// A state folder writable by group or others, or owned by another user, stops load, create and
// clear alike, with the record left in place.
TEST_F(PendingStoreTest, AStateFolderOthersMayWriteBlocksWrites) {
    fs::create_directories(root);
    // The folder's expected owner is the effective user, or uid 65534 when running as root.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    ASSERT_EQ(::chown(root.c_str(), user, user), 0);
    auto refusal = [&](mode_t mode, uid_t owner) {
        return fmt::format(
            "The folder {} is not private (mode {:04o}, owner {}): it must belong to user {} and must "
            "not be writable by group or others. No new write is allowed.",
            root.string(), mode, owner, user);
    };
    std::string result = testing::run_unprivileged([&]() -> std::string {
        PendingVerificationStore own(root);
        auto record = create_default(own);
        std::string out;
        // 0777, 0770 and 0702 each add group or other write; each expects the same three refusals
        // and the record still there.
        for (mode_t mode : {0777, 0770, 0702}) {
            ::chmod(root.c_str(), mode);
            // Neither reading, nor a new record, nor removing the one there is done in such a folder.
            out += store_error([&] { own.load(); }).first + "\n";
            out += store_error([&] { create_default(own); }).first + "\n";
            out += store_error([&] { own.clear(record); }).first + "\n";
            out += fs::exists(root / "pending-verification") ? "kept\n" : "removed\n";
        }
        ::chmod(root.c_str(), 0755);
        out += own.load() ? "pending\n" : "nothing\n";
        return out;
    });
    std::string want;
    for (mode_t mode : {0777, 0770, 0702}) {
        for (int i = 0; i < 3; ++i) want += refusal(mode, user) + "\n";
        want += "kept\n";
    }
    want += "pending\n";
    EXPECT_EQ(result, want);

    if (::geteuid() == 0) {
        // A state folder of another user (root here) is refused as well.
        ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
        std::string foreign = testing::run_unprivileged(
            [&] { return store_error([&] { PendingVerificationStore(root).load(); }).first; });
        EXPECT_EQ(foreign, refusal(0755, 0));
    }
}

// Permission errors on the record or its folder are reported with their path as causes, not taken
// as an absent record.
TEST_F(PendingStoreTest, UnreadableFilesAreRefusedNotSkipped) {
    fs::create_directories(root);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    }
    std::string result = testing::run_unprivileged([&]() -> std::string {
        PendingVerificationStore unprivileged(root);
        create_default(unprivileged);
        std::string out;
        ::chmod(record_file().c_str(), 0);
        out += store_error([&] { unprivileged.load(); }).second + "|";
        ::chmod(record_file().c_str(), 0600);
        ::chmod((root / "pending-verification").c_str(), 0);
        out += store_error([&] { unprivileged.load(); }).second;
        ::chmod((root / "pending-verification").c_str(), 0700);
        return out;
    });
    EXPECT_THAT(result, MatchesRegex(".*record.json: Permission denied\\|.*pending-verification: Permission denied"));
}

// Counts the durable calls of each operation, then fails each numbered call in turn; every failure
// must throw and leave the previous state exactly as it was.
TEST_F(PendingStoreTest, FailedWritesSyncsAndRenamesLeaveThePreviousState) {
    // Each numbered call of each operation fails once; the operation reports it and changes nothing.
    auto check_every_call = [&](const std::function<void(PendingVerificationStore&)>& operation,
                                const std::function<void()>& expect_unchanged) {
        // The calls are counted on a copy of the state.
        ScriptedCalls counter;
        TempDir scratch;
        // Counting runs on a copy so that the real state is untouched when the failing runs start.
        if (fs::exists(root)) fs::copy(root, scratch / "state", fs::copy_options::recursive);
        PendingVerificationStore counting(scratch / "state", {&counter});
        operation(counting);
        const int total = counter.count;
        EXPECT_GE(total, 2);
        for (int at = 0; at < total; ++at) {
            ScriptedCalls calls;
            calls.act = ScriptedCalls::Act::FAIL;
            calls.at = at;
            PendingVerificationStore faulty(root, {&calls});
            EXPECT_THROW(operation(faulty), std::system_error) << "call " << at << " " << counter.seen[at];
            expect_unchanged();
        }
    };

    // A failed create leaves only the lock file, with no half-made record folder.
    check_every_call([&](PendingVerificationStore& s) { create_default(s); },
                     [&] { EXPECT_EQ(names_in(root), std::vector<std::string>{".pending-verification.lock"}); });

    auto record = create_default();
    const std::string before = read_all(record_file());
    auto unchanged = [&] {
        EXPECT_EQ(read_all(record_file()), before);
        EXPECT_EQ(names_in(root), (std::vector<std::string>{".pending-verification.lock", "pending-verification"}));
        EXPECT_EQ(names_in(root / "pending-verification"), (std::vector<std::string>{"manifest.jsonl", "record.json"}));
        EXPECT_EQ(store.load(), record);
    };
    check_every_call([&](PendingVerificationStore& s) { s.mark_written(record); }, unchanged);
    check_every_call([&](PendingVerificationStore& s) { s.mark_cycle_attempted(record); }, unchanged);
    check_every_call([&](PendingVerificationStore& s) { s.clear(record); }, unchanged);
}

// Kills each operation at each durable call, before or after it, until a run gets past the last
// call; after any kill, load must not throw and shows either no record or one that still blocks,
// with the same token.
TEST_F(PendingStoreTest, KilledAtAnyStepLeavesNoRecordOrOneThatBlocks) {
    struct Operation {
        std::string name;
        bool prepare;  // a record exists before
        std::function<void(PendingVerificationStore&, const PendingVerification&)> run;
    };
    const std::vector<Operation> operations = {
        {"create", false, [&](PendingVerificationStore& s, const PendingVerification&) { create_default(s); }},
        {"mark_written", true, [](PendingVerificationStore& s, const PendingVerification& r) { s.mark_written(r); }},
        {"clear", true, [](PendingVerificationStore& s, const PendingVerification& r) { s.clear(r); }},
    };
    for (const auto& operation : operations) {
        for (auto act : {ScriptedCalls::Act::KILL_BEFORE, ScriptedCalls::Act::KILL_AFTER}) {
            // No upper bound: the loop ends when at exceeds the operation's calls and the child
            // returns normally.
            for (int at = 0;; ++at) {
                TempDir scratch;
                fs::path state = scratch / "state";
                PendingVerificationStore plain(state);
                std::optional<PendingVerification> before;
                if (operation.prepare) before = create_default(plain);
                // The status is the lambda's return value when the child finished, or -SIGKILL
                // when it died at the scripted call.
                int status = testing::run_in_child([&] {
                    ScriptedCalls calls;
                    calls.act = act;
                    calls.at = at;
                    PendingVerificationStore killed(state, {&calls});
                    operation.run(killed, before.value_or(PendingVerification{}));
                    return 0;
                });
                const std::string where = fmt::format("{} killed at call {}", operation.name, at);
                std::optional<PendingVerification> after;
                ASSERT_NO_THROW(after = plain.load()) << where;
                if (after) {
                    EXPECT_TRUE(after->status == "write_uncertain" || after->status == "written") << where;
                    EXPECT_EQ(after->token, before ? before->token : after->token) << where;
                } else {
                    // mark_written never leaves nothing behind: a kill at any point keeps the
                    // record.
                    EXPECT_NE(operation.name, "mark_written") << where;
                    // Nothing blocks: a new write can be recorded.
                    EXPECT_NO_THROW(create_default(plain)) << where;
                }
                // A finished run must have its full effect: create gives write_uncertain,
                // mark_written gives written, clear gives no record.
                if (status >= 0) {
                    EXPECT_EQ(status, 0) << where;
                    EXPECT_EQ(after.has_value(), operation.name != "clear") << where;
                    EXPECT_EQ(after ? after->status : "", operation.name == "mark_written" ? "written"
                                                          : operation.name == "create"     ? "write_uncertain"
                                                                                           : "")
                        << where;
                    break;
                }
                EXPECT_EQ(status, -SIGKILL) << where;
            }
        }
    }
}

// Staging folders left by interrupted operations, even with partial content, are gone after clear
// and a new create, and they block neither.
TEST_F(PendingStoreTest, AClearCutShortDuringRemovalBlocksNothing) {
    auto record = create_default();
    fs::create_directories(root / ".verified-0123");
    write_bytes(root / ".verified-0123/manifest.jsonl", "partial");
    fs::create_directories(root / ".pending-0a1b/inner");
    store.clear(record);
    EXPECT_EQ(store.load(), std::nullopt);
    create_default();
    EXPECT_EQ(names_in(root), (std::vector<std::string>{".pending-verification.lock", "pending-verification"}));
}

// Two forked processes start together; exactly one create succeeds (exit 0) and the other gets
// STILL_PENDING (exit 3); 97, 4 and 5 mark a failed pipe read, another store error or another
// exception.
TEST_F(PendingStoreTest, TwoProcessesRacingCreateMakeOneRecord) {
    for (int round = 0; round < 3; ++round) {
        TempDir scratch;
        fs::path state = scratch / "state";
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                char byte;
                // Both children block here until the parent writes, so their creates start as
                // close together as possible.
                int code = ::read(go[0], &byte, 1) == 1 ? 0 : 97;
                try {
                    PendingVerificationStore racer(state);
                    create_default(racer);
                } catch (const PendingVerificationError& ex) {
                    code = std::string(ex.what()) == STILL_PENDING ? 3 : 4;
                } catch (...) {
                    code = 5;
                }
                ::_exit(code);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        // One byte for each child releases both at once.
        ASSERT_EQ(::write(go[1], "gg", 2), 2);
        ::close(go[1]);
        std::vector<int> codes;
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        std::sort(codes.begin(), codes.end());
        EXPECT_THAT(codes, ElementsAre(0, 3)) << "round " << round;
        EXPECT_TRUE(PendingVerificationStore(state).load());
    }
}

/// Whether /proc/locks shows `pid` waiting for a lock.
bool waiting_for_lock(pid_t pid) {
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);)
        if (line.find("->") != std::string::npos && line.find(fmt::format(" {} ", pid)) != std::string::npos)
            return true;
    return false;
}

// While the parent holds the lock, a load in the child must wait and then read the finished
// rewrite, never the half-written file.
TEST_F(PendingStoreTest, LoadWaitsForTheLockInsteadOfReadingHalfAFile) {
    create_default();
    const std::string record = read_all(record_file());
    // Opened like the store's lock file and locked exclusively with flock.
    UniqueFd held(::open((root / ".pending-verification.lock").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The inherited descriptor shares the parent's lock; only the parent's copy may keep it.
        held.reset();
        ::close(pipe_fds[0]);
        std::string seen;
        try {
            auto loaded = PendingVerificationStore(root).load();
            seen = loaded ? loaded->status : "absent";
        } catch (const std::exception& ex) {
            seen = ex.what();
        }
        ssize_t ignored = ::write(pipe_fds[1], seen.data(), seen.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    bool waiting = false;
    // Polls up to 10000 times at 1 ms, about ten seconds, for the child to show up as blocked.
    for (int i = 0; i < 10000 && !(waiting = waiting_for_lock(pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(waiting);

    // While the other process waits, the holder rewrites the record in two halves.
    std::string written = record;
    // "write_uncertain" is 15 characters; replacing them gives status "written".
    written.replace(written.find("write_uncertain"), 15, "written");
    write_bytes(record_file(), written.substr(0, written.size() / 2));
    write_bytes(record_file(), written);
    held.reset();

    std::string seen;
    char buffer[256];
    // Reads until end of file, which comes when the child exits and its write end closes.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(seen, "written");
}

// ---- disc identity ------------------------------------------------------------------------------

/// A `cdrskin -minfo` report: the profile, the disc status and the written sessions as (start, end) pairs.
std::string minfo(const std::string& profile, const std::string& status,
                  const std::vector<std::pair<std::int64_t, std::int64_t>>& sessions) {
    std::string out = fmt::format("Media current: {}\nMedia status : {}\n", profile, status);
    out += "Track  Sess Type   Start Addr End Addr   Size\n==============================================\n";
    std::int64_t next = 0;
    int track = 1;
    for (const auto& [start, end] : sessions) {
        out += fmt::format("{:5} {:5} Data   {:<10} {:<10} {}\n", track, track, start, end, end - start + 1);
        ++track;
        next = end + 17;
    }
    out += fmt::format("{:5} {:5} Blank  {:<10} {:<10} {}\n", track, track, next, 2295103, 2295103 - next + 1);
    out += "Media capacity : 2295104 blocks\n";
    return out;
}

// No record is created here: hand-made records are compared against the disc the fake runner and
// mount table describe.
class IdentityTest : public ::testing::Test {
protected:
    TempDir temp;
    FakeProcessRunner runner;
    FakeMountTable mounts;
    // No scripted durable calls, but the fake runner and mount table are injected.
    PendingVerificationStore store{temp / "state", {nullptr, {&runner, &mounts}}};

    // Lets the store find the burner program through the fake runner.
    void SetUp() override { runner.programs = {{"cdrskin", "/usr/bin/cdrskin"}}; }

    // Sets the exit code and standard output the fake runner gives for the -minfo query.
    void disc(const std::string& report, int rc = 0) { runner.replies["-minfo"] = CapturedProcess{{}, rc, report, ""}; }

    PendingVerification record(BurnMode mode, const std::string& status, std::int64_t lba = 0,
                               std::optional<std::int64_t> sessions = std::nullopt) {
        PendingVerification r;
        r.token = std::string(32, 'a');
        r.device = "/dev/sr0";
        r.burn_mode = mode;
        r.status = status;
        r.profile = "DVD+R";
        r.media_id = "CMC MAG/M01";
        r.write_lba = lba;
        r.expected_sessions = sessions;
        r.image_bytes = 2048;
        return r;
    }
};

// A blank disc contradicts a record that says written (MISMATCH), but only raises doubt when the
// write was uncertain; a different family is a MISMATCH; the default query timeout is 5 s and can
// be overridden.
TEST_F(IdentityTest, BlankDiscsAndOtherFamilies) {
    auto written = record(BurnMode::SINGLE_SESSION, "written");
    auto uncertain = record(BurnMode::SINGLE_SESSION, "write_uncertain");
    disc(minfo("DVD+R", "is blank", {}));
    EXPECT_EQ(store.target_identity(written, "/dev/sr0"), DiscIdentity::MISMATCH);
    EXPECT_EQ(store.target_identity(uncertain, "/dev/sr0"), DiscIdentity::UNCERTAIN);
    EXPECT_EQ(runner.calls.at(0).options.timeout_s, 5.0);

    disc(minfo("BD-R sequential recording", "is written , is closed", {{0, 1000}}));
    EXPECT_EQ(store.target_identity(uncertain, "/dev/sr0"), DiscIdentity::MISMATCH);
    // The same family with the same profile text matches a single-session write on the raw device.
    disc(minfo("DVD+R", "is written , is closed", {{0, 1000}}));
    EXPECT_EQ(store.target_identity(written, "/dev/sr0", 8.0), DiscIdentity::MATCH);
    EXPECT_EQ(runner.calls.back().options.timeout_s, 8.0);
    EXPECT_TRUE(store.target_matches(written, "/dev/sr0"));
    // An unknown current profile goes on to the other checks.
    disc(minfo("", "is written , is closed", {{0, 1000}}));
    EXPECT_EQ(store.target_identity(written, "/dev/sr0"), DiscIdentity::MATCH);
    // Another profile of the same family is only uncertain.
    disc(minfo("DVD+R DL", "is written , is closed", {{0, 1000}}));
    EXPECT_EQ(store.target_identity(written, "/dev/sr0"), DiscIdentity::UNCERTAIN);
    // No medium, or blankness unknown.
    disc("cdrskin: No medium\n", 1);
    EXPECT_EQ(store.target_identity(written, "/dev/sr0"), DiscIdentity::UNCERTAIN);
    disc("Media current: DVD+R\nMedia capacity : 2295104 blocks\n");
    EXPECT_EQ(store.target_identity(written, "/dev/sr0"), DiscIdentity::UNCERTAIN);
    EXPECT_FALSE(store.target_matches(written, "/dev/sr0"));
}

// A mount path matches only when the mount table reports it as the disc's mount point, also after
// normalizing "/../"; a different media id only raises doubt, and an empty recorded media id skips
// that check.
TEST_F(IdentityTest, MountPointsAndMediaIds) {
    auto written = record(BurnMode::SINGLE_SESSION, "written");
    disc(minfo("DVD+R", "is written , is closed", {{0, 1000}}));
    const std::string mount = (temp / "media/DISC").string();
    fs::create_directories(mount);
    EXPECT_EQ(store.target_identity(written, mount), DiscIdentity::UNCERTAIN);
    mounts.mount_point = (temp / "media/OTHER").string();
    EXPECT_EQ(store.target_identity(written, mount), DiscIdentity::UNCERTAIN);
    mounts.mount_point = mount;
    EXPECT_EQ(store.target_identity(written, mount), DiscIdentity::MATCH);
    EXPECT_EQ(store.target_identity(written, mount + "/../DISC"), DiscIdentity::MATCH);

    // A media id names a product: a different one is doubt, never a mismatch.
    runner.programs["dvd+rw-mediainfo"] = "/usr/bin/dvd+rw-mediainfo";
    runner.replies["/dev/sr0"] =
        CapturedProcess{{},
                        0,
                        " Mounted Media:         1Bh, DVD+R\n Media ID:              RITEK/R05\n"
                        " Disc status:           complete\n",
                        ""};
    EXPECT_EQ(store.target_identity(written, "/dev/sr0"), DiscIdentity::UNCERTAIN);
    auto no_id = written;
    no_id.media_id.clear();
    EXPECT_EQ(store.target_identity(no_id, "/dev/sr0"), DiscIdentity::MATCH);
}

// A multisession record matches only through its mount point and only when the session layout
// agrees: two sessions with the second starting at write_lba; a third session makes it uncertain.
TEST_F(IdentityTest, MultisessionNeedsTheMountAndTheSessionLayout) {
    auto appended = record(BurnMode::MULTISESSION, "written", 123472, 2);
    const std::string mount = (temp / "media/DISC").string();
    fs::create_directories(mount);
    disc(minfo("DVD+R", "is written , is appendable", {{0, 123455}, {123472, 200000}}));
    EXPECT_EQ(store.target_identity(appended, "/dev/sr0"), DiscIdentity::UNCERTAIN);
    mounts.mount_point = mount;
    EXPECT_EQ(store.target_identity(appended, mount), DiscIdentity::MATCH);
    EXPECT_EQ(store.target_identity(appended, "/dev/sr0"), DiscIdentity::UNCERTAIN);

    disc(minfo("DVD+R", "is written , is appendable", {{0, 123455}, {123472, 200000}, {200016, 300000}}));
    EXPECT_EQ(store.target_identity(appended, mount), DiscIdentity::UNCERTAIN);
    // Without an expected count, a record whose write_lba is the start of the last session,
    // 200016, matches.
    auto any_count = appended;
    any_count.expected_sessions.reset();
    any_count.write_lba = 200016;
    EXPECT_EQ(store.target_identity(any_count, mount), DiscIdentity::MATCH);
}

// Matching ignores case and accepts a long form such as "Blu-ray Disc Recordable", but a family
// followed by a letter, such as "DVD-RX", is no family.
TEST(ProfileFamily, FirstFamilyNotFollowedByALetter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DVD-R DL", "DVD-R"},
        {"DVD-R Sequential Recording", "DVD-R"},
        {"dvd+r double layer", "DVD+R"},
        {"DVD+RW", "DVD+RW"},
        {"BD-RE", "BD-RE"},
        {"BD-R sequential recording", "BD-R"},
        {"BD-ROM", "BD-ROM"},
        {"DVD-RW Restricted Overwrite", "DVD-RW"},
        {"CD-RW", "CD-RW"},
        {"CD-R", "CD-R"},
        {"Blu-ray Disc Recordable", "BD-R"},
        {"DVD-RX", ""},
        {"stdio file", ""},
        {"", ""},
    };
    for (const auto& [profile, family] : cases) EXPECT_EQ(profile_family(profile), family) << profile;
}

}  // namespace
}  // namespace kelvora
