#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8 {
namespace {

// Each malformed form once, beside its nearest well-formed neighbour.
TEST(Utf8, StrictDecodingAndLossyReplacement) {
    struct Case {
        std::string bytes;
        std::optional<std::u32string> decoded;
        std::string replaced;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", U"", ""},
        {"plain", U"plain", "plain"},
        {"h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"h\u00E9\u20AC\U0001F600", "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", "\xF4\x8F\xBF\xBF"},        // the last code point
        {"\xF4\x90\x80\x80", std::nullopt, fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xC0\xAF", std::nullopt, fffd + fffd},                        // overlong "/"
        {"\xE0\x80\xAF", std::nullopt, fffd + fffd + fffd},             // overlong, three bytes
        {"\xED\xA0\x80", std::nullopt, fffd + fffd + fffd},             // surrogate U+D800
        {"a\xE2\x82", std::nullopt, "a" + fffd + fffd},                 // cut short at the end
        {"\xE2"
         "A\xAC",
         std::nullopt, fffd + "A" + fffd},        // continuation missing
        {"\xFF\xFE", std::nullopt, fffd + fffd},  // never in UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replaced);
        EXPECT_EQ(decode(c.bytes), c.decoded);
        EXPECT_EQ(is_valid(c.bytes), c.decoded.has_value());
        EXPECT_EQ(replace_invalid(c.bytes), c.replaced);
        if (c.decoded) {
            EXPECT_EQ(encode(*c.decoded), c.bytes);
        }
    }
}

TEST(Utf8, SequenceAtReportsLengthAndCodePoint) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\x80";
    char32_t cp = 0;
    EXPECT_EQ(sequence_at(text, 0, cp), 1u);
    EXPECT_EQ(cp, U'a');
    EXPECT_EQ(sequence_at(text, 1, cp), 2u);
    EXPECT_EQ(cp, U'\u00E9');
    EXPECT_EQ(sequence_at(text, 3, cp), 4u);
    EXPECT_EQ(cp, U'\U0001F600');
    EXPECT_EQ(sequence_at(text, 7, cp), 0u);  // a lone continuation byte
}

}  // namespace
}  // namespace utf8
