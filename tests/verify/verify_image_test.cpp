/*
 * Checks `verify_image` and `verify_target` against ISO images and a manifest built from the same
 * source files, then breaks each image in a known way to confirm exactly the expected issues are
 * reported. One fixture masters an image with xorrisofs, and another uses the project's own
 * ImageWriter, whose image carries the same files in a UDF tree and a Rock Ridge tree. A derived
 * fixture replays that image byte range by byte range into a second file while
 * `ImageCheckWhileWritten` follows it. The early hashes it yields are then handed to the
 * finished-image check through `VerifyOptions`. Separate tests cover `ContentChecksum` and a
 * 700-file image that exercises read-ahead, cancellation and progress ordering.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/project.h"
#include "discimage/bytes.h"
#include "discimage/image_writer.h"
#include "discimage/sector_reader.h"
#include "support/temp_dir.h"
#include "verify/growing_image.h"
#include "verify/manifest.h"
#include "verify/verifier.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Flattens each issue to "kind path detail", dropping the detail and its space when the detail is
// empty, so a line reads "extra Docs/big.bin" and expectations can be compared as plain strings in
// report order.
std::vector<std::string> issue_lines(const VerifyReport& report) {
    std::vector<std::string> out;
    for (const auto& issue : report.issues)
        out.push_back(issue.kind + " " + issue.path + (issue.detail.empty() ? "" : " " + issue.detail));
    return out;
}

// All output is discarded, so only `std::system`'s status is used; 0 means the command succeeded,
// which is how the fixture tells whether xorrisofs exists.
int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

/// An image mastered at test time by xorrisofs (Rock Ridge, no UDF) and the manifest of its sources.
class VerifyImageTest : public ::testing::Test {
protected:
    // The test is skipped rather than failed when xorrisofs is absent, because the image can only
    // be mastered with it.
    void SetUp() override {
        if (shell("command -v xorrisofs") != 0) GTEST_SKIP() << "xorrisofs is not installed";
        temp.write("src/Docs/a.txt", "alpha");
        // A UTF-8 name holding a space and double quotes checks that names survive both the
        // manifest and the image tree unchanged.
        temp.write("src/Docs/caf\xc3\xa9 \"q\".txt", "unicode name");
        std::string marker = "MARKER-START";
        // The marker lets tests find big.bin's data inside the raw image, and the 3 MiB of padding
        // leaves room to flip or cut bytes well inside that one file.
        temp.write("src/Docs/big.bin", marker + std::string(3 * 1048576, 'b'));
        Project project;
        project.add_paths({temp / "src/Docs"});
        manifest = build_manifest(project.items);
        image = temp / "docs.iso";
        // With -graft-points the source folder appears as /Docs in the image, matching the
        // manifest's "Docs/..." paths; a nonzero exit fails SetUp before any test runs.
        ASSERT_EQ(shell("xorrisofs -quiet -R -J -o " + image.string() +
                        " -graft-points /Docs=" + (temp / "src/Docs").string()),
                  0);
    }

    std::string image_bytes() const { return testing::read_all(image); }
    // Truncates and rewrites the whole image, so a damaged copy replaces the original for the rest
    // of the test.
    void write_image(const std::string& bytes) const {
        std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
    }

    testing::TempDir temp;
    Manifest manifest;
    fs::path image;
};

TEST_F(VerifyImageTest, ImageOfTheSourcesPasses) {
    auto report = verify_target(image, manifest);
    EXPECT_TRUE(report.passed) << report.summary() << " " << ::testing::PrintToString(issue_lines(report));
    EXPECT_EQ(report.target_kind, "image");
    // Three files: a.txt, the unicode-named file and big.bin.
    EXPECT_EQ(report.verified_files, 3);
}

TEST_F(VerifyImageTest, OneFlippedByteIsExactlyThatFilesMismatch) {
    std::string bytes = image_bytes();
    auto at = bytes.find("MARKER-START");
    ASSERT_NE(at, std::string::npos);
    // 100000 bytes past the marker is still inside big.bin's 3 MiB of data, so only that file can
    // fail and the other two still count as verified.
    bytes[at + 100000] ^= 0x01;
    write_image(bytes);
    auto report = verify_image(image, manifest);
    EXPECT_FALSE(report.passed);
    EXPECT_THAT(issue_lines(report), ElementsAre("mismatch Docs/big.bin content differs from manifest"));
    EXPECT_EQ(report.verified_files, 2);
}

TEST_F(VerifyImageTest, SizeDifferencesAndExtraFiles) {
    Manifest edited = manifest;
    // "alpha" is 5 bytes, so the manifest now expects 6 and the image's 5 is reported as a size
    // mismatch.
    edited.entries[0].size += 1;                       // a.txt
    // Entry 1 is big.bin, as the expected "extra Docs/big.bin" shows; a file in the image that the
    // manifest lacks is reported as extra, not ignored.
    edited.entries.erase(edited.entries.begin() + 1);  // big.bin is now unexpected
    auto report = verify_image(image, edited);
    EXPECT_THAT(issue_lines(report),
                ElementsAre("mismatch Docs/a.txt size in image 5 != expected 6", "extra Docs/big.bin"));
}

TEST_F(VerifyImageTest, TruncatedImageNeverPasses) {
    std::string bytes = image_bytes();
    auto at = bytes.find("MARKER-START");
    ASSERT_NE(at, std::string::npos);
    // The cuts fall inside big.bin's data, just past its start, at half the image and at 40000
    // bytes; whatever each cut removes, the report must fail with only read, missing or mismatch
    // issues.
    for (std::size_t cut : {at + 1048576, at + 10, bytes.size() / 2, std::size_t{40000}}) {
        write_image(bytes.substr(0, cut));
        // An exception counts as an acceptable outcome because a thrown error can never be
        // mistaken for a pass.
        try {
            auto report = verify_image(image, manifest);
            EXPECT_FALSE(report.passed) << cut;
            for (const auto& issue : report.issues)
                EXPECT_TRUE(issue.kind == "read_error" || issue.kind == "missing" || issue.kind == "mismatch")
                    << issue.kind;
        } catch (const std::exception& error) {
            // An image cut inside its directory structures cannot be listed: reported, not passed.
            SUCCEED() << error.what();
        }
    }
}

TEST_F(VerifyImageTest, ReadOnlyLoopDeviceIsReadWithoutMounting) {
    // Attaching a loop device needs root, so other users skip the test.
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    // `losetup -r -f --show` attaches the image read-only to the first free loop device and prints
    // that device's path, which is read back through the pipe.
    FILE* pipe = ::popen(("losetup -r -f --show " + image.string() + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {0};
    bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    if (!got) GTEST_SKIP() << "no loop device available here";
    std::string device = line;
    // The printed path ends in a newline that would otherwise become part of the device name.
    device.erase(device.find_last_not_of("\n") + 1);
    auto report = verify_target(device, manifest);
    // The device is detached right after the check and before any expectation, so it never stays
    // attached whatever the report says.
    shell("losetup -d " + device);
    EXPECT_TRUE(report.passed) << report.summary();
    // A block device holding an image is still classed as an "image" target, not as a folder.
    EXPECT_EQ(report.target_kind, "image");
    EXPECT_EQ(report.verified_files, 3);
}

/// An image of our own writer: the same files in a UDF and a Rock Ridge tree.
class OwnImageVerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::pair<const char*, std::string> files[] = {
            {"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.bin", std::string(3000, 'c')}, {"d.txt", "delta"}};
        // Each file goes into both trees: the lowercase name for UDF and Rock Ridge, and an
        // upper-case alias for the plain ISO 9660 identifier.
        discimage::ImageWriter writer({.iso_volume_id = "OWN", .udf_volume_id = "OWN"});
        auto docs = writer.add_directory(discimage::ROOT_NODE, "Docs", "DOCS");
        for (const auto& [name, content] : files) {
            std::string alias = name;
            // Upper-cases each byte through unsigned char so `toupper` never receives a negative
            // value, e.g. "c.bin" becomes "C.BIN".
            for (char& c : alias) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            writer.add_file(docs, name, alias, temp.write(std::string("src/Docs/") + name, content));
        }
        image = temp / "own.iso";
        writer.write(image);
        Project project;
        project.add_paths({temp / "src/Docs"});
        manifest = build_manifest(project.items);
        bytes = testing::read_all(image);
    }

    /// Offset of the ISO 9660 directory record with this file identifier.
    std::size_t record(const std::string& identifier) const {
        // In an ISO 9660 directory record the identifier's length byte sits at offset 32 and the
        // identifier follows it, so searching for length byte plus identifier finds that byte.
        auto at = bytes.find(static_cast<char>(identifier.size()) + identifier);
        EXPECT_NE(at, std::string::npos) << identifier;
        // Stepping back 32 bytes from the length byte gives the start of the record. When the
        // identifier is not found the EXPECT fails, but the arithmetic still runs on npos.
        return at - 32;
    }
    // Gives a writable byte pointer into the in-memory copy; nothing reaches the file until `save`
    // is called.
    std::uint8_t* at(std::size_t offset) { return reinterpret_cast<std::uint8_t*>(bytes.data()) + offset; }
    void save() const { std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes; }

    testing::TempDir temp;
    fs::path image;
    Manifest manifest;
    std::string bytes;
};

// With no damage, the UDF and Rock Ridge trees agree and all four files verify.
TEST_F(OwnImageVerifyTest, BothTreesAgreeOnAnImageOfOurOwn) {
    auto report = verify_image(image, manifest);
    EXPECT_TRUE(report.passed) << ::testing::PrintToString(issue_lines(report));
    EXPECT_EQ(report.verified_files, 4);
}

TEST_F(OwnImageVerifyTest, RockRidgeTreeThatDisagreesWithUdfFailsPerFile) {
    // Only the Rock Ridge tree is changed: the UDF tree alone would verify every file.
    const std::size_t a = record("A.TXT;1"), b = record("B.TXT;1"), c = record("C.BIN;1");
    // Bytes 2..9 of an ISO 9660 record hold the extent location in both byte orders; copying
    // a.txt's makes B.TXT point at a.txt's data, and because both files are 5 bytes the sizes
    // still match.
    std::memcpy(at(b + 2), at(a + 2), 8);  // b.txt points at a.txt's data, of the same size
    // Bytes 10..17 hold the data length in both byte orders, so `put_both32` sets both copies to
    // 2999, one less than the real 3000.
    discimage::put_both32(at(c + 10), 2999);
    // The explicit length of 10 keeps the embedded zero byte. The five bytes before "a.txt" are
    // the entry header, so the name starts at offset 5.
    const std::string name(
        "NM\x0a\x01\x00"
        "a.txt",
        10);
    auto nm = bytes.find(name);
    ASSERT_NE(nm, std::string::npos);
    bytes[nm + 5] = 'x';  // a.txt is x.txt to Rock Ridge readers
    save();

    auto report = verify_image(image, manifest);
    EXPECT_FALSE(report.passed);
    EXPECT_THAT(issue_lines(report),
                ElementsAre("missing Docs/a.txt not in the Rock Ridge tree",
                            "mismatch Docs/b.txt the Rock Ridge tree points at other data than the UDF tree",
                            "mismatch Docs/c.bin size in the Rock Ridge tree 2999 != size in the UDF tree 3000",
                            "extra Docs/x.txt only in the Rock Ridge tree"));
    // Only d.txt is left untouched and verified, yet all four files were checked.
    EXPECT_EQ(report.verified_files, 1);
    EXPECT_EQ(report.checked_files, 4);
}

TEST_F(OwnImageVerifyTest, UnreadableRockRidgeTreeIsRaised) {
    // Byte 0 of a directory record is its length; setting it to 33 makes the Rock Ridge tree
    // unreadable, and that must raise `ImageReadError` rather than produce a report.
    at(record("B.TXT;1"))[0] = 33;  // shorter than a directory record can be
    save();
    EXPECT_THROW(verify_image(image, manifest), discimage::ImageReadError);
}

/// The same image written out piece by piece at a second path, as a writer does while it is followed.
class GrowingImageTest : public OwnImageVerifyTest {
protected:
    void SetUp() override {
        OwnImageVerifyTest::SetUp();
        followed = temp / "burn.iso";
    }

    // Returns the offset just past the first occurrence of content in the original image, e.g. the
    // end of a.txt's "alpha".
    std::size_t end_of(const std::string& content) const {
        auto found = bytes.find(content);
        EXPECT_NE(found, std::string::npos) << content;
        return found + content.size();
    }
    // Appends the original image's bytes in [from, to) to the followed file, so successive calls
    // build it up in order, as a writer would.
    void write_out(std::size_t from, std::size_t to) const {
        std::ofstream(followed, std::ios::binary | std::ios::app)
            .write(bytes.data() + from, static_cast<std::streamsize>(to - from));
    }
    // The changed byte is taken from the original image and has bit 0x20 flipped, so it differs
    // from what the writer should have written even if the file already differs there.
    void change_byte(std::size_t offset) const {
        std::fstream file(followed, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.put(static_cast<char>(bytes[offset] ^ 0x20));
    }
    // Adds every manifest entry and signals completion before `finish`, so the check only proves
    // what the file already holds; `matched` has one flag per manifest entry, in manifest order.
    EarlyImageHashes follow(const std::function<bool()>& stop = {}) {
        ImageCheckWhileWritten check(followed, stop);
        for (const auto& entry : manifest.entries) check.add(entry);
        check.image_complete();
        return check.finish();
    }

    fs::path followed;
};

TEST_F(GrowingImageTest, EachFileIsProvedOnceItsBytesAreInTheFile) {
    // The writer has got as far as the end of a.txt's block when it stops: only a.txt can be proved.
    const std::size_t written = (end_of("alpha") + 2047) / 2048 * 2048;
    // With no stop callback this check ends only through `image_complete`.
    ImageCheckWhileWritten check(followed, {});
    // The writer thread appends 4096 bytes at a time with short pauses while the main thread adds
    // entries, so entries arrive as the file grows. For example, if "alpha" ended at byte 40965,
    // written would round up to the next 2048-byte sector end, 43008.
    auto writing = std::async(std::launch::async, [&] {
        for (std::size_t at = 0; at < written; at += 4096) {
            write_out(at, std::min(written, at + 4096));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        check.image_complete();
    });
    // Entries may be added while the writer thread is still running; `finish` is only called after
    // the writer has signalled completion through `writing.get()`.
    for (const auto& entry : manifest.entries) check.add(entry);
    writing.get();
    EarlyImageHashes early = check.finish();
    // The image never grew past a.txt's sector, so b.txt, c.bin and d.txt stay unproved and must
    // be checked from the finished image.
    ASSERT_EQ(early.matched.size(), 4u);
    EXPECT_EQ(early.matched, (std::vector<bool>{true, false, false, false}));

    // The rest arrives; the check of the finished image proves the others itself and passes.
    write_out(written, bytes.size());
    VerifyOptions options;
    // The early hashes are passed by pointer and must outlive the `verify_image` call.
    options.early_hashes = &early;
    auto report = verify_image(followed, manifest, options);
    EXPECT_TRUE(report.passed) << ::testing::PrintToString(issue_lines(report));
    EXPECT_EQ(report.verified_files, 4);
    // The full byte count shows that files already proved early are still counted as verified
    // bytes.
    EXPECT_EQ(report.verified_bytes, manifest.total_bytes());
}

TEST_F(GrowingImageTest, WhatTheFinishedImageCheckStillCatches) {
    struct Case {
        const char* name;
        std::function<void()> before_follow;  // a writer that wrote it so
        std::function<void()> after_follow;   // a change after the bytes were proved
        std::vector<bool> proved;
        std::vector<std::string> issues;
    };
    // Each case either damages the file before it is followed, so the early proof fails, or after,
    // so the early proof succeeds on bytes that later change; in every case the finished-image
    // check must still report the damage.
    const Case cases[] = {
        {"a byte the writer got wrong",
         [this] { change_byte(end_of("bravo") - 1); },
         {},
         {true, false, true, true},
         {"mismatch Docs/b.txt content differs from manifest"}},
        {"a byte changed after it was proved",
         {},
         [this] { change_byte(end_of(std::string(3000, 'c')) - 100); },
         {true, true, true, true},
         {"mismatch Docs/c.bin content differs from manifest"}},
        {"an image that is not the one followed",
         {},
         [this] {
             // The followed file is replaced by a fresh copy with d.txt altered, so the early
             // hashes describe a different file than the one verified.
             fs::remove(followed);
             write_out(0, bytes.size());
             change_byte(end_of("delta") - 1);
         },
         {true, true, true, true},
         {"mismatch Docs/d.txt content differs from manifest"}},
        {"a file the manifest does not list, and one it lists that the image lacks",
         [this] {
             // Renaming the entry makes a.txt unmatched twice: "Docs/A.txt" is missing and the
             // image's "Docs/a.txt" is extra. The added e.txt, with a hash of 64 '0' characters,
             // is missing, which gives `matched` a fifth flag.
             manifest.entries[0].relpath = "Docs/A.txt";
             manifest.entries.push_back({"Docs/e.txt", 1, std::string(64, '0')});
         },
         {},
         {false, true, true, true, false},
         {"missing Docs/A.txt", "missing Docs/e.txt", "extra Docs/a.txt"}},
        {"a size that differs from the manifest",
         [this] { manifest.entries[1].size = 4; },
         {},
         {true, false, true, true},
         {"mismatch Docs/b.txt size in image 5 != expected 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a complete, undamaged copy of the image and from the original
        // manifest.
        fs::remove(followed);
        // The copy restores the manifest after cases that edit it, so later cases see the original
        // entries.
        Manifest kept = manifest;
        write_out(0, bytes.size());
        if (c.before_follow) c.before_follow();
        // Cases with a `before_follow` change are followed only after that change, so its
        // `matched` flags already show which files failed early.
        EarlyImageHashes early = follow();
        EXPECT_EQ(early.matched, c.proved);
        if (c.after_follow) c.after_follow();
        VerifyOptions options;
        options.early_hashes = &early;
        auto report = verify_image(followed, manifest, options);
        EXPECT_FALSE(report.passed);
        EXPECT_THAT(issue_lines(report), ::testing::UnorderedElementsAreArray(c.issues));
        manifest = kept;
    }
}

TEST_F(GrowingImageTest, AStopOrAWriterThatNeverWroteEndsTheCheckWithNothingProved) {
    // The image never appears: the writer ended (failed) or the run stopped while it waited.
    EXPECT_TRUE(follow().matched.empty());
    // The stop flag is read from the check's own waiting, so it is atomic.
    std::atomic<bool> stop = false;
    ImageCheckWhileWritten waiting(followed, [&stop] { return stop.load(); });
    // The file stops one byte short of a.txt's end, so not even the first file can be proved.
    write_out(0, end_of("alpha") - 1);
    for (const auto& entry : manifest.entries) waiting.add(entry);
    // Gives the check time to wait on the incomplete file before the stop is raised;
    // `image_complete` is never called, so only the stop ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    auto early = waiting.finish();
    EXPECT_EQ(std::count(early.matched.begin(), early.matched.end(), true), 0);
}

TEST(ContentChecksum, TheSameWhateverTheChunksAndDifferentForAnyChangedByte) {
    std::string data(1000, '\0');
    // A fixed seed gives the same random data on every run.
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    // Feeds text in pieces of chunk bytes, the last one shorter, e.g. 1000 bytes in chunks of 7 is
    // 142 pieces of 7 and one of 6.
    auto sum = [](const std::string& text, std::size_t chunk) {
        ContentChecksum checksum;
        for (std::size_t at = 0; at < text.size(); at += chunk)
            checksum.update(reinterpret_cast<const std::uint8_t*>(text.data()) + at, std::min(chunk, text.size() - at));
        return checksum.value();
    };
    const std::uint64_t whole = sum(data, data.size());
    // The chunk sizes include 32 and 33 and a single byte, so pieces both align with and cross
    // 32-byte boundaries; every split must give the same value as one update.
    for (std::size_t chunk : {1, 7, 32, 33, 999}) EXPECT_EQ(sum(data, chunk), whole) << chunk;
    // The changed positions include both sides of the 32-byte boundary and the last bytes of the
    // data.
    for (std::size_t at : {0, 31, 32, 500, 992, 999}) {
        std::string changed = data;
        changed[at] ^= 1;
        EXPECT_NE(sum(changed, 64), whole) << at;
    }
    // Dropping the last byte must change the value.
    EXPECT_NE(sum(data.substr(0, 999), 64), whole);
    // 32 and 33 zero bytes must differ, so the value depends on the length and not only on the
    // byte values.
    EXPECT_NE(sum(std::string(32, '\0'), 32), sum(std::string(33, '\0'), 32));
}

}  // namespace
}  // namespace kelvora

namespace kelvora {
namespace {

/// Enough files of our own writer that the check reads far ahead of its report, some of several chunks.
class ManyFilesImageTest : public ::testing::Test {
protected:
    // 700 files is enough for the check to read far ahead of its report.
    static constexpr int FILES = 700;

    // Sizes: a multiple of 7 gives an empty file; otherwise i % 50 == 1 gives 1.5 MiB, which spans
    // two 1 MiB chunks; otherwise the size is i*13 % 5000 bytes. For example, file 3 is 39 bytes:
    // "FILE-003-" padded with 'd'.
    static std::string content(int i) {
        std::size_t size = i % 7 == 0 ? 0 : i % 50 == 1 ? 3 * 1048576 / 2 : static_cast<std::size_t>(i * 13 % 5000);
        std::string text = fmt::format("FILE-{:03d}-", i);
        text.resize(std::max(size, text.size()), static_cast<char>('a' + i % 26));
        // The label is never shorter than the text, so small sizes are raised to the label's
        // length, while size 0 still yields an empty file.
        return size == 0 ? std::string() : text;
    }

    void SetUp() override {
        discimage::ImageWriter writer({.iso_volume_id = "MANY", .udf_volume_id = "MANY"});
        auto folder = writer.add_directory(discimage::ROOT_NODE, "Many", "MANY");
        for (int i = 0; i < FILES; ++i) {
            const std::string name = fmt::format("f{:03d}.bin", i);
            writer.add_file(folder, name, fmt::format("F{:03d}.BIN", i), temp.write("src/Many/" + name, content(i)));
        }
        image = temp / "many.iso";
        writer.write(image);
        Project project;
        project.add_paths({temp / "src/Many"});
        manifest = build_manifest(project.items);
        // Every file, empty ones included, must appear in the manifest.
        ASSERT_EQ(manifest.entries.size(), static_cast<std::size_t>(FILES));
    }

    testing::TempDir temp;
    fs::path image;
    Manifest manifest;
};

TEST_F(ManyFilesImageTest, FaultsAreReportedInManifestOrderWhicheverThreadReadThem) {
    std::string bytes = testing::read_all(image);
    // One byte each: near the start, past the first few hundred files, and in the second chunk of a large file.
    for (auto [file, offset] : {std::pair{3, 20}, std::pair{257, 11}, std::pair{601, 1048576 + 5}}) {
        // The "FILE-nnn-" label is the first thing in each file, so it locates that file's data in
        // the image.
        auto at = bytes.find(fmt::format("FILE-{:03d}-", file));
        ASSERT_NE(at, std::string::npos) << file;
        // The offsets stay inside each file. File 257 is 3341 bytes. File 601 is 1.5 MiB, so
        // 1048576+5 lands in its second chunk.
        bytes[at + static_cast<std::size_t>(offset)] ^= 0x20;
    }
    std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
    std::vector<std::int64_t> progress;
    int polls = 0;
    VerifyOptions options;
    options.progress = [&](std::int64_t done, std::int64_t) { progress.push_back(done); };
    // Counts every cancel poll and never asks for a stop.
    options.cancel = [&] {
        ++polls;
        return false;
    };
    auto report = verify_image(image, manifest, options);
    // A stop is asked before every entry and every chunk, however the workers ran: a time budget depends on it.
    int chunks = 0;
    // Ceiling of each size in 1 MiB units, e.g. 1572864 bytes is 2 chunks and an empty file is 0,
    // which is why every entry adds its own poll on top.
    for (const auto& entry : manifest.entries) chunks += static_cast<int>((entry.size + (1 << 20) - 1) >> 20);
    EXPECT_EQ(polls, FILES + chunks);
    EXPECT_THAT(issue_lines(report), ElementsAre("mismatch Many/f003.bin content differs from manifest",
                                                 "mismatch Many/f257.bin content differs from manifest",
                                                 "mismatch Many/f601.bin content differs from manifest"));
    EXPECT_EQ(report.checked_files, FILES);
    EXPECT_EQ(report.verified_files, FILES - 3);
    EXPECT_EQ(report.checked_bytes, manifest.total_bytes());
    // Progress must never go backwards, even when workers finish out of order, and it must end
    // exactly at the manifest's total.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), manifest.total_bytes());
}

TEST_F(ManyFilesImageTest, AStopWhileFilesAreReadAheadEndsTheCheckCleanly) {
    std::atomic<bool> stop = false;
    VerifyOptions options;
    options.cancel = [&] { return stop.load(); };
    options.progress = [&](std::int64_t done, std::int64_t total) {
        // Stops once more than half the bytes are reported done.
        if (done > total / 2) stop = true;
    };
    auto report = verify_image(image, manifest, options);
    // A stopped check is cancelled and not passed, but it reports no issues for files it never
    // reached.
    EXPECT_TRUE(report.cancelled);
    EXPECT_FALSE(report.passed);
    // Read-ahead work left unreported at the stop must not turn into issues.
    EXPECT_TRUE(report.issues.empty());
    EXPECT_GT(report.checked_files, 0);
    EXPECT_LT(report.checked_files, FILES);
    EXPECT_LT(report.checked_bytes, manifest.total_bytes());
    // Nothing is left over from the stopped check.
    EXPECT_TRUE(verify_image(image, manifest).passed);
}

}  // namespace
}  // namespace kelvora
