/*
 * Checks a target against a manifest taken from one of three places: the one embedded in the
 * target when no source is named, a .jsonl manifest file, or one built by scanning a source path.
 * Each failure to get a manifest or to read the target prints one error line and returns 2. A
 * verification that ran prints its summary and every issue, then returns 0 when it passed and 3
 * when it did not.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/output.h"
#include "core/project.h"
#include "core/text.h"
#include "verify/embedded_proof.h"
#include "verify/manifest.h"
#include "verify/verifier.h"

namespace kelvora {

namespace {

// The manifest of the target's proof folder; absent, with the error line printed, when there is none to use.
std::optional<EmbeddedManifest> embedded_manifest(const std::string& target, Streams& streams) {
    // stat follows links, so a link to a missing target counts as not found.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        streams.err << "error: Verification target not found: " << target << "\n";
        return std::nullopt;
    }
    try {
        auto embedded = read_embedded_manifest(target);
        // A target without an embedded manifest is an error here, with the hint to name a source;
        // the caller sees it as absent, the same as the failures below.
        if (!embedded)
            streams.err << fmt::format(
                "error: {} carries no embedded manifest ({}); name the manifest or the sources to verify against\n",
                target, PROOF_MANIFEST);
        return embedded;
    } catch (const ManifestError& error) {
        // A manifest that is present but unusable is told apart from an image that cannot be read
        // at all.
        streams.err << fmt::format("error: the manifest embedded in {} cannot be used: {}\n", target,
                                   printable_bytes(error.what()));
    } catch (const std::exception& error) {
        streams.err << fmt::format("error: cannot read image {}: {}\n", target, printable_bytes(error.what()));
    }
    return std::nullopt;
}

}  // namespace

int verify_command(const ParsedArgs& args, Streams& streams) {
    const std::string target = args.positional("target").at(0);
    Manifest manifest;
    std::optional<std::string> embedded_fingerprint;
    if (args.positional("source").empty()) {
        auto embedded = embedded_manifest(target, streams);
        if (!embedded) return 2;
        manifest = std::move(embedded->manifest);
        embedded_fingerprint = embedded->fingerprint;
    } else if (const std::string source = args.positional("source").at(0); source.ends_with(".jsonl")) {
        try {
            manifest = load_manifest(source);
        } catch (const ManifestError& error) {
            streams.err << fmt::format("error: cannot use manifest {}: {}\n", source, error.what());
            return 2;
        }
    } else {
        // A project made only to scan the source into items for the manifest.
        Project project;
        project.label = "verify-source";
        try {
            project.add_paths({source});
        } catch (const ScanError& error) {
            streams.err << fmt::format("error ({}): {}\n", error.code_text(), error.message());
            return 2;
        }
        try {
            manifest = build_manifest(project.items);
        } catch (const std::exception& error) {
            streams.err << fmt::format("error: cannot read source: {}\n", printable_bytes(error.what()));
            return 2;
        }
    }

    VerifyReport report;
    try {
        // verify_target's own errors carry a message ready to show; any other exception means the
        // target could not be opened or listed.
        report = verify_target(target, manifest);
    } catch (const VerificationTargetError& error) {
        streams.err << "error: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        // The image reader could not open or list the target: nothing was verified.
        streams.err << fmt::format("error: cannot read image {}: {}\n", target, printable_bytes(error.what()));
        return 2;
    }
    streams.out << report.summary() << "\n";
    // The fingerprint tells which embedded manifest was used; it prints only when the manifest
    // came from the target.
    if (embedded_fingerprint)
        streams.out << fmt::format("Verified against the manifest embedded in the target: {} ({})\n", PROOF_MANIFEST,
                                   *embedded_fingerprint);
    for (const auto& issue : report.issues) streams.out << issue_line(issue) << "\n";
    return report.passed ? 0 : 3;
}

}  // namespace kelvora
