// A disc that proves itself, checked by the readers it is meant for: 7-Zip (the UDF tree), xorriso (the Rock
// Ridge tree), coreutils' sha256sum, and `kelvora verify` with the manifest the image carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cli/cli.h"
#include "cli/cli_run.h"
#include "discimage/image_reader.h"
#include "support/temp_dir.h"
#include "verify/embedded_proof.h"
#include "verify/manifest.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// True only when the shell's command -v exits 0; the name goes into the command unquoted.
bool have(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// Exit status and combined output of a shell command.
std::pair<int, std::string> shell(const std::string& command, const fs::path& output) {
    // Both streams go to one file, read back afterwards; a command ended by a signal gives -1
    // instead of an exit status.
    int raw = std::system((command + " >'" + output.string() + "' 2>&1").c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::read_all(output)};
}

// Inverts every bit of one byte in place; opening for both input and output keeps the file from
// being truncated.
void flip_byte(const fs::path& image, std::uint64_t offset) {
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    char byte = 0;
    file.read(&byte, 1);
    file.seekp(static_cast<std::streamoff>(offset));
    // Full inversion guarantees the new byte differs from the old one, whatever it was.
    byte = static_cast<char>(~byte);
    file.write(&byte, 1);
}

class EmbedManifestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The backslash and newline names make sha256sum escape them, which is why its output
        // shows a leading backslash and "\n".
        temp.write("Docs/a.txt", "alpha");
        temp.write("Docs/back\\slash.txt", "bravo");
        temp.write("Docs/new\nline.txt", "charlie");
        // With the three small files, 5 + 5 + 7 + 300000 = 300017 bytes in four files, reported as
        // "300.0 kB".
        temp.write("Docs/sub/big.bin", std::string(300000, 'x'));
        image = temp / "disc.iso";
    }

    // Extra options go before the source folder, which always comes last.
    kelvora::Run build(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"build", "--embed-manifest", "--label", "PROOF", "--output", image.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((temp / "Docs").string());
        return run(args);
    }

    // `sha256sum -c` run in the extraction's top folder, as the note says.
    std::pair<int, std::string> check_sums(const fs::path& extracted) {
        return shell("cd '" + extracted.string() + "' && sha256sum -c KELVORA-PROOF/SHA256SUMS", temp / "sums.out");
    }

    // Extracts into a fresh folder per reader, 7z into its working folder and xorriso from the
    // Rock Ridge tree, then checks the sums there; an extraction failure is reported but the sums
    // still run.
    std::pair<int, std::string> extract_and_check(const std::string& reader) {
        fs::path dir = temp / ("x-" + reader);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string command =
            reader == "7z" ? "cd '" + dir.string() + "' && 7z x -y -bd '" + image.string() + "'"
                           : "xorriso -osirrox on -indev '" + image.string() + "' -extract / '" + dir.string() + "'";
        auto [status, output] = shell(command, temp / "extract.out");
        EXPECT_EQ(status, 0) << output;
        return check_sums(dir);
    }

    testing::TempDir temp;
    fs::path image;
};

