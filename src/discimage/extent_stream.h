// Streaming the content of a file from where its records say it lies.
#pragma once

#include <cstdint>

#include "discimage/image_reader.h"
#include "discimage/sector_reader.h"

namespace discimage {

/// Streams the runs of `extents` from `source` to `sink` in order, in chunks of at most STREAM_CHUNK_BYTES;
/// unrecorded runs stream as zeros. Returns the bytes streamed. Reading errors and whatever `sink` throws pass
/// through unchanged.
std::uint64_t stream_extents(const SectorReader& source, const DataExtents& extents, const ChunkSink& sink);

}  // namespace discimage
