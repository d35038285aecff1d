/*
 * Checks version parsing, ordering and normal form, and the release channel derived from a
 * version's pre-release and dev parts, including this build's own channel and version text.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/app.h"
#include "core/version.h"

namespace kelvora {
namespace {

TEST(Channel, FollowsThePreAndDevParts) {
    // An alpha or any dev part gives development; b, rc, c, preview and beta spellings give beta;
    // final and post releases give stable.
    const std::pair<const char*, const char*> cases[] = {
        {"0.9.0b1", "beta"},
        {"0.9.0rc2", "beta"},
        {"0.9.0a1", "development"},
        {"0.9.0b1.dev3", "development"},
        {"1.0.0", "stable"},
        {"1.0.0.post1", "stable"},
        {"1.0.0.dev0", "development"},
        {"1.0-Beta-2", "beta"},
        {"v1.0_preview3", "beta"},
        {"1.0c1", "beta"},
        {"1.0.post1.dev2", "development"},
    };
    for (const auto& [version, expected] : cases) EXPECT_EQ(channel_for(version), expected) << version;
    EXPECT_THROW(channel_for("not a version"), std::invalid_argument);
    // A beta tag followed by a non-numeric part is refused.
    EXPECT_THROW(channel_for("1.0.0-beta.x"), std::invalid_argument);
    EXPECT_THROW(channel_for(""), std::invalid_argument);
    // Matches channel_for of the build's own version 0.9.0b1.
    EXPECT_EQ(channel(), "beta");
    EXPECT_EQ(version_string(), "Kelvora 0.9.0b1");
}

TEST(VersionOrder, DevBeforePreBeforeFinalBeforePost) {
    // Dev releases come first, then pre-releases, finals, local and post releases; the epoch in
    // 1!0.1 puts it above everything else.
    const char* ascending[] = {"1.0.dev1",    "1.0a1.dev1", "1.0a1", "1.0a2",       "1.0b1",
                               "1.0rc1.dev5", "1.0rc1",     "1.0",   "1.0+local.1", "1.0.post1.dev1",
                               "1.0.post1",   "1.1.dev0",   "1.1",   "1!0.1"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_version(ascending[i]);
        auto b = parse_version(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    }
    // Trailing zero parts do not change the version.
    EXPECT_EQ(*parse_version("1.0"), *parse_version("1.0.0"));
    EXPECT_EQ(*parse_version("1.0-beta.2"), *parse_version("1.0b2"));
}

TEST(VersionText, NormalisedForm) {
    // POST-4 becomes post4, and a dev with no number becomes dev0.
    EXPECT_EQ(parse_version("V1.0-Alpha_3.POST-4.dev")->to_string(), "1.0a3.post4.dev0");
    // A bare dash and number reads as a post release.
    EXPECT_EQ(parse_version("1.0-7")->to_string(), "1.0.post7");
    // The local part is lower-cased, with its dashes turned into dots.
    EXPECT_EQ(parse_version("2!1.0+Ubuntu-1")->to_string(), "2!1.0+ubuntu.1");
    // A part too large to hold is refused.
    EXPECT_FALSE(parse_version("1.0.99999999999999999999"));
}

}  // namespace
}  // namespace kelvora
