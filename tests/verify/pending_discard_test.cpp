#include <gtest/gtest.h>

#include <filesystem>

#include "support/errors.h"
#include "support/temp_dir.h"
#include "verify/pending_store.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

TEST(DiscardUnreadable, RemovesOnlyStateThatCannotBeLoaded) {
    testing::TempDir temp;
    PendingVerificationStore store(temp / "state");
    EXPECT_FALSE(store.discard_unreadable());

    Manifest manifest;
    manifest.entries = {{"a.txt", 1, std::string(64, 'a')}};
    auto record = store.create(manifest, "/dev/sr0", "L", 2048, BurnMode::SINGLE_SESSION, MediaInfo{});
    EXPECT_EQ(testing::error_text<PendingVerificationError>([&] { store.discard_unreadable(); }),
              "The pending write changed; recovery state was preserved.");
    EXPECT_EQ(store.load(), record);

    // A crash in the middle of a create: the folder without its record file.
    fs::remove(store.record_dir() / "record.json");
    EXPECT_THROW(store.load(), PendingVerificationError);
    EXPECT_TRUE(store.discard_unreadable());
    EXPECT_FALSE(fs::exists(store.record_dir()));
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(testing::names_in(temp / "state"), std::vector<std::string>{".pending-verification.lock"});

    // A link in the record's place goes, what it points to stays.
    fs::create_directories(temp / "elsewhere");
    fs::create_directory_symlink(temp / "elsewhere", store.record_dir());
    EXPECT_TRUE(store.discard_unreadable());
    EXPECT_FALSE(fs::exists(fs::symlink_status(store.record_dir())));
    EXPECT_TRUE(fs::is_directory(temp / "elsewhere"));
}

}  // namespace
}  // namespace kelvora
