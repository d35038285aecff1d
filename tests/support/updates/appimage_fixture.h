// AppImages on the real filesystem for the update tests: folders owned by the user the checks run as
// (65534 when the suite runs as root, which never self-updates), files carrying the type-2 mark, and
// signed policies that vouch for a given artifact.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "support/updates/policy_fixtures.h"
#include "updates/staging.h"

namespace kelvora::testing {

/// The user that run_unprivileged runs as.
uid_t checking_uid();

/// Sets the mode and gives the path to `owner` (default the checking user) when we may; nothing more.
void set_owner(const std::filesystem::path& path, mode_t mode, uid_t owner = checking_uid());

/// A folder owned by the checking user (0755).
std::filesystem::path user_folder(const std::filesystem::path& path);

/// `body` with bytes 8 to 10 set to the type-2 mark (padded to 11 bytes first).
std::string with_type2_mark(std::string body);

/// Writes an AppImage owned by the checking user with `mode` and returns its path.
std::filesystem::path write_appimage(const std::filesystem::path& path, const std::string& content, mode_t mode = 0700);

/// A trust set and context that verify policies signed with `key` on "development" at TEST_NOW, with
/// artifacts on "localhost", the running version 0.9.0b1 and the cache in `cache_root`.
UpdateContext test_context(const SigningKey& key, const Clock& clock, const std::filesystem::path& cache_root);

/// A signed development policy vouching for `artifact` at https://localhost/download/Kelvora.AppImage.
std::string policy_for(const std::string& artifact, const SigningKey& key, int sequence = 5);

}  // namespace kelvora::testing
