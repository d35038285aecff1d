// How many bytes a sample verification may read, and which files it reads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/models.h"

namespace kelvora {

inline constexpr std::int64_t CD_X_BYTES_PER_S = 176400;
inline constexpr std::int64_t DVD_X_BYTES_PER_S = 1385000;
inline constexpr std::int64_t BD_X_BYTES_PER_S = 4500000;
inline constexpr std::int64_t SAMPLE_TARGET_SECONDS = 420;
inline constexpr std::int64_t SAMPLE_HARD_LIMIT_SECONDS = 600;
inline constexpr int SAMPLE_MAX_FILES = 32;
inline constexpr std::int64_t SAMPLE_MIN_BYTES = 268435456;
inline constexpr std::int64_t SAMPLE_MAX_BYTES = 4294967296;

std::int64_t estimated_optical_read_rate(const MediaInfo& media, int write_speed);
std::int64_t sample_budget_bytes(const MediaInfo& media, int write_speed);

/// Deterministic: the same items and budget always give the same sample, sorted by disc path.
std::vector<ProjectItem> select_sample_items(std::vector<ProjectItem> items, std::int64_t budget,
                                             int max_files = SAMPLE_MAX_FILES);

}  // namespace kelvora