TEST_F(EmbedManifestTest, RealReadersCheckTheDiscAndFindAFlippedByte) {
    if (!have("7z") || !have("xorriso") || !have("sha256sum")) GTEST_SKIP() << "7z, xorriso or sha256sum missing";
    // --manifest also writes a copy of the manifest outside the image, used for the fingerprint
    // and a second verify.
    fs::path copy = temp / "copy.jsonl";
    auto built = build({"--manifest", copy.string()});
    ASSERT_EQ(built.status, 0) << built.err;
    // The fingerprint ends the output and is the digest of the manifest's exact bytes, wherever it is kept.
    const std::string fingerprint = manifest_fingerprint(testing::read_all(copy));
    EXPECT_THAT(built.out, ::testing::EndsWith("Manifest fingerprint: " + fingerprint + "\n"));

    for (const std::string reader : {"7z", "xorriso"}) {
        auto [status, output] = extract_and_check(reader);
        EXPECT_EQ(status, 0) << reader << ": " << output;
        EXPECT_THAT(output, HasSubstr("Docs/sub/big.bin: OK")) << reader;
        EXPECT_THAT(output, HasSubstr("\\Docs/new\\nline.txt: OK")) << reader;
        // SHA256SUMS covers the embedded manifest too, so a damaged manifest is caught by
        // sha256sum alone.
        EXPECT_THAT(output, HasSubstr("KELVORA-PROOF/source-manifest.jsonl: OK")) << reader;
    }
    // Given only the image, verify falls back to the manifest embedded in it.
    auto verified = run({"verify", image.string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out,
              "PASS: 4 file(s), 300.0 kB verified\n"
              "Verified against the manifest embedded in the target: "
              "KELVORA-PROOF/source-manifest.jsonl (" +
                  fingerprint + ")\n");
    // The proof files are never extra, also against a manifest given by hand.
    EXPECT_EQ(run({"verify", copy.string(), image.string()}).out, "PASS: 4 file(s), 300.0 kB verified\n");

    // Finds where big.bin's data sits in the image through the UDF tree, then damages one byte
    // 1000 bytes into its first extent.
    auto extents = discimage::ImageReader::open(image).file_extents(discimage::NameSpace::UDF, "/Docs/sub/big.bin");
    ASSERT_FALSE(extents.empty());
    flip_byte(image, extents.front().offset + 1000);
    // Both readers now fail on big.bin yet pass a.txt, showing the flip hit only that file's data
    // and that both trees read the same bytes.
    for (const std::string reader : {"7z", "xorriso"}) {
        auto [status, output] = extract_and_check(reader);
        EXPECT_NE(status, 0) << reader;
        EXPECT_THAT(output, HasSubstr("Docs/sub/big.bin: FAILED")) << reader;
        EXPECT_THAT(output, HasSubstr("Docs/a.txt: OK")) << reader;
    }
    auto failed = run({"verify", image.string()});
    // Content mismatch exits 3, apart from the 2 used for a missing manifest or target.
    EXPECT_EQ(failed.status, 3);
    EXPECT_THAT(failed.out, StartsWith("FAIL: 3 file(s)"));
    EXPECT_THAT(failed.out, HasSubstr("  mismatch: Docs/sub/big.bin content differs from manifest\n"));
}

// The lowercase source folder still collides with the reserved KELVORA-PROOF, so the build exits 2
// and writes no image.
TEST_F(EmbedManifestTest, ASourceInTheProofFolderIsRefused) {
    temp.write("Docs/x.txt", "x");
    temp.write("kelvora-proof/notes.txt", "mine");
    auto refused = run({"build", "--embed-manifest", "--output", image.string(), (temp / "Docs").string(),
                        (temp / "kelvora-proof").string()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, StartsWith("error: The source "));
    EXPECT_THAT(refused.err, HasSubstr("would be placed at kelvora-proof/notes.txt on the disc, but the folder "
                                       "KELVORA-PROOF at the disc root is reserved"));
    EXPECT_FALSE(fs::exists(image));
    // Without the option the folder is an ordinary source.
    EXPECT_EQ(run({"build", "--output", image.string(), (temp / "kelvora-proof").string()}).status, 0);
}

// An image built without --embed-manifest cannot be verified alone, and a missing target gives the
// same status 2 with its own message.
TEST_F(EmbedManifestTest, VerifyWithoutAManifestNeedsAnEmbeddedOne) {
    ASSERT_EQ(run({"build", "--output", image.string(), (temp / "Docs").string()}).status, 0);
    auto plain = run({"verify", image.string()});
    EXPECT_EQ(plain.status, 2);
    EXPECT_THAT(plain.err, HasSubstr("carries no embedded manifest (KELVORA-PROOF/source-manifest.jsonl)"));
    auto missing = run({"verify", (temp / "nothing.iso").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("Verification target not found"));
}

}  // namespace
}  // namespace kelvora
