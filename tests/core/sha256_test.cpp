#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "core/sha256.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {
using ::testing::ElementsAre;

const std::string EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256File, ChunksProgressAndStops) {
    testing::TempDir temp;
    auto empty = temp.write("empty", "");
    EXPECT_EQ(sha256_file(empty), EMPTY_SHA);
    EXPECT_EQ(sha256_file(temp.write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // 2.5 chunks: progress once per chunk with the running count.
    std::string big(HASH_CHUNK_BYTES * 5 / 2, 'x');
    auto file = temp.write("big", big);
    std::vector<std::int64_t> progress;
    int asked = 0;
    auto digest = sha256_file(
        file, [&](std::int64_t n) { progress.push_back(n); },
        [&]() -> std::optional<std::string> {
            ++asked;
            return std::nullopt;
        });
    EXPECT_EQ(digest, sha256_hex(big));
    EXPECT_THAT(progress, ElementsAre(1048576, 2097152, 2621440));
    EXPECT_EQ(asked, 4);  // before each of the three reads and before the read that finds the end

    try {
        sha256_file(file, {}, [] { return std::optional<std::string>("cancelled"); });
        FAIL();
    } catch (const HashingStopped& stop) {
        EXPECT_EQ(stop.reason(), "cancelled");
        EXPECT_EQ(stop.bytes_done(), 0);
    }
    // A stop that arrives after the last chunk but before the end is seen still stops.
    std::string exact(HASH_CHUNK_BYTES * 2, 'y');
    auto exact_file = temp.write("exact", exact);
    int calls = 0;
    try {
        sha256_file(exact_file, {}, [&]() -> std::optional<std::string> {
            return ++calls == 3 ? std::optional<std::string>("budget") : std::nullopt;
        });
        FAIL();
    } catch (const HashingStopped& stop) {
        EXPECT_EQ(stop.reason(), "budget");
        EXPECT_EQ(stop.bytes_done(), static_cast<std::int64_t>(exact.size()));
    }
    EXPECT_THROW(sha256_file(temp / "missing"), std::system_error);
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0644), 0);
    EXPECT_THROW(sha256_file(temp / "fifo"), std::system_error);
}

}  // namespace
}  // namespace kelvora
