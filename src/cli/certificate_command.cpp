// `kelvora certificate ATTEMPT_FOLDER`: one self-contained page (or JSON) proving what an attempt wrote and
// how it was verified, made only from an attempt whose files agree with each other.
#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/cli.h"
#include "core/durable.h"
#include "workflows/certificate.h"

namespace kelvora {

namespace fs = std::filesystem;

int certificate_command(const ParsedArgs& args, Streams& streams) {
    const auto& given = args.positional("attempt_folder");
    fs::path folder = given.empty() ? fs::path() : fs::path(given.front());
    while (folder.has_filename() == false && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();  // "logs/x/" names the folder "x"
    std::error_code unresolved;
    if (auto absolute = fs::absolute(folder, unresolved); !unresolved) folder = absolute.lexically_normal();
    auto loaded = load_certificate(folder);
    if (!loaded.certificate) {
        streams.err << "error: " << loaded.refusal << "\n";
        return 1;
    }
    const bool json = args.flag("--json");
    const std::string text =
        json ? dump_pretty(certificate_json(*loaded.certificate)) + "\n" : certificate_html(*loaded.certificate);
    auto output = args.text("--output");
    if (json && !output) {
        streams.out << text;
        return 0;
    }
    const fs::path target = output ? fs::path(*output) : fs::path(folder.string() + ".certificate.html");
    struct stat st {};
    if (!args.flag("--force") && ::lstat(target.c_str(), &st) == 0) {
        streams.err << fmt::format("error: {} exists; --force replaces it\n", target.string());
        return 1;
    }
    try {
        write_file_atomic(target, text, 0600);
    } catch (const std::system_error& error) {
        streams.err << fmt::format("error: cannot write {}: {}\n", target.string(), error.what());
        return 1;
    }
    streams.out << "Certificate: " << target.string() << "\n";
    return 0;
}

}  // namespace kelvora
