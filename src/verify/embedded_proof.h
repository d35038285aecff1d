// A disc that proves itself: a folder at the disc root holds the source manifest, a SHA256SUMS file that
// coreutils' `sha256sum -c` reads from the disc's mount point, and a note saying how to check the disc. The
// folder is made in memory and added to the image beside the sources; verification checks it and never counts
// its files as extra.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"
#include "filesystem/builder.h"
#include "filesystem/image_contents.h"
#include "verify/manifest.h"

namespace kelvora {

inline constexpr const char* PROOF_FOLDER = "KELVORA-PROOF";
inline constexpr const char* PROOF_MANIFEST = "KELVORA-PROOF/source-manifest.jsonl";
inline constexpr const char* PROOF_SUMS = "KELVORA-PROOF/SHA256SUMS";
inline constexpr const char* PROOF_NOTE = "KELVORA-PROOF/README.txt";
/// The largest proof file read back from a target.
inline constexpr std::int64_t MAX_PROOF_FILE_BYTES = std::int64_t{512} << 20;

/// One line of a SHA256SUMS file in the form `sha256sum -c` reads: a name holding a backslash or a line feed
/// is written with "\\" and "\n" and the line starts with a backslash.
std::string sha256sums_line(std::string_view sha256, std::string_view path);
/// A line per manifest entry, then one for the manifest file itself, whose bytes are `manifest_text`.
std::string sha256sums_text(const Manifest& manifest, std::string_view manifest_text);
/// How to check the disc, in plain text.
std::string proof_note_text();
/// The manifest file (exactly `manifest_text`), SHA256SUMS and the note.
std::vector<ExtraFile> proof_files(const Manifest& manifest, const std::string& manifest_text);
/// "sha256:" and the SHA-256 of the manifest file's exact bytes.
std::string manifest_fingerprint(std::string_view manifest_text);

/// Whether a disc path lies in the proof folder; the folder's name is compared without regard to ASCII case,
/// as case-insensitive readers would merge the two.
bool in_proof_folder(std::string_view relpath);
/// The refusal of a project with a source in the proof folder's place, or absent.
std::optional<std::string> proof_folder_collision(const std::vector<ProjectItem>& items);
/// Stand-ins for the proof files, at least as large as they will be, for estimates of the image size.
std::vector<ProjectItem> proof_placeholders(const std::vector<ProjectItem>& items);

/// Reads one file of a target by disc path: absent when the target does not hold it; throws when it cannot
/// be read or is larger than MAX_PROOF_FILE_BYTES.
using TargetFileReader = std::function<std::optional<std::string>(const std::string& relpath)>;

/// Readers of a folder target and of an opened image (both must outlive the reader).
TargetFileReader directory_file_reader(const std::filesystem::path& dir);
TargetFileReader image_file_reader(const discimage::ImageReader& image, discimage::NameSpace name_space,
                                   const discimage::FileSizes& listing);

/// Problems of the proof folder a target holds: the manifest must be readable (and be `expected_fingerprint`
/// when given), SHA256SUMS must be what the manifest gives; with an expected fingerprint (the run that wrote
/// the folder) every proof file must be there and the note must be the one written.
std::vector<VerifyIssue> check_proof_folder(const TargetFileReader& read,
                                            const std::optional<std::string>& expected_fingerprint);

struct EmbeddedManifest {
    std::string text;
    Manifest manifest;
    std::string fingerprint;
};

/// The proof manifest of a folder, an image file or a block device: absent when the target has none; throws
/// ManifestError when it is unusable and the image reader's errors when the image cannot be read.
std::optional<EmbeddedManifest> read_embedded_manifest(const std::filesystem::path& target);

}  // namespace kelvora
