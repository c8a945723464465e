/*
 * Probes the depth limit of parse_json and parse_json_or_discard with documents from nested(),
 * then holds their other behaviour to that of json::parse. The first throws and takes text or a
 * stream; the second returns a discarded value and tells through an optional flag whether depth
 * was the cause.
 */
#include "common/json_parse.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/expect_error.h"

namespace qz {
namespace {

using nlohmann::json;

// `levels` arrays inside one another around a 1, or objects {"a": ...}.
std::string nested(std::size_t levels, bool objects = false) {
    // nested(2) gives [[1]], and with objects {"a":{"a":1}}; the inner 1 adds no level.
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
}

// Compared as a whole message, so rewording it in the parser breaks these tests.
const char* const kTooDeep = "[json.exception.parse_error.101] parse error: JSON nests deeper than 256 levels";

TEST(ParseJsonTest, AcceptsTheLimitAndRefusesOneLevelMore) {
    for (const bool objects : {false, true}) {
        const json at_limit = parse_json(nested(256, objects));
        EXPECT_EQ(at_limit.dump(), nested(256, objects));
        EXPECT_THROW_MESSAGE(parse_json(nested(257, objects)), json::parse_error, kTooDeep);
    }
    // Siblings do not add up: only the depth counts.
    EXPECT_EQ(parse_json("[" + nested(255) + "," + nested(255) + "]").size(), 2u);
}

// The depth that once overflowed the stack when the document was written back.
TEST(ParseJsonTest, RefusesVeryDeepDocumentsInEveryForm) {
    const std::string deep = nested(300000);
    EXPECT_THROW_MESSAGE(parse_json(deep), json::parse_error, kTooDeep);
    std::istringstream stream(deep);
    EXPECT_THROW_MESSAGE(parse_json(stream), json::parse_error, kTooDeep);
    // Starts false, so the call itself must set it.
    bool too_deep = false;
    EXPECT_TRUE(parse_json_or_discard(deep, &too_deep).is_discarded());
    EXPECT_TRUE(too_deep);
    EXPECT_TRUE(parse_json_or_discard(deep).is_discarded());
}

TEST(ParseJsonTest, StrictLikeTheLibraryOtherwise) {
    for (const char* text : {"{} {}", "// c\n{}", "{/* c */}", "", "[1]x", "{\"a\": ", "[1,]"}) {
        EXPECT_THROW(parse_json(text), json::parse_error) << text;
        EXPECT_EQ(test::error_of([&] { return parse_json(text); }), test::error_of([&] { return json::parse(text); }))
            << text;
        // Starts true, so the call must clear it: a syntax error is not a depth error.
        bool too_deep = true;
        EXPECT_TRUE(parse_json_or_discard(text, &too_deep).is_discarded()) << text;
        EXPECT_FALSE(too_deep);
    }
    const std::string text = "{\"a\": [1, 2.5, \"x\", null, true], \"b\": {\"c\": -7}}";
    EXPECT_EQ(parse_json(text), json::parse(text));
    // Whitespace after the value must be accepted from a stream, too.
    std::istringstream stream(text + " \n");
    EXPECT_EQ(parse_json(stream), json::parse(text));
    // Success must clear the flag as well, not leave the caller's old value.
    bool too_deep = true;
    EXPECT_EQ(parse_json_or_discard(text, &too_deep), json::parse(text));
    EXPECT_FALSE(too_deep);
}

}  // namespace
}  // namespace qz
