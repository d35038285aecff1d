/*
 * Walks user-picked files and folders without following symlinks. Each readable regular file
 * becomes a ProjectItem with its size and nanosecond modification time in a ScanReport, and each
 * left-out entry is recorded with a reason. scan_path and scan_disc_contents open the root and
 * hand it to a Walker. The Walker lists each folder through a descriptor, sorts the names,
 * classifies the entries, probes files (on two threads for large folders) and recurses into
 * subfolders in name order. It tracks (device, inode) ancestors to stop loops. Any unreadable
 * entry throws ScanError UNREADABLE_SOURCE and ends the whole scan. merge_reports and
 * check_sources_unchanged then work on finished reports.
 */
#include "core/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/posix_file.h"
#include "core/text.h"

namespace kelvora {
namespace fs = std::filesystem;

// Delegates to the text constructor, so both constructors fill code_text_ and message_ the same
// way.
ScanError::ScanError(ErrorCode code, const std::string& message) : ScanError(std::string(to_text(code)), message) {}

ScanError::ScanError(std::string code_text, const std::string& message)
    : std::runtime_error(message), code_text_(std::move(code_text)), message_(message) {}

namespace {

std::string os_error(int err) { return std::strerror(err); }

[[noreturn]] void unreadable(const std::string& message) { throw ScanError(ErrorCode::UNREADABLE_SOURCE, message); }

// Example: tv_sec 2 and tv_nsec 5 give 2000000005.
std::int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// full_path appears only in the message, passed through printable_bytes so the bad bytes never go
// into the text raw.
void require_utf8(const std::string& name, const std::string& full_path) {
    if (!is_valid_utf8(name)) unreadable("File name is not valid UTF-8: " + printable_bytes(full_path));
}

// Examples: ("", "a") gives "a", ("/", "a") gives "/a", and ("x", "a") gives "x/a".
std::string join_path(const std::string& parent, const std::string& name) {
    if (parent.empty()) return name;
    if (parent.back() == '/') return parent + name;
    return parent + "/" + name;
}

struct Entry {
    std::string name;
    unsigned char type;
};

struct Probe {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    const char* skip = nullptr;  // the entry turned out not to be a regular file
    std::string error;           // a scan-stopping message, or NOT_READABLE
};
// Compared by content against probe.error; the leading control byte keeps it apart from any
// "Cannot stat" message built from a name and strerror.
constexpr const char* NOT_READABLE = "\x01not readable";

/// Opens a file to prove it readable and takes its metadata from the descriptor: one path lookup per file.
/// Never throws, so it can run on any thread.
Probe probe_file(int dir_fd, const std::string& name) noexcept {
    Probe probe;
    try {
        // O_NONBLOCK: should the entry have turned into a FIFO, opening it must not hang the scan.
        UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat st {};
        // The failed open is followed by an fstatat that does not follow links, so a symlink
        // becomes a skip and only an entry that exists but cannot be opened becomes NOT_READABLE.
        if (fd.get() < 0) {
            int open_error = errno;
            // Tell "cannot even see it" from "can see it but not read it", as a stat-then-open scan would.
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                probe.error = fmt::format("Cannot stat {}: {}", name, os_error(errno));
            else if (S_ISLNK(st.st_mode) || open_error == ELOOP)
                probe.skip = SKIP_SYMLINK;
            else
                probe.error = NOT_READABLE;
            return probe;
        }
        // Metadata comes from the open descriptor, so size and mtime belong to the very file that
        // was opened, even if the name was swapped after the listing.
        if (::fstat(fd.get(), &st) != 0) {
            probe.error = fmt::format("Cannot stat {}: {}", name, os_error(errno));
        } else if (!S_ISREG(st.st_mode)) {
            probe.skip = SKIP_SPECIAL;
        } else {
            probe.size = static_cast<std::int64_t>(st.st_size);
            probe.mtime_ns = mtime_ns_of(st);
        }
    } catch (const std::exception& ex) {
        // Exceptions from UniqueFd or fmt are turned into a scan-stopping message here, which
        // keeps the noexcept promise when the helper thread runs this.
        probe.error = ex.what();
    }
    return probe;
}

/// Probes a folder's files; large folders are split between this thread and one helper, since the cost is
/// almost all system calls that two cores can make side by side. Results keep the input order.
std::vector<Probe> probe_all(int dir_fd, const std::vector<const Entry*>& files) {
    // Folders under 256 files, or machines reporting fewer than two hardware threads, are probed
    // sequentially on this thread.
    constexpr std::size_t PARALLEL_FROM = 256;
    std::vector<Probe> probes(files.size());
    auto run = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) probes[i] = probe_file(dir_fd, files[i]->name);
    };
    if (files.size() < PARALLEL_FROM || std::thread::hardware_concurrency() < 2) {
        run(0, files.size());
        return probes;
    }
    // Example: 1000 files gives the helper slots 500..999 and this thread slots 0..499. Each
    // thread writes only its own slots of probes, so no lock is needed, and join comes before
    // probes is read.
    std::size_t half = files.size() / 2;
    std::thread helper(run, half, files.size());
    run(0, half);
    helper.join();
    return probes;
}

