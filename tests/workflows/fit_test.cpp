// The fit of both modes, and a follow-up session that carries the tree of the files already on the disc.
#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/project.h"
#include "engine/multisession_engine.h"
#include "optical/dry_run_backend.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// 50,000 files make the earlier tree at least 50,000 × 192 = 9,600,000 bytes, far more than the
// one new file.
constexpr std::size_t EARLIER_FILES = 50'000;

// A written, appendable DVD+R with one session. Only its free space varies between callers, and
// its capacity stays 4,700,000,000 bytes.
MediaInfo appendable_dvd(std::int64_t free_bytes) {
    MediaInfo media;
    media.device = "/dev/sr0";
    media.profile = "DVD+R";
    media.media_id = "DISC-1";
    media.capacity_bytes = 4'700'000'000;
    media.free_bytes = free_bytes;
    media.blank = false;
    media.appendable = true;
    media.sessions = 1;
    media.last_session_start_lba = 0;
    media.next_writable_lba = 400'000;
    media.supported_write_speeds = {4};
    return media;
}

// 50 folders of 1,000 photos each, as a listing of the disc gives them.
ImageListing earlier_listing() {
    ImageListing listing;
    for (std::size_t i = 0; i < EARLIER_FILES; ++i)
        listing.emplace(fmt::format("/photos/{:03}/IMG_{:06}.JPG", i / 1000, i), 3'000'000);
    return listing;
}

std::vector<ProjectItem> as_items(const ImageListing& listing) {
    std::vector<ProjectItem> items;
    // Drops the leading "/" so listing paths become relative disc paths. The items have an empty
    // source and mtime 0.
    for (const auto& [path, size] : listing) items.push_back(ProjectItem{{}, path.substr(1), size, 0});
    return items;
}

