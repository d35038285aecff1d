/*
 * Builds the shell scripts and environment that the tool fakes run in. find_real_cdrskin and
 * emulated_cdrskin_script together produce a wrapper that forwards to the installed cdrskin, and
 * fixture reads recorded tool output from the source tree. FakeTools writes scripts into its
 * temporary folder, and each script records its arguments in a .calls file that calls() reads
 * back. While a FakeTools lives, its PathGuard member makes that folder the whole of PATH.
 */
#include "support/fakes/fake_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/process.h"
#include "core/text.h"

namespace kelvora::testing {

namespace fs = std::filesystem;

// PATH is read when this is called, so if a FakeTools is alive at that moment, the real tool is
// hidden behind its folder.
std::optional<RealCdrskin> find_real_cdrskin(std::string& why) {
    const char* path = std::getenv("PATH");
    const std::string search = path ? path : "";
    auto tool = find_on_path("cdrskin", search);
    if (!tool) {
        why = "cdrskin is not installed";
        return std::nullopt;
    }
    RealCdrskin real{*tool, ""};
    // setpriv is used only when running as root; otherwise run_prefix stays empty and the wrapper
    // execs the tool directly.
    if (::geteuid() == 0) {
        auto setpriv = find_on_path("setpriv", search);
        if (!setpriv) {
            why = "setpriv is needed to run cdrskin as an unprivileged user";
            return std::nullopt;
        }
        // The single quotes and the trailing blank let the wrapper paste run_prefix straight in
        // front of the quoted tool path.
        real.run_prefix = fmt::format("'{}' --reuid=65534 --regid=65534 --clear-groups ", setpriv->string());
    }
    return real;
}

std::string emulated_cdrskin_script(const RealCdrskin& real, const fs::path& dir, const fs::path& target,
                                    const std::string& prelude) {
    // The script prints the original arguments one per line to argv, then rebuilds "$@" in place:
    // `for a do` keeps walking the original words while the first pass clears the list with `set
    // --`. For example, `--no_rc dev=/dev/sr0 -v` becomes `--no_rc --allow_emulated_drives
    // dev=stdio:<target> -v`.
    return fmt::format(R"(dir='{dir}'
{prelude}printf '%s\n' "$@" > "$dir/argv"
first=1
for a do
  if [ "$first" = 1 ]; then set --; first=0; fi
  case "$a" in
    --no_rc) set -- "$@" --no_rc --allow_emulated_drives ;;
    dev=/dev/sr0) set -- "$@" "dev=stdio:{target}" ;;
    assert_write_lba=*) ;;
    *) set -- "$@" "$a" ;;
  esac
done
exec {run}'{tool}' "$@"
)",
                       fmt::arg("dir", dir.string()), fmt::arg("prelude", prelude), fmt::arg("target", target.string()),
                       fmt::arg("run", real.run_prefix), fmt::arg("tool", real.tool.string()));
}

// KELVORA_SOURCE_DIR in the environment overrides the compiled-in source directory. A file that
// cannot be opened throws with its full path, and binary mode keeps the bytes as recorded.
std::string fixture(const std::string& name) {
    const char* source = std::getenv("KELVORA_SOURCE_DIR");
    fs::path root = source ? fs::path(source) : fs::path(KELVORA_TEST_SOURCE_DIR);
    fs::path file = root / "tests" / "support" / "fakes" / "fixtures" / name;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> fixture_lines(const std::string& name) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    splitter.feed(fixture(name), lines);
    splitter.finish(lines);
    return lines;
}

// An unset PATH is remembered as absent, so the destructor unsets PATH again rather than leaving
// it set to an empty string.
PathGuard::PathGuard(const std::string& value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
}

PathGuard::~PathGuard() {
    if (saved_) {
        ::setenv("PATH", saved_->c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

// path_ is declared after temp_, so the folder exists before PATH points at it.
FakeTools::FakeTools() : path_(temp_.path().string()) {}

// The first line appends all arguments, joined by blanks through $*, as one line to <name>.calls.
// The chmod makes the script runnable by name from PATH.
fs::path FakeTools::add_script(const std::string& name, const std::string& body) {
    std::string script =
        fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n{}", (temp_.path() / (name + ".calls")).string(), body);
    auto file = temp_.write(name, script);
    ::chmod(file.c_str(), 0755);
    return file;
}

// The case statement matches on the last argument, found by looping over "$@" and keeping the
// final value. Each reply's output goes into numbered files that the matching arm cats before
// exiting with rc. serial_ keeps these file names distinct across repeated add calls. Keys other
// than "*" are single-quoted so they match literally.
void FakeTools::add(const std::string& name, const std::map<std::string, Reply>& replies) {
    std::string body = "for last in \"$@\"; do :; done\ncase \"$last\" in\n";
    for (const auto& [key, reply] : replies) {
        int id = serial_++;
        auto out = temp_.write(fmt::format("reply-{}.out", id), reply.out);
        auto err = temp_.write(fmt::format("reply-{}.err", id), reply.err);
        body += fmt::format("  {})\n", key == "*" ? std::string("*") : "'" + key + "'");
        if (reply.sleep_s > 0) body += fmt::format("    /bin/sleep {}\n", reply.sleep_s);
        body += fmt::format("    /bin/cat '{}'\n    /bin/cat '{}' >&2\n    exit {}\n    ;;\n", out.string(),
                            err.string(), reply.rc);
    }
    // A last argument that matches no key ends the script with exit status 99.
    body += "esac\nexit 99\n";
    add_script(name, body);
}

// A tool that was never run has no .calls file, so the stream fails to open and the result is
// empty.
std::vector<std::string> FakeTools::calls(const std::string& name) const {
    std::vector<std::string> lines;
    std::ifstream in(temp_.path() / (name + ".calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kelvora::testing