/// One directory walk; keeps the chain of open directories so every lookup is relative to a handle we
/// already proved is a directory, never re-resolved through a path that could have changed.
class Walker {
public:
    explicit Walker(ScanReport& report) : report_(report) {}

    // prefix is the disc path of this folder; it is empty for the root of a mounted disc, which
    // makes relpaths start at the entry names.
    void walk(int dir_fd, const std::string& dir_path, const std::string& prefix) {
        struct stat self {};
        if (::fstat(dir_fd, &self) != 0)
            unreadable(fmt::format("Cannot list folder {}: {}", dir_path, os_error(errno)));
        // Only the current chain of open folders is held, so a folder seen again deeper in its own
        // chain throws instead of recursing forever.
        for (const auto& [dev, ino] : ancestors_)
            if (dev == self.st_dev && ino == self.st_ino) unreadable("Folder loop detected at " + dir_path);
        ancestors_.emplace_back(self.st_dev, self.st_ino);

        std::vector<Entry> entries = list(dir_fd, dir_path);
        // The root of a mounted disc is no source folder; an empty disc has nothing left out.
        if (entries.empty() && !prefix.empty()) report_.skipped.emplace_back(dir_path, SKIP_EMPTY_DIR);
        // Byte-order sorting makes items and skips come out in name order whatever order readdir
        // returns.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

        std::vector<const Entry*> subdirs;
        std::vector<const Entry*> dir_links;
        // Non-directory entries in name order; files are probed (opened and stat'ed) in a batch.
        std::vector<std::pair<const Entry*, const char*>> others;  // (entry, skip reason or null for a file)
        std::vector<const Entry*> files;
        for (const auto& entry : entries) {
            // An invalid name throws before the entry is classified, naming the full path.
            if (!is_valid_utf8(entry.name)) require_utf8(entry.name, join_path(dir_path, entry.name));
            unsigned char type = entry.type;
            // Some filesystems leave d_type as DT_UNKNOWN; type_of settles it with an fstatat.
            if (type == DT_UNKNOWN) type = type_of(dir_fd, entry.name);
            if (type == DT_DIR) {
                subdirs.push_back(&entry);
            } else if (type == DT_LNK) {
                struct stat target {};
                // Flags 0 follows the link. A link to a folder is reported as a directory symlink;
                // any other link, including a dangling one, is skipped as a symlink.
                if (::fstatat(dir_fd, entry.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode))
                    dir_links.push_back(&entry);
                else
                    others.emplace_back(&entry, SKIP_SYMLINK);
            } else if (type == DT_REG) {
                others.emplace_back(&entry, nullptr);
                files.push_back(&entry);
            } else {
                others.emplace_back(&entry, SKIP_SPECIAL);
            }
        }
        // probes follows the order of files, which is the order of the null-reason entries in
        // others, so next_probe stays in step with them.
        std::vector<Probe> probes = probe_all(dir_fd, files);
        std::size_t next_probe = 0;
        for (const auto& [entry, reason] : others) {
            std::string full = join_path(dir_path, entry->name);
            if (reason) {
                report_.skipped.emplace_back(std::move(full), reason);
                continue;
            }
            Probe& probe = probes[next_probe++];
            // The first bad file throws and abandons the whole report.
            if (!probe.error.empty()) unreadable(probe.error == NOT_READABLE ? "Not readable: " + full : probe.error);
            if (probe.skip) {
                report_.skipped.emplace_back(std::move(full), probe.skip);
                continue;
            }
            // Example: prefix "photos" and name "a.jpg" give relpath "photos/a.jpg"; with an empty
            // prefix it is just "a.jpg".
            report_.items.push_back(ProjectItem{std::move(full),
                                                prefix.empty() ? entry->name : prefix + "/" + entry->name, probe.size,
                                                probe.mtime_ns});
            report_.total_bytes += probe.size;
        }
        // Directory links are recorded after this folder's files and before its subfolders are
        // walked.
        for (const Entry* link : dir_links)
            report_.skipped.emplace_back(join_path(dir_path, link->name), SKIP_DIR_SYMLINK);
        for (const Entry* sub : subdirs) {
            std::string full = join_path(dir_path, sub->name);
            // O_NOFOLLOW with O_DIRECTORY makes the open fail with ELOOP for a link and ENOTDIR
            // for a non-folder, instead of following whatever now stands at the name.
            UniqueFd child(::openat(dir_fd, sub->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0) {
                // Replaced by a link or another kind of entry since the listing: treat as what it is now.
                if (errno == ELOOP || errno == ENOTDIR) {
                    report_.skipped.emplace_back(full, errno == ELOOP ? SKIP_SYMLINK : SKIP_SPECIAL);
                    continue;
                }
                unreadable(fmt::format("Cannot list folder {}: {}", full, os_error(errno)));
            }
            // The child descriptor stays open for the whole recursive walk and is closed when
            // child leaves scope.
            walk(child.get(), full, prefix.empty() ? sub->name : prefix + "/" + sub->name);
        }
        // Popping here means sibling folders are never counted as each other's ancestors.
        ancestors_.pop_back();
    }

    // Used for a single picked file; the same probe rules decide between error, skip and item.
    void add_file(int dir_fd, const std::string& name, const std::string& full, std::string relpath) {
        Probe probe = probe_file(dir_fd, name);
        if (!probe.error.empty()) unreadable(probe.error == NOT_READABLE ? "Not readable: " + full : probe.error);
        if (probe.skip) {
            report_.skipped.emplace_back(full, probe.skip);
            return;
        }
        report_.items.push_back(ProjectItem{full, std::move(relpath), probe.size, probe.mtime_ns});
        report_.total_bytes += probe.size;
    }

private:
    static unsigned char type_of(int dir_fd, const std::string& name) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_REG;  // add_file reports it
        if (S_ISDIR(st.st_mode)) return DT_DIR;
        if (S_ISLNK(st.st_mode)) return DT_LNK;
        if (S_ISREG(st.st_mode)) return DT_REG;
        // Any other kind of entry stays DT_UNKNOWN and falls to the SKIP_SPECIAL branch in walk.
        return DT_UNKNOWN;
    }

