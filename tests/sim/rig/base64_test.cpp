/*
 * Pins how decode_base64 treats complete, unpadded and cut-off text, then checks what it refuses,
 * and finally feeds it the output of the test encoder to compare the bytes.
 */
#include "sim/rig/base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "drill_document.h"

namespace qz::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Base64Case {
    const char* text;
    Bytes bytes;
};

class Base64Decodes : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decodes, ToBytes) { EXPECT_EQ(decode_base64(GetParam().text), GetParam().bytes); }

// "QQ" carries 12 bits: eight make 0x41 and the last four are dropped, so missing padding is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decodes,
    ::testing::Values(Base64Case{"", {}}, Base64Case{"QUJD", {0x41, 0x42, 0x43}},
                      Base64Case{"QUI=", {0x41, 0x42}}, Base64Case{"QQ", {0x41}},
                      Base64Case{"Q", {}},  // six leftover bits are dropped
                      Base64Case{"QUJD=xyz!", {0x41, 0x42, 0x43}},  // "=" ends the text
                      Base64Case{"=QUJD", {}}, Base64Case{"+/+/", {0xFB, 0xFF, 0xBF}},
                      Base64Case{"AAAA////", {0, 0, 0, 0xFF, 0xFF, 0xFF}}));

TEST(Base64, RefusesCharactersOutsideTheAlphabet) {
    for (const char* text : {"QU JD", "QUJD\n", "QU-D", "QU_D", "\tQUJD", "QUJ\xC3\xA9"}) {
        try {
            decode_base64(text);
            // Reached only when nothing was thrown. The catch is written out so that the message
            // can be compared too.
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid rig base64");
        }
    }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // The step grows with n: lengths 0 to 8 are all tried, which covers each remainder of the
    // three-byte groups, and longer ones are sampled.
    for (std::size_t n = 0; n <= all.size(); n += 1 + n / 8) {
        const Bytes prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(decode_base64(test::encode_base64(prefix)), prefix) << n;
    }
}

}  // namespace
}  // namespace qz::sim
