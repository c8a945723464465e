/*
 * Checks that a reader over received bytes moves its data pointer and remaining count on success
 * and leaves both where they were on a refusal, so a caller still holds the whole input after a
 * failed read. Out parameters follow the same rule: a failed read must not touch them. Most inputs
 * are built with the sending helpers make_header and append_profile, which ties writing and
 * reading to one layout.
 */
#include "net/byte_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "net/datagram_header.h"

namespace qz::net {
namespace {

TEST(ByteReaderTest, ReadHeaderConsumesOnlyOnSuccess) {
    Bytes datagram = make_header(MessageKind::Moves);
    datagram.push_back(0x77);
    ByteReader reader(datagram);
    auto kind = reader.read_header();
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, 5);
    EXPECT_EQ(reader.remaining, 1u);
    EXPECT_EQ(*reader.data, 0x77);

    Bytes lobby = make_header(MessageKind::CreateRoom);
    ByteReader lobby_reader(lobby);
    EXPECT_EQ(lobby_reader.read_header(), std::optional<std::uint8_t>(10));
    EXPECT_EQ(lobby_reader.remaining, 0u);

    // The first four bytes and the length are right, so the refusal comes from kind 31 alone.
    Bytes junk{'Q', 'Z', '2', '0', 31};
    ByteReader bad(junk);
    EXPECT_FALSE(bad.read_header());
    EXPECT_EQ(bad.remaining, 5u);
    EXPECT_EQ(bad.data, junk.data());
}

TEST(ByteReaderTest, Take16NeedsSixteenBytes) {
    Bytes bytes(20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    ByteReader reader(bytes);
    Bytes16 out{};
    ASSERT_TRUE(reader.take16(out));
    EXPECT_EQ(out[15], 15);
    EXPECT_EQ(reader.remaining, 4u);
    // Four bytes are left, too few for sixteen; the marker 0xAB would be lost if take16 copied
    // them before checking the length.
    Bytes16 untouched{};
    untouched[0] = 0xAB;
    EXPECT_FALSE(reader.take16(untouched));
    EXPECT_EQ(untouched[0], 0xAB);
    EXPECT_EQ(reader.remaining, 4u);
}

class TakeNonceAndCookieTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TakeNonceAndCookieTest, OnlyWhenExactlyThirtyTwoRemain) {
    Bytes bytes(GetParam(), 0x11);
    ByteReader reader(bytes);
    auto taken = reader.take_nonce_and_cookie();
    if (GetParam() == 32) {
        ASSERT_TRUE(taken);
        EXPECT_EQ(reader.remaining, 0u);
    } else {
        EXPECT_FALSE(taken);
        EXPECT_EQ(reader.remaining, GetParam());
    }
}

// 31 and 33 sit one byte either side of the accepted length: a longer input is refused too, not
// cut to 32.
INSTANTIATE_TEST_SUITE_P(Sizes, TakeNonceAndCookieTest, ::testing::Values(0, 31, 32, 33, 48));

TEST(ByteReaderTest, NullPointerWithLengthIsEmpty) {
    ByteReader reader(nullptr, 32);
    EXPECT_EQ(reader.remaining, 0u);
    EXPECT_FALSE(reader.read_header());
    EXPECT_FALSE(reader.take_nonce_and_cookie());
}

TEST(ByteReaderTest, ReadProfileReplacesAndAdvancesOrLeavesBoth) {
    PlayerProfile sent{{"rifle skin", "", "knife", std::string(60, 'm')}};
    Bytes bytes;
    append_profile(bytes, sent);
    // Four length bytes, then 10, 0, 5 and 48 characters, 67 in all: append_profile cuts the
    // 60-character string to 48.
    ASSERT_EQ(bytes.size(), 4u + 10 + 5 + 48);
    bytes.push_back(0xEE);

    PlayerProfile received{{"old", "old", "old", "old"}};
    ByteReader reader(bytes);
    ASSERT_TRUE(reader.read_profile(received));
    EXPECT_EQ(received.strings[0], "rifle skin");
    EXPECT_EQ(received.strings[1], "");
    EXPECT_EQ(received.strings[3], std::string(48, 'm'));
    EXPECT_EQ(reader.remaining, 1u);

    // Dropping two bytes takes the 0xEE and one m, so the last length byte says 48 with 47 left.
    // The first three strings are whole, yet kept must not receive them.
    Bytes cut(bytes.begin(), bytes.end() - 2);  // last string cut short
    PlayerProfile kept{{"a", "b", "c", "d"}};
    ByteReader short_reader(cut);
    EXPECT_FALSE(short_reader.read_profile(kept));
    EXPECT_EQ(kept, (PlayerProfile{{"a", "b", "c", "d"}}));
    EXPECT_EQ(short_reader.remaining, cut.size());
}

TEST(ByteReaderTest, AppendProfileAppends) {
    Bytes out{0x01};
    append_profile(out, PlayerProfile{});
    EXPECT_EQ(out, (Bytes{0x01, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace qz::net
