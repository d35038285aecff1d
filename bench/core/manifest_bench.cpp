// Builds the SHA-256 manifest of a folder the way a burn does (scan, then hash every file) and prints its
// fingerprint (and writes it when asked), so the benchmark script can compare the run with `openssl dgst -sha256` on
// the same files.
#include <iostream>

#include "core/project.h"
#include "verify/manifest.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: kelvora_manifest_bench FOLDER [MANIFEST.jsonl]\n";
        return 2;
    }
    kelvora::Project project;
    project.add_paths({argv[1]});
    auto manifest = kelvora::build_manifest(project.items);
    if (argc == 3) kelvora::write_manifest(manifest, argv[2]);
    std::cout << manifest.file_count() << " files " << manifest.content_fingerprint() << "\n";
    return 0;
}
