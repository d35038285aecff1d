// `kelvora build` (master an image, optionally with its manifest) and `kelvora builders`.
#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/skipped.h"
#include "core/app.h"
#include "core/project.h"
#include "core/text.h"
#include "filesystem/builder.h"
#include "verify/embedded_proof.h"
#include "verify/manifest.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;

// Why `path` must not be written to, or nothing when it is a regular file or a new path. Followed symbolic
// links count as what they point to; a dangling one is refused, as creating through it writes elsewhere.
std::optional<std::string> unwritable_reason(const fs::path& path) {
    // Zeroed so that a failed call leaves no stale mode bits behind.
    struct stat st {};
    // Any lstat failure, not only a missing path, is treated as a new path and allowed.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    // For a link, stat overwrites st with the target's status, so every check below judges the
    // target and not the link itself.
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return "it is a dangling symbolic link";
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (S_ISBLK(st.st_mode)) return "it is a block device";
    if (S_ISCHR(st.st_mode)) return "it is a character device";
    if (S_ISFIFO(st.st_mode)) return "it is a named pipe";
    if (S_ISSOCK(st.st_mode)) return "it is a socket";
    // Reached only by file types that none of the named tests match.
    return "it is not a regular file";
}

// Device and inode from stat, which follows links. A hard link or a symbolic link to the same file
// therefore gives the same pair, and a path that cannot be examined gives nullopt, which never
// equals a real pair.
std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// A path that stat cannot examine is never a source, so a new output path passes at once.
bool is_source(const Project& project, const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Only a source of the same size can be the same file; the others need no lookup.
    for (const auto& item : project.items)
        if (item.size == static_cast<std::int64_t>(st.st_size) &&
            identity(item.source) == std::make_pair(st.st_dev, st.st_ino))
            return true;
    // Reached when no item matches on both size and identity.
    return false;
}

// Tells whether two paths name one file. Once both exist, their device and inode decide it;
// otherwise the two spellings are compared after weakly_canonical resolution.
bool same_file(const fs::path& a, const fs::path& b) {
    auto ia = identity(a), ib = identity(b);
    if (ia && ib) return ia == ib;
    std::error_code error;
    // For new paths, "out/../a.iso" and "a.iso" resolve to the same path and count as the same
    // file.
    return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

}  // namespace

