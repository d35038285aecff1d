// Stages as tests write them: by the name logs use ("close_tray", 180).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/task.h"

namespace kelvora::testing {

inline Stage stage_of(std::string_view name, std::optional<std::int64_t> seconds = std::nullopt) {
    for (int kind = static_cast<int>(StageKind::MASTERING); kind <= static_cast<int>(StageKind::DISC_CHECK); ++kind)
        if (stage_name(static_cast<StageKind>(kind)) == name)
            return Stage{static_cast<StageKind>(kind), seconds, false};
    throw std::invalid_argument("no stage is named " + std::string(name));
}

}  // namespace kelvora::testing
