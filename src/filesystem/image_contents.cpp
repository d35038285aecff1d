/*
 * Turns what the image library reads from an image or disc into Kelvora's listings, hashes and
 * labels. Recorded sizes are converted to signed 64-bit values, and any that do not fit become
 * reading errors instead of wrapping to negative numbers. Hashing streams a file chunk by chunk
 * through SHA-256, checking for a stop request before each chunk and reporting the running byte
 * count. The UDF volume identifier is decoded from its d-string layout: the used-length byte, the
 * compression identifier and trailing padding are handled before the text is converted to UTF-8.
 */
#include "filesystem/image_contents.h"

#include <limits>

#include "core/text.h"
#include "discimage/cs0.h"

namespace kelvora {
namespace {

using discimage::ImageReader;
using discimage::ImageReadError;
using discimage::NameSpace;

// Anything above INT64_MAX raises an error naming the path.
std::int64_t to_size(std::uint64_t size, const std::string& path) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw ImageReadError("implausible size recorded for " + path);
    return static_cast<std::int64_t>(size);
}

ImageListing to_listing(const discimage::FileSizes& files) {
    ImageListing out;
    // The hint at end is cheapest when the library lists paths in key order, and the result is
    // correct either way; a repeated path keeps its first size.
    for (const auto& [path, size] : files) out.emplace_hint(out.end(), path, to_size(size, path));
    return out;
}

// Streams one file into SHA-256, asking `stop` before each chunk; returns the digest and the bytes streamed.
std::pair<std::string, std::int64_t> hash_stream(const ImageReader& image, NameSpace name_space,
                                                 const std::string& path, const HashProgress& progress,
                                                 const StopCheck& stop) {
    Sha256 sha;
    std::int64_t streamed = 0;
    // A stop thrown from inside this callback ends the stream, and its byte count covers only the
    // chunks already hashed.
    image.stream_file(name_space, path, [&](const std::uint8_t* data, std::size_t size) {
        if (stop) {
            if (auto reason = stop()) throw HashingStopped(*reason, streamed);
        }
        sha.update(data, size);
        streamed += static_cast<std::int64_t>(size);
        if (progress) progress(streamed);
    });
    return {sha.hex_digest(), streamed};
}

}  // namespace

std::string decode_udf_label(std::string_view field) {
    if (field.empty()) return {};
    // The last byte of a d-string gives how many of its bytes are used, the compression identifier
    // included. A value of zero, or one that would reach into that length byte, makes the whole
    // field count. Example: a 32-byte field ending in 5 keeps its first 5 bytes, that is, the
    // identifier and 4 payload bytes.
    std::size_t used = static_cast<unsigned char>(field.back());
    std::string_view bytes = (used >= 1 && used <= field.size() - 1) ? field.substr(0, used) : field;
    if (bytes.empty()) return {};
    // Only identifier 16 is read as UTF-16; every other value is read one byte per character.
    const bool wide = static_cast<unsigned char>(bytes.front()) == 16;
    std::string_view payload = bytes.substr(1);
    // Trailing zeros are padding; in UTF-16 only whole zero code units are, or U+0100 would lose a byte.
    if (wide) {
        while (payload.size() >= 2 && payload[payload.size() - 1] == 0 && payload[payload.size() - 2] == 0)
            payload.remove_suffix(2);
        // An odd payload whose last byte is zero loses just that byte.
        if (payload.size() % 2 && payload.back() == 0) payload.remove_suffix(1);
    } else {
        while (!payload.empty() && payload.back() == 0) payload.remove_suffix(1);
    }
    // One byte per character unless the compression identifier says UTF-16.
    std::string cs0(1, static_cast<char>(wide ? 16 : 8));
    cs0.append(payload);
    std::string utf8 = discimage::utf8_from_cs0(reinterpret_cast<const std::uint8_t*>(cs0.data()), cs0.size());
    // If the converter's output is not valid UTF-8, the label comes out empty.
    std::u32string text = decode_utf8(utf8).value_or(std::u32string());
    while (!text.empty() && is_unicode_space(text.back())) text.pop_back();
    return encode_utf8(text);
}

namespace {

// Listing and counting share this, so both fail in the same way: with the library's own reason
// when it gives one, otherwise with a fixed text.
discimage::FileSizes read_udf_tree(const std::filesystem::path& image) {
    ImageReader reader(discimage::open_sector_reader(image));
    if (!reader.has_udf())
        throw ImageReadError(reader.udf_problem().empty() ? "the image has no UDF tree" : reader.udf_problem());
    return reader.list_files(NameSpace::UDF);
}

}  // namespace

ImageListing list_udf_tree(const std::filesystem::path& image) { return to_listing(read_udf_tree(image)); }

std::size_t count_udf_files(const std::filesystem::path& image) {
    const discimage::FileSizes files = read_udf_tree(image);
    // Each size is converted only for its check, so an implausible size fails here exactly as it
    // would when listing.
    for (const auto& [path, size] : files) to_size(size, path);
    return files.size();
}

ImageFileHash sha256_udf_file(const ImageReader& image, const std::string& udf_path, const HashProgress& progress,
                              const StopCheck& stop) {
    // The size comes from the file entry before streaming, and the digest covers whatever the
    // stream yields. If the two disagree, the returned size is not the hashed length.
    std::int64_t size = to_size(image.file_size(NameSpace::UDF, udf_path), udf_path);
    auto [digest, streamed] = hash_stream(image, NameSpace::UDF, udf_path, progress, stop);
    return {digest, size};
}

std::string read_udf_label(const std::filesystem::path& image) {
    ImageReader reader(discimage::open_sector_reader(image));
    // A readable image without a UDF tree gives an empty label, not an error.
    if (!reader.has_udf()) return {};
    return decode_udf_label(reader.udf_volume_identifier_dstring());
}

OpenImage open_image_stream(const std::filesystem::path& image) {
    ImageReader reader = ImageReader::open(image);
    NameSpace name_space = reader.preferred_name_space();
    // The reader moves into the result, so the image stays open for as long as the caller holds
    // it.
    return OpenImage{std::move(reader), name_space};
}

ImageListing list_image_tree(const std::filesystem::path& image) {
    OpenImage opened = open_image_stream(image);
    return list_name_space(opened.image, opened.name_space);
}

ImageListing list_name_space(const ImageReader& image, NameSpace name_space) {
    return to_listing(image.list_files(name_space));
}

ImageFileHash sha256_image_file(const ImageReader& image, NameSpace name_space, const std::string& path,
                                const HashProgress& progress, const StopCheck& stop) {
    // Only UDF reports the recorded size; every other name space reports the bytes actually
    // hashed.
    if (name_space == NameSpace::UDF) return sha256_udf_file(image, path, progress, stop);
    auto [digest, streamed] = hash_stream(image, name_space, path, progress, stop);
    return {digest, streamed};
}

}  // namespace kelvora