// Every refusal or failure returns 2 and success returns 0. All checks on the output paths run
// before any hashing or image building starts.
int build_command(const ParsedArgs& args, Streams& streams, const Context& context) {
    auto scanned = scan_sources(args, streams);
    // scan_sources has already printed why.
    if (!scanned) return 2;
    Project& project = *scanned;
    // Skipped sources are reported, and the build goes on without them.
    if (!project.skipped.empty())
        streams.err << skipped_summary(describe_skipped(project.skipped), "kelvora project-info lists them all")
                    << "\n";

    const bool embed = args.flag("--embed-manifest");
    if (embed) {
        // Checked before the builder is chosen, so a clash fails fast and leaves no partial image.
        if (auto collision = proof_folder_collision(project.items)) {
            streams.err << "error: " << *collision << "\n";
            return 2;
        }
    }

    std::unique_ptr<FilesystemBuilder> builder;
    try {
        // An unknown --filesystem name surfaces as UnknownBuilderError.
        builder = get_builder(args.text("--filesystem"));
    } catch (const UnknownBuilderError& error) {
        streams.err << "error: " << error.what() << "\n";
        return 2;
    }
    // available() returns whether the builder can run, plus a reason that is shown when it cannot.
    if (auto [ok, detail] = builder->available(); !ok) {
        streams.err << "error: " << detail << "\n";
        return 2;
    }

    fs::path output;
    if (auto given = args.text("--output")) {
        output = *given;
    } else {
        // Creates the cache directory before the default image path inside it is used.
        ensure_dirs();
        output = cache_dir() / "burn.iso";
    }
    std::optional<fs::path> manifest_path;
    if (auto given = args.text("--manifest")) manifest_path = fs::path(*given);

    // Only regular files or new paths are written, whatever --force says: never a device, a directory, a
    // pipe, and never one of the files being archived.
    for (const auto& [path, what] :
         {std::pair{output, "the image"}, std::pair{manifest_path.value_or(fs::path()), "the manifest"}}) {
        // An empty path here stands for "no --manifest given".
        if (path.empty()) continue;
        if (auto reason = unwritable_reason(path)) {
            streams.err << fmt::format("error: refusing to write {} to {}: {}\n", what, path.string(), *reason);
            return 2;
        }
        if (is_source(project, path)) {
            streams.err << fmt::format("error: refusing to write {} over the source file {}\n", what, path.string());
            return 2;
        }
    }
    // Runs after the per-path checks, so both paths are already known to be regular files or new
    // paths.
    if (manifest_path && same_file(*manifest_path, output)) {
        streams.err << "error: --manifest and --output name the same file\n";
        return 2;
    }
    // symlink_status makes a link count as existing. --force only lifts this existence check; the
    // refusals above still hold.
    for (const auto& path : {output, manifest_path.value_or(fs::path())}) {
        std::error_code error;
        // A symlink_status failure leaves a status that fs::exists reports as absent.
        if (!path.empty() && fs::exists(fs::symlink_status(path, error)) && !args.flag("--force")) {
            streams.err << fmt::format("error: refusing to overwrite existing {} (use --force)\n", path.string());
            return 2;
        }
    }

    std::int64_t estimate = 0;
    if (embed) {
        // The placeholders make the estimate include the proof folder files that the embedded
        // manifest adds.
        Project with_proof = project;
        for (auto& placeholder : proof_placeholders(project.items)) with_proof.items.push_back(placeholder);
        estimate = builder->estimate_size(with_proof);
    } else {
        estimate = builder->estimate_size(project);  // a copy of a large project costs more than the build
    }
    streams.out << fmt::format("Estimated image size: {} bytes\n", estimate);
    SourceReadControl source_reads;
    source_reads.between_reads = context.engine.between_source_reads;
    // The image carries the manifest, so the sources are hashed first.
    std::optional<Manifest> manifest;
    std::string manifest_text;
    std::vector<ExtraFile> extras;
    // The manifest must be complete before the build, because its text and proof files become
    // extras inside the image.
    if (embed) {
        try {
            manifest =
                build_manifest(project.items, {}, VerificationMode::FULL, std::nullopt, std::nullopt, source_reads);
        } catch (const std::exception& failure) {
            // The failure text is passed through printable_bytes before it reaches the terminal.
            streams.err << "error: cannot read source: " << printable_bytes(failure.what()) << "\n";
            return 2;
        }
        manifest_text = manifest->to_text();
        extras = proof_files(*manifest, manifest_text);
    }
    ImageInfo info;
    try {
        // extras stays empty when nothing is embedded.
        info = builder->build_with_extras(project, project.label, output, extras, {}, source_reads);
    } catch (const FilesystemBuildError& failure) {
        // The builder's detail is appended after a space, and only when it is non-empty.
        streams.err << "error: image build failed: " << failure.message()
                    << (failure.detail().empty() ? "" : " " + failure.detail()) << "\n";
        return 2;
    } catch (const std::exception& failure) {
        streams.err << "error: image build failed: " << failure.what() << "\n";
        return 2;
    }
    // Problems found in the finished image fail the command even though the build itself
    // succeeded.
    if (auto problems = builder->validate(info); !problems.empty()) {
        streams.err << "error: image validation problems: " << join(problems, "; ") << "\n";
        return 2;
    }
    streams.out << fmt::format("Built {} ({} bytes, builder {} {})\n", info.path.string(), info.bytes, info.builder,
                               info.builder_version);

    if (manifest_path) {
        try {
            // When the manifest was already built for embedding, that same object is written, so
            // the file matches the one on the disc; otherwise the sources are hashed only now,
            // after the build.
            if (!manifest)
                manifest =
                    build_manifest(project.items, {}, VerificationMode::FULL, std::nullopt, std::nullopt, source_reads);
            write_manifest(*manifest, *manifest_path);
        } catch (const std::exception& failure) {
            streams.err << "error: could not write the manifest: " << failure.what() << "\n";
            return 2;
        }
        streams.out << "Manifest written to " << manifest_path->string() << "\n";
    }
    // The fingerprint is taken from the same text that went into the image.
    if (embed) streams.out << "Manifest fingerprint: " << manifest_fingerprint(manifest_text) << "\n";
    return 0;
}

// Prints one line per builder from list_builders, marked by whether available() reports it usable.
// Always returns 0.
int builders_command(const ParsedArgs&, Streams& streams) {
    for (const auto& builder : list_builders()) {
        bool ok = builder->available().first;
        streams.out << (ok ? "[ok]  " : "[miss]") << " " << builder->name() << ": " << builder->describe() << "\n";
    }
    return 0;
}

}  // namespace kelvora
