/*
 * Tests the proof folder written beside the sources on a disc, and how verification treats it.
 * Covered are the sha256sum line format, agreement with the real sha256sum tool, refusal of
 * sources that would land in the reserved folder, and verification of a disc copy. The
 * ProofVerifyTest fixture builds a manifest from two sources, copies the sources into "disc" and
 * writes proof_files there. Each test then alters the disc and reads verify_target's issues as
 * "kind path detail" strings. An optional fingerprint ties the embedded manifest to the run that
 * wrote it.
 */
#include "verify/embedded_proof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "core/project.h"
#include "core/sha256.h"
#include "support/temp_dir.h"
#include "verify/verifier.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts the lines into a set so the comparison ignores their order. getline drops each newline, and
// empty text gives an empty set.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// Only a backslash or a newline in the path makes the line escaped. The line then starts with a
// backslash, each backslash is doubled and each newline becomes "\n", so "both\\\n" ends as
// "both\\\\\\n". Tabs, spaces and UTF-8 stay raw, and two spaces always separate digest from path.
TEST(Sha256SumsTest, EscapesOnlyWhatCoreutilsEscapes) {
    const std::string digest(64, 'a');
    struct Case {
        std::string path, line;
    } cases[] = {
        {"Docs/plain name.txt", digest + "  Docs/plain name.txt\n"},
        {"tab\there", digest + "  tab\there\n"},
        {"caf\xc3\xa9", digest + "  caf\xc3\xa9\n"},
        {"back\\slash", "\\" + digest + "  back\\\\slash\n"},
        {"new\nline", "\\" + digest + "  new\\nline\n"},
        {"both\\\n", "\\" + digest + "  both\\\\\\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256sums_line(digest, c.path), c.line) << c.path;
}

// The real coreutils writes the same lines for awkward names, and reads ours back.
TEST(Sha256SumsTest, CoreutilsWritesAndChecksTheSameLines) {
    // `command -v` exits non-zero when the tool is not on PATH, so the test is skipped rather than
    // failed.
    if (std::system("command -v sha256sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "sha256sum is not installed";
    testing::TempDir temp;
    Manifest manifest;
    // One name per escaping case: backslash, newline, plain with a space, and tab.
    for (const std::string name : {"back\\slash.txt", "new\nline.txt", "plain name.txt", "tab\tname"}) {
        const std::string content = "content of " + name;
        temp.write("disc/Files/" + name, content);
        manifest.entries.push_back({"Files/" + name, static_cast<std::int64_t>(content.size()), sha256_hex(content)});
    }
    // Sorts the entries by relpath, the order in which parse_manifest returns entries.
    std::sort(manifest.entries.begin(), manifest.entries.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.relpath < b.relpath; });
    const std::string manifest_text = manifest.to_text();
    temp.write(std::string("disc/") + PROOF_MANIFEST, manifest_text);
    const std::string sums = sha256sums_text(manifest, manifest_text);
    temp.write(std::string("disc/") + PROOF_SUMS, sums);

    const std::string dir = (temp / "disc").string();
    ASSERT_EQ(std::system(("cd '" + dir + "' && sha256sum -- Files/* KELVORA-PROOF/source-manifest.jsonl >'" +
                           (temp / "theirs").string() + "'")
                              .c_str()),
              0);
    EXPECT_EQ(lines_of(sums), lines_of(testing::read_all(temp / "theirs")));
    // -c reads our escaped lines back, and exit status 0 means every listed file hashed to its
    // recorded digest.
    EXPECT_EQ(std::system(("cd '" + dir + "' && sha256sum --quiet -c KELVORA-PROOF/SHA256SUMS").c_str()), 0);
    // The last line covers the manifest itself, by the fingerprint printed when the disc was written.
    EXPECT_THAT(sums,
                ::testing::EndsWith(manifest_fingerprint(manifest_text).substr(7) + "  " + PROOF_MANIFEST + "\n"));
}

// The reserved name matches only as the first path component, ignoring case.
// "kelvora-proof/notes.txt" is refused, while "KELVORA-PROOFS", a deeper "Docs/KELVORA-PROOF" and
// the bare prefix "KELVORA" pass.
TEST(ProofFolderTest, SourcesInTheFolderPlaceAreRefused) {
    struct Case {
        std::string relpath;
        bool refused;
    } cases[] = {
        {"KELVORA-PROOF", true},           {"KELVORA-PROOF/SHA256SUMS", true},
        {"kelvora-proof/notes.txt", true}, {"KELVORA-PROOFS/notes.txt", false},
        {"Docs/KELVORA-PROOF/a", false},   {"KELVORA", false},
    };
    for (const auto& c : cases) {
        auto refusal = proof_folder_collision({{"/src/" + c.relpath, c.relpath, 1, 1}});
        EXPECT_EQ(refusal.has_value(), c.refused) << c.relpath;
        if (refusal) {
            EXPECT_THAT(*refusal, HasSubstr("would be placed at " + c.relpath));
            EXPECT_THAT(*refusal, HasSubstr("the folder KELVORA-PROOF at the disc root is reserved"));
        }
    }
}

// A copy of the sources with the proof folder written beside them, as a disc with an embedded manifest holds.
class ProofVerifyTest : public ::testing::Test {
protected:
    // The backslash in "b\c.txt" makes this source's SHA256SUMS line an escaped one. The manifest
    // is built before the copy, so the disc holds exactly the hashed sources plus the proof files.
    void SetUp() override {
        temp.write("src/Docs/a.txt", "alpha");
        temp.write("src/Docs/b\\c.txt", "bravo");
        Project project;
        project.add_paths({temp / "src/Docs"});
        manifest = build_manifest(project.items);
        manifest_text = manifest.to_text();
        fs::copy(temp / "src", temp / "disc", fs::copy_options::recursive);
        for (const auto& file : proof_files(manifest, manifest_text)) temp.write("disc/" + file.relpath, file.content);
        // Every proof file is checked by something: the manifest by its fingerprint, the others by content.
        EXPECT_EQ(proof_placeholders(project.items).size(), proof_files(manifest, manifest_text).size());
    }

    // Without a fingerprint the proof folder is checked only for agreement among its own files.
    // With one, the manifest file must also match that fingerprint. An empty result is required to
    // mean the report passed.
    std::vector<std::string> issues(const std::optional<std::string>& fingerprint = std::nullopt) {
        VerifyOptions options;
        options.proof_fingerprint = fingerprint;
        auto report = verify_target(temp / "disc", manifest, options);
        EXPECT_EQ(report.verified_files, 2) << "proof files are not counted as sources";
        std::vector<std::string> out;
        for (const auto& issue : report.issues) out.push_back(issue.kind + " " + issue.path + " " + issue.detail);
        EXPECT_EQ(report.passed, out.empty());
        return out;
    }

    testing::TempDir temp;
    Manifest manifest;
    std::string manifest_text;
};

TEST_F(ProofVerifyTest, TheFolderIsCheckedAndNeverExtra) {
    EXPECT_THAT(issues(), ElementsAre());
    EXPECT_THAT(issues(manifest_fingerprint(manifest_text)), ElementsAre());

    temp.write(std::string("disc/") + PROOF_FOLDER + "/stray.txt", "x");
    // The detail is empty, hence the trailing space. The known proof files are never reported as
    // extra, but any other file in the folder is.
    EXPECT_THAT(issues(), ElementsAre("extra KELVORA-PROOF/stray.txt "));
}

TEST_F(ProofVerifyTest, AlteredProofFilesAreFound) {
    // A well-formed line with a digest of all '0' for a real source still disagrees with the
    // embedded manifest.
    temp.write(std::string("disc/") + PROOF_SUMS, sha256sums_line(std::string(64, '0'), "Docs/a.txt"));
    EXPECT_THAT(issues(), ElementsAre("mismatch KELVORA-PROOF/SHA256SUMS does not match the embedded manifest"));

    // Another run's manifest: readable and consistent, but not the one this run wrote.
    fs::remove(temp / "disc" / PROOF_SUMS);
    // Only the created field differs, so the proof files agree with each other but hash to a
    // different fingerprint.
    Manifest other = manifest;
    other.created_utc = "2001-01-01T00:00:00Z";
    for (const auto& file : proof_files(other, other.to_text())) temp.write("disc/" + file.relpath, file.content);
    EXPECT_THAT(issues(), ElementsAre());
    EXPECT_THAT(issues(manifest_fingerprint(manifest_text)),
                ElementsAre("mismatch KELVORA-PROOF/source-manifest.jsonl not the manifest that was written"));

    // With the folder gone, only a supplied fingerprint makes its absence an issue.
    fs::remove_all(temp / "disc" / PROOF_FOLDER);
    EXPECT_THAT(issues(), ElementsAre());
    EXPECT_THAT(issues(manifest_fingerprint(manifest_text)),
                ElementsAre("missing KELVORA-PROOF/source-manifest.jsonl "));
}

// The fingerprint is "sha256:" plus the hash of the exact file text. A folder without proof files
// gives an empty result, but an unreadable manifest throws instead.
TEST_F(ProofVerifyTest, ReadsTheEmbeddedManifestOfAFolder) {
    auto embedded = read_embedded_manifest(temp / "disc");
    ASSERT_TRUE(embedded);
    EXPECT_EQ(embedded->manifest.entries, manifest.entries);
    EXPECT_EQ(embedded->fingerprint, "sha256:" + sha256_hex(manifest_text));
    EXPECT_FALSE(read_embedded_manifest(temp / "src"));
    temp.write(std::string("disc/") + PROOF_MANIFEST, "not a manifest\n");
    EXPECT_THROW(read_embedded_manifest(temp / "disc"), ManifestError);
}

}  // namespace
}  // namespace kelvora
