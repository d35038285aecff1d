#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "verify/sample.h"

namespace kelvora {
namespace {

MediaInfo medium(const std::string& profile, const std::string& type = "") {
    MediaInfo media{"/dev/sr0"};
    media.profile = profile;
    media.media_type = type;
    return media;
}

std::vector<ProjectItem> equal_files(int count, std::int64_t size) {
    std::vector<ProjectItem> items;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        items.push_back({std::string("/src/") + name, name, size, 0});
    }
    return items;
}

std::vector<std::string> paths(const std::vector<ProjectItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.relpath);
    return out;
}

TEST(SampleBudget, WorkedExamples) {
    EXPECT_EQ(estimated_optical_read_rate(medium("BD-R sequential recording"), 2), 6300000);
    EXPECT_EQ(sample_budget_bytes(medium("BD-R sequential recording"), 2), 2646000000);
    EXPECT_EQ(estimated_optical_read_rate(medium("DVD+R"), 8), 7755999);
    EXPECT_EQ(sample_budget_bytes(medium("DVD+R"), 8), 3257519580);
    EXPECT_EQ(sample_budget_bytes(medium("DVD-R sequential recording"), 16), SAMPLE_MAX_BYTES);
    EXPECT_EQ(estimated_optical_read_rate(medium("CD-R"), 1), 1000000);
    EXPECT_EQ(sample_budget_bytes(medium("CD-R"), 1), 420000000);
    EXPECT_EQ(sample_budget_bytes(medium("CD-R"), 0), 420000000);
    // The media type counts too, in any case; a medium named neither BD nor DVD is read as CD.
    EXPECT_EQ(estimated_optical_read_rate(medium("", "bd-re"), 2), 6300000);
    EXPECT_EQ(estimated_optical_read_rate(medium("Unknown"), 10), estimated_optical_read_rate(medium("CD-RW"), 10));
    EXPECT_LT(estimated_optical_read_rate(medium("Unknown"), 10), estimated_optical_read_rate(medium("DVD-RW"), 10));
    EXPECT_EQ(sample_budget_bytes(medium("CD-R"), -3), 420000000);
}

TEST(SampleSelection, EmptyAndSmallCases) {
    EXPECT_TRUE(select_sample_items({}, 1000).empty());
    EXPECT_TRUE(select_sample_items(equal_files(3, 10), 0).empty());
    EXPECT_TRUE(select_sample_items(equal_files(3, 10), 1000, 0).empty());
    // Everything fits: the first files in path order, at most the maximum count.
    auto items = equal_files(100, 1000000);
    std::reverse(items.begin(), items.end());
    auto sample = select_sample_items(items, 2600000000);
    ASSERT_EQ(sample.size(), 32u);
    EXPECT_EQ(sample.front().relpath, "f000");
    EXPECT_EQ(sample.back().relpath, "f031");
    // One file larger than the budget is still chosen.
    auto huge = select_sample_items({{"/big", "big.iso", 10000000000, 0}}, 2600000000);
    EXPECT_THAT(paths(huge), ::testing::ElementsAre("big.iso"));
}

TEST(SampleSelection, SpreadsOverZonesWithinTheBudget) {
    auto sample = select_sample_items(equal_files(64, 100000000), 1000000000);
    EXPECT_THAT(paths(sample),
                ::testing::ElementsAre("f000", "f002", "f004", "f006", "f008", "f010", "f012", "f014", "f016", "f018"));
    EXPECT_EQ(select_sample_items(equal_files(64, 100000000), 1000000000), sample);  // deterministic

    // Mixed sizes: small files are preferred below the per-file cap, the budget is never exceeded, and the
    // round-robin passes fill up to the maximum count.
    std::vector<ProjectItem> mixed;
    for (int i = 0; i < 200; ++i)
        mixed.push_back({"/s", "m" + std::to_string(1000 + i), (i % 7 == 0) ? 900000000 : 1000000 + i, 0});
    auto chosen = select_sample_items(mixed, 300000000, 32);
    std::int64_t bytes = 0;
    for (const auto& item : chosen) bytes += item.size;
    EXPECT_LE(bytes, 300000000);
    EXPECT_EQ(chosen.size(), 32u);
    EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end(), [](auto& a, auto& b) { return a.relpath < b.relpath; }));
    // Spread: picks come from the whole path range, not just its start.
    EXPECT_GT(chosen.back().relpath, "m1150");
}

}  // namespace
}  // namespace kelvora
