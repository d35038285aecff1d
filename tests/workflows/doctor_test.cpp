// The real host's answers to the doctor's library and device access questions.
#include "workflows/doctor.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvora {
namespace {

// Both checks run against the real host, with no injected loader or permission seams, so the first
// expectation depends on the host's dynamic loader finding libc.so.6.
TEST(Doctor, RealLoaderAndDeviceAccess) {
    EXPECT_TRUE(shared_library_loads("libc.so.6"));
    EXPECT_FALSE(shared_library_loads("libkelvora-no-such-library.so.1"));

    testing::TempDir temp;
    ::chmod(temp.path().c_str(), 0755);
    // The directory was opened to 0755 just above so that the unprivileged run can reach both
    // files; 0666 and 0444 then differ only in write permission.
    auto open = temp.write("open", "");
    auto read_only = temp.write("read-only", "");
    ::chmod(open.c_str(), 0666);
    ::chmod(read_only.c_str(), 0444);
    // A node that does not exist gets no answer at all (nullopt), which is kept apart from a plain
    // "no".
    EXPECT_EQ(device_read_write_access(temp / "missing"), std::nullopt);
    // Root could write even the 0444 file, so both answers are asked unprivileged.
    auto answers = testing::run_unprivileged([&] {
        // Renders each optional answer as yes, no or unknown, so a single string returned from the
        // unprivileged run carries both results.
        auto text = [](std::optional<bool> answer) { return answer ? (*answer ? "yes" : "no") : "unknown"; };
        return fmt::format("{} {}", text(device_read_write_access(open)), text(device_read_write_access(read_only)));
    });
    EXPECT_EQ(answers, "yes no");
}

}  // namespace
}  // namespace kelvora
