/*
 * Tests the CS0 conversions. cs0_from_utf8 uses compression ID 8 (one byte per character) when
 * every code point fits a byte, and ID 16 (big-endian UTF-16) otherwise; invalid UTF-8 gives an
 * empty result. utf8_from_cs0 turns broken units into U+FFFD. dstring_from_utf8 pads a fixed field
 * and records the used length in its last byte.
 */
#include "discimage/cs0.h"

#include <gtest/gtest.h>

#include <string>

namespace discimage {
namespace {

TEST(Cs0, EncodingChoosesCompressionAndRoundTrips) {
    EXPECT_EQ(*cs0_from_utf8("ab"), std::string("\x08"
                                                "ab",
                                                3));
    // The two-byte UTF-8 sequence still decodes below 256, so it is stored as the single byte 0xE9
    // under ID 8.
    EXPECT_EQ(*cs0_from_utf8("caf\xc3\xa9"), std::string("\x08"
                                                         "caf\xe9",
                                                         5));
    EXPECT_EQ(*cs0_from_utf8("\xe2\x82\xac"), std::string("\x10\x20\xac", 3));
    // A code point above U+FFFF becomes the surrogate pair 0xD83D 0xDCC0 after ID 16.
    EXPECT_EQ(*cs0_from_utf8("\xf0\x9f\x93\x80"), std::string("\x10\xd8\x3d\xdc\xc0", 5));
    EXPECT_FALSE(cs0_from_utf8("\xff"));
    for (std::string text : {"plain", "caf\xc3\xa9", "\xe2\x82\xac uro \xf0\x9f\x93\x80", "tab\t\"q\"\\"}) {
        auto cs0 = *cs0_from_utf8(text);
        EXPECT_EQ(utf8_from_cs0(reinterpret_cast<const std::uint8_t*>(cs0.data()), cs0.size()), text);
    }
    // A high surrogate followed by 0x0041 instead of a low one decodes to U+FFFD, and then the A
    // survives.
    const std::uint8_t lone_surrogate[] = {16, 0xD8, 0x00, 0x00, 0x41};
    EXPECT_EQ(utf8_from_cs0(lone_surrogate, sizeof lone_surrogate),
              "\xef\xbf\xbd"
              "A");
    // The trailing lone byte cannot form a 16-bit unit and becomes U+FFFD.
    const std::uint8_t odd[] = {16, 0x00, 0x41, 0x00};
    EXPECT_EQ(utf8_from_cs0(odd, sizeof odd), "A\xef\xbf\xbd");
}

TEST(Dstring, FitsWholeCharactersAndStoresLength) {
    auto field = dstring_from_utf8(std::string(40, 'L'), 32);
    ASSERT_EQ(field.size(), 32u);
    EXPECT_EQ(field[0], 8);
    // The 32 bytes hold the compression byte, 30 characters and the length byte, so 40 characters
    // are cut to 30.
    EXPECT_EQ(static_cast<unsigned char>(field[31]), 31u);  // 30 characters + compression byte
    EXPECT_EQ(utf8_from_dstring(reinterpret_cast<const std::uint8_t*>(field.data()), 32), std::string(30, 'L'));
    // 6 bytes minus the compression and length bytes leaves 4, which is two UTF-16 units, so only
    // two of the three characters fit.
    auto wide = dstring_from_utf8("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 6);  // room for 2 UTF-16 units
    EXPECT_EQ(utf8_from_dstring(reinterpret_cast<const std::uint8_t*>(wide.data()), 6), "\xe2\x82\xac\xe2\x82\xac");
    EXPECT_EQ(dstring_from_utf8("", 32), std::string(32, '\0'));
}

}  // namespace
}  // namespace discimage
