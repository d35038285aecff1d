// Small reads of an image file are served from a window read around them; every byte must still be the
// file's own, wherever a read falls against the window and from whichever thread it comes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "discimage/sector_reader.h"
#include "support/temp_dir.h"

namespace discimage {
namespace {

using kelvora::testing::TempDir;

// No two sectors alike, and no byte equal to its neighbour's.
std::string patterned(std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((i * 7 + i / SECTOR_SIZE * 13) % 251);
    return out;
}

std::string read_text(const SectorReader& reader, std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    reader.read(offset, out.data(), length);
    return out;
}

TEST(FileSectorReader, EveryReadReturnsTheBytesOfTheFile) {
    TempDir dir;
    // 100 sectors and a bit: the last window is short and the file ends inside a sector.
    const std::string bytes = patterned(100 * SECTOR_SIZE + 700);
    auto reader = open_sector_reader(dir.write("image.iso", bytes));
    ASSERT_EQ(reader->size(), bytes.size());
    // The window a scattered read is served from.
    const std::uint64_t window = 8 * SECTOR_SIZE;
    const struct {
        const char* what;
        std::uint64_t offset;
        std::size_t length;
    } reads[] = {
        {"first sector", 0, SECTOR_SIZE},
        {"inside the first window again", 3 * SECTOR_SIZE + 5, 100},
        {"ending at the window's end", window - SECTOR_SIZE, SECTOR_SIZE},
        {"across the window's end", window - 100, 200},
        {"back in the first window", SECTOR_SIZE, 2 * SECTOR_SIZE},
        {"a large read", 10, 20 * SECTOR_SIZE},
        {"last whole sector", 99 * SECTOR_SIZE, SECTOR_SIZE},
        {"the tail", 100 * SECTOR_SIZE, 700},
        {"last byte", bytes.size() - 1, 1},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.what);
        EXPECT_EQ(read_text(*reader, read.offset, read.length), bytes.substr(read.offset, read.length));
    }
    // File entries one after the other: every window starts where the last one ended and is larger, up to a
    // limit, so the walk crosses windows of every size.
    auto walker = open_sector_reader(dir.path() / "image.iso");
    int wrong = 0;
    for (std::uint64_t offset = 0; offset + SECTOR_SIZE <= 100 * SECTOR_SIZE; offset += SECTOR_SIZE / 2)
        if (read_text(*walker, offset, SECTOR_SIZE) != bytes.substr(offset, SECTOR_SIZE)) ++wrong;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(reader->read_sectors(64, 2),
              std::vector<std::uint8_t>(bytes.begin() + 64 * SECTOR_SIZE, bytes.begin() + 66 * SECTOR_SIZE));
    EXPECT_THROW(read_text(*reader, bytes.size() - 10, 11), ImageReadError);
    EXPECT_THROW(reader->read_sectors(100, 1), ImageReadError);
}

TEST(FileSectorReader, ThreadsReadingApartEachGetTheirOwnBytes) {
    TempDir dir;
    const std::string bytes = patterned(512 * SECTOR_SIZE);
    auto reader = open_sector_reader(dir.write("image.iso", bytes));
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread walks its own quarter, so every read of one thread moves the window away from the others.
            for (int round = 0; round < 20; ++round)
                for (std::uint64_t sector = t * 128; sector < (t + 1) * 128u; sector += 3) {
                    std::uint64_t offset = sector * SECTOR_SIZE + round;
                    if (read_text(*reader, offset, 300) != bytes.substr(offset, 300)) ++wrong[t];
                }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace discimage