class MultisessionFitTest : public ::testing::Test {
protected:
    // The new session holds one 100,000-byte file under the label NEW.
    void SetUp() override {
        temp.write("new/report.pdf", std::string(100'000, 'r'));
        project.label = "NEW";
        project.add_paths({temp / "new"});
    }
    testing::TempDir temp;
    Project project;
};

TEST_F(MultisessionFitTest, TheEarlierTreeIsAddedToTheEstimate) {
    const auto earlier = as_items(earlier_listing());
    // The new items alone, without any tree for the files already on the disc.
    const std::int64_t alone = estimate_project_image_bytes(project.items);
    const std::int64_t tree = earlier_tree_bytes(earlier);
    // Every earlier file keeps a record of its own: at least a few megabytes for 50,000 of them.
    EXPECT_GT(tree, static_cast<std::int64_t>(EARLIER_FILES) * 192);
    // The tree is counted in whole sectors, and an empty listing adds nothing.
    EXPECT_EQ(tree % SECTOR, 0);
    EXPECT_EQ(earlier_tree_bytes({}), 0);

    // Free space of alone + tree / 2 fits the new files on their own but not together with the
    // earlier tree, so the margin below comes out negative, at about −tree / 2.
    const MediaInfo medium = appendable_dvd(alone + tree / 2);
    const FitReport without = compute_multisession_fit(project, medium);
    // Without a listing, the report is total bytes, estimate, writable capacity, fits and margin,
    // in that field order.
    EXPECT_EQ(without, (FitReport{project.total_bytes(), alone, medium.free_bytes, true, medium.free_bytes - alone}));
    const FitReport with = compute_multisession_fit(project, medium, earlier);
    EXPECT_EQ(with.image_estimate_bytes, alone + tree);
    EXPECT_FALSE(with.fits);
    EXPECT_EQ(with.margin_bytes, medium.free_bytes - alone - tree);
    // The tree grows with the number of files, not with their data.
    auto bigger = earlier;
    for (auto& item : bigger) item.size *= 10;
    EXPECT_EQ(earlier_tree_bytes(bigger), tree);
}

TEST_F(MultisessionFitTest, WritableBytesFollowTheDiscState) {
    struct Case {
        const char* name;
        std::optional<bool> blank;
        std::int64_t capacity, free, writable;
    };
    // A blank disc, or one whose state is unknown, offers its capacity; a written disc offers its
    // free space. A capacity of 0 falls back to the free space.
    const Case cases[] = {
        {"written disc: its free space", false, 4'700'000'000, 1'000'000, 1'000'000},
        {"blank disc: its capacity", true, 4'700'000'000, 1'000'000, 4'700'000'000},
        {"unknown state: the capacity", std::nullopt, 4'700'000'000, 0, 4'700'000'000},
        {"capacity unknown: the free space", true, 0, 2'000'000, 2'000'000},
    };
    for (const auto& c : cases) {
        MediaInfo medium = appendable_dvd(c.free);
        medium.blank = c.blank;
        medium.capacity_bytes = c.capacity;
        EXPECT_EQ(multisession_writable_bytes(medium), c.writable) << c.name;
        EXPECT_EQ(compute_multisession_fit(project, medium).media_capacity_bytes, c.writable) << c.name;
    }
    // With no medium, the writable size is 0 and nothing fits.
    EXPECT_FALSE(compute_multisession_fit(project, std::nullopt).fits);
    EXPECT_EQ(compute_multisession_fit(project, std::nullopt).media_capacity_bytes, 0);
}

TEST_F(MultisessionFitTest, AnAppendThatOnlyFitsWithoutTheEarlierTreeIsRefused) {
    // The listing seam answers in place of reading the disc, and it records each device it is
    // asked for.
    XorrisoIsoBuilder builder("/nonexistent/xorrisofs");
    std::vector<fs::path> listed;
    builder.set_disc_listing([&](const fs::path& device) {
        listed.push_back(device);
        return earlier_listing();
    });
    DryRunBackend backend;
    MultisessionEngine engine(builder, backend);
    const std::int64_t alone = estimate_project_image_bytes(project.items);
    const std::int64_t needed = alone + earlier_tree_bytes(as_items(earlier_listing()));

    // 1,000,000 bytes over the new files alone is still millions of bytes short of what the
    // earlier tree adds.
    const MediaInfo tight = appendable_dvd(alone + 1'000'000);
    // The refusal names the full estimate, including the earlier tree, against the disc's free
    // space.
    EXPECT_EQ(engine.preflight(project, tight, "NEW", 4),
              std::vector<std::string>{fmt::format("{} Estimate {} bytes > writable {}.",
                                                   user_message(ErrorCode::INSUFFICIENT_CAPACITY), needed,
                                                   tight.free_bytes)});
    // The disc was listed once, for the medium's own device.
    EXPECT_EQ(listed, std::vector<fs::path>{"/dev/sr0"});
    // Free space exactly equal to the estimate passes, so the comparison allows equality.
    EXPECT_EQ(engine.preflight(project, appendable_dvd(needed), "NEW", 4), std::vector<std::string>{});

    // A blank disc has no earlier tree to list.
    MediaInfo blank = appendable_dvd(0);
    blank.blank = true;
    blank.appendable = std::nullopt;
    // The blank disc passes with 0 free bytes because a blank disc's capacity counts as writable.
    EXPECT_EQ(engine.preflight(project, blank, "NEW", 4), std::vector<std::string>{});
    // Both listings came from the two appendable preflights; the blank disc added none.
    EXPECT_EQ(listed.size(), 2u);
}

TEST_F(MultisessionFitTest, TheSessionBuilderListsTheDiscOnlyWhenItIsAppendable) {
    XorrisoIsoBuilder builder("/nonexistent/xorrisofs");
    int listings = 0;
    builder.set_disc_listing([&](const fs::path&) {
        ++listings;
        return ImageListing{{"/a/one.txt", 3}, {"/two.txt", 4}};
    });
    MediaInfo closed = appendable_dvd(0);
    closed.appendable = false;
    // A closed disc yields no earlier items, and the listing is never called.
    EXPECT_TRUE(builder.earlier_session_items(closed).empty());
    EXPECT_EQ(listings, 0);
    // Each listed path loses its leading slash and keeps its size, with an empty source and mtime
    // 0.
    EXPECT_EQ(builder.earlier_session_items(appendable_dvd(0)),
              (std::vector<ProjectItem>{{{}, "a/one.txt", 3, 0}, {{}, "two.txt", 4, 0}}));

    builder.set_disc_listing([](const fs::path&) -> ImageListing { throw std::runtime_error("unreadable"); });
    // A failed listing yields no earlier items rather than propagating the error.
    EXPECT_TRUE(builder.earlier_session_items(appendable_dvd(0)).empty());
}

}  // namespace
}  // namespace kelvora
