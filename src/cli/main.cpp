#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
    // A closed pipe downstream is an ordinary write error, not a reason to die silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    kelvora::Streams streams{std::cout, std::cerr};
    int status = kelvora::main(args, streams, kelvora::default_context());
    std::cout.flush();
    return status;
}
