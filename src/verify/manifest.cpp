/*
 * Turns project items into a manifest, writes it as text, and reads and checks it back.
 * build_manifest hashes items in path order into entries; write_manifest streams the header lines
 * and one JSON line per entry through write_text; load_manifest bounds the bytes it reads by the
 * file count the header states, then parse_manifest rebuilds and validates the entries. Both sides
 * keep entries sorted by relpath. The files: and bytes: lines are derived from the entries when
 * written and ignored when read.
 */
#include "verify/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/durable.h"
#include "core/json.h"
#include "core/posix_file.h"
#include "core/scanner.h"
#include "core/sha256.h"
#include "core/text.h"

namespace kelvora {
namespace fs = std::filesystem;

// Whole seconds in UTC. The formatted text is 20 characters, well inside the 32-byte buffer.
std::string utc_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::int64_t Manifest::total_bytes() const {
    std::int64_t total = 0;
    for (const auto& entry : entries) total += entry.size;
    return total;
}

namespace {

// The lines are made one at a time wherever the whole text is not wanted: a 100,000-file manifest is some 12 MB
// of text, which a copy or two more would add to the peak of the run that writes it.
void append_entry_line(std::string& out, const ManifestEntry& entry) {
    // Braces are doubled to escape fmt. The key order path, sha256, size is shared by
    // entries_jsonl, write_text and content_fingerprint, so all three produce the same bytes for
    // an entry.
    fmt::format_to(std::back_inserter(out), "{{\"path\": {}, \"sha256\": {}, \"size\": {}}}", json_quote(entry.relpath),
                   json_quote(entry.sha256), entry.size);
}

constexpr std::size_t MANIFEST_TEXT_HEADER_BYTES = 256;

// Only a reserve estimate, not a bound: a path with many escaped characters makes its line longer,
// and the string then simply grows.
std::size_t entry_lines_bytes(const std::vector<ManifestEntry>& entries) {
    std::size_t bytes = 0;
    for (const auto& entry : entries) bytes += entry.relpath.size() + 128;
    return bytes;
}

}  // namespace

// Lines are joined by line feeds with no feed after the last one, so an empty manifest gives an
// empty string.
std::string Manifest::entries_jsonl() const {
    std::string out;
    out.reserve(entry_lines_bytes(entries));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += '\n';
        append_entry_line(out, entries[i]);
    }
    return out;
}

// When source_files or source_bytes is unset, the entry count or the entry total is written in its
// place. Every entry line, the last included, ends in a line feed.
void Manifest::write_text(const std::function<void(std::string_view)>& write) const {
    std::string piece = fmt::format(
        "{}\ncreated: {}\nfiles: {}\nbytes: {}\nmode: {}\nsource_files: {}\nsource_bytes: {}\n", MANIFEST_FORMAT,
        created_utc, entries.size(), total_bytes(), ::kelvora::to_text(mode),
        source_files.value_or(static_cast<std::int64_t>(entries.size())), source_bytes.value_or(total_bytes()));
    // A piece is handed on once it reaches 64 KiB, so no piece is larger than that plus one entry
    // line. If the last entry fills a piece exactly, the final call below is made with an empty
    // piece.
    constexpr std::size_t PIECE_BYTES = 1 << 16;
    for (const auto& entry : entries) {
        append_entry_line(piece, entry);
        piece += '\n';
        if (piece.size() >= PIECE_BYTES) {
            write(piece);
            piece.clear();
        }
    }
    write(piece);
}

std::string Manifest::to_text() const {
    std::string out;
    out.reserve(MANIFEST_TEXT_HEADER_BYTES + entry_lines_bytes(entries));
    write_text([&out](std::string_view piece) { out += piece; });
    return out;
}

// Feeds the hash the same bytes entries_jsonl would return, one line at a time, so the digest
// equals the SHA-256 of that text without building it. The header is not hashed, so the creation
// time and mode leave the fingerprint unchanged.
std::string Manifest::content_fingerprint() const {
    Sha256 hash;
    std::string line;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        line.clear();
        if (i) line += '\n';
        append_entry_line(line, entries[i]);
        hash.update(line.data(), line.size());
    }
    return hash.hex_digest();
}

