// What a scan left out, told to the user of `build` and `burn`, who would otherwise find it missing from the
// disc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/scanner.h"

namespace kelvora {

/// The entries with their reasons in words, each entry looked at again: "symbolic link to a folder",
/// "named pipe", "empty folder".
std::vector<SkipEntry> describe_skipped(const std::vector<SkipEntry>& skipped);

/// "skipped {n} entries: {source} ({why}), …" naming the first entries and counting the rest, after which
/// `all_listed` says where every one can be read; empty when nothing was skipped.
std::string skipped_summary(const std::vector<SkipEntry>& described, std::string_view all_listed);

}  // namespace kelvora
