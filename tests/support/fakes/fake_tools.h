// Fake cdrskin and dvd+rw-mediainfo executables: shell scripts in a temporary folder that replay
// recorded output, set exit codes or sleep, and note every argument vector they were run with.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelvora::testing {

/// What a fake prints and how it ends.
struct Reply {
    std::string out;
    std::string err;
    int rc = 0;
    double sleep_s = 0.0;
};

/// The text of a file under tests/support/fakes/fixtures: tool output as recorded, or written by hand when the name
/// starts with "handmade_".
std::string fixture(const std::string& name);

/// Its lines, split where the process runner splits a tool's output.
std::vector<std::string> fixture_lines(const std::string& name);

/// The real cdrskin and the command that runs it where it accepts an emulated drive: as uid 65534 through
/// setpriv when we are root, since cdrskin refuses emulated drives to root.
struct RealCdrskin {
    std::filesystem::path tool;
    std::string run_prefix;  // empty, or setpriv and its options, shell-quoted, ending in a blank
};

/// Looks both up on the current PATH (call it before FakeTools takes PATH over); absent with `why` set
/// when one is missing.
std::optional<RealCdrskin> find_real_cdrskin(std::string& why);

/// The body of a `cdrskin` wrapper that records its arguments in {dir}/argv, runs `prelude` (shell lines),
/// then runs the real tool with `dev=/dev/sr0` turned into `dev=stdio:{target}` and emulated drives
/// allowed. It drops `assert_write_lba=`: the real tool predicts no write address for any emulated drive,
/// so it would refuse every write there.
std::string emulated_cdrskin_script(const RealCdrskin& real, const std::filesystem::path& dir,
                                    const std::filesystem::path& target, const std::string& prelude = "");

/// Sets PATH for the lifetime of the object.
class PathGuard {
public:
    explicit PathGuard(const std::string& value);
    ~PathGuard();
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    std::optional<std::string> saved_;
};

/// A folder of fake tools, alone on PATH while the object lives (the scripts call /bin tools by path).
class FakeTools {
public:
    FakeTools();

    /// A tool that answers by its last argument ("-minfo", "-msinfo", or "*" for anything).
    void add(const std::string& name, const std::map<std::string, Reply>& replies);
    /// Writes an executable script with the given body after a line that records the arguments.
    std::filesystem::path add_script(const std::string& name, const std::string& body);

    /// Every recorded run of `name`: its arguments joined by single blanks.
    std::vector<std::string> calls(const std::string& name) const;
    const std::filesystem::path& dir() const { return temp_.path(); }

private:
    TempDir temp_;
    PathGuard path_;
    int serial_ = 0;
};

}  // namespace kelvora::testing
