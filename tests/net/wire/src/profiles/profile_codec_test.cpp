/*
 * Checks that four strings survive the trip through the profile wire form and that malformed input
 * is turned away. Test strings pass through slice and encode, which hands back its own copy of the
 * encoded bytes; the tests then decode that copy and compare the strings and the consumed count.
 * On the wire each string is one length byte followed by at most 48 bytes, with no terminator. A
 * refused decode must leave its outputs as they were.
 */
#include "net/wire/src/profiles/profile_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qz::net {
namespace {

using ByteVector = std::vector<std::uint8_t>;

WireSlice slice(const std::string& s) { return WireSlice{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The encoder's buffer has to go back through wire_free_bytes, so its bytes are copied out first.
// Capacity must equal size: the buffer carries no slack.
ByteVector encode(const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    WireBytes bytes = wire_encode_profile(slice(a), slice(b), slice(c), slice(d));
    EXPECT_NE(bytes.data, nullptr);
    EXPECT_EQ(bytes.capacity, bytes.size);
    ByteVector out(bytes.data, bytes.data + bytes.size);
    wire_free_bytes(bytes);
    return out;
}

std::string string_of(const WireProfileString& s) { return std::string(s.bytes, s.length); }

TEST(ProfileCodecTest, FourEmptyStringsAreFourZeroBytes) {
    ByteVector bytes = encode("", "", "", "");
    EXPECT_EQ(bytes, ByteVector(4, 0));
    WireProfile profile;
    std::uint64_t consumed = 0;
    ASSERT_TRUE(wire_decode_profile(WireSlice{bytes.data(), bytes.size()}, &profile, &consumed));
    EXPECT_EQ(consumed, 4u);
    for (const auto& s : profile.strings) EXPECT_EQ(s.length, 0);
}

TEST(ProfileCodecTest, LongStringsAreCutToFortyEightBytes) {
    std::string model(60, 'm');
    ByteVector bytes = encode("ak", "", "knife", model);
    ASSERT_EQ(bytes.size(), 4u + 2 + 5 + 48);
    // The fourth length byte follows 1+2 bytes for "ak", 1 for the empty string and 1+5 for
    // "knife", so it is at index 10. It holds the cut length 48, not 60.
    EXPECT_EQ(bytes[1 + 2 + 1 + 1 + 5], 48);
    WireProfile profile;
    std::uint64_t consumed = 0;
    ASSERT_TRUE(wire_decode_profile(WireSlice{bytes.data(), bytes.size()}, &profile, &consumed));
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_EQ(string_of(profile.strings[0]), "ak");
    EXPECT_EQ(string_of(profile.strings[2]), "knife");
    EXPECT_EQ(string_of(profile.strings[3]), std::string(48, 'm'));
}

TEST(ProfileCodecTest, TrailingBytesAreLeftToTheCaller) {
    ByteVector bytes = encode("a", "b", "c", "d");
    bytes.push_back(0x99);
    std::uint64_t consumed = 0;
    // A null profile is allowed; the input is still checked and measured. Four pairs of length and
    // letter make 8 bytes, and the ninth stays unread.
    ASSERT_TRUE(wire_decode_profile(WireSlice{bytes.data(), bytes.size()}, nullptr, &consumed));
    EXPECT_EQ(consumed, 8u);
}

TEST(ProfileCodecTest, LengthFortyNineIsRefusedEvenWithTheBytesPresent) {
    ByteVector bytes{0, 0, 0, 49};
    // All 49 text bytes are present, so the length limit alone causes the refusal.
    bytes.resize(4 + 49, 'x');
    WireProfile profile;
    EXPECT_FALSE(wire_decode_profile(WireSlice{bytes.data(), bytes.size()}, &profile, nullptr));
    bytes[3] = 48;
    EXPECT_TRUE(wire_decode_profile(WireSlice{bytes.data(), bytes.size()}, &profile, nullptr));
}

TEST(ProfileCodecTest, EveryTruncationIsRefusedAndTouchesNothing) {
    ByteVector bytes = encode("primary", "secondary", "melee", "model");
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        ByteVector prefix(bytes.begin(), bytes.begin() + n);  // own allocation, so overreads show
        WireProfile profile{};
        // 7 and 99 are markers that a refused decode must not overwrite.
        profile.strings[0].length = 7;
        std::uint64_t consumed = 99;
        EXPECT_FALSE(wire_decode_profile(WireSlice{prefix.data(), prefix.size()}, &profile, &consumed)) << n;
        EXPECT_EQ(profile.strings[0].length, 7);
        EXPECT_EQ(consumed, 99u);
    }
}

TEST(ProfileCodecTest, RandomProfilesRoundTrip) {
    std::mt19937 rng(3);
    for (int round = 0; round < 500; ++round) {
        std::string s[4];
        for (auto& x : s) {
            // Lengths 0 to 59 fall on both sides of the 48-byte cut.
            x.resize(rng() % 60);
            for (auto& c : x) c = static_cast<char>(rng());
        }
        ByteVector bytes = encode(s[0], s[1], s[2], s[3]);
        WireProfile profile;
        std::uint64_t consumed = 0;
        ASSERT_TRUE(wire_decode_profile(WireSlice{bytes.data(), bytes.size()}, &profile, &consumed));
        EXPECT_EQ(consumed, bytes.size());
        for (int i = 0; i < 4; ++i) EXPECT_EQ(string_of(profile.strings[i]), s[i].substr(0, 48));
        // Writing the decoded profile again must reproduce the same bytes.
        WireWriter again(0);
        write_profile(again, profile);
        EXPECT_EQ(ByteVector(again.data(), again.data() + again.size()), bytes);
        EXPECT_EQ(profile_wire_size(profile), bytes.size());
    }
}

}  // namespace
}  // namespace qz::net
