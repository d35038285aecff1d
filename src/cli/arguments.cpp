/*
 * Builds usage and help text from a command's option and positional specs and parses argument
 * lists against them. parse_arguments checks for help first and then walks the arguments: long
 * options are resolved by exact name or unambiguous prefix and their values checked by
 * check_value, and all else is kept as loose values. The loose values then go to the positionals
 * in order, options not given get their defaults, and missing or surplus arguments throw
 * UsageError. ParsedArgs keeps every value as text, and its accessors convert it on read.
 */
#include "cli/arguments.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"

namespace kelvora {
namespace {

// Choices show as "{a,b}"; otherwise the name loses its leading "--" and is uppercased with dashes
// turned into underscores, so "--dry-run" gives "DRY_RUN".
std::string metavar(const OptionSpec& option) {
    if (!option.choices.empty()) return "{" + join(option.choices, ",") + "}";
    std::string name = option.name.substr(2);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c == '-' ? '_' : static_cast<char>(std::toupper(c)); });
    return name;
}

std::string option_usage(const OptionSpec& option) {
    std::string text = option.name;
    if (option.kind != ValueKind::FLAG) text += " " + metavar(option);
    return option.required ? text : "[" + text + "]";
}

std::string positional_usage(const PositionalSpec& positional) {
    if (positional.one_or_more) return fmt::format("{0} [{0} ...]", positional.name);
    if (positional.optional) return fmt::format("[{}]", positional.name);
    return positional.name;
}

// An exact match wins first, so an option whose name is a prefix of another stays reachable.
// Otherwise a token longer than "--" that begins exactly one option name is accepted, two such
// matches throw and none returns null: "--la" finds "--label" unless "--large" also exists.
const OptionSpec* find_option(const CommandSpec& command, const std::string& name) {
    for (const auto& option : command.options)
        if (option.name == name) return &option;
    // Unambiguous prefixes are accepted, as users of such tools expect.
    const OptionSpec* match = nullptr;
    for (const auto& option : command.options) {
        if (option.name.starts_with(name) && name.size() > 2) {
            if (match)
                throw UsageError{
                    fmt::format("ambiguous option: {} could match {}, {}", name, match->name, option.name)};
            match = &option;
        }
    }
    return match;
}

// Throws UsageError when an integer fails parse_int64, when a number is not a finite double that
// uses up the whole text (for example "1.5x" or "inf"), when a positive option is not above 0, or
// when the value is outside choices.
void check_value(const OptionSpec& option, const std::string& value) {
    if (option.kind == ValueKind::INTEGER && !parse_int64(value))
        throw UsageError{fmt::format("argument {}: invalid int value: '{}'", option.name, value)};
    if (option.kind == ValueKind::NUMBER) {
        std::istringstream in(value);
        double number = 0;
        in >> number;
        // eof is reached only when the stream has read the whole text, so trailing characters are
        // rejected.
        if (value.empty() || !in.eof() || in.fail() || !std::isfinite(number))
            throw UsageError{fmt::format("argument {}: invalid float value: '{}'", option.name, value)};
        if (option.positive && !(number > 0))
            throw UsageError{fmt::format("argument {}: must be a number above 0, not '{}'", option.name, value)};
    }
    if (!option.choices.empty() &&
        std::find(option.choices.begin(), option.choices.end(), value) == option.choices.end()) {
        std::vector<std::string> quoted;
        for (const auto& choice : option.choices) quoted.push_back("'" + choice + "'");
        throw UsageError{
            fmt::format("argument {}: invalid choice: '{}' (choose from {})", option.name, value, join(quoted, ", "))};
    }
}

}  // namespace

// Flags are stored as "1" when given and as an absent value when not.
bool ParsedArgs::flag(const std::string& name) const {
    auto found = options.find(name);
    return found != options.end() && found->second == "1";
}

std::optional<std::string> ParsedArgs::text(const std::string& name) const {
    auto found = options.find(name);
    return found == options.end() ? std::nullopt : found->second;
}

long long ParsedArgs::integer(const std::string& name) const {
    auto value = text(name);
    // A missing or unparsable value reads as 0.
    return value ? parse_int64(*value).value_or(0) : 0;
}

double ParsedArgs::number(const std::string& name) const {
    auto value = text(name);
    // An absent value reads as 0.0.
    return value ? std::stod(*value) : 0.0;
}

const std::vector<std::string>& ParsedArgs::positional(const std::string& name) const {
    // This shared empty vector lets a reference be returned for unknown names.
    static const std::vector<std::string> none;
    auto found = positionals.find(name);
    return found == positionals.end() ? none : found->second;
}

std::string usage_line(const std::string& program, const CommandSpec& command) {
    std::string line = fmt::format("usage: {} {} [-h]", program, command.name);
    // Hidden options are left out of usage and help, but they still parse.
    for (const auto& option : command.options)
        if (!option.hidden) line += " " + option_usage(option);
    for (const auto& positional : command.positionals) line += " " + positional_usage(positional);
    return line;
}

