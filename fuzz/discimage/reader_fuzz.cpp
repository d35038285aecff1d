// Treats the input as a whole image: detects the name spaces, lists each one, locates and streams its files
// and reads the label. Only ImageReadError may come out of the readers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discimage/image_reader.h"

namespace {

struct StreamCut {};

void exercise(const discimage::ImageReader& image, discimage::NameSpace name_space) {
    discimage::FileSizes files;
    try {
        files = image.list_files(name_space);
    } catch (const discimage::ImageReadError&) {
        return;
    }
    std::size_t streamed_files = 0;
    for (const auto& [path, size] : files) {
        if (++streamed_files > 64) break;
        try {
            image.file_size(name_space, path);
            image.file_extents(name_space, path);
            std::uint64_t seen = 0;
            // Sparse extents can describe terabytes of zeros; a few MiB per file show the reading path.
            image.stream_file(name_space, path, [&](const std::uint8_t* data, std::size_t n) {
                volatile std::uint8_t sink = n ? data[n - 1] : 0;
                (void)sink;
                seen += n;
                if (seen > (4u << 20)) throw StreamCut{};
            });
        } catch (const discimage::ImageReadError&) {
        } catch (const StreamCut&) {
        }
    }
    try {
        image.file_size(name_space, "/no/such/file");
    } catch (const discimage::ImageReadError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    discimage::ImageReader image(discimage::memory_sector_reader(std::vector<std::uint8_t>(data, data + size)));
    for (auto name_space : {discimage::NameSpace::UDF, discimage::NameSpace::ROCK_RIDGE, discimage::NameSpace::JOLIET,
                            discimage::NameSpace::ISO9660})
        if (image.has(name_space)) exercise(image, name_space);
    image.udf_volume_identifier();
    image.udf_volume_identifier_dstring();
    try {
        image.preferred_name_space();
    } catch (const discimage::ImageReadError&) {
    }
    return 0;
}
