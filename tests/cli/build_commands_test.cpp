/*
 * Command-line tests of "builders" and "build", run through run(), which returns an exit status
 * and the captured standard output and error. They check the output lines, the built image through
 * the UDF reading helpers, and the manifest. They also check that every refusal exits with status
 * 2, prints exactly one error line, and leaves existing files untouched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/cli_run.h"
#include "core/app.h"
#include "filesystem/image_contents.h"
#include "support/source_changes.h"
#include "support/temp_dir.h"
#include "verify/manifest.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(BuildersCommand, ListsTheUdfBuilder) {
    auto result = run({"builders"});
    EXPECT_EQ(result.status, 0);
    // Compares the exact line, so any change to the builder's name, version or description fails
    // this test.
    EXPECT_EQ(result.out, "[ok]   udf-bridge: UDF (discimage 1.0, UDF 2.60 bridge (ISO9660+RockRidge+UDF))\n");
    EXPECT_EQ(result.err, "");
}

TEST(BuildCommand, BuildsValidatesAndWritesTheManifest) {
    testing::TempDir dir;
    dir.write("Photos/a.jpg", "jpeg bytes");
    // A name with a space and quotes checks that such names survive both into the image and into
    // the manifest.
    dir.write("Photos/sub/b \"q\".txt", "b");
    fs::path image = dir / "out" / "disc.iso";
    fs::path manifest = dir / "meta" / "disc.jsonl";
    auto result = run({"build", "--label", "Holiday", "--output", image.string(), "--manifest", manifest.string(),
                       "--dry-run", (dir / "Photos").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    std::string line;
    // The output order is fixed: the size estimate, the built line, then the manifest line.
    std::getline(lines, line);
    EXPECT_THAT(line, StartsWith("Estimated image size: "));
    std::getline(lines, line);
    EXPECT_EQ(line, "Built " + image.string() + " (" + std::to_string(fs::file_size(image)) +
                        " bytes, builder udf-bridge 1.0)");
    std::getline(lines, line);
    EXPECT_EQ(line, "Manifest written to " + manifest.string());

    EXPECT_EQ(read_udf_label(image), "Holiday");
    // Sizes come from the written contents: "jpeg bytes" is 10 bytes and "b" is 1.
    EXPECT_EQ(list_udf_tree(image), (ImageListing{{"/Photos/a.jpg", 10}, {"/Photos/sub/b \"q\".txt", 1}}));
    Manifest written = load_manifest(manifest);
    ASSERT_EQ(written.entries.size(), 2u);
    EXPECT_EQ(written.entries[0].relpath, "Photos/a.jpg");
    EXPECT_EQ(written.entries[0].sha256, sha256_hex("jpeg bytes"));
    EXPECT_EQ(written.source_files, 2);
}

TEST(BuildCommand, OverwritesTheImageOrTheManifestOnlyWithForce) {
    testing::TempDir dir;
    fs::path source = dir.write("a.txt", "a");
    fs::path image = dir / "x.iso";
    fs::path manifest = dir / "x.jsonl";
    const std::vector<std::string> build{"build", "--output", image.string(), "--manifest", manifest.string()};
    auto with = [&](std::vector<std::string> extra) {
        auto args = build;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(source.string());
        return run(args);
    };
    // Whichever of the two exists already, nothing is written without --force.
    for (const auto& existing : {image, manifest}) {
        SCOPED_TRACE(existing);
        fs::remove(image);
        fs::remove(manifest);
        dir.write(existing.filename().string(), "keep me");
        auto refused = with({});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "error: refusing to overwrite existing " + existing.string() + " (use --force)\n");
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(testing::read_all(existing), "keep me");
        // Exactly one of the two files exists, the kept one, so a refused build creates nothing.
        EXPECT_EQ(fs::exists(image) + fs::exists(manifest), 1);
        auto forced = with({"--force"});
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_NE(testing::read_all(existing), "keep me");
    }
}

TEST(BuildCommand, SaysWhatTheScanLeftOut) {
    testing::TempDir dir;
    dir.write("Photos/a.jpg", "jpeg bytes");
    fs::create_symlink(dir / "nowhere", dir / "Photos/dangling");
    // One dangling link and 12 empty folders make 13 skipped entries. The message names the link
    // and the first 9 folders (00 to 08), then "and 3 more".
    for (int i = 0; i < 12; ++i) dir.mkdir(fmt::format("Photos/empty-{:02}", i));
    fs::path image = dir / "x.iso";
    auto result = run({"build", "--output", image.string(), (dir / "Photos").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string photos = (dir / "Photos").string() + "/";
    std::string expected = "skipped 13 entries: " + photos + "dangling (broken symbolic link)";
    for (int i = 0; i < 9; ++i) expected += fmt::format(", {}empty-{:02} (empty folder)", photos, i);
    EXPECT_EQ(result.err, expected + ", and 3 more (kelvora project-info lists them all)\n");
    EXPECT_EQ(list_udf_tree(image), (ImageListing{{"/Photos/a.jpg", 10}}));
}

TEST(BuildCommand, DefaultOutputIsBurnIsoInTheCacheDirectory) {
    testing::TempDir dir;
    fs::path source = dir.write("a.txt", "a");
    // The variable is saved and restored, and cache_dir() is read while it is still set, so the
    // expected path matches the one the build used.
    const char* previous = std::getenv("KELVORA_HOME");
    std::string saved = previous ? previous : "";
    ::setenv("KELVORA_HOME", (dir / "home").c_str(), 1);
    auto result = run({"build", source.string()});
    fs::path expected = cache_dir() / "burn.iso";
    if (previous)
        ::setenv("KELVORA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("KELVORA_HOME");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_regular_file(expected));
    EXPECT_THAT(result.out, HasSubstr("Built " + expected.string() + " ("));
}

TEST(BuildCommand, FailuresEndInOneErrorLine) {
    testing::TempDir dir;
    fs::path source = dir.write("a.txt", "a");
    fs::path image = dir / "x.iso";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Every case must exit with 2, print this exact line, and create no image. The 33-character
    // label is one over the limit of 32.
    const Case cases[] = {
        {{"build", "--label", std::string(33, 'L'), "--output", image.string(), source.string()},
         "error: image build failed: Label is 33 characters. Kelvora v0.1 supports at most 32 (the label is stored "
         "unmodified; it is never silently truncated). Shorten it and try again.\n"},
        {{"build", "--filesystem", "nope", "--output", image.string(), source.string()},
         "error: Unknown filesystem builder: 'nope'\n"},
        {{"build", "--filesystem", "iso9660-xorriso", "--output", image.string(), source.string()},
         "error: Unknown filesystem builder: 'iso9660-xorriso'\n"},
        {{"build", "--output", image.string(), "--manifest", image.string(), source.string()},
         "error: --manifest and --output name the same file\n"},
        {{"build", "--force", "--output", source.string(), source.string()},
         "error: refusing to write the image over the source file " + source.string() + "\n"},
        {{"build", "--manifest", source.string(), "--output", image.string(), source.string()},
         "error: refusing to write the manifest over the source file " + source.string() + "\n"},
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.status, 2) << c.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(fs::exists(image)) << c.err;
    }
    // Cases that name the source as the output or manifest file must leave its contents unchanged.
    EXPECT_EQ(testing::read_all(source), "a");
    auto missing = run({"build", "--output", image.string(), (dir / "missing").string()});
    EXPECT_EQ(missing.status, 2);
    // Only the start of this message is checked, because the rest comes from the failing scan.
    EXPECT_THAT(missing.err, StartsWith("error ("));
}

TEST(BuildCommand, NameUdfCannotStoreSaysWhichAndWhy) {
    struct Case {
        std::string name;
        std::size_t identifier_bytes;  // compression byte + 8 or 16 bits per character
        bool folder;
    };
    // Worked sizes: 255 ASCII characters give 1 + 255 = 256; the Greek letter makes 201
    // sixteen-bit characters, 1 + 402 = 403; the emoji's pair plus 200 letters is 202 units, 1 +
    // 404 = 405.
    const Case cases[] = {
        {std::string(255, 'n'), 256, false},
        {"\xce\xb1" + std::string(200, 'a'), 403, false},          // one Greek letter makes every character 16-bit
        {"\xf0\x9f\x93\x80" + std::string(200, 'a'), 405, false},  // an emoji takes a surrogate pair
        {std::string(255, 'd'), 256, true},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        // The folder case puts a file inside, since an empty folder would be skipped rather than
        // rejected.
        dir.write("Photos/" + c.name + (c.folder ? "/inside.txt" : ""), "x");
        fs::path image = dir / "x.iso";
        auto result = run({"build", "--output", image.string(), (dir / "Photos").string()});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "error: image build failed: Failed to create the UDF image. Failed to add " +
                                  std::string(c.folder ? "folder" : "file") + " to image: Photos/" + c.name +
                                  ": name too long for UDF (" + std::to_string(c.identifier_bytes) +
                                  " bytes as a file identifier, at most 255): " + c.name + "\n");
    }
}

TEST(BuildCommand, ASourceRewrittenWhileItIsReadIsNamed) {
    testing::TempDir dir;
    fs::path big = dir.write("Photos/big.bin", std::string(3 * testing::MIB, 'g'));
    testing::date_back(big);
    Context context;
    // The hook changes the big file once, between reads of the source, so the build sees it change
    // partway through.
    context.engine.between_source_reads = testing::change_once(big, testing::changes_in_place().front().apply);
    auto result = run({"build", "--output", (dir / "x.iso").string(), (dir / "Photos").string()}, context);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "error: image build failed: Photos/big.bin changed while it was being read\n");
}

TEST(BuildCommand, NeverWritesIntoSpecialFilesEvenWithForce) {
    testing::TempDir dir;
    fs::path source = dir.write("a.txt", "a");
    fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    std::vector<std::pair<fs::path, std::string>> targets = {
        {dir.path(), "it is a directory"},
        {"/dev/null", "it is a character device"},
        {fifo, "it is a named pipe"},
        {dir / "dangling", "it is a dangling symbolic link"},
    };
    // A block device node without a driver behind it (major 240 is for local use), where we may make one.
    fs::path block = dir / "block";
    // Making the node can fail without the needed privilege; the block device case is then left
    // out.
    if (::mknod(block.c_str(), S_IFBLK | 0600, makedev(240, 0)) == 0)
        targets.emplace_back(block, "it is a block device");
    for (const auto& [target, reason] : targets) {
        // Each special target is refused even with --force, both as the output image and as the
        // manifest.
        auto as_output = run({"build", "--force", "--output", target.string(), source.string()});
        EXPECT_EQ(as_output.status, 2) << target;
        EXPECT_EQ(as_output.err, "error: refusing to write the image to " + target.string() + ": " + reason + "\n");
        EXPECT_EQ(as_output.out, "");
        fs::path image = dir / "ok.iso";
        auto as_manifest =
            run({"build", "--force", "--output", image.string(), "--manifest", target.string(), source.string()});
        EXPECT_EQ(as_manifest.status, 2) << target;
        EXPECT_EQ(as_manifest.err,
                  "error: refusing to write the manifest to " + target.string() + ": " + reason + "\n");
        EXPECT_FALSE(fs::exists(image));  // refused before building
    }
    // The link's target never appears, so neither refusal wrote through the dangling link.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace kelvora
