/*
 * Streams a file's runs in order through one reused buffer: recorded runs are read from the
 * source, and unrecorded runs are fed from a shared block of zeros, so nothing is allocated per
 * run.
 */
#include "discimage/extent_stream.h"

#include <algorithm>
#include <array>
#include <memory>

namespace discimage {

std::uint64_t stream_extents(const SectorReader& source, const DataExtents& extents, const ChunkSink& sink) {
    // Read-only and shared by all calls; unrecorded runs go out in pieces of at most 64 KiB.
    static const std::array<std::uint8_t, 64 * 1024> zeros{};
    std::uint64_t recorded = 0;
    for (const auto& extent : extents)
        if (extent.recorded) recorded += extent.length;
    // Not zeroed, and no larger than the file: many small files must not each touch a megabyte.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(STREAM_CHUNK_BYTES, recorded));
    // Example: 10 KiB of recorded data gets a 10 KiB buffer; a file with no recorded bytes gets
    // none and only takes the zero branch.
    std::unique_ptr<std::uint8_t[]> buffer(size ? new std::uint8_t[size] : nullptr);
    std::uint64_t streamed = 0;
    for (const auto& extent : extents) {
        // A recorded run of length 0 never enters this loop, so size is never 0 when read is
        // called.
        for (std::uint64_t offset = extent.offset, left = extent.length; left > 0;) {
            std::size_t part;
            if (extent.recorded) {
                part = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
                source.read(offset, buffer.get(), part);
                sink(buffer.get(), part);
                offset += part;
            } else {
                // No image bytes back these zeros, so offset does not advance.
                part = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
                sink(zeros.data(), part);
            }
            left -= part;
            streamed += part;
        }
    }
    // Unrecorded zeros are counted along with the bytes read.
    return streamed;
}

}  // namespace discimage
