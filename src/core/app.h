// The program's identity and where it keeps its files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace kelvora {

inline constexpr std::string_view APP_NAME = "Kelvora";
inline constexpr std::string_view APP_ID = "kelvora";
// A build may set another version (KELVORA_VERSION in src/core/CMakeLists.txt) through a generated header, so that
// changing it recompiles only what includes this file.
#if __has_include("core/version_override.h")
#include "core/version_override.h"
#endif
#ifndef KELVORA_VERSION_TEXT
#define KELVORA_VERSION_TEXT "0.9.0b1"
#endif
inline constexpr std::string_view APP_VERSION = KELVORA_VERSION_TEXT;
inline constexpr std::string_view ENV_HOME = "KELVORA_HOME";

/// "development", "beta" or "stable"; throws std::invalid_argument for a text that is not a version.
std::string channel_for(std::string_view version);

/// The running version's channel.
const std::string& channel();

/// "Kelvora 0.9.0b1".
std::string version_string();

/// The user's home directory: $HOME, else the user database.
std::filesystem::path home_dir();

std::filesystem::path cache_dir();
std::filesystem::path state_dir();

/// Creates both directories with missing parents, private (0700); existing ones are fine and keep their mode.
void ensure_dirs();

/// Creates (or reuses) logs/{kind}-{UTC stamp}-{pid} under the state directory, stamped from `clock`'s wall
/// time to the second; what it creates is private. Throws std::system_error, EPERM naming the folder and its
/// mode when the state or logs folder is not private (open_private_folder).
std::filesystem::path new_attempt_dir(std::string_view kind = "burn", const Clock& clock = system_clock());

}  // namespace kelvora
