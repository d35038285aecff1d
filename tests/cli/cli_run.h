// Runs the command line in-process with its output captured.
#pragma once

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

}  // namespace kelvora
