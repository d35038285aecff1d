// Lists an image in its preferred name space and hashes every file, as the verifier does.
#include <cstdio>
#include <exception>

#include "filesystem/image_reader.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    try {
        auto opened = kelvora::open_image_stream(argv[1]);
        auto listing = opened.image.list_files(opened.name_space);
        std::int64_t bytes = 0;
        for (const auto& [path, size] : listing)
            bytes += kelvora::sha256_image_file(opened.image, opened.name_space, path).size;
        std::printf("%s: %zu files, %lld bytes\n", std::string(discimage::name_space_name(opened.name_space)).c_str(),
                    listing.size(), static_cast<long long>(bytes));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
    return 0;
}
