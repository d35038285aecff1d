#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/output.h"
#include "core/project.h"
#include "core/text.h"
#include "verify/manifest.h"
#include "verify/verifier.h"

namespace kelvora {

int verify_command(const ParsedArgs& args, Streams& streams) {
    const std::string source = args.positional("source").at(0);
    const std::string target = args.positional("target").at(0);
    Manifest manifest;
    if (source.ends_with(".jsonl")) {
        try {
            manifest = load_manifest(source);
        } catch (const ManifestError& error) {
            streams.err << fmt::format("error: cannot use manifest {}: {}\n", source, error.what());
            return 2;
        }
    } else {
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
    for (const auto& issue : report.issues) streams.out << issue_line(issue) << "\n";
    return report.passed ? 0 : 3;
}

}  // namespace kelvora