Manifest build_manifest(const std::vector<ProjectItem>& unsorted, const ManifestProgress& progress,
                        VerificationMode mode, std::optional<std::int64_t> source_files,
                        std::optional<std::int64_t> source_bytes, const SourceReadControl& control,
                        const ManifestEntryHashed& on_entry) {
    // Sorted by reference: a copy of the items would double what a large project holds while it is hashed.
    std::vector<const ProjectItem*> items;
    items.reserve(unsorted.size());
    for (const auto& item : unsorted) items.push_back(&item);
    // stable_sort keeps items with equal relpaths in their input order.
    std::stable_sort(items.begin(), items.end(),
                     [](const ProjectItem* a, const ProjectItem* b) { return a->relpath < b->relpath; });
    std::int64_t total = 0;
    // Negative sizes count as zero, so the running total never goes backwards.
    for (const ProjectItem* item : items) total += std::max<std::int64_t>(0, item->size);
    Manifest manifest;
    manifest.mode = mode;
    manifest.source_files = source_files;
    manifest.source_bytes = source_bytes;
    manifest.entries.reserve(items.size());
    StopCheck stop;
    if (control.stop)
        stop = [&control]() -> std::optional<std::string> {
            if (control.stop()) return "cancelled";
            return std::nullopt;
        };
    std::int64_t before = 0;
    for (const ProjectItem* sorted : items) {
        const ProjectItem& item = *sorted;
        HashProgress file_progress;
        if (progress)
            file_progress = [&](std::int64_t hashed) {
                // Capped at total: a file that hashes more bytes than its listed size cannot push
                // progress past 100%.
                progress(std::min(total, before + hashed), total, item.relpath);
            };
        BetweenReads between;
        if (control.between_reads) between = [&](std::int64_t offset) { control.between_reads(item.source, offset); };
        SourceRead source(item.source, item.relpath, item.size, item.mtime_ns);
        std::string digest = sha256_descriptor(source.fd(), item.source, file_progress, stop, between);
        // Called only after the whole file has been hashed, so the file is judged as it stood once
        // it was fully read.
        source.check_unchanged();
        manifest.entries.push_back({item.relpath, item.size, std::move(digest)});
        // The reference points into entries. The reserve above means later push_backs do not
        // reallocate it.
        if (on_entry) on_entry(manifest.entries.back());
        before += std::max<std::int64_t>(0, item.size);
        if (progress) progress(before, total, item.relpath);
    }
    // Taken after all hashing, so it records when the build finished, not when it began.
    manifest.created_utc = utc_timestamp();
    return manifest;
}

void write_manifest(const Manifest& manifest, const fs::path& file) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    // Written in pieces: the text of a large manifest is never held whole beside the manifest itself.
    write_file_atomic(file, [&manifest](const auto& write) { manifest.write_text(write); });
}

namespace {

// Room for the header lines, whose only text of free length is the creation time.
constexpr std::size_t MANIFEST_HEADER_BYTES = 4096;
// An entry line is {"path": P, "sha256": "<64 digits>", "size": <at most 19 digits>} and a line feed, 117
// bytes besides P. P is at most 4096 bytes (PATH_MAX: readback opens every file by its path below the
// disc's mount point), each of them written as at most six (\u00XX).
constexpr std::size_t MANIFEST_ENTRY_BYTES = 128 + 6 * 4096;

}  // namespace

// A file of at most 4096 bytes is returned whole. A larger one must state files: before its first
// entry line, and that count bounds the rest. For example, files: 10 gives a limit of 4096 + 10 ×
// 24704 = 251136 bytes.
std::string read_manifest_text(int fd, const fs::path& shown) {
    std::string text = read_up_to(fd, MANIFEST_HEADER_BYTES + 1, shown);
    if (text.size() <= MANIFEST_HEADER_BYTES) return text;
    std::optional<std::int64_t> count;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line = strip_ascii(std::string_view(text).substr(start, end - start));
        if (line.starts_with("{")) break;
        if (line.starts_with("files:")) {
            count = parse_int64(strip_ascii(line.substr(6)));
            break;
        }
    }
    if (!count || *count < 0)
        throw ManifestError(
            fmt::format("Manifest states no file count within its first {} bytes", MANIFEST_HEADER_BYTES));
    const auto files = static_cast<std::uint64_t>(*count);
    // Rejects counts for which HEADER + files × ENTRY + 1 would overflow size_t, before the limit
    // is computed.
    if (files > (SIZE_MAX - MANIFEST_HEADER_BYTES - 1) / MANIFEST_ENTRY_BYTES)
        throw ManifestError(fmt::format("Manifest states an impossible file count: {}", files));
    const std::size_t limit = MANIFEST_HEADER_BYTES + files * MANIFEST_ENTRY_BYTES;
    // Asks for one byte beyond the limit, so a file exactly at the limit is accepted and one a
    // single byte larger is caught.
    text += read_up_to(fd, limit + 1 - text.size(), shown);
    if (text.size() > limit)
        throw ManifestError(fmt::format("Manifest is larger than its {} files can need ({} bytes)", files, limit));
    return text;
}

