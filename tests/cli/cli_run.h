// Runs the command line in-process with its output captured.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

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
