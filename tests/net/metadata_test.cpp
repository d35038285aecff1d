/*
 * Checks JSON reading, object building, canonical output and version parsing and ordering. Each
 * refusal is checked through rejection(), which gives the Rejection's text, or "accepted" when the
 * call throws nothing. Cases are grouped into loops with SCOPED_TRACE, so a failure names the
 * input that caused it.
 */
#include <gtest/gtest.h>

#include "net/https.h"
#include "net/metadata.h"
#include "support/errors.h"

namespace kelvora {
namespace {

// The text is compared against "accepted" to mean the call threw no Rejection. So EXPECT_NE
// against it only checks that some Rejection was thrown.
std::string rejection(const std::function<void()>& run) { return testing::error_text<Rejection>(run, "accepted"); }

TEST(Metadata, RepeatedKeyAtAnyDepthRejectsTheDocument) {
    // Nested keys that differ are accepted. A repeat three levels down or inside an array element
    // is refused.
    EXPECT_EQ(read_json(R"({"a":{"b":{"c":1,"d":2}}})")["a"]["b"]["d"], 2);
    EXPECT_EQ(rejection([] { read_json(R"({"a":{"b":{"c":1,"c":2}}})"); }), "Duplicate JSON key");
    EXPECT_EQ(rejection([] { read_json(R"([{"k":1,"k":1}])"); }), "Duplicate JSON key");
    // Escapes are undone before keys are compared.
    EXPECT_EQ(rejection([] { read_json(R"({"a":1,"\u0061":2})"); }), "Duplicate JSON key");
    // unique_object applies the same duplicate rule to objects built from pairs.
    EXPECT_EQ(rejection([] { unique_object({{"x", 1}, {"y", 2}, {"x", 3}}); }), "Duplicate JSON key");
    // canonical() sorts keys, so insertion order y, x comes out as x, y.
    EXPECT_EQ(canonical(unique_object({{"y", 1}, {"x", 2}})), R"({"x":2,"y":1})");
}

TEST(Metadata, IntegersOutsideSixtyFourBitsAreRejectedNeverWrapped) {
    // Both 64-bit bounds are accepted exactly. The cases below go one step past each bound, or far
    // beyond.
    EXPECT_EQ(read_json("9223372036854775807").get<std::int64_t>(), INT64_MAX);
    EXPECT_EQ(read_json("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
    for (const char* text :
         {"9223372036854775808", "18446744073709551616", "-9223372036854775809", R"({"n":100000000000000000000000})"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(rejection([&] { read_json(text); }), "accepted");
    }
    // This covers a raw 0xff byte inside a string and an object left unclosed.
    EXPECT_NE(rejection([] { read_json("{\"a\":\"\xff\"}"); }), "accepted");
    EXPECT_NE(rejection([] { read_json("{\"a\":1"); }), "accepted");
    // 100000 nested arrays are refused by the depth check, which has its own message.
    EXPECT_EQ(rejection([] { read_json(std::string(100000, '[') + std::string(100000, ']')); }),
              "JSON nested too deeply");
}

TEST(Metadata, CanonicalForm) {
    Json value = read_json("{\"b\":\"\\u007f\\u00e9\\n\",\"a\":[1,true,null]}");
    EXPECT_EQ(canonical(value), R"({"a":[1,true,null],"b":"\u007f\u00e9\n"})");
    Json text = std::string("q\"\\\b\f\r\t\x01 ~\xf0\x9f\x98\x80");
    EXPECT_EQ(canonical(text), R"("q\"\\\b\f\r\t\u0001 ~\ud83d\ude00")");
    // Keys sort by code point: empty before "Z", "Z" before "z", and "z" before the escaped é.
    EXPECT_EQ(canonical(read_json(R"({"z":-5,"é":0,"Z":{},"":[]})")), R"({"":[],"Z":{},"z":-5,"\u00e9":0})");
    // A non-finite number has no JSON form, so it is refused.
    EXPECT_EQ(rejection([] { canonical(Json(std::numeric_limits<double>::infinity())); }), "Invalid JSON number");
}

TEST(Metadata, VersionForms) {
    // These accepted forms must print back exactly as given, including rc0.
    for (const char* text : {"0.9.0", "0.9.0b1", "1.0.0rc2", "1.1.0a1.dev3", "1.1.0.dev1", "10.0.0", "1.0.0rc0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(version(text).to_string(), text);
    }
    struct Case {
        std::string text;
        const char* error;
    };
    // A string that is close to a version but not in canonical form gets "Noncanonical version". A
    // string that cannot be read at all, including a 60-digit dev number, gets "Invalid version".
    const std::vector<Case> cases = {
        {"1.0", "Noncanonical version"},
        {"1.0.0.0", "Noncanonical version"},
        {"1.0.0-beta1", "Noncanonical version"},
        {"1.0.0beta1", "Noncanonical version"},
        {"1.0.0B1", "Noncanonical version"},
        {"v1.0.0", "Noncanonical version"},
        {"1.0.0+local", "Noncanonical version"},
        {"1.0.0.post1", "Noncanonical version"},
        {"1!1.0.0", "Noncanonical version"},
        {"01.0.0", "Noncanonical version"},
        {"1.0.0b", "Noncanonical version"},
        {"1.0.0b01", "Noncanonical version"},
        {"1.0.0.dev", "Noncanonical version"},
        {" 1.0.0", "Noncanonical version"},
        {"1.0.0rc1.dev1.dev2", "Invalid version"},
        {"banana", "Invalid version"},
        {"", "Invalid version"},
        {"1.0.0.dev" + std::string(60, '1'), "Invalid version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rejection([&] { version(c.text); }), c.error);
    }
    // A JSON value that is not a string is refused as invalid.
    EXPECT_EQ(rejection([] { version(Json(100)); }), "Invalid version");
}

TEST(Metadata, VersionOrdering) {
    // A dev release sorts before its pre-releases, and a1.dev1 sorts before a1. Pre-releases go a,
    // then b, then rc, then the final release. Numbers compare by value, so 1.0.1a1 sorts before
    // 1.0.10.
    const std::vector<const char*> ascending = {"0.9.0",   "1.0.0.dev1", "1.0.0a1.dev1", "1.0.0a1", "1.0.0a2",
                                                "1.0.0b1", "1.0.0rc1",   "1.0.0",        "1.0.1a1", "1.0.10"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i]);
        EXPECT_LT(version(ascending[i]), version(ascending[i + 1]));
    }
}

}  // namespace
}  // namespace kelvora
