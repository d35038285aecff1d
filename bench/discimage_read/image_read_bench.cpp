// Lists an image in its preferred name space and hashes every file, as the verifier does.
// With --write TREE IMAGE it first masters TREE into a bridge image with our own writer.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "discimage/image_writer.h"
#include "filesystem/image_contents.h"

namespace {

void add_tree(discimage::ImageWriter& writer, discimage::NodeId parent, const std::filesystem::path& dir,
              int& counter) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string alias = std::to_string(++counter);
        if (entry.is_directory())
            add_tree(writer, writer.add_directory(parent, entry.path().filename().string(), "D" + alias), entry.path(),
                     counter);
        else
            writer.add_file(parent, entry.path().filename().string(), "F" + alias + ".BIN", entry.path());
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "--write") {
            discimage::ImageWriter writer({.iso_volume_id = "BENCH", .udf_volume_id = "BENCH"});
            int counter = 0;
            add_tree(writer, discimage::ROOT_NODE, argv[2], counter);
            writer.write(argv[3]);
            return 0;
        }
        if (argc != 2) {
            std::fprintf(stderr, "usage: %s IMAGE | --write TREE IMAGE\n", argv[0]);
            return 2;
        }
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
