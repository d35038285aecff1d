// The window's readiness rule: the disc name checked by the shared and the builder's own label rules, the
// estimate of the chosen session mode against the medium, and every text and warning the window paints from
// them. No widget is touched here, so the whole rule is tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/models.h"
#include "core/project.h"
#include "filesystem/builder.h"

namespace kelvora {

struct SummaryInput {
    const Project* project = nullptr;  // never null when called
    std::string label_text;            // the label field as typed (not trimmed)
    BurnMode mode = BurnMode::SINGLE_SESSION;
    std::string filesystem;  // builder name of the filesystem list (registry name)
    std::optional<MediaInfo> medium;
    std::vector<ProjectItem> existing_items;  // files already on an appendable disc (disc path, size)
    // Seams for tests; empty means the real registry builder / the real session builder.
    const FilesystemBuilder* builder = nullptr;       // the single-session builder's own label check
    std::function<bool()> session_builder_available;  // xorrisofs found
};

struct CapacitySummary {
    std::vector<std::string> problems;  // blocking label issues (+ the unavailable session builder problem)
    std::vector<std::string> notes;     // non-blocking label issues
    std::string label_hint;             // problems then notes, joined by single spaces
    bool label_invalid = false;         // problems not empty: red border and red hint
    std::string selection_text;         // "Selected: {n} file(s) • {size}"
    std::string fit_text;
    bool fit_warning = false;  // bold red fit label
    int bar_value = 0;         // 0..1000
    std::string bar_text;
    bool bar_warning = false;  // red chunk
    std::int64_t estimate_bytes = 0;
    std::int64_t capacity_bytes = 0;
    bool fits = false;
    bool ready = false;  // the project is ready to burn, before the window's own gates
    bool operator==(const CapacitySummary&) const = default;
};

CapacitySummary summarize_capacity(const SummaryInput& input);

/// The estimate per mille of the capacity for the capacity bar: truncated, at most 1000, 0 without a capacity,
/// and never 0 for an estimate above 0, so that a small project still shows on the bar.
int capacity_per_mille(std::int64_t estimate, std::int64_t capacity);

struct BurnGates {
    bool ready, burn_running, scan_running, pending_target, pending_error, quarantined;
};
bool burn_button_enabled(const BurnGates& gates);  // ready and none of the rest

}  // namespace kelvora
