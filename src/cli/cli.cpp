/*
 * Builds the table of subcommands, each with its options, positionals and handler, and sends one
 * command line to the matching entry. main builds the table from the Context, answers top-level
 * help and --version, parses the remaining words against the chosen command's spec, checks the
 * --device form, and only then runs the handler. Usage errors and any exception a handler lets
 * through both end as one error line and status 2. Handlers that need the Context get it captured
 * by value in a lambda, so every table entry is called as handler(args, streams). scan_sources is
 * shared by the commands that take source paths.
 */
#include "cli/cli.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/log.h"
#include "core/text.h"
#include "optical/device_path.h"

namespace kelvora {
namespace {

// These helpers fill OptionSpec positionally; device_required differs from text_option only in
// setting the fifth field to true.
OptionSpec json_flag() { return {"--json", ValueKind::FLAG, std::nullopt, "", false, false, {}}; }
OptionSpec device_required() { return {"--device", ValueKind::TEXT, std::nullopt, "", true, false, {}}; }
OptionSpec text_option(const char* name, std::optional<std::string> fallback = std::nullopt, const char* help = "") {
    return {name, ValueKind::TEXT, std::move(fallback), help, false, false, {}};
}
OptionSpec flag(const char* name, const char* help = "", bool hidden = false) {
    return {name, ValueKind::FLAG, std::nullopt, help, false, hidden, {}};
}
// The second field is true here and false for every other positional in the table.
PositionalSpec paths() { return {"paths", true, ""}; }
OptionSpec embed_flag() {
    return flag("--embed-manifest",
                "the disc proves itself: its folder KELVORA-PROOF holds the manifest, SHA256SUMS for 'sha256sum -c' "
                "and a note on how to check it");
}

// Every command that takes a drive reads or writes it through the tools, which accept only this form; saying
// so at once beats a simulated burn or a lookup that quietly goes on with a path naming something else.
void check_device_option(const ParsedArgs& args) {
    // Checked only when --device is given, and thrown as UsageError so main prints the command's
    // usage line and returns 2.
    auto device = args.text("--device");
    if (device && !is_optical_device_path(*device))
        throw UsageError{
            fmt::format("argument --device: not an optical drive: {} (expected /dev/sr and its number, "
                        "such as /dev/sr0)",
                        quote_for_log(*device))};
}

// The doubled braces are fmt escapes, so the output reads "usage: PROGRAM [-h] [--version]
// {drives,media,...} ...".
std::string top_usage(const std::vector<CommandSpec>& table) {
    std::vector<std::string> names;
    for (const auto& command : table) names.push_back(command.name);
    return fmt::format("usage: {} [-h] [--version] {{{}}} ...", PROGRAM, join(names, ","));
}

std::string top_help(const std::vector<CommandSpec>& table) {
    // Widest command name, so each help text starts two spaces after it: "multisession-probe" has
    // 18 characters, so "drives" (6) is followed by 14 spaces.
    std::size_t width = 0;
    for (const auto& command : table) width = std::max(width, command.name.size());
    std::vector<std::string> names;
    for (const auto& command : table) names.push_back(command.name);
    std::string text = top_usage(table) + "\n\n" + DESCRIPTION + "\n\npositional arguments:\n";
    text += "  {" + join(names, ",") + "}\n";
    for (const auto& command : table)
        text += "    " + command.name + std::string(width - command.name.size() + 2, ' ') + command.help + "\n";
    text +=
        "\noptions:\n  -h, --help  show this help message and exit\n  --version   show program's version number and "
        "exit\n";
    return text;
}

}  // namespace

std::vector<CommandSpec> command_table(const Context& context) {
    std::vector<CommandSpec> table;
    // Captures the context by value, so each handler keeps its own copy after command_table
    // returns.
    auto with_context = [context](int (*handler)(const ParsedArgs&, Streams&, const Context&)) -> Handler {
        return [context, handler](const ParsedArgs& args, Streams& streams) { return handler(args, streams, context); };
    };
    table.push_back({"drives", "list optical drives", "", {json_flag()}, {}, with_context(drives_command)});
    table.push_back({"media",
                     "inspect the medium in a drive (read-only)",
                     "",
                     {device_required(), json_flag()},
                     {},
                     with_context(media_command)});
    table.push_back({"inspect",
                     "drive + medium inspection",
                     "",
                     {device_required(), json_flag()},
                     {},
                     with_context(inspect_command)});
    table.push_back({"multisession-probe",
                     "read-only Multisession readiness/LBA detection",
                     "Read-only Multisession readiness and LBA detection.",
                     {device_required(), json_flag()},
                     {},
                     with_context(multisession_probe_command)});
    table.push_back(
        {"project-info",
         "scan sources and show sizes/fit",
         "",
         {text_option("--label", ""), text_option("--device", std::nullopt, "check fit against medium in this drive"),
          json_flag()},
         {paths()},
         [context](const ParsedArgs& args, Streams& streams) { return project_info(args, streams, context); }});
    table.push_back(
        {"build",
         "build the UDF image (non-destructive)",
         "",
         {text_option("--label", ""), text_option("--filesystem"), text_option("--output"),
          text_option("--manifest", std::nullopt, "also write a SHA-256 manifest here"), flag("--force"),
          flag("--dry-run", "(image build is always non-destructive; flag accepted for symmetry)"), embed_flag()},
         {paths()},
         with_context(build_command)});
    table.push_back({"verify",
                     "verify TARGET (dir or .iso) against SOURCE (dir or manifest)",
                     "",
                     {},
                     {{"source", false, "without it, the manifest the target carries in KELVORA-PROOF", true},
                      {"target", false, ""}},
                     verify_command});
    // These texts become the allowed choices of --verification.
    std::vector<std::string> modes;
    for (auto mode : {VerificationMode::FULL, VerificationMode::SAMPLE, VerificationMode::NONE})
        modes.emplace_back(to_text(mode));
    table.push_back(
        {"burn",
         "burn a disc (real burn needs --device --speed --yes-really-burn)",
         "",
         {text_option("--label", ""),
          text_option("--device"),
          {"--speed", ValueKind::INTEGER, "0", "", false, false, {}},
          text_option("--filesystem"),
          {"--verification", ValueKind::TEXT, "full", "verification mode: full (recommended), sample, or none", false,
           false, modes},
          flag("--no-verify", "", true),
          flag("--dry-run", "full workflow, no hardware"),
          {"--sim-speed", ValueKind::NUMBER, "50331648", "dry-run bytes/s", false, false, {}, true},
          flag("--yes-really-burn", "acknowledge that a write-once disc cannot be undone"),
          embed_flag(),
          flag("--multisession",
               "write one session and leave the disc open: the first of a blank disc, or one appended to an "
               "appendable disc (needs xorrisofs and full verification)"),
          flag("--close", "with --multisession: close the disc with this session")},
         {paths()},
         [context](const ParsedArgs& args, Streams& streams) { return burn_command(args, streams, context); }});
    table.push_back(
        {"pending",
         "show, verify or discard the written disc whose verification is pending",
         "",
         {json_flag(), flag("--verify", "retry the verification of the written disc"),
          flag("--discard",
               "forget the pending verification after a typed confirmation; the disc's "
               "content stays unproven")},
         {},
         [context](const ParsedArgs& args, Streams& streams) { return pending_command(args, streams, context); }});
    table.push_back({"prune",
                     "list the staging images of earlier attempts; --yes removes those of attempts that are over",
                     "",
                     {flag("--yes", "remove them (logs, manifests and command files stay)")},
                     {},
                     with_context(prune_command)});
    table.push_back({"certificate",
                     "write the verification certificate of an attempt (HTML, or JSON with --json)",
                     "",
                     {json_flag(), text_option("--output", std::nullopt, "write it here (default: beside the folder)"),
                      flag("--force", "replace an existing output file")},
                     {{"attempt_folder", false, "an attempt folder under the state directory's logs"}},
                     certificate_command});
    // doctor receives only the context's doctor member.
    table.push_back(
        {"doctor", "check dependencies and environment", "", {}, {}, [context](const ParsedArgs&, Streams& streams) {
             return doctor_command(streams, context.doctor);
         }});
    // builders and verify take no Context, so they go into the table directly.
    table.push_back({"builders", "list filesystem builders", "", {}, {}, builders_command});
    table.push_back({"compat-template",
                     "print the drive/media compatibility template",
                     "",
                     {},
                     {},
                     [](const ParsedArgs&, Streams& streams) {
                         streams.out << compat_template();
                         return 0;
                     }});
    return table;
}

Context default_context() { return Context{}; }

// The label defaults to empty. A ScanError is printed here and nullopt returned, and callers then
// return 2 without printing again.
std::optional<Project> scan_sources(const ParsedArgs& args, Streams& streams) {
    Project project;
    project.label = args.text("--label").value_or("");
    std::vector<std::filesystem::path> paths(args.positional("paths").begin(), args.positional("paths").end());
    try {
        project.add_paths(paths);
    } catch (const ScanError& error) {
        streams.err << fmt::format("error ({}): {}\n", error.code_text(), error.message());
        return std::nullopt;
    }
    return project;
}

int main(const std::vector<std::string>& args, Streams& streams, const Context& context) {
    const auto table = command_table(context);
    // No arguments at all print the top-level help and succeed.
    if (args.empty()) {
        streams.out << top_help(table);
        return 0;
    }
    const std::string& first = args.front();
    const CommandSpec* command = nullptr;
    for (const auto& candidate : table)
        if (candidate.name == first) command = &candidate;
    // Help is checked only when the first word names no command; a command's own --help goes
    // through its parser.
    if (!command && asks_for_help(args)) {
        streams.out << top_help(table);
        return 0;
    }
    // Checked after help, so a line that asks for help prints the help instead.
    if (first == "--version") {
        streams.out << PROGRAM << " " << APP_VERSION << "\n";
        return 0;
    }
    if (!command) {
        std::vector<std::string> quoted;
        for (const auto& candidate : table) quoted.push_back("'" + candidate.name + "'");
        // A first word starting with "-", such as "--foo", is reported as an unrecognised
        // argument; any other word as an invalid command choice.
        std::string why =
            first.starts_with("-")
                ? "unrecognized arguments: " + first
                : fmt::format("argument command: invalid choice: '{}' (choose from {})", first, join(quoted, ", "));
        streams.err << top_usage(table) << "\n" << PROGRAM << ": error: " << why << "\n";
        return 2;
    }
    std::optional<ParsedArgs> parsed;
    try {
        // The command name is dropped before the remaining words are parsed.
        parsed =
            parse_arguments(*command, std::vector<std::string>(args.begin() + 1, args.end()), PROGRAM, streams.out);
        // The device form is checked inside the same try block, so its UsageError is reported like
        // a parse error.
        if (parsed) check_device_option(*parsed);
    } catch (const UsageError& error) {
        streams.err << usage_line(PROGRAM, *command) << "\n"
                    << PROGRAM << " " << command->name << ": error: " << error.message << "\n";
        return 2;
    }
    if (!parsed) return 0;  // help was printed
    // A table entry without a handler is refused with status 2 rather than called.
    if (!command->handler) {
        streams.err << fmt::format("error: '{}' is not available in this version of {}\n", command->name, PROGRAM);
        return 2;
    }
    try {
        return command->handler(*parsed, streams);
    } catch (const std::exception& error) {
        // Handlers report what they expect; anything else still ends as one error line, never a crash.
        streams.err << "error: " << error.what() << "\n";
        return 2;
    }
}

}  // namespace kelvora
