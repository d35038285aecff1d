// The device paths Kelvora hands to a tool or keeps in a record. A path must be a drive's name under /dev
// spelled exactly as the kernel spells it: a check of its beginning and end alone lets "..", "." or doubled
// slashes lead somewhere else.
#pragma once

#include <string_view>

namespace kelvora {

/// "/dev/sr" and a drive number of one to three digits without a leading zero, or "sim:" and the name of a
/// simulated drive that exists now: the only forms written to, inspected, cycled, mounted or recorded as
/// pending.
bool is_optical_device_path(std::string_view device);

/// An optical device path, or "/dev/sd" and one to four lower-case letters, the whole-disk name a USB
/// optical drive can have (never a partition): what discovery lists and what may be ejected on request.
bool is_drive_device_path(std::string_view device);

}  // namespace kelvora
