/*
 * ImageReader fronts two readers that share one SectorReader: an IsoReader built at once for the
 * ISO 9660, Rock Ridge and Joliet trees, and a UdfReader created on first use. Each query that
 * names a NameSpace goes to the UDF reader for UDF and to the ISO reader for the others. open and
 * preferred_name_space both refuse an image that announces UDF but whose UDF volume cannot be
 * read.
 */
#include "discimage/image_reader.h"

#include "discimage/iso_reader.h"
#include "discimage/udf_reader.h"

namespace discimage {

std::string_view name_space_name(NameSpace name_space) {
    switch (name_space) {
        case NameSpace::UDF:
            return "udf";
        case NameSpace::ROCK_RIDGE:
            return "rock-ridge";
        case NameSpace::JOLIET:
            return "joliet";
        case NameSpace::ISO9660:
            return "iso9660";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

void append_extent(DataExtents& extents, const DataExtent& next) {
    if (next.length == 0) return;
    if (!extents.empty()) {
        DataExtent& last = extents.back();
        // Recorded runs merge only when contiguous: {0, 2048} then {2048, 4096} gives {0, 6144};
        // unrecorded runs merge whatever their offset, as they take no room in the image.
        if (last.recorded == next.recorded && (!next.recorded || last.offset + last.length == next.offset)) {
            last.length += next.length;
            return;
        }
    }
    extents.push_back(next);
}

ImageReader::ImageReader(std::shared_ptr<const SectorReader> source)
    : source_(std::move(source)), iso_(std::make_unique<IsoReader>(source_)) {}

const UdfReader& ImageReader::udf() const {
    // Read at first use: a reader of the ISO 9660 trees alone (the Rock Ridge comparison) never reads the UDF
    // volume's descriptors.
    if (!udf_) udf_ = std::make_unique<UdfReader>(source_);
    return *udf_;
}

// Defaulted here, where UdfReader and IsoReader are complete types, as unique_ptr needs for
// destroying them.
ImageReader::~ImageReader() = default;
ImageReader::ImageReader(ImageReader&&) noexcept = default;
ImageReader& ImageReader::operator=(ImageReader&&) noexcept = default;

namespace {

std::string unreadable_udf(const std::string& image, const std::string& problem) {
    return image + " announces a UDF volume that cannot be read: " + problem;
}

}  // namespace

ImageReader ImageReader::open(const std::filesystem::path& path) {
    ImageReader reader(open_sector_reader(path));
    // announces_udf creates the UdfReader, so open always reads the UDF descriptors.
    if (reader.announces_udf() && !reader.has_udf())
        throw ImageReadError(unreadable_udf(path.string(), reader.udf_problem()));
    if (!reader.has_udf() && !reader.has_iso9660())
        throw ImageReadError(path.string() + " holds no ISO 9660 or UDF volume");
    return reader;
}

bool ImageReader::announces_udf() const { return udf().announced(); }
bool ImageReader::has_udf() const { return udf().present(); }
const std::string& ImageReader::udf_problem() const { return udf().problem(); }
bool ImageReader::has_iso9660() const { return iso_->has_iso9660(); }
bool ImageReader::has_rock_ridge() const { return iso_->has_rock_ridge(); }
bool ImageReader::has_joliet() const { return iso_->has_joliet(); }

bool ImageReader::has(NameSpace name_space) const {
    switch (name_space) {
        case NameSpace::UDF:
            return has_udf();
        case NameSpace::ROCK_RIDGE:
            return has_rock_ridge();
        case NameSpace::JOLIET:
            return has_joliet();
        case NameSpace::ISO9660:
            return has_iso9660();
    }
    return false;
}

NameSpace ImageReader::preferred_name_space() const {
    // The same rule as open, for readers constructed directly from a source.
    if (announces_udf() && !has_udf()) throw ImageReadError(unreadable_udf("the image", udf_problem()));
    // Order of preference: the first name space the image has wins.
    for (NameSpace candidate : {NameSpace::UDF, NameSpace::ROCK_RIDGE, NameSpace::JOLIET, NameSpace::ISO9660})
        if (has(candidate)) return candidate;
    throw ImageReadError("the image holds no ISO 9660 or UDF volume");
}

FileSizes ImageReader::list_files(NameSpace name_space) const {
    return name_space == NameSpace::UDF ? udf().list_files() : iso_->list_files(name_space);
}

std::uint64_t ImageReader::file_size(NameSpace name_space, std::string_view path) const {
    return name_space == NameSpace::UDF ? udf().file_size(path) : iso_->file_size(name_space, path);
}

std::uint64_t ImageReader::stream_file(NameSpace name_space, std::string_view path, const ChunkSink& sink) const {
    return name_space == NameSpace::UDF ? udf().stream_file(path, sink) : iso_->stream_file(name_space, path, sink);
}

DataExtents ImageReader::file_extents(NameSpace name_space, std::string_view path) const {
    return name_space == NameSpace::UDF ? udf().file_extents(path) : iso_->file_extents(name_space, path);
}

std::string ImageReader::udf_volume_identifier() const { return udf().volume_identifier(); }

std::string ImageReader::udf_volume_identifier_dstring() const {
    // Without a usable UDF volume the result is empty.
    if (!has_udf()) return {};
    const auto& raw = udf().volume_identifier_dstring();
    // The raw bytes are copied unchanged, zeros included.
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

}  // namespace discimage
