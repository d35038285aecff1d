// Reading built images and discs in Kelvora's terms: listings keyed by "/" + disc path, SHA-256 of one
// file with progress and stop requests, and the volume label. Reading failures of the image library
// (discimage::ImageReadError) reach the caller unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/sha256.h"
#include "discimage/image_reader.h"

namespace kelvora {

/// "/" + disc path -> logical size in bytes; files only.
using ImageListing = std::map<std::string, std::int64_t>;

struct ImageFileHash {
    std::string sha256;  // lower-case hexadecimal
    std::int64_t size = 0;
};

/// An opened image and the name space chosen for it; closing happens when it goes out of scope.
struct OpenImage {
    discimage::ImageReader image;
    discimage::NameSpace name_space;
};

/// Every file of the UDF tree. Throws when the image has no readable UDF tree.
ImageListing list_udf_tree(const std::filesystem::path& image);

/// How many files the UDF tree of `image` holds, read and checked as `list_udf_tree` does, without keeping a
/// copy of the listing (a 100,000-file image would hold two at once).
std::size_t count_udf_files(const std::filesystem::path& image);

/// SHA-256 of one file of the UDF tree and its logical size from its file entry. A stop reason raises
/// HashingStopped with the bytes streamed before it.
ImageFileHash sha256_udf_file(const discimage::ImageReader& image, const std::string& udf_path,
                              const HashProgress& progress = {}, const StopCheck& stop = {});

/// The UDF logical volume identifier with trailing white space removed; empty without a UDF tree.
std::string read_udf_label(const std::filesystem::path& image);

/// Decodes a logical volume identifier field (a d-string) and removes trailing white space.
std::string decode_udf_label(std::string_view field);

/// Opens an image file or block device with its preferred name space: UDF, Rock Ridge, Joliet, ISO 9660.
OpenImage open_image_stream(const std::filesystem::path& image);

/// Every file of the preferred name space.
ImageListing list_image_tree(const std::filesystem::path& image);

/// Every file of one name space of an opened image.
ImageListing list_name_space(const discimage::ImageReader& image, discimage::NameSpace name_space);

/// SHA-256 of one file. The size is the UDF record's logical size, or for the other name spaces the
/// number of bytes streamed.
ImageFileHash sha256_image_file(const discimage::ImageReader& image, discimage::NameSpace name_space,
                                const std::string& path, const HashProgress& progress = {}, const StopCheck& stop = {});

}  // namespace kelvora
