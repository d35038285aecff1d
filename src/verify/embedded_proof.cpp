/*
 * Produces the proof folder written beside a disc's sources and checks it back. At build time,
 * proof_folder_collision refuses sources in the folder's place and proof_placeholders sizes the
 * folder for the image estimate. proof_files then yields its three files, with SHA256SUMS derived
 * from the manifest and listing the manifest last. At verify time every read goes through a
 * TargetFileReader built over a folder or an opened image, so check_proof_folder and
 * read_embedded_manifest work alike on both. A reader returns nothing for an absent file and
 * throws for one it cannot read.
 */
#include "verify/embedded_proof.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/posix_file.h"
#include "core/sha256.h"
#include "core/text.h"
#include "filesystem/image_contents.h"

namespace kelvora {
namespace fs = std::filesystem;

namespace {

constexpr const char* NOTE =
    "This disc carries its own proof.\n"
    "\n"
    "The folder KELVORA-PROOF holds:\n"
    "  SHA256SUMS             the SHA-256 of every file on this disc, paths relative to the disc's top folder\n"
    "  source-manifest.jsonl  the manifest taken of the sources before the disc was written\n"
    "                         (format kelvora-manifest/1, one JSON object per file)\n"
    "  README.txt             this note\n"
    "\n"
    "To check the disc on any system with GNU coreutils, without Kelvora: open a terminal in the folder\n"
    "where the disc is mounted (its top folder, which holds KELVORA-PROOF) and run\n"
    "\n"
    "    sha256sum -c KELVORA-PROOF/SHA256SUMS\n"
    "\n"
    "Every file must be reported as OK. A file reported as FAILED differs from what was written; a\n"
    "file that cannot be read is reported as well, and sha256sum then ends with a warning.\n"
    "\n"
    "The last line of SHA256SUMS is the manifest itself. Its SHA-256 is the manifest fingerprint that\n"
    "Kelvora printed (\"Manifest fingerprint: sha256:...\") and kept in its attempt log when the disc was\n"
    "written: if the two agree, the manifest on the disc is the one that was written.\n"
    "\n"
    "With Kelvora, \"kelvora verify DEVICE-OR-IMAGE-OR-FOLDER\" checks the disc against this manifest.\n";

std::string read_directory_file(const fs::path& dir, const std::string& relpath) {
    const fs::path file = dir / relpath;
    // O_NONBLOCK keeps a FIFO or device at this path from blocking the open; the S_ISREG test on
    // the opened descriptor then refuses it.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + relpath);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot examine " + relpath);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(relpath + " is not a regular file");
    // The size is checked before reading and again as bytes arrive, since the file can grow
    // between fstat and the reads.
    if (st.st_size > MAX_PROOF_FILE_BYTES) throw std::runtime_error(relpath + " is too large for a proof file");
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + relpath);
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::int64_t>(text.size()) > MAX_PROOF_FILE_BYTES)
            throw std::runtime_error(relpath + " is too large for a proof file");
    }
    return text;
}

std::optional<EmbeddedManifest> embedded_from(const TargetFileReader& read) {
    auto text = read(PROOF_MANIFEST);
    if (!text) return std::nullopt;
    EmbeddedManifest embedded;
    // parse_manifest may throw, leaving no result; the text is moved only after the fingerprint
    // has been taken from its exact bytes.
    embedded.manifest = parse_manifest(*text);
    embedded.fingerprint = manifest_fingerprint(*text);
    embedded.text = std::move(*text);
    return embedded;
}

}  // namespace

std::string sha256sums_line(std::string_view sha256, std::string_view path) {
    std::string name;
    bool escaped = false;
    for (char c : path) {
        if (c == '\\') {
            name += "\\\\";
            escaped = true;
        } else if (c == '\n') {
            name += "\\n";
            escaped = true;
        } else {
            name += c;
        }
    }
    // Only backslash and line feed are escaped, and the leading backslash appears only when one
    // was. A name holding a line feed gets it as the two characters \n and the line starts with a
    // backslash; a plain path follows the hash and two spaces unchanged.
    return fmt::format("{}{}  {}\n", escaped ? "\\" : "", sha256, name);
}

std::string sha256sums_text(const Manifest& manifest, std::string_view manifest_text) {
    std::string text;
    for (const auto& entry : manifest.entries) text += sha256sums_line(entry.sha256, entry.relpath);
    // The manifest's own line comes last, and its hash is the manifest fingerprint without the
    // sha256: prefix, which is what the note tells the reader to compare.
    text += sha256sums_line(sha256_hex(manifest_text), PROOF_MANIFEST);
    return text;
}

std::string proof_note_text() { return NOTE; }

std::vector<ExtraFile> proof_files(const Manifest& manifest, const std::string& manifest_text) {
    return {{PROOF_MANIFEST, manifest_text},
            {PROOF_SUMS, sha256sums_text(manifest, manifest_text)},
            {PROOF_NOTE, proof_note_text()}};
}

std::string manifest_fingerprint(std::string_view manifest_text) { return "sha256:" + sha256_hex(manifest_text); }

bool in_proof_folder(std::string_view relpath) {
    // With no slash the whole path is the top component, so the folder itself matches as well as
    // anything in it; Kelvora-Proof/a.txt matches too once uppercased.
    std::string_view top = relpath.substr(0, relpath.find('/'));
    return ascii_upper(top) == PROOF_FOLDER;
}

