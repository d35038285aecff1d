#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/output.h"

int main(int argc, char** argv) {
    // A closed pipe downstream is an ordinary write error, not a reason to die silently.
    std::signal(SIGPIPE, SIG_IGN);
    // A burn runs a few threads side by side (hashing, mastering, the image check); glibc would give each its
    // own pool of freed memory, which a 100,000-file project pays for in peak memory, not in speed.
    mallopt(M_ARENA_MAX, 2);
    std::vector<std::string> args(argv + 1, argv + argc);
    kelvora::DescriptorOutput output(STDOUT_FILENO);
    std::ostream out(&output);
    kelvora::Streams streams{out, std::cerr};
    int status = kelvora::main(args, streams, kelvora::default_context());
    out.flush();
    if (auto failure = output.close()) {
        // A reader that stopped reading (`| head`) wants no more: end as a process killed by SIGPIPE would,
        // without a word.
        if (output.broken_pipe()) return 128 + SIGPIPE;
        std::cerr << "error: cannot write output: " << *failure << "\n";
        return 1;
    }
    return status;
}
