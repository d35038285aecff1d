/*
 * Turns the disc type and write speed into an estimated read rate and a byte budget for a sample
 * verification, and picks which manifest files that sample reads. Selection sorts items by disc
 * path and returns them all, capped by count, when they fit. Otherwise it splits the layout into
 * zones of about equal bytes, takes one small file per zone, then goes round the zones adding the
 * next smallest file until the budget or the file count stops it. The result stays in path order,
 * and when nothing fits it is the single smallest file.
 */
#include "verify/sample.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "core/scanner.h"

namespace kelvora {
namespace {

// Reading is assumed at 70 % of the nominal speed: an 8x DVD gives 1385000 × 8 × 0.7 = 7756000
// bytes/s, and 420 s of that is a budget of 3257520000 bytes.
constexpr double READ_DERATING = 0.7;
// Lower bound on the estimate: a 1x CD gives 176400 × 0.7 = 123480 bytes/s, raised to 1000000.
constexpr std::int64_t LOWEST_READ_RATE = 1000000;
// No file is ruled out by the per-file cap while it is at most 64 MiB.
constexpr std::int64_t PER_FILE_CAP_FLOOR = 67108864;

// A negative size counts as 0 in every sum and comparison below.
std::int64_t size_of(const ProjectItem& item) { return std::max<std::int64_t>(0, item.size); }

}  // namespace

std::int64_t estimated_optical_read_rate(const MediaInfo& media, int write_speed) {
    std::string text = media.profile + " " + media.media_type;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::int64_t one_x = CD_X_BYTES_PER_S;
    // BD is tested before DVD, so text naming both counts as BD; text naming neither counts as CD.
    // A write speed below 1 is treated as 1.
    if (text.find("BD") != std::string::npos)
        one_x = BD_X_BYTES_PER_S;
    else if (text.find("DVD") != std::string::npos)
        one_x = DVD_X_BYTES_PER_S;
    double rate = static_cast<double>(one_x) * static_cast<double>(std::max(1, write_speed)) * READ_DERATING;
    return std::max(LOWEST_READ_RATE, static_cast<std::int64_t>(std::floor(rate)));
}

std::int64_t sample_budget_bytes(const MediaInfo& media, int write_speed) {
    return std::clamp(estimated_optical_read_rate(media, write_speed) * SAMPLE_TARGET_SECONDS, SAMPLE_MIN_BYTES,
                      SAMPLE_MAX_BYTES);
}

std::vector<ProjectItem> select_sample_items(std::vector<ProjectItem> items, std::int64_t budget, int max_files) {
    sort_by_disc_path(items);
    // Items are sorted before this test, although an empty result follows for an empty list, a
    // budget of 0 or less, or no file allowance.
    if (items.empty() || budget <= 0 || max_files <= 0) return {};
    const auto max_count = static_cast<std::size_t>(max_files);
    std::int64_t total = 0;
    for (const auto& item : items) total += size_of(item);
    if (total <= budget) {
        items.resize(std::min(items.size(), max_count));
        return items;
    }

    // Spread the picks over the layout order: zones of roughly equal bytes.
    const std::size_t zone_count = std::min(max_count, items.size());
    std::vector<std::vector<std::size_t>> zones(zone_count);
    std::int64_t running = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Each item falls in the zone of its middle byte. Example: three 100-byte items and 3
        // zones give midpoints 50, 150 and 250, positions 0.5, 1.5 and 2.5, so one item per zone.
        double midpoint = static_cast<double>(running) + static_cast<double>(size_of(items[i])) / 2.0;
        double position =
            midpoint * static_cast<double>(zone_count) / static_cast<double>(std::max<std::int64_t>(1, total));
        // Bounds the zone index so that a position of exactly zone_count still lands in the last
        // zone.
        auto zone = std::min(static_cast<std::size_t>(std::floor(position)), zone_count - 1);
        zones[zone].push_back(i);
        running += size_of(items[i]);
    }
    // Smallest first, path breaking ties, so every zone's order is deterministic.
    auto rank_less = [&](std::size_t a, std::size_t b) {
        if (size_of(items[a]) != size_of(items[b])) return size_of(items[a]) < size_of(items[b]);
        return items[a].relpath < items[b].relpath;
    };
    for (auto& zone : zones) std::sort(zone.begin(), zone.end(), rank_less);

    const std::int64_t per_file_cap = std::max(PER_FILE_CAP_FLOOR, budget / 4);
    std::vector<bool> chosen(items.size(), false);
    std::size_t chosen_count = 0;
    std::int64_t chosen_bytes = 0;
    auto try_add = [&](std::size_t index) {
        if (chosen[index] || chosen_bytes + size_of(items[index]) > budget) return false;
        chosen[index] = true;
        ++chosen_count;
        chosen_bytes += size_of(items[index]);
        return true;
    };

    // The zone is sorted smallest first, so the file tried is its smallest; it is still skipped if
    // it would exceed the budget.
    for (const auto& zone : zones) {
        if (chosen_count >= max_count) break;
        if (zone.empty()) continue;
        auto pick =
            std::find_if(zone.begin(), zone.end(), [&](std::size_t i) { return size_of(items[i]) <= per_file_cap; });
        try_add(pick != zone.end() ? *pick : zone.front());
    }

    std::vector<std::size_t> cursor(zone_count, 0);
    bool added = true;
    // Round-robin over the zones; each zone's cursor passes files already chosen or refused, so no
    // file is tried twice, and the loop ends after a full round adds nothing.
    while (added && chosen_count < max_count) {
        added = false;
        for (std::size_t z = 0; z < zone_count && chosen_count < max_count; ++z) {
            auto& zone = zones[z];
            while (cursor[z] < zone.size() && chosen[zone[cursor[z]]]) ++cursor[z];
            if (cursor[z] >= zone.size()) continue;
            added = try_add(zone[cursor[z]++]) || added;
        }
    }

    std::vector<ProjectItem> sample;
    // When every file exceeds the budget, the sample is the single smallest file even though it is
    // over the budget.
    if (chosen_count == 0) {
        auto first = std::min_element(items.begin(), items.end(), [&](const ProjectItem& a, const ProjectItem& b) {
            if (size_of(a) != size_of(b)) return size_of(a) < size_of(b);
            return a.relpath < b.relpath;
        });
        sample.push_back(*first);
        return sample;
    }
    for (std::size_t i = 0; i < items.size(); ++i)
        if (chosen[i]) sample.push_back(items[i]);
    return sample;  // items were in path order already
}

}  // namespace kelvora
