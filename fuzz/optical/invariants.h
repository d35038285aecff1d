// Properties every parsed record must have, whatever the input; a violation aborts the fuzz run.
#pragma once

#include <cstdlib>

#include "core/models.h"

namespace kelvora::fuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

inline void check_media(const MediaInfo& media) {
    require(media.capacity_bytes >= 0);
    require(media.free_bytes >= 0);
    for (auto speed : media.supported_write_speeds) require(speed > 0);
    if (media.writable)
        require(!media.supported_write_speeds.empty() && (media.blank == true || media.appendable == true));
    if (media.sessions) require(*media.sessions >= 0);
    if (media.last_session_start_lba) require(*media.last_session_start_lba >= 0);
    if (media.next_writable_lba) require(*media.next_writable_lba >= 0);
}

}  // namespace kelvora::fuzz
