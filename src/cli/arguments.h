// A small argument parser in the familiar style: long options, flags, typed values, positionals,
// generated usage and help, usage errors with exit status 2.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kelvora {

enum class ValueKind { FLAG, TEXT, INTEGER, NUMBER };

struct OptionSpec {
    std::string name;  // "--label"
    ValueKind kind = ValueKind::TEXT;
    std::optional<std::string> default_value;
    std::string help;
    bool required = false;
    bool hidden = false;
    std::vector<std::string> choices;
    /// A number that must be above zero.
    bool positive = false;
};

struct PositionalSpec {
    std::string name;
    bool one_or_more = false;
    std::string help;
    /// Filled only when more values are given than the required positionals after it take.
    bool optional = false;
};

/// What a command line said, after validation against its specs.
class ParsedArgs {
public:
    bool flag(const std::string& name) const;
    std::optional<std::string> text(const std::string& name) const;
    long long integer(const std::string& name) const;
    double number(const std::string& name) const;
    const std::vector<std::string>& positional(const std::string& name) const;

    std::map<std::string, std::optional<std::string>> options;
    std::map<std::string, std::vector<std::string>> positionals;
};

struct Streams {
    std::ostream& out;
    std::ostream& err;
};

struct CommandSpec;
using Handler = std::function<int(const ParsedArgs&, Streams&)>;

struct CommandSpec {
    std::string name;
    std::string help;
    std::string description;  // defaults to the help text
    std::vector<OptionSpec> options;
    std::vector<PositionalSpec> positionals;
    Handler handler;  // empty: not available in this build
};

/// Raised for a usage error; the text is the error line's message.
struct UsageError {
    std::string message;
};

std::string usage_line(const std::string& program, const CommandSpec& command);
std::string help_text(const std::string& program, const CommandSpec& command);

/// True when "-h" or "--help" stands among the options (before any "--"): help then wins over every other
/// argument, valid or not.
bool asks_for_help(const std::vector<std::string>& args);

/// Parses a subcommand's arguments. Returns absent after printing help (exit 0); throws UsageError.
std::optional<ParsedArgs> parse_arguments(const CommandSpec& command, const std::vector<std::string>& args,
                                          const std::string& program, std::ostream& out);

}  // namespace kelvora