// Errors from opening and reading become ManifestError. Errors from parsing are ManifestError
// already.
Manifest load_manifest(const fs::path& file) {
    std::string text;
    try {
        // Non-blocking so that a FIFO in its place cannot hang us before we see what it is.
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) throw_file_error("Cannot open", file);
        struct stat st {};
        // fstat runs on the descriptor already open, so the file checked is the same file that
        // gets read.
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw_file_error("Not a regular file:", file, EINVAL);
        text = read_manifest_text(fd.get(), file);
    } catch (const std::system_error& ex) {
        throw ManifestError(ex.what());
    }
    return parse_manifest(text);
}

namespace {

// Lowercase digits only: a digest written in uppercase is rejected.
bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// prefix is the length of the key with its colon; 13 fits both source_files: and source_bytes:.
std::int64_t count_after(std::string_view line, std::size_t prefix, const char* what) {
    auto value = parse_int64(strip_ascii(line.substr(prefix)));
    if (!value || *value < 0) throw ManifestError(fmt::format("Invalid {} count in manifest: {}", what, line));
    return *value;
}

ManifestEntry parse_entry(std::string_view line) {
    JsonParse parsed = parse_json_strict(line);
    if (!parsed.ok()) throw ManifestError("Malformed manifest entry: " + parsed.error);
    const Json& object = parsed.value;
    if (!object.is_object()) throw ManifestError("Malformed manifest entry: not an object");
    auto path = object.find("path");
    auto size = object.find("size");
    auto sha = object.find("sha256");
    // The size check rejects any key beyond the three required ones.
    if (path == object.end() || size == object.end() || sha == object.end() || object.size() != 3)
        throw ManifestError("Malformed manifest entry: needs exactly \"path\", \"sha256\" and \"size\"");
    if (!path->is_string() || !sha->is_string() || !size->is_number_integer())
        throw ManifestError("Malformed manifest entry: wrong value types");
    ManifestEntry entry{path->get<std::string>(), size->get<std::int64_t>(), sha->get<std::string>()};
    // A manifest names files on a disc; a path that could leave the disc's tree must never be read.
    if (!is_valid_disc_path(entry.relpath))
        throw ManifestError(fmt::format("Invalid path in manifest: \"{}\"", entry.relpath));
    if (entry.size < 0) throw ManifestError("Negative size in manifest for " + entry.relpath);
    if (!is_sha256_hex(entry.sha256)) throw ManifestError("Invalid SHA-256 in manifest for " + entry.relpath);
    return entry;
}

}  // namespace

// The first line must equal MANIFEST_FORMAT exactly, with no stripping. Any later non-empty line
// that matches no header key is parsed as an entry, so header lines may appear anywhere, even
// after entries.
Manifest parse_manifest(const std::string& text) {
    Manifest manifest;
    std::size_t start = 0;
    bool first = true;
    // The condition is <= so a final segment after a trailing line feed is still visited; it is
    // empty and skipped. Empty text therefore still reaches the format check and fails it.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view raw(text.data() + start, end - start);
        start = end + 1;
        if (first) {
            if (raw != MANIFEST_FORMAT) throw ManifestError("Not a Kelvora manifest file");
            first = false;
            continue;
        }
        std::string_view line = strip_ascii(raw);
        if (line.empty()) continue;
        if (line.starts_with("created:")) {
            manifest.created_utc = std::string(strip_ascii(line.substr(8)));
        } else if (line.starts_with("mode:")) {
            auto mode = verification_mode_from_text(strip_ascii(line.substr(5)));
            if (!mode) throw ManifestError(fmt::format("Unknown manifest mode: {}", strip_ascii(line.substr(5))));
            manifest.mode = *mode;
        } else if (line.starts_with("source_files:")) {
            manifest.source_files = count_after(line, 13, "source file");
        } else if (line.starts_with("source_bytes:")) {
            manifest.source_bytes = count_after(line, 13, "source byte");
        } else if (line.starts_with("files:") || line.starts_with("bytes:")) {
            continue;  // always recomputed from the entries
        } else {
            manifest.entries.push_back(parse_entry(line));
        }
    }
    if (first) throw ManifestError("Not a Kelvora manifest file");
    // Sorting puts equal relpaths next to each other, so comparing neighbours finds every repeated
    // path. It also leaves the entries in the order build_manifest produces.
    std::sort(manifest.entries.begin(), manifest.entries.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.relpath < b.relpath; });
    for (std::size_t i = 1; i < manifest.entries.size(); ++i)
        if (manifest.entries[i].relpath == manifest.entries[i - 1].relpath)
            throw ManifestError("Repeated path in manifest: " + manifest.entries[i].relpath);
    return manifest;
}

}  // namespace kelvora
