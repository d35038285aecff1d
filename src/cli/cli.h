// The `kelvora` command: one table of subcommands, help and dispatch, output through swappable streams.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "core/models.h"

namespace kelvora {

inline constexpr const char* PROGRAM = "kelvora";
inline constexpr const char* DESCRIPTION = "Kelvora - verification-first optical archiving (cdrskin/libburn).";

/// Read-only seams the commands need; tests replace them.
struct Context {
    /// The medium in a drive, or nothing when inspection yields no record.
    std::function<std::optional<MediaInfo>(const std::string& device)> inspect_media;
};

/// The default context of the installed command.
Context default_context();

/// Runs the command line (arguments without the program name) and returns the exit status.
int main(const std::vector<std::string>& args, Streams& streams, const Context& context);

/// The subcommand table, in help order.
std::vector<CommandSpec> command_table(const Context& context);

int project_info(const ParsedArgs& args, Streams& streams, const Context& context);
int build_command(const ParsedArgs& args, Streams& streams);
int builders_command(const ParsedArgs& args, Streams& streams);
int verify_command(const ParsedArgs& args, Streams& streams);

}  // namespace kelvora
