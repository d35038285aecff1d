/*
 * Builds a real image from each of four differently shaped source trees and checks three things
 * about UdfImageBuilder's size estimate. It must be at least the built image's bytes. It must be
 * no more than twice those bytes plus 16 MiB. It must equal the figure compute_fit reports for the
 * same project. Each shape gets its own TempDir, so no files carry over between cases.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/project.h"
#include "filesystem/udf_builder.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;

/// The fit check and the temporary-space check trust the estimate: it must never be below the real image.
TEST(ImageEstimate, NeverBelowTheImageItDescribes) {
    struct Shape {
        const char* name;
        int files;
        int folders;
        std::size_t name_length;
        std::size_t file_size;
    };
    const Shape shapes[] = {
        {"many small files with long names", 1200, 10, 200, 700},
        {"one empty file per folder, deep names", 600, 600, 120, 0},
        {"few large files", 4, 2, 10, 3 * 1048576 + 5},
        {"one byte", 1, 1, 1, 1},
    };
    for (const auto& shape : shapes) {
        testing::TempDir temp;
        for (int i = 0; i < shape.files; ++i) {
            // The folder index is i modulo folders, so in the 600-file, 600-folder shape every
            // folder holds exactly one file; the folder name is padded with half the name length.
            std::string folder = "f" + std::to_string(i % shape.folders) + std::string(shape.name_length / 2, 'd');
            std::string name = std::to_string(i) + "-" + std::string(shape.name_length, 'n') + ".txt";
            auto path = temp / "src/Root" / folder / "sub" / name;
            fs::create_directories(path.parent_path());
            std::ofstream(path) << std::string(shape.file_size, 'x');
        }
        Project project;
        project.add_paths({temp / "src/Root"});
        UdfImageBuilder builder;
        auto image = builder.build(project, "EST", temp / "out.iso");
        std::int64_t estimate = builder.estimate_size(project);
        EXPECT_GE(estimate, image.bytes) << shape.name;
        // For example, a 10 MiB image allows an estimate of at most 36 MiB (10 * 2 + 16).
        EXPECT_LE(estimate, image.bytes * 2 + 16 * 1048576) << shape.name;  // conservative, not absurd
        EXPECT_EQ(compute_fit(project, std::nullopt).image_estimate_bytes, estimate) << shape.name;
    }
}

}  // namespace
}  // namespace kelvora
