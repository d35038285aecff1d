// Runs the command line in-process with its output captured.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "support/temp_dir.h"

namespace kelvora {

struct Run {
    int status;
    std::string out;
    std::string err;
};

inline Run run(const std::vector<std::string>& args, const Context& context = {}) {
    std::ostringstream out, err;
    Streams streams{out, err};
    int status = main(args, streams, context);
    return {status, out.str(), err.str()};
}

/// The built program, run through the shell with `search_path` alone as PATH and KELVORA_HOME at `home`;
/// `args` are shell words.
inline Run run_program(const std::string& args, const std::filesystem::path& search_path,
                       const std::filesystem::path& home) {
    testing::TempDir temp;
    const std::string command = "PATH='" + search_path.string() + "' KELVORA_HOME='" + home.string() + "' '" +
                                std::string(KELVORA_PROGRAM) + "' " + args + " >'" + (temp / "out").string() + "' 2>'" +
                                (temp / "err").string() + "'";
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::read_all(temp / "out"), testing::read_all(temp / "err")};
}

/// KELVORA_HOME points into a temporary folder while it lives.
class HomeGuard {
public:
    explicit HomeGuard(const std::filesystem::path& home) {
        if (const char* old = std::getenv("KELVORA_HOME")) saved_ = old;
        ::setenv("KELVORA_HOME", home.c_str(), 1);
    }
    ~HomeGuard() {
        if (saved_)
            ::setenv("KELVORA_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("KELVORA_HOME");
    }
    HomeGuard(const HomeGuard&) = delete;
    HomeGuard& operator=(const HomeGuard&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace kelvora
