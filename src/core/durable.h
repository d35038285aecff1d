// Files that readers depend on are replaced whole or not at all.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "core/posix_file.h"

namespace kelvora {

/// Writes a temporary file beside the target, syncs it, renames it over the target and syncs the folder.
/// Throws std::system_error naming the step that failed; the target is then untouched.
void write_file_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode = 0644);
/// The same with content handed over in pieces while it is written (`FileContent`).
void write_file_atomic(const std::filesystem::path& target, const FileContent& content, mode_t mode = 0644);

/// Reads a whole file; throws std::system_error.
std::string read_file(const std::filesystem::path& file);

}  // namespace kelvora
