// `kelvora verify` on images of our own whose UDF tree was damaged: never a PASS through the intact Rock
// Ridge tree, but one error line that names what is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cli/cli_run.h"
#include "support/discimage/bridge_damage.h"
#include "support/temp_dir.h"

namespace kelvora::cli {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(VerifyCommand, ImageWithADamagedUdfTreeNeverPasses) {
    testing::TempDir temp;
    temp.write("Photos/a.jpg", "aaaa");
    temp.write("Photos/sub/b.jpg", std::string(5000, 'b'));
    const fs::path image = temp / "disc.iso", manifest = temp / "disc.jsonl", damaged = temp / "damaged.iso";
    auto built =
        run({"build", "--output", image.string(), "--manifest", manifest.string(), (temp / "Photos").string()});
    ASSERT_EQ(built.status, 0) << built.err;
    auto intact = run({"verify", manifest.string(), image.string()});
    ASSERT_EQ(intact.status, 0) << intact.err;
    ASSERT_THAT(intact.out, StartsWith("PASS: 2 file(s)"));

    const std::string good = testing::read_all(image);
    for (const auto& damage : discimage::fixtures::BRIDGE_DAMAGES) {
        SCOPED_TRACE(damage.name);
        std::string bytes = good;
        damage.apply(bytes);
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
        auto result = run({"verify", manifest.string(), damaged.string()});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, StartsWith("error: cannot read image " + damaged.string() + ": "));
        EXPECT_THAT(result.err, HasSubstr("announces a UDF volume that cannot be read"));
        EXPECT_THAT(result.err, HasSubstr(damage.cause));
    }
}

}  // namespace
}  // namespace kelvora::cli
