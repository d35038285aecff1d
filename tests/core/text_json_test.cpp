/*
 * Checks the shared text helpers and the strict JSON reader and writers: UTF-8 validity and byte
 * display, int64 parsing at its limits, refusal of duplicate keys, out-of-range integers and
 * trailing or leading bytes, the escaping and key order of the writers, Unicode space detection,
 * and line splitting across chunked input.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"

namespace kelvora {
namespace {

TEST(Utf8, ValidityTable) {
    // Each entry pairs a byte string with whether it is valid UTF-8.
    const std::pair<std::string, bool> cases[] = {
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},  // emoji
        {"\xff", false},
        {"\xc3", false},
        {"\xc0\xaf", false},  // truncated, overlong
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},  // surrogate, > U+10FFFF
    };
    // On failure printable_bytes shows the bytes in readable form.
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << printable_bytes(text);
    // The literal is split because a hex escape takes every following hex digit, so "\xffb" would
    // be a single escape.
    EXPECT_EQ(printable_bytes("a\xff"
                              "b"),
              "a\\xffb");
    // Decoding to code points and encoding again must give back the same bytes.
    EXPECT_EQ(encode_utf8(*decode_utf8("h\xc3\xa9\xf0\x9f\x98\x80")), "h\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Int64Parse, RefusesWhatDoesNotFit) {
    EXPECT_EQ(parse_int64("9223372036854775807"), INT64_MAX);
    // One more than INT64_MAX does not fit and is refused, not wrapped.
    EXPECT_FALSE(parse_int64("9223372036854775808"));
    EXPECT_EQ(parse_int64("-12"), -12);
    EXPECT_FALSE(parse_int64("12a"));
    EXPECT_FALSE(parse_int64(""));
    // A bare sign with no digits is refused, like the empty text.
    EXPECT_FALSE(parse_int64("+"));
}

TEST(StrictJson, RefusesAmbiguousDocuments) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"a": 1, "b": {"c": [1, 2]}})", true},
        {R"({"a": 1, "a": 2})", false},
        {R"({"x": {"a": 1, "a": 1}})", false},
        {R"([{"a": 1}, {"a": 2}])", true},  // the same key in sibling objects is fine
        {R"({"n": 18446744073709551616})", false},
        {R"({"n": 9223372036854775808})", false},
        {R"({"n": -9223372036854775809})", false},
        {R"({"n": 1.5e3})", true},
        {R"({"a": 1)", false},
        {"", false},
        {"{\"a\": \"\xff\"}", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(parse_json_strict(text).ok(), ok) << text;
    // The largest int64 is read back exactly, not through a double.
    EXPECT_EQ(parse_json_strict(R"({"n": 9223372036854775807})").value["n"].get<std::int64_t>(), INT64_MAX);
}

TEST(StrictJson, TheDocumentIsTheWholeInput) {
    using namespace std::string_literals;
    // The s suffix keeps embedded NUL bytes; a plain literal would end the string at the first
    // one.
    const std::pair<std::string, bool> cases[] = {
        {"{\"a\": 1} \n\t"s, true},
        {"{\"a\": 1}\0"s, false},
        {"{\"a\": 1}\0{\"a\": 2} and anything"s, false},
        {"[1]\0\0"s, false},
        {"\"text\0\""s, false},
        {"\xEF\xBB\xBF{\"a\": 1}"s, false},
        {"\xEF\xBB\xBF"s, false},
        {"{\"a\": 1} {\"a\": 2}"s, false},
        {"{\"a\": \"\xEF\xBB\xBF\"}"s, true},  // inside a string it is an ordinary character
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(parse_json_strict(text).ok(), ok) << ::testing::PrintToString(text);
}

TEST(JsonWriting, SharedEscapingRules) {
    EXPECT_EQ(json_quote("q\"b\\t\tn\nr\rb\bf\f\x01 \xc3\xa9"), "\"q\\\"b\\\\t\\tn\\nr\\rb\\bf\\f\\u0001 \xc3\xa9\"");
    // Keys are written in sorted order, whatever their insertion order.
    EXPECT_EQ(dump_line(Json{{"b", 1}, {"a", Json::array({1, "x"})}}), R"({"a": [1, "x"], "b": 1})");
    // The pretty form indents by two spaces and writes an empty array as [].
    EXPECT_EQ(dump_pretty(Json{{"b", Json::array()}, {"a", 1}}), "{\n  \"a\": 1,\n  \"b\": []\n}");
    // ASCII-only output: lower-case \u escapes, a surrogate pair above U+FFFF, control characters as usual.
    EXPECT_EQ(dump_line(Json{{"k\xc3\xa9", "\xe2\x80\x94\xf0\x9f\x98\x80\n\x1f"}}, true),
              R"({"k\u00e9": "\u2014\ud83d\ude00\n\u001f"})");
}

TEST(UnicodeSpace, CoversTheUsualSeparators) {
    // Besides ASCII white space, the set includes no-break, em and ideographic spaces and the line
    // separator.
    for (char32_t c : {U' ', U'\t', U'\n', U'\u00a0', U'\u2003', U'\u3000', U'\u2028'})
        EXPECT_TRUE(is_unicode_space(c));
    // Zero-width space is not counted as space.
    for (char32_t c : {U'a', U'\u200b', U'_'}) EXPECT_FALSE(is_unicode_space(c));
}

TEST(LineSplitter, HandlesEveryTerminator) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // A lone CR also ends a line, so progress output written with carriage returns yields separate
    // lines.
    const Case cases[] = {
        {{"10%\r20%\r30%\n"}, {"10%", "20%", "30%"}},
        {{"a\r\nb\nc"}, {"a", "b", "c"}},
        {{"a\r", "\nb\r", "\r\n"}, {"a", "b", ""}},  // CRLF split across reads is one terminator
        {{"\n\nx\n"}, {"", "", "x"}},
        {{"no end"}, {"no end"}},
        {{""}, {}},
    };
    for (const auto& c : cases) {
        LineSplitter splitter;
        std::vector<std::string> out;
        for (const auto& chunk : c.chunks) splitter.feed(chunk, out);
        // finish emits the last line even with no terminator, and emits nothing for empty input.
        splitter.finish(out);
        EXPECT_EQ(out, c.lines) << ::testing::PrintToString(c.chunks);
    }
}

}  // namespace
}  // namespace kelvora
