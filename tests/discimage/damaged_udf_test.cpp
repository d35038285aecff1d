// An image that announces UDF must be read through UDF or not at all: when its UDF tree is damaged, opening
// it fails with the cause, even though its Rock Ridge tree would still read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "discimage/image_reader.h"
#include "discimage/image_writer.h"
#include "support/discimage/bridge_damage.h"
#include "support/temp_dir.h"

namespace discimage {
namespace {

namespace fs = std::filesystem;
using kelvora::testing::TempDir;

std::string own_image(const TempDir& dir) {
    fs::path a = dir.write("src/a.txt", "alpha");
    fs::path b = dir.write("src/b.bin", std::string(5000, 'b'));
    ImageWriter writer({.iso_volume_id = "OWN", .udf_volume_id = "OWN"});
    NodeId folder = writer.add_directory(ROOT_NODE, "folder", "FOLDER");
    writer.add_file(folder, "a.txt", "A.TXT", a);
    writer.add_file(ROOT_NODE, "b.bin", "B.BIN", b);
    writer.write(dir / "own.iso");
    return kelvora::testing::read_all(dir / "own.iso");
}

TEST(DamagedUdf, OpeningFailsWithTheCauseInsteadOfFallingBackToRockRidge) {
    TempDir dir;
    const std::string good = own_image(dir);
    const FileSizes expected{{"/folder/a.txt", 5}, {"/b.bin", 5000}};
    fs::path path = dir / "damaged.iso";
    for (const auto& damage : fixtures::BRIDGE_DAMAGES) {
        SCOPED_TRACE(damage.name);
        std::string bytes = good;
        damage.apply(bytes);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

        ImageReader image(open_sector_reader(path));
        EXPECT_TRUE(image.announces_udf());
        EXPECT_FALSE(image.has_udf());
        EXPECT_NE(image.udf_problem().find(damage.cause), std::string::npos) << image.udf_problem();
        // The other tree is intact: only the rule keeps a reader from using it.
        ASSERT_TRUE(image.has_rock_ridge());
        EXPECT_EQ(image.list_files(NameSpace::ROCK_RIDGE), expected);
        try {
            image.preferred_name_space();
            ADD_FAILURE() << "a name space was chosen";
        } catch (const ImageReadError& error) {
            EXPECT_NE(std::string(error.what()).find(damage.cause), std::string::npos) << error.what();
        }
        try {
            ImageReader::open(path);
            ADD_FAILURE() << "the damaged image was opened";
        } catch (const ImageReadError& error) {
            EXPECT_NE(std::string(error.what()).find("UDF"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(damage.cause), std::string::npos) << error.what();
        }
    }

    std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
    ImageReader intact = ImageReader::open(path);
    EXPECT_TRUE(intact.announces_udf());
    EXPECT_EQ(intact.preferred_name_space(), NameSpace::UDF);
    EXPECT_EQ(intact.list_files(NameSpace::UDF), expected);
}

}  // namespace
}  // namespace discimage
