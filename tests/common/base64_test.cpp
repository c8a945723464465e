/*
 * Checks that base64_decode_into appends to its output, accepts unpadded text of any length, and
 * reports a foreign character while keeping what it decoded before it.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/base64_text.h"

namespace qz {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64DecodeInto, EveryByteEveryLengthAndTheDroppedBits) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Lengths 0 to 256 cover each remainder modulo 3, so each kind of final group occurs.
    for (std::size_t n = 0; n <= all.size(); ++n) {
        const std::string prefix = all.substr(0, n);
        Bytes out;
        ASSERT_TRUE(base64_decode_into(test::base64_text(prefix, false), out)) << n;
        EXPECT_EQ(out, Bytes(prefix.begin(), prefix.end())) << n;
    }
    // A lone sixth of a byte decodes to nothing; two characters to one byte.
    Bytes out;
    EXPECT_TRUE(base64_decode_into("Q", out));
    EXPECT_TRUE(out.empty());
    // Q is 010000 and R is 010001: the first eight bits make 0x41 and the last four are dropped.
    EXPECT_TRUE(base64_decode_into("QR", out));
    EXPECT_EQ(out, (Bytes{0x41}));
}

TEST(Base64DecodeInto, AppendsAndStopsAtTheFirstCharacterOutsideTheAlphabet) {
    Bytes out{9};
    EXPECT_TRUE(base64_decode_into("+/+/", out));
    EXPECT_EQ(out, (Bytes{9, 0xFB, 0xFF, 0xBF}));
    // Padding, whitespace and the URL-safe characters all count as foreign, and the return value
    // alone tells a partial result from a full one.
    for (const char* text : {"QUJD=", "QUJD QUJD", "QUJD\n", "QUJD-", "QUJD_", "QUJD\xC3\xA9"}) {
        Bytes partial;
        EXPECT_FALSE(base64_decode_into(text, partial)) << text;
        EXPECT_EQ(partial, (Bytes{0x41, 0x42, 0x43})) << text;
    }
    std::vector<std::byte> as_bytes;
    EXPECT_TRUE(base64_decode_into("AAD/", as_bytes));
    EXPECT_EQ(as_bytes, (std::vector<std::byte>{std::byte{0}, std::byte{0}, std::byte{0xFF}}));
}

}  // namespace
}  // namespace qz
