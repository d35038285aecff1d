// The `kelvora` command: one table of subcommands, help and dispatch, output through swappable streams.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/doctor.h"
#include "core/models.h"
#include "core/project.h"
#include "engine/burn_engine.h"
#include "optical/media_inspection.h"
#include "workflows/devices.h"

namespace kelvora {

inline constexpr const char* PROGRAM = "kelvora";
inline constexpr const char* DESCRIPTION = "Kelvora - verification-first optical archiving (cdrskin/libburn).";

/// Seams the commands need; tests replace them. An empty member means the real one.
struct Context : DeviceSeams {
    /// "cdrskin" on the search path.
    std::function<std::optional<std::filesystem::path>()> find_cdrskin;
    /// One line typed on standard input without its line feed; absent at the end of input.
    std::function<std::optional<std::string>()> read_line;
    /// Whether standard error is a terminal, which decides whether progress is shown there.
    std::function<bool()> stderr_is_terminal;
    /// Whether standard output is a terminal, where the write's progress line then shares the screen with
    /// the log lines.
    std::function<bool()> stdout_is_terminal;
    /// What the environment check looks at.
    DoctorSeams doctor;
    /// What the burn engine runs with.
    EngineServices engine;
    /// Ends the process at once with a status, its output already flushed: a second interrupt before anything
    /// was written. std::_Exit when empty.
    std::function<void(int status)> end_process;
};

/// The default context of the installed command.
Context default_context();

/// Runs the command line (arguments without the program name) and returns the exit status.
int main(const std::vector<std::string>& args, Streams& streams, const Context& context);

/// The subcommand table, in help order.
std::vector<CommandSpec> command_table(const Context& context);

/// The project of the command's --label and paths; after a ScanError, its error line and absent.
std::optional<Project> scan_sources(const ParsedArgs& args, Streams& streams);

int project_info(const ParsedArgs& args, Streams& streams, const Context& context);
int drives_command(const ParsedArgs& args, Streams& streams, const Context& context);
int media_command(const ParsedArgs& args, Streams& streams, const Context& context);
int inspect_command(const ParsedArgs& args, Streams& streams, const Context& context);
int multisession_probe_command(const ParsedArgs& args, Streams& streams, const Context& context);
int build_command(const ParsedArgs& args, Streams& streams, const Context& context);
int builders_command(const ParsedArgs& args, Streams& streams);
int verify_command(const ParsedArgs& args, Streams& streams);
int burn_command(const ParsedArgs& args, Streams& streams, const Context& context);
int pending_command(const ParsedArgs& args, Streams& streams, const Context& context);
int prune_command(const ParsedArgs& args, Streams& streams, const Context& context);
int certificate_command(const ParsedArgs& args, Streams& streams);
/// The error lines that refuse a new write while a verification is pending or its state is damaged, else
/// absent.
std::optional<std::string> pending_write_refusal(const Context& context);

}  // namespace kelvora
