/*
 * Pins down how raw bytes become text that can be shown or stored: a strict UTF-8 check, a cut
 * that never splits a character, and an escaper that yields one valid line. The last test covers
 * cutting and escaping together, with a mark for what was left out.
 */
#include "net/duel/scene_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace qz::net {
namespace {

TEST(SceneTextTest, ValidUtf8) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC and \xF0\x9F\x8E\xAF", true},
        {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
        {"\xC3", false},                   // cut short
        {"\xC0\xAF", false},               // overlong
        {"\xE0\x80\xAF", false},           // overlong
        {"\xED\xA0\x80", false},           // a surrogate
        {"\xF4\x90\x80\x80", false},       // above U+10FFFF
        {"\x80", false},                   // a lone continuation byte
        {"ok\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

TEST(SceneTextTest, CutsAtCharacterBoundaries) {
    // "é" is two bytes, "€" three, "🎯" four.
    const std::string text = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAF";
    EXPECT_EQ(cut_utf8(text, 100), text);
    EXPECT_EQ(cut_utf8(text, 3), "ab");  // not half of "é"
    EXPECT_EQ(cut_utf8(text, 4), "ab\xC3\xA9");
    // The limit counts bytes, not characters. "ab" and "é" take 4 bytes and "€" would end at 7, so
    // a limit of 6 falls back to 4.
    EXPECT_EQ(cut_utf8(text, 6), "ab\xC3\xA9");
    EXPECT_EQ(cut_utf8(text, 7), "ab\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(cut_utf8(text, 10), "ab\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(cut_utf8(text, 0), "");
    // Bytes that start no character count one each.
    EXPECT_EQ(cut_utf8("\xFF\xFF\xFF", 2), "\xFF\xFF");
    EXPECT_EQ(cut_utf8("a\xC3", 1), "a");
    for (std::size_t n = 0; n <= text.size(); ++n) EXPECT_TRUE(valid_utf8(cut_utf8(text, n))) << n;
}

TEST(SceneTextTest, PrintableTextIsOneWellFormedLine) {
    EXPECT_EQ(printable_text("a-b_c 1"), "a-b_c 1");
    EXPECT_EQ(printable_text("two\nlines\r\tand\x1B[31mred"), "two\\nlines\\r\\tand\\x1B[31mred");
    // The explicit length is needed because a string built from the bare literal would end at the
    // NUL.
    EXPECT_EQ(printable_text(std::string("nul\0byte", 8)), "nul\\x00byte");
    EXPECT_EQ(printable_text("del\x7F"), "del\\x7F");
    // The literal is split because a hex escape takes every hex digit that follows, and "\x9B2"
    // would be read as one escape.
    EXPECT_EQ(printable_text("c1\xC2\x9B" "2J"), "c1\\u009B2J");
    EXPECT_EQ(printable_text("caf\xC3\xA9 \xC2\xA0"), "caf\xC3\xA9 \xC2\xA0");  // U+00A0 is no control
    // Each bad byte is replaced by its own U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(printable_text("bad\xFF\xC3"), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
    // Backslashes are not doubled, so the escaped text cannot be turned back into the original
    // with certainty.
    EXPECT_EQ(printable_text("back\\slash"), "back\\slash");

    // Whatever the bytes, a JSON writer takes the result without throwing.
    std::string every;
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
    const std::string safe = printable_text(every);
    EXPECT_TRUE(valid_utf8(safe));
    EXPECT_EQ(safe.find('\n'), std::string::npos);
    EXPECT_NO_THROW((void)nlohmann::json(safe).dump());
    // Shows that the raw bytes do make the writer throw, so the check above proves something.
    EXPECT_THROW((void)nlohmann::json(every).dump(), nlohmann::json::type_error);
}

TEST(SceneTextTest, PrintablePrefixMarksWhatWasCut) {
    EXPECT_EQ(printable_prefix("short", 24), "short");
    EXPECT_EQ(printable_prefix("abcdefgh", 4), "abcd...");
    EXPECT_EQ(printable_prefix("ab\xE2\x82\xAC", 4), "ab...");
    // The limit applies to the input before escaping: 2 bytes keep "a" and the newline, which then
    // prints as two characters. The dots come on top of the limit.
    EXPECT_EQ(printable_prefix("a\nb", 2), "a\\n...");
}

}  // namespace
}  // namespace qz::net