    static std::vector<Entry> list(int dir_fd, const std::string& dir_path) {
        // closedir closes the descriptor given to fdopendir, so a duplicate is used and dir_fd
        // stays open for the later openat and probe calls.
        int copy = ::dup(dir_fd);
        DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (!dir) {
            int err = errno;
            if (copy >= 0) ::close(copy);
            unreadable(fmt::format("Cannot list folder {}: {}", dir_path, os_error(err)));
        }
        std::vector<Entry> entries;
        // readdir returns null both at the end and on error; errno is reset before every call so
        // only a real error leaves it nonzero.
        errno = 0;
        while (dirent* d = ::readdir(dir)) {
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
            entries.push_back({d->d_name, d->d_type});
            errno = 0;
        }
        int err = errno;
        ::closedir(dir);
        if (err != 0) unreadable(fmt::format("Cannot list folder {}: {}", dir_path, os_error(err)));
        return entries;
    }

    ScanReport& report_;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

UniqueFd open_root_dir(const std::string& root, bool follow) {
    UniqueFd fd = open_folder(root, follow);
    // An empty handle from open_folder throws UNREADABLE_SOURCE with the errno text.
    if (!fd) unreadable(fmt::format("Cannot list folder {}: {}", root, os_error(errno)));
    return fd;
}

/// The disc name of a picked folder: its own last name, resolved when the text has none ("." or "..").
std::string folder_name(const fs::path& root) {
    fs::path clean = root;
    // Example: "/a/b/" has no file name, so its parent "/a/b" is used, giving "b". For "/",
    // root_path equals the path, so it is kept as is.
    if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path()) clean = clean.parent_path();
    std::string name = clean.filename().string();
    if (name.empty() || name == "." || name == "..") {
        std::error_code ec;
        fs::path resolved = fs::canonical(root, ec);
        name = ec ? std::string() : resolved.filename().string();
    }
    // "/" ends here: both its own name and its canonical name are empty.
    if (name.empty()) unreadable("Cannot use the filesystem root as a source: " + root.string());
    return name;
}