std::string help_text(const std::string& program, const CommandSpec& command) {
    std::vector<std::pair<std::string, std::string>> positional_rows, option_rows;
    for (const auto& positional : command.positionals) positional_rows.emplace_back(positional.name, positional.help);
    option_rows.emplace_back("-h, --help", "show this help message and exit");
    for (const auto& option : command.options) {
        if (option.hidden) continue;
        std::string left = option.name + (option.kind == ValueKind::FLAG ? "" : " " + metavar(option));
        option_rows.emplace_back(left, option.help);
    }
    // One width, taken from the widest left cell of both tables, aligns them both; with "--label
    // LABEL" (13 characters) as the widest, every help text starts after 17 characters.
    std::size_t width = 0;
    for (const auto* rows : {&positional_rows, &option_rows})
        for (const auto& row : *rows) width = std::max(width, row.first.size());
    auto render = [&](const auto& rows) {
        std::string text;
        for (const auto& [left, right] : rows) {
            std::string line = "  " + left;
            if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
            text += line + "\n";
        }
        return text;
    };
    std::string text = usage_line(program, command) + "\n\n";
    text += (command.description.empty() ? command.help : command.description) + "\n";
    if (!positional_rows.empty()) text += "\npositional arguments:\n" + render(positional_rows);
    text += "\noptions:\n" + render(option_rows);
    return text;
}

bool asks_for_help(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        // Tokens after "--" are positionals, so "-h" there is data.
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

std::optional<ParsedArgs> parse_arguments(const CommandSpec& command, const std::vector<std::string>& args,
                                          const std::string& program, std::ostream& out) {
    if (asks_for_help(args)) {
        out << help_text(program, command);
        return std::nullopt;
    }
    ParsedArgs parsed;
    std::vector<std::string> loose;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "-" alone, tokens without a leading dash and every token after "--" are loose; other
        // single-dash tokens fall through and are rejected below.
        if (options_done || arg == "-" || !arg.starts_with("-")) {
            loose.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        // Only "--name=value" is split, at the first '=', so the value may itself contain '='.
        if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        // Only tokens starting with "--" are looked up; any other dash token finds no option.
        const OptionSpec* option = arg.starts_with("--") ? find_option(command, name) : nullptr;
        if (!option) throw UsageError{"unrecognized arguments: " + arg};
        if (option->kind == ValueKind::FLAG) {
            // Flags take no value, so "--verbose=yes" is an error.
            if (inline_value)
                throw UsageError{
                    fmt::format("argument {}: ignored explicit argument '{}'", option->name, *inline_value)};
            parsed.options[option->name] = "1";
            continue;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else {
            // A following option-looking token is not a value (negative numbers aside).
            bool next_is_value = i + 1 < args.size() &&
                                 (!args[i + 1].starts_with("-") || args[i + 1] == "-" ||
                                  (args[i + 1].size() > 1 && std::isdigit(static_cast<unsigned char>(args[i + 1][1]))));
            // "--count -5" takes -5 as its value, but "--label --force" reports a missing value.
            if (!next_is_value) throw UsageError{fmt::format("argument {}: expected one argument", option->name)};
            value = args[++i];
        }
        check_value(*option, value);
        parsed.options[option->name] = value;
    }

    std::size_t next = 0;
    std::vector<std::string> missing;
    for (std::size_t index = 0; index < command.positionals.size(); ++index) {
        const auto& positional = command.positionals[index];
        auto& values = parsed.positionals[positional.name];
        // An optional positional takes a value only when more values remain than the required
        // positionals after it need: with specs [optional A, B] and values ["x"], A stays empty
        // and B gets "x"; with ["x","y"], A gets "x".
        if (positional.optional) {
            const auto after =
                std::count_if(command.positionals.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                              command.positionals.end(), [](const PositionalSpec& p) { return !p.optional; });
            if (loose.size() - std::min(next, loose.size()) > static_cast<std::size_t>(after))
                values.push_back(loose[next++]);
            continue;
        }
        // Missing positionals are collected so that one error lists them together with the missing
        // required options.
        if (next >= loose.size()) {
            missing.push_back(positional.name);
            continue;
        }
        if (positional.one_or_more) {
            // one_or_more takes every remaining value and leaves none for later positionals.
            values.assign(loose.begin() + static_cast<std::ptrdiff_t>(next), loose.end());
            next = loose.size();
        } else {
            values.push_back(loose[next++]);
        }
    }
    // For options not given, a required one is reported missing, a flag gets an absent value, and
    // any other gets its default, which may itself be absent.
    for (const auto& option : command.options) {
        if (parsed.options.count(option.name)) continue;
        if (option.required)
            missing.push_back(option.name);
        else if (option.kind == ValueKind::FLAG)
            parsed.options[option.name] = std::nullopt;
        else
            parsed.options[option.name] = option.default_value;
    }
    // Missing arguments are reported before surplus ones.
    if (!missing.empty()) throw UsageError{"the following arguments are required: " + join(missing, ", ")};
    if (next < loose.size()) {
        std::vector<std::string> extra(loose.begin() + static_cast<std::ptrdiff_t>(next), loose.end());
        throw UsageError{"unrecognized arguments: " + join(extra, " ")};
    }
    return parsed;
}

}  // namespace kelvora
