/*
 * Checks device paths by their text alone: an optical path is "/dev/sr" plus a canonical drive
 * number or a simulated device, and a drive path also admits "/dev/sd" plus whole-disk letters.
 */
#include "optical/device_path.h"

#include <algorithm>

#include "optical/simulated_drive.h"

namespace kelvora {
namespace {

bool is_drive_number(std::string_view digits) {
    // Rejects a leading zero, so "0" and "12" pass but "00" and "007" fail; with at most three
    // digits, "/dev/sr999" is the highest accepted.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0')) return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only a to z are allowed, so a partition such as "sda1" fails on its digit.
bool is_disk_letters(std::string_view letters) {
    if (letters.empty() || letters.size() > 4) return false;
    return std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

bool is_optical_device_path(std::string_view device) {
    constexpr std::string_view PREFIX = "/dev/sr";
    return (device.starts_with(PREFIX) && is_drive_number(device.substr(PREFIX.size()))) || is_simulated_device(device);
}

bool is_drive_device_path(std::string_view device) {
    constexpr std::string_view PREFIX = "/dev/sd";
    return is_optical_device_path(device) ||
           (device.starts_with(PREFIX) && is_disk_letters(device.substr(PREFIX.size())));
}

}  // namespace kelvora
