/*
 * Checks a readback target against a manifest and builds a VerifyReport. verify_target sends a
 * folder to verify_directory and an image file or block device to verify_image. Both feed entries
 * in manifest order through a Run, which tests cancellation and the time budget, counts bytes,
 * forwards progress and decides the pass. The folder path hashes each file directly. The image
 * path settles entries from the image's records first, compares them with a Rock Ridge tree when
 * there is one, and hashes the rest on worker threads ahead of the report. Both then check the
 * proof folder and, unless stopped or sampling, report files the manifest does not list.
 */
#include "verify/verifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"
#include "filesystem/image_contents.h"
#include "verify/embedded_proof.h"
#include "verify/image_hash_queue.h"

namespace kelvora {
namespace fs = std::filesystem;
namespace {

/// The loop both target kinds share: stop tests, counters, progress and the pass rule.
class Run {
public:
    // Options are held by reference and must outlive the Run. The budget clock starts at
    // construction, so setup done before it, such as the image listing, does not count.
    Run(const Manifest& manifest, const VerifyOptions& options, const char* kind)
        : options_(options),
          clock_(options.clock ? *options.clock : system_clock()),
          start_(clock_.monotonic_s()),
          total_(manifest.total_bytes()) {
        report_.target_kind = kind;
        report_.mode = manifest.mode;
        report_.source_files = manifest.source_files;
        report_.source_bytes = manifest.source_bytes;
    }

    std::optional<std::string> stop_reason() const {
        // Cancellation is tested before the budget, so when both apply the report says cancelled.
        if (options_.cancel && options_.cancel()) return std::string("cancelled");
        if (options_.budget_s && clock_.monotonic_s() >= start_ + *options_.budget_s) return std::string("budget");
        return std::nullopt;
    }

    /// True when the loop must end before this entry.
    bool stopped_before_entry() {
        if (auto reason = stop_reason()) {
            mark_stopped(*reason, 0);
            return true;
        }
        return false;
    }

    // checked_bytes includes the partial bytes of the interrupted file, but processed_ does not,
    // so that file never counts as done.
    void mark_stopped(const std::string& reason, std::int64_t partial_bytes) {
        report_.checked_bytes = processed_ + partial_bytes;
        if (reason == "cancelled")
            report_.cancelled = true;
        else
            report_.budget_exhausted = true;
    }

    HashProgress hash_progress() {
        if (!options_.progress) return {};
        // Reported progress never exceeds the total: with 1000 total, 900 processed and 150 hashed
        // of the current file, it reports 1000.
        return [this](std::int64_t hashed) { options_.progress(std::min(total_, processed_ + hashed), total_); };
    }
    StopCheck stop_check() {
        return [this] { return stop_reason(); };
    }

    /// An entry was dealt with, whatever its outcome.
    void done(const ManifestEntry& entry, std::optional<VerifyIssue> issue) {
        // Negative sizes add nothing to the processed bytes.
        processed_ += std::max<std::int64_t>(0, entry.size);
        ++report_.checked_files;
        report_.checked_bytes = processed_;
        if (issue) {
            report_.issues.push_back(std::move(*issue));
        } else {
            ++report_.verified_files;
            report_.verified_bytes += entry.size;
        }
        if (options_.progress) options_.progress(processed_, total_);
    }

    bool stopped() const { return report_.cancelled || report_.budget_exhausted; }

    bool check_extra(const Manifest& manifest) const {
        if (stopped()) return false;
        // An explicit option wins; by default extra files are looked for except in sample mode.
        // After a stop they are never looked for.
        return options_.check_extra.value_or(manifest.mode != VerificationMode::SAMPLE);
    }

    void add_issue(VerifyIssue issue) { report_.issues.push_back(std::move(issue)); }

