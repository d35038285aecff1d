// Arbitrary text through the dvd+rw-mediainfo parser, the speed lists and the merge with a cdrskin view.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "invariants.h"
#include "optical/cdrskin_parsers.h"
#include "optical/mediainfo_parser.h"

using namespace kelvora;
using kelvora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    for (auto speed : parse_write_speed_list(text)) require(speed > 0);

    auto primary = parse_dvd_rw_mediainfo(text, "/dev/sr0");
    fuzz::check_media(primary);
    require(!primary.last_session_start_lba && !primary.next_writable_lba);

    // Half the input as the other tool's view, so the two can disagree.
    auto secondary = parse_cdrskin_mediainfo(text.substr(size / 2));
    auto merged = merge_media_info(primary, secondary);
    fuzz::check_media(merged);
    if (primary.blank && secondary.blank && *primary.blank != *secondary.blank) require(merged.blank == false);
    require(merged.notes.size() >= primary.notes.size() && merged.notes.size() <= primary.notes.size() + 1);
    return 0;
}
