#include "verify/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/durable.h"
#include "core/json.h"
#include "core/scanner.h"
#include "core/text.h"

namespace kelvora {
namespace fs = std::filesystem;

HashingStopped::HashingStopped(std::string reason, std::int64_t bytes_done)
    : std::runtime_error("hashing stopped: " + reason), reason_(std::move(reason)), bytes_done_(bytes_done) {}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available from OpenSSL");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length) != 1)
        throw std::runtime_error("SHA-256 final failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = HEX[digest[i] >> 4];
        out[2 * i + 1] = HEX[digest[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hex_digest();
}

std::string sha256_file(const fs::path& file, const HashProgress& progress, const StopCheck& stop) {
    // Non-blocking open: a source that became a FIFO must fail, not hang.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + file.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "Cannot stat " + file.string());
    if (!S_ISREG(st.st_mode))
        throw std::system_error(EINVAL, std::generic_category(), "Not a regular file: " + file.string());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // One buffer per thread: hashing many small files must not allocate a megabyte each time.
    thread_local std::unique_ptr<char[]> buffer(new char[HASH_CHUNK_BYTES]);
    Sha256 hash;
    std::int64_t done = 0;
    for (;;) {
        if (stop) {
            if (auto reason = stop()) throw HashingStopped(*reason, done);
        }
        std::size_t filled = 0;
        // Fill the whole chunk so progress and stop checks come once per chunk, as promised.
        while (filled < HASH_CHUNK_BYTES) {
            ssize_t n = ::read(fd, buffer.get() + filled, HASH_CHUNK_BYTES - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (filled == 0) break;
        hash.update(buffer.get(), filled);
        done += static_cast<std::int64_t>(filled);
        if (progress) progress(done);
        if (filled < HASH_CHUNK_BYTES) {
            // Short chunk: end of file. Still ask once more before the read that would find it.
            if (stop) {
                if (auto reason = stop()) throw HashingStopped(*reason, done);
            }
            break;
        }
    }
    return hash.hex_digest();
}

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

std::string Manifest::entries_jsonl() const {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += '\n';
        const auto& e = entries[i];
        out += fmt::format("{{\"path\": {}, \"sha256\": {}, \"size\": {}}}", json_quote(e.relpath), json_quote(e.sha256),
                           e.size);
    }
    return out;
}

std::string Manifest::to_text() const {
    std::string out = fmt::format("{}\ncreated: {}\nfiles: {}\nbytes: {}\nmode: {}\nsource_files: {}\nsource_bytes: {}\n",
                                  MANIFEST_FORMAT, created_utc, entries.size(), total_bytes(), ::kelvora::to_text(mode),
                                  source_files.value_or(static_cast<std::int64_t>(entries.size())),
                                  source_bytes.value_or(total_bytes()));
    if (!entries.empty()) out += entries_jsonl() + "\n";
    return out;
}

std::string Manifest::content_fingerprint() const { return sha256_hex(entries_jsonl()); }

Manifest build_manifest(std::vector<ProjectItem> items, const ManifestProgress& progress, VerificationMode mode,
                        std::optional<std::int64_t> source_files, std::optional<std::int64_t> source_bytes) {
    sort_by_disc_path(items);
    std::int64_t total = 0;
    for (const auto& item : items) total += std::max<std::int64_t>(0, item.size);
    Manifest manifest;
    manifest.mode = mode;
    manifest.source_files = source_files;
    manifest.source_bytes = source_bytes;
    manifest.entries.reserve(items.size());
    std::int64_t before = 0;
    for (const auto& item : items) {
        HashProgress file_progress;
        if (progress)
            file_progress = [&](std::int64_t hashed) { progress(std::min(total, before + hashed), total, item.relpath); };
        std::string digest = sha256_file(item.source, file_progress);
        manifest.entries.push_back({item.relpath, item.size, std::move(digest)});
        before += std::max<std::int64_t>(0, item.size);
        if (progress) progress(before, total, item.relpath);
    }
    manifest.created_utc = utc_timestamp();
    return manifest;
}

void write_manifest(const Manifest& manifest, const fs::path& file) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    write_file_atomic(file, manifest.to_text());
}

Manifest load_manifest(const fs::path& file) {
    std::string text;
    try {
        text = read_file(file);
    } catch (const std::system_error& ex) {
        throw ManifestError(ex.what());
    }
    return parse_manifest(text);
}

namespace {

bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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

Manifest parse_manifest(const std::string& text) {
    Manifest manifest;
    std::size_t start = 0;
    bool first = true;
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
    std::sort(manifest.entries.begin(), manifest.entries.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.relpath < b.relpath; });
    for (std::size_t i = 1; i < manifest.entries.size(); ++i)
        if (manifest.entries[i].relpath == manifest.entries[i - 1].relpath)
            throw ManifestError("Repeated path in manifest: " + manifest.entries[i].relpath);
    return manifest;
}

}  // namespace kelvora