    VerifyReport finish() {
        // A budget stop still passes when at least one file verified and no issue was found; a
        // cancellation never passes.
        report_.passed =
            report_.issues.empty() && !report_.cancelled && (!report_.budget_exhausted || report_.verified_files > 0);
        report_.duration_s = clock_.monotonic_s() - start_;
        // Moves the report out, so finish is called once, at the end.
        return std::move(report_);
    }

private:
    const VerifyOptions& options_;
    const Clock& clock_;
    double start_;
    std::int64_t total_;
    std::int64_t processed_ = 0;
    VerifyReport report_;
};

std::string error_text(const std::exception& error) { return printable_bytes(error.what()); }

/// Files on a directory target that the manifest does not list, top-down in listing order. A folder that
/// cannot be listed could hide such files, so it is reported instead of being passed over.
void find_extra_files(const fs::path& dir, const std::string& prefix, const std::unordered_set<std::string>& expected,
                      Run& run) {
    DIR* handle = ::opendir(dir.c_str());
    // A folder that cannot be opened, the root included, becomes a read_error at its relative
    // path, or "." for the root.
    if (!handle) {
        run.add_issue(
            {"read_error", prefix.empty() ? "." : prefix, fmt::format("cannot list folder: {}", std::strerror(errno))});
        return;
    }
    std::vector<std::string> subdirs;
    while (dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string relpath = prefix.empty() ? name : prefix + "/" + name;
        unsigned char type = entry->d_type;
        // When the listing gives no type, lstat decides; if that fails as well, the entry is
        // treated as a file.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat((dir / name).c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode)) type = DT_DIR;
                if (S_ISLNK(st.st_mode)) type = DT_LNK;
            }
        }
        // A link to a file, or a link whose target is missing, is compared against the manifest
        // like a file.
        if (type == DT_LNK) {
            // A link to a folder is passed over like a folder the walk does not enter, not taken for a file.
            struct stat target {};
            if (::stat((dir / name).c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
        }
        if (type == DT_DIR)
            subdirs.push_back(std::move(name));
        else if (!expected.count(relpath))
            run.add_issue({"extra", printable_bytes(relpath), ""});
    }
    ::closedir(handle);
    // Subfolders are walked only after the handle is closed, so at most one directory handle is
    // open at a time.
    for (const auto& name : subdirs)
        find_extra_files(dir / name, prefix.empty() ? name : prefix + "/" + name, expected, run);
}

// Beside its UDF tree an image may carry a Rock Ridge tree, which other systems mount instead; every
// manifest file must reach the same bytes through both. Compared from the records alone, before any file is
// read, through a reader of its own that is closed again: the Rock Ridge listing and directories are then never
// held beside the UDF tree's. The issues are by manifest index and stand for files the UDF tree holds at their
// size; `unexpected` are the paths only the Rock Ridge tree may hold beside the manifest's.
struct RockRidgeFindings {
    // Filled in manifest index order, which verify_image relies on when it takes them one by one.
    std::vector<std::pair<std::size_t, VerifyIssue>> issues;
    std::vector<std::string> unexpected;
};

RockRidgeFindings check_rock_ridge(const discimage::ImageReader& udf, const Manifest& manifest,
                                   const std::vector<std::string_view>& manifest_paths) {
    RockRidgeFindings found;
    // A reader of its own over the same source: the descriptors it reads again come from the source's windows.
    discimage::ImageReader reader(udf.shared_source());
    const discimage::FileSizes rock_ridge = reader.list_files(discimage::NameSpace::ROCK_RIDGE);
    // Each entry must be present in the Rock Ridge tree at the UDF size and point at the same
    // extents; a failure to read the extents becomes a read_error.
    for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
        const ManifestEntry& entry = manifest.entries[index];
        const std::string path = "/" + entry.relpath;
        std::optional<VerifyIssue> issue;
        auto listed = rock_ridge.find(path);
        if (listed == rock_ridge.end()) {
            issue = VerifyIssue{"missing", entry.relpath, "not in the Rock Ridge tree"};
        } else if (listed->second != static_cast<std::uint64_t>(entry.size)) {
            issue = VerifyIssue{
                "mismatch", entry.relpath,
                fmt::format("size in the Rock Ridge tree {} != size in the UDF tree {}", listed->second, entry.size)};
        } else {
            try {
                if (reader.file_extents(discimage::NameSpace::ROCK_RIDGE, path) !=
                    udf.file_extents(discimage::NameSpace::UDF, path))
                    issue = VerifyIssue{"mismatch", entry.relpath,
                                        "the Rock Ridge tree points at other data than the UDF tree"};
            } catch (const std::exception& error) {
                issue = VerifyIssue{"read_error", entry.relpath, error_text(error)};
            }
        }
        if (issue) found.issues.emplace_back(index, std::move(*issue));
    }
    // Rock Ridge paths carry a leading "/", removed here before the binary search in the sorted
    // manifest paths.
    for (const auto& [path, size] : rock_ridge)
        if (!std::binary_search(manifest_paths.begin(), manifest_paths.end(), std::string_view(path).substr(1)))
            found.unexpected.push_back(path);
    return found;
}

bool lists_proof_folder(const Manifest& manifest) {
    return std::any_of(manifest.entries.begin(), manifest.entries.end(),
                       [](const ManifestEntry& entry) { return in_proof_folder(entry.relpath); });
}

// Checks the target's proof folder when there is one to check; true when the proof files are the folder's and
// so not extra. Skipped after a stop, like the extra-file check.
bool check_proof(const TargetFileReader& read, bool present, const Manifest& manifest, const VerifyOptions& options,
                 Run& run) {
    // No check after a stop, when the manifest lists proof files itself (they are then verified as
    // entries), or when there is neither a proof folder nor a fingerprint to demand one. With a
    // fingerprint but no folder, the check still runs and the result is false.
    if (run.stopped() || lists_proof_folder(manifest) || (!present && !options.proof_fingerprint)) return false;
    for (auto& issue : check_proof_folder(read, options.proof_fingerprint)) run.add_issue(std::move(issue));
    return present;
}

void expect_proof_files(std::unordered_set<std::string>& expected, const std::string& prefix) {
    for (const char* relpath : {PROOF_MANIFEST, PROOF_SUMS, PROOF_NOTE}) expected.insert(prefix + relpath);
}

bool is_followed_file(const fs::path& image, const EarlyImageHashes* early) {
    struct stat st {};
    // Early hashes apply only when the target is the very file, by device and inode, that they
    // were taken from.
    return early && ::stat(image.c_str(), &st) == 0 && st.st_dev == early->device && st.st_ino == early->inode;
}

std::int64_t current_size(const fs::path& file) {
    struct stat st {};
    // Gives 0 when the file cannot be stat'ed; used only in the mismatch detail.
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

VerifyReport verify_directory(const fs::path& target, const Manifest& manifest, const VerifyOptions& options) {
    Run run(manifest, options, "directory");
    for (const auto& entry : manifest.entries) {
        if (run.stopped_before_entry()) break;
        fs::path file = target / entry.relpath;
        struct stat st {};
        // stat follows links, so a link to a regular file is verified; anything else that is not a
        // regular file counts as missing.
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            run.done(entry, VerifyIssue{"missing", entry.relpath, ""});
            continue;
        }
        std::string digest;
        try {
            digest = sha256_file(file, run.hash_progress(), run.stop_check());
        } catch (const HashingStopped& stop) {
            // A stop inside a file ends the loop with that file's partial bytes in the report; the
            // file is not counted as checked.
            run.mark_stopped(stop.reason(), stop.bytes_done());
            break;
        } catch (const std::exception& error) {
            run.done(entry, VerifyIssue{"read_error", entry.relpath, error_text(error)});
            continue;
        }
        if (digest != entry.sha256)
            run.done(entry, VerifyIssue{"mismatch", entry.relpath,
                                        fmt::format("sha256 differs (size on target {}, expected {})",
                                                    current_size(file), entry.size)});
        else
            run.done(entry, std::nullopt);
    }
    struct stat proof {};
    const bool proof_files = check_proof(
        directory_file_reader(target), ::lstat((target / PROOF_MANIFEST).c_str(), &proof) == 0, manifest, options, run);
    if (run.check_extra(manifest)) {
        std::unordered_set<std::string> expected;
        for (const auto& entry : manifest.entries) expected.insert(entry.relpath);
        if (proof_files) expect_proof_files(expected, "");
        find_extra_files(target, "", expected, run);
    }
    return run.finish();
}

VerifyReport verify_image(const fs::path& image, const Manifest& manifest, const VerifyOptions& options) {
    OpenImage opened = open_image_stream(image);
    // Disc paths by reference, sorted: a set of copies would be one more listing of the whole tree.
    std::vector<std::string_view> manifest_paths;
    manifest_paths.reserve(manifest.entries.size());
    for (const auto& entry : manifest.entries) manifest_paths.emplace_back(entry.relpath);
    std::sort(manifest_paths.begin(), manifest_paths.end());
    std::optional<RockRidgeFindings> rock_ridge;
    if (opened.name_space == discimage::NameSpace::UDF && opened.image.has_rock_ridge())
        rock_ridge = check_rock_ridge(opened.image, manifest, manifest_paths);
    const discimage::FileSizes listing = opened.image.list_files(opened.name_space);
    Run run(manifest, options, "image");
    const EarlyImageHashes* early = is_followed_file(image, options.early_hashes) ? options.early_hashes : nullptr;
    // Files are read on workers a few hundred entries ahead; the report is still made here, in manifest order.
    ImageHashQueue hashing(opened.image.shared_source(), image_hash_workers(image));
    // One entry ahead without parallel workers; 256 ahead with them, so the workers have work
    // queued.
    const std::size_t lookahead = hashing.parallel() ? 256 : 1;
    struct Resolved {
        std::size_t index;
        std::optional<VerifyIssue> issue;  // settled from the records alone; nothing queued then
    };
    std::deque<Resolved> resolved;
    std::size_t next_index = 0;
    std::size_t next_rock_ridge_issue = 0;
    // Entries that their records already settle get their issue here and queue nothing; every
    // other entry queues one hashing job. The main loop pairs each entry without an issue with the
    // next outcome taken, so jobs are taken in the order they are queued.
    auto resolve_ahead = [&] {
        for (; next_index < manifest.entries.size() && resolved.size() < lookahead; ++next_index) {
            const std::size_t index = next_index;
            const ManifestEntry& entry = manifest.entries[index];
            std::optional<VerifyIssue> rock_ridge_issue;
            // Rock Ridge issues are in index order, so one cursor consumes them. Missing and size
            // mismatch in the main tree take precedence over a Rock Ridge issue for the same
            // entry.
            if (rock_ridge && next_rock_ridge_issue < rock_ridge->issues.size() &&
                rock_ridge->issues[next_rock_ridge_issue].first == index)
                rock_ridge_issue = std::move(rock_ridge->issues[next_rock_ridge_issue++].second);
            const std::string path = "/" + entry.relpath;
            auto listed = listing.find(path);
            if (listed == listing.end()) {
                resolved.push_back({index, VerifyIssue{"missing", entry.relpath, ""}});
            } else if (listed->second != static_cast<std::uint64_t>(entry.size)) {
                resolved.push_back(
                    {index, VerifyIssue{"mismatch", entry.relpath,
                                        fmt::format("size in image {} != expected {}", listed->second, entry.size)}});
            } else if (rock_ridge_issue) {
                resolved.push_back({index, std::move(rock_ridge_issue)});
            } else {
                try {
                    discimage::DataExtents extents = opened.image.file_extents(opened.name_space, path);
                    // Bytes proved while the image was written need no second SHA-256 while they read back the
                    // same; any difference is settled by hashing the file as it is now.
                    const std::uint64_t* before = early ? early->checksum(index) : nullptr;
                    // The early checksum travels with the job so that the worker can tell if the
                    // bytes still match it.
                    hashing.push(std::move(extents), before ? std::optional(*before) : std::nullopt);
                    resolved.push_back({index, std::nullopt});
                } catch (const std::exception& error) {
                    resolved.push_back({index, VerifyIssue{"read_error", entry.relpath, error_text(error)}});
                }
            }
        }
    };
    for (;;) {
        resolve_ahead();
        // The stop test comes before each entry; resolve_ahead is also handed to take so that the
        // queue can be refilled while waiting for a result.
        if (resolved.empty() || run.stopped_before_entry()) break;
        Resolved next = std::move(resolved.front());
        resolved.pop_front();
        const ManifestEntry& entry = manifest.entries[next.index];
        if (next.issue) {
            run.done(entry, std::move(next.issue));
            continue;
        }
        ImageHashQueue::Outcome outcome;
        try {
            outcome = hashing.take(run.hash_progress(), run.stop_check(), resolve_ahead);
        } catch (const HashingStopped& stop) {
            run.mark_stopped(stop.reason(), stop.bytes_done());
            break;
        }
        // A file whose bytes match the early checksum passes without comparing its SHA-256;
        // otherwise both the digest and the size must match the manifest.
        if (outcome.error)
            run.done(entry, VerifyIssue{"read_error", entry.relpath, printable_bytes(*outcome.error)});
        else if (!outcome.same_as_before && (outcome.sha256 != entry.sha256 || outcome.size != entry.size))
            run.done(entry, VerifyIssue{"mismatch", entry.relpath, "content differs from manifest"});
        else
            run.done(entry, std::nullopt);
    }
    const bool proof_files = check_proof(image_file_reader(opened.image, opened.name_space, listing),
                                         listing.count(std::string("/") + PROOF_MANIFEST) > 0, manifest, options, run);
    if (run.check_extra(manifest)) {
        auto is_expected = [&](const std::string& path) {
            std::string_view relpath = std::string_view(path).substr(1);
            if (proof_files && (relpath == PROOF_MANIFEST || relpath == PROOF_SUMS || relpath == PROOF_NOTE))
                return true;
            return std::binary_search(manifest_paths.begin(), manifest_paths.end(), relpath);
        };
        for (const auto& [path, size] : listing)
            if (!is_expected(path)) run.add_issue({"extra", printable_bytes(path.substr(1)), ""});
        // Paths that are only in the Rock Ridge tree are reported unless the manifest or proof
        // folder expects them or the main listing, already checked, holds them.
        if (rock_ridge)
            for (const auto& path : rock_ridge->unexpected)
                if (!is_expected(path) && !listing.count(path))
                    run.add_issue({"extra", printable_bytes(path.substr(1)), "only in the Rock Ridge tree"});
    }
    return run.finish();
}

VerifyReport verify_target(const fs::path& target, const Manifest& manifest, const VerifyOptions& options) {
    struct stat st {};
    // stat follows links, so a link to a folder or an image is verified as its target; a missing
    // target throws.
    if (::stat(target.c_str(), &st) != 0)
        throw VerificationTargetError("Verification target not found: " + target.string());
    if (S_ISDIR(st.st_mode)) return verify_directory(target, manifest, options);
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return verify_image(target, manifest, options);
    // Any other type, such as a character device or socket, throws as well.
    throw VerificationTargetError("Verification target is not a folder, an image file or a block device: " +
                                  target.string());
}

std::int64_t _target_size_bytes(const fs::path& path, const fs::path& sysfs_root) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // A regular file gives its own size; anything else is looked up as a block device by its major
    // and minor numbers.
    if (S_ISREG(st.st_mode)) return static_cast<std::int64_t>(st.st_size);
    fs::path size_file = sysfs_root / "dev/block" / fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev)) / "size";
    std::ifstream in(size_file);
    std::string text;
    if (!in || !std::getline(in, text)) return 0;
    auto sectors = parse_int64(strip_ascii(text));
    // The sysfs value counts 512-byte sectors: "2048" gives 1048576 bytes. Unreadable, negative or
    // overflowing values give 0.
    if (!sectors || *sectors < 0 || *sectors > INT64_MAX / 512) return 0;
    return *sectors * 512;
}

}  // namespace kelvora
