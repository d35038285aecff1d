// The dvd+rw-mediainfo report as a MediaInfo, and the merge of that view with the cdrskin -minfo view.
// Pure text processing that never throws; what cannot be reconciled becomes a note on the record.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace kelvora {

/// Whole-number speeds from a text such as "[2.40x] [6.00x] [8x]", zero and repeats dropped.
std::vector<std::int64_t> parse_write_speed_list(std::string_view text);

MediaInfo parse_dvd_rw_mediainfo(std::string_view stdout_text, std::string_view device = {});

/// `primary` is the dvd+rw-mediainfo view, `secondary` the cdrskin -minfo view. Disagreement about
/// blankness resolves to "not blank".
MediaInfo merge_media_info(const MediaInfo& primary, const MediaInfo& secondary);

}  // namespace kelvora
