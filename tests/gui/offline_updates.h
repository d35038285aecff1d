// Update services that never reach the network, the desktop's browser or the user's state folder, for window
// tests that are not about updates.
#pragma once

#include <filesystem>
#include <optional>

#include "gui/desktop_services.h"

namespace kelvora::testing {

inline DesktopSeams offline_updates(const std::filesystem::path& root) {
    DesktopSeams seams;
    seams.check_policy = [](const std::atomic<bool>*) { return std::optional<Policy>(); };
    seams.appimage_target = [] { return std::optional<std::filesystem::path>(); };
    seams.open_url = [](const QUrl&) {};
    seams.quit = [] {};
    seams.telemetry.root = root / "telemetry";
    seams.telemetry.endpoint = std::nullopt;
    seams.telemetry.send = [](const std::string&, const RequestOptions&) -> std::string {
        throw std::runtime_error("no network in window tests");
    };
    return seams;
}

}  // namespace kelvora::testing