std::optional<std::string> proof_folder_collision(const std::vector<ProjectItem>& items) {
    for (const auto& item : items)
        if (in_proof_folder(item.relpath))
            return fmt::format(
                "The source {} would be placed at {} on the disc, but the folder {} at the disc root is reserved "
                "for the disc's proof (--embed-manifest). Rename or move that source, or build without "
                "--embed-manifest.",
                printable_bytes(item.source.string()), printable_bytes(item.relpath), PROOF_FOLDER);
    return std::nullopt;
}

std::vector<ProjectItem> proof_placeholders(const std::vector<ProjectItem>& items) {
    // A manifest line escapes a byte into at most six; its other parts and the header are bounded.
    std::int64_t manifest = 512, sums = 0;
    // For one item whose relpath is 10 bytes: manifest = 512 + 60 + 128 = 700, and sums = 20 + 72
    // = 92. A SHA256SUMS line needs 64 hex digits, two spaces, a line feed and possibly a leading
    // backslash (68 bytes), plus at most two bytes per path byte.
    for (const auto& item : items) {
        const auto length = static_cast<std::int64_t>(item.relpath.size());
        manifest += 6 * length + 128;
        sums += 2 * length + 72;
    }
    // The manifest's own SHA256SUMS line; its path holds no escaped byte, so 72 plus its 35 bytes
    // brings the example to 199.
    sums += 72 + static_cast<std::int64_t>(std::string_view(PROOF_MANIFEST).size());
    return {{"", PROOF_MANIFEST, manifest, 0},
            {"", PROOF_SUMS, sums, 0},
            {"", PROOF_NOTE, static_cast<std::int64_t>(std::string_view(NOTE).size()), 0}};
}

std::vector<VerifyIssue> check_proof_folder(const TargetFileReader& read,
                                            const std::optional<std::string>& expected_fingerprint) {
    std::vector<VerifyIssue> issues;
    auto read_issue = [&](const char* relpath) -> std::optional<std::string> {
        try {
            auto text = read(relpath);
            // An absent file is an issue only when a fingerprint is expected, so plain
            // verification of a target without a proof folder reports nothing.
            if (!text && expected_fingerprint) issues.push_back({"missing", relpath, ""});
            return text;
        } catch (const std::exception& error) {
            issues.push_back({"read_error", relpath, printable_bytes(error.what())});
            return std::nullopt;
        }
    };
    auto text = read_issue(PROOF_MANIFEST);
    // Without a manifest nothing else can be checked, so SHA256SUMS and the note are not even
    // read.
    if (!text) return issues;
    // A fingerprint mismatch does not end the check: the folder is still tested against the
    // manifest it does hold.
    if (expected_fingerprint && manifest_fingerprint(*text) != *expected_fingerprint)
        issues.push_back({"mismatch", PROOF_MANIFEST, "not the manifest that was written"});
    Manifest manifest;
    try {
        manifest = parse_manifest(*text);
    } catch (const std::exception& error) {
        issues.push_back({"mismatch", PROOF_MANIFEST, "not a usable manifest: " + printable_bytes(error.what())});
        // SHA256SUMS cannot be derived from an unparsable manifest, so the check ends here.
        return issues;
    }
    // SHA256SUMS must equal, byte for byte, the text rebuilt from the embedded manifest, so an
    // added, dropped or reordered line is a mismatch.
    if (auto sums = read_issue(PROOF_SUMS); sums && *sums != sha256sums_text(manifest, *text))
        issues.push_back({"mismatch", PROOF_SUMS, "does not match the embedded manifest"});
    if (expected_fingerprint)
        if (auto note = read_issue(PROOF_NOTE); note && *note != proof_note_text())
            issues.push_back({"mismatch", PROOF_NOTE, "not the note that was written"});
    return issues;
}

TargetFileReader directory_file_reader(const fs::path& dir) {
    return [dir](const std::string& relpath) -> std::optional<std::string> {
        struct stat file {};
        // lstat decides presence without following a final symbolic link, and any failure of it
        // counts as absent. A path that exists is then read, and every failure there throws.
        if (::lstat((dir / relpath).c_str(), &file) != 0) return std::nullopt;
        return read_directory_file(dir, relpath);
    };
}

TargetFileReader image_file_reader(const discimage::ImageReader& image, discimage::NameSpace name_space,
                                   const discimage::FileSizes& listing) {
    return [&image, name_space, &listing](const std::string& relpath) -> std::optional<std::string> {
        // Listing keys are absolute, hence the leading slash; the listed size is checked before
        // any byte is streamed.
        auto listed = listing.find("/" + relpath);
        if (listed == listing.end()) return std::nullopt;
        if (listed->second > MAX_PROOF_FILE_BYTES) throw std::runtime_error(relpath + " is too large for a proof file");
        std::string text;
        image.stream_file(name_space, "/" + relpath, [&text](const std::uint8_t* data, std::size_t size) {
            text.append(reinterpret_cast<const char*>(data), size);
        });
        return text;
    };
}

std::optional<EmbeddedManifest> read_embedded_manifest(const fs::path& target) {
    struct stat st {};
    // stat follows links, so a link to a folder is read as a folder; anything else is opened as an
    // image file or block device.
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return embedded_from(directory_file_reader(target));
    OpenImage opened = open_image_stream(target);
    const discimage::FileSizes listing = opened.image.list_files(opened.name_space);
    return embedded_from(image_file_reader(opened.image, opened.name_space, listing));
}

}  // namespace kelvora