// Drops empty and "." parts and keeps a leading "/" and any "..". Example: "/a//./b/" becomes
// "/a/b", and "./x" becomes "x".
std::string normalized_source(const std::string& path) {
    std::string out;
    if (!path.empty() && path.front() == '/') out = "/";
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string_view part(path.data() + start, slash - start);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out.append(part);
        }
        start = slash + 1;
    }
    return out;
}

}  // namespace

void sort_by_disc_path(std::vector<ProjectItem>& items) {
    // Stable, so items with equal relpaths keep their order.
    std::stable_sort(items.begin(), items.end(),
                     [](const ProjectItem& a, const ProjectItem& b) { return a.relpath < b.relpath; });
}

bool is_valid_disc_path(std::string_view relpath) {
    // Rejects "", "/a" and "a/" up front; the loop then rejects "a//b", "./a" and "a/..".
    if (relpath.empty() || relpath.front() == '/' || relpath.back() == '/') return false;
    // No file name holds a NUL; text read from a file could, and would name one path in memory and another on disc.
    if (relpath.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= relpath.size()) {
        auto slash = relpath.find('/', start);
        if (slash == std::string_view::npos) slash = relpath.size();
        auto part = relpath.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

ScanReport scan_path(const fs::path& root) {
    ScanReport report;
    const std::string root_text = root.string();
    require_utf8(root_text, root_text);
    struct stat link_st {};
    // lstat sees a symlink root as a link, so only a non-link regular file takes the single-file
    // path.
    bool exists = ::lstat(root_text.c_str(), &link_st) == 0;
    if (exists && S_ISREG(link_st.st_mode)) {
        std::string name = root.filename().string();
        // A path handle, not an open for reading: a folder the user may enter but not list will do.
        UniqueFd parent(
            ::open(root.has_parent_path() ? root.parent_path().c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent) unreadable("Not readable: " + root_text);
        Walker(report).add_file(parent.get(), name, root_text, name);
        return report;
    }
    struct stat st {};
    // stat follows links, so a link to a folder passes this check and is then recorded as a
    // directory symlink without being walked.
    if (!exists || ::stat(root_text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        unreadable("Not a readable file or directory: " + root_text);
    if (S_ISLNK(link_st.st_mode)) {
        report.skipped.emplace_back(root_text, SKIP_DIR_SYMLINK);
        return report;
    }
    // Files of "/home/u/photos" appear as "photos/…" on the disc.
    std::string prefix = folder_name(root);
    require_utf8(prefix, root_text);
    UniqueFd dir = open_root_dir(root_text, false);
    Walker(report).walk(dir.get(), root_text, prefix);
    return report;
}

ScanReport scan_disc_contents(const fs::path& mount_point) {
    ScanReport report;
    const std::string root_text = mount_point.string();
    struct stat st {};
    if (::stat(root_text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        unreadable("Not a readable mounted disc directory: " + root_text);
    // Items are emitted folder by folder, so a top-level "z" would come before "a/x"; the sort
    // below makes the order global by relpath.
    UniqueFd dir = open_root_dir(root_text, true);
    Walker(report).walk(dir.get(), root_text, "");
    sort_by_disc_path(report.items);
    return report;
}

namespace {

// Decides which items a merge keeps without copying any of them: indexes into the (unchanged) inputs.
std::vector<std::pair<std::size_t, std::size_t>> kept_items(const std::vector<ScanReport>& reports) {
    std::size_t count = 0;
    for (const auto& report : reports) count += report.items.size();
    std::unordered_map<std::string_view, const ProjectItem*> seen;
    seen.reserve(count);
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    kept.reserve(count);
    for (std::size_t r = 0; r < reports.size(); ++r) {
        for (std::size_t i = 0; i < reports[r].items.size(); ++i) {
            const ProjectItem& item = reports[r].items[i];
            // The map's keys view the reports' relpath strings, so the reports must not change
            // while the map lives; the first item with a relpath wins.
            auto [found, inserted] = seen.emplace(item.relpath, &item);
            if (inserted) {
                kept.emplace_back(r, i);
                continue;
            }
            const ProjectItem& first = *found->second;
            // Example: "/a/./b" and "/a//b" normalize alike, so they count as one source and the
            // repeat is dropped silently; different sources throw PROJECT_CONFLICT naming both
            // file names.
            if (normalized_source(first.source.string()) != normalized_source(item.source.string()))
                throw ScanError(ErrorCode::PROJECT_CONFLICT,
                                fmt::format("Duplicate target path on disc: {} ({} vs {})", item.relpath,
                                            first.source.filename().string(), item.source.filename().string()));
        }
    }
    return kept;
}

template <typename Reports, typename Take>
ScanReport merge_with(Reports& reports, Take take) {
    // kept_items runs before any take, because moving items out would empty the strings its map's
    // keys point into.
    auto kept = kept_items(reports);
    ScanReport merged;
    merged.items.reserve(kept.size());
    for (const auto& [r, i] : kept) {
        // The merged total counts only kept items; the inputs' total_bytes are not used.
        merged.total_bytes += reports[r].items[i].size;
        merged.items.push_back(take(reports[r].items[i]));
    }
    // Skips are appended from every report without removing repeats.
    for (auto& report : reports)
        merged.skipped.insert(merged.skipped.end(), report.skipped.begin(), report.skipped.end());
    sort_by_disc_path(merged.items);
    return merged;
}

}  // namespace

ScanReport merge_reports(const std::vector<ScanReport>& reports) {
    return merge_with(reports, [](const ProjectItem& item) { return item; });
}

ScanReport merge_reports(std::vector<ScanReport>&& reports) {
    // reports is an lvalue inside, so merge_with accepts it, and take moves each kept item out.
    return merge_with(reports, [](ProjectItem& item) { return std::move(item); });
}

std::vector<std::pair<ProjectItem, std::string>> check_sources_unchanged(const std::vector<ProjectItem>& items) {
    std::vector<std::pair<ProjectItem, std::string>> changed;
    for (const auto& item : items) {
        struct stat st {};
        // stat follows symlinks, and any failure counts as the file being gone. Size is checked
        // before mtime, so each item gets at most one reason.
        if (::stat(item.source.c_str(), &st) != 0) {
            changed.emplace_back(item, "file disappeared");
        } else if (static_cast<std::int64_t>(st.st_size) != item.size) {
            changed.emplace_back(
                item, fmt::format("size changed {} -> {}", item.size, static_cast<std::int64_t>(st.st_size)));
        } else if (mtime_ns_of(st) != item.mtime_ns) {
            changed.emplace_back(item, "modification time changed");
        }
    }
    return changed;
}

}  // namespace kelvora
