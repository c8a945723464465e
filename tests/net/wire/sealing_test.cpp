#include "net/wire/sealing.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/wire/mac16.h"

namespace qz::net {
namespace {

using ByteVector = std::vector<std::uint8_t>;

const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const PacketStamp kStamp{0x1122334455667788ull, 42, 7};

ByteVector payload_of(std::size_t size) {
    ByteVector p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 5);
    return p;
}

bool seal(std::uint8_t kind, PacketStamp stamp, const ByteVector& payload, ByteVector& out) {
    WireBytes bytes{};
    if (!wire_seal(kind, stamp, WireSlice{payload.data(), payload.size()}, kKey, &bytes)) {
        EXPECT_EQ(bytes.data, nullptr);
        return false;
    }
    out.assign(bytes.data, bytes.data + bytes.size);
    EXPECT_EQ(bytes.capacity, bytes.size) << "built in a buffer of exactly its size";
    wire_free_bytes(bytes);
    return true;
}

struct Opened {
    bool ok;
    PacketStamp stamp;
    std::uint64_t offset;
    std::uint64_t length;
};

Opened open(std::uint8_t kind, const ByteVector& datagram, const std::uint8_t* key = kKey) {
    Opened o{false, {}, 0, 0};
    o.ok = wire_open(kind, WireSlice{datagram.data(), datagram.size()}, key, &o.stamp, &o.offset, &o.length);
    return o;
}

TEST(SealingTest, LargestPayloadSealsToTheDatagramLimitAndOpens) {
    ByteVector sealed;
    ASSERT_TRUE(seal(5, kStamp, payload_of(979), sealed));
    EXPECT_EQ(sealed.size(), 1024u);
    Opened o = open(5, sealed);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.offset, 29u);
    EXPECT_EQ(o.length, 979u);
    EXPECT_EQ(ByteVector(sealed.begin() + 29, sealed.begin() + 29 + 979), payload_of(979));
    EXPECT_FALSE(seal(5, kStamp, payload_of(980), sealed));
}

TEST(SealingTest, EmptyPayloadSealsToFortyFiveBytes) {
    ByteVector sealed;
    ASSERT_TRUE(seal(6, kStamp, {}, sealed));
    ASSERT_EQ(sealed.size(), 45u);
    Opened o = open(6, sealed);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.offset, 29u);
    EXPECT_EQ(o.length, 0u);
    EXPECT_EQ(o.stamp.session_id, kStamp.session_id);
    EXPECT_EQ(o.stamp.sequence, kStamp.sequence);
    EXPECT_EQ(o.stamp.ack, kStamp.ack);
}

TEST(SealingTest, LayoutIsHeaderStampPayloadTag) {
    ByteVector sealed;
    ByteVector payload{0xAA, 0xBB};
    ASSERT_TRUE(seal(4, PacketStamp{1, 2, 3}, payload, sealed));
    ByteVector expected{'Q', 'Z', '2', '0', 4, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                        3, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB};
    ASSERT_EQ(ByteVector(sealed.begin(), sealed.end() - 16), expected);
    std::uint8_t tag[16];
    wire_mac16(tag, WireSlice{kKey, 16}, WireSlice{expected.data(), expected.size()});
    EXPECT_EQ(ByteVector(sealed.end() - 16, sealed.end()), ByteVector(tag, tag + 16));
}

TEST(SealingTest, LobbyKindsSealWithTheFourByteHeader) {
    ByteVector sealed;
    ASSERT_TRUE(seal(10, kStamp, payload_of(3), sealed));
    EXPECT_EQ(sealed.size(), 4u + 24 + 3 + 16);
    Opened o = open(10, sealed);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.offset, 28u);
    EXPECT_EQ(o.length, 3u);
    ByteVector lobby_max;
    ASSERT_TRUE(seal(10, kStamp, payload_of(979), lobby_max));
    EXPECT_EQ(lobby_max.size(), 1023u);
}

TEST(SealingTest, RefusedKindsAreRefusedBothWays) {
    ByteVector sealed;
    ASSERT_TRUE(seal(5, kStamp, payload_of(10), sealed));
    for (std::uint8_t kind : {0, 31, 32, 34, 200}) {
        ByteVector out;
        EXPECT_FALSE(seal(kind, kStamp, payload_of(10), out)) << int(kind);
        EXPECT_FALSE(open(kind, sealed).ok) << int(kind);
    }
}

TEST(SealingTest, EverySingleByteFlipIsRefused) {
    ByteVector sealed;
    ASSERT_TRUE(seal(5, kStamp, payload_of(40), sealed));
    ASSERT_TRUE(open(5, sealed).ok);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            ByteVector spoiled = sealed;
            spoiled[i] ^= flip;
            EXPECT_FALSE(open(5, spoiled).ok) << "byte " << i << " flip " << int(flip);
        }
    }
}

TEST(SealingTest, OtherExpectedKindOrKeyIsRefused) {
    ByteVector sealed;
    ASSERT_TRUE(seal(5, kStamp, payload_of(8), sealed));
    EXPECT_FALSE(open(6, sealed).ok);
    std::uint8_t other[16] = {};
    EXPECT_FALSE(open(5, sealed, other).ok);
    EXPECT_FALSE(open(5, sealed, nullptr).ok);
}

TEST(SealingTest, ZeroSessionOrSequenceIsRefusedEvenWithAGoodTag) {
    for (PacketStamp stamp : {PacketStamp{0, 1, 0}, PacketStamp{1, 0, 0}}) {
        ByteVector sealed;
        ASSERT_TRUE(seal(5, stamp, payload_of(8), sealed));  // sealing writes what it is given
        EXPECT_FALSE(open(5, sealed).ok);
    }
}

TEST(SealingTest, SizeLimitsOfOpening) {
    ByteVector sealed;
    ASSERT_TRUE(seal(5, kStamp, {}, sealed));
    ByteVector short_one(sealed.begin(), sealed.end() - 1);  // 44 bytes with a game header
    EXPECT_FALSE(open(5, short_one).ok);
    ByteVector too_long(1025, 0);
    EXPECT_FALSE(open(5, too_long).ok);
    ByteVector tiny(15, 'Q');
    EXPECT_FALSE(open(5, tiny).ok);
    EXPECT_FALSE(wire_open(5, WireSlice{nullptr, 100}, kKey, nullptr, nullptr, nullptr));
}

TEST(SealingTest, ShortLobbyDatagramsAreRefusedWithoutReadingPastTheEnd) {
    ByteVector sealed;
    ASSERT_TRUE(seal(10, kStamp, {}, sealed));
    ASSERT_EQ(sealed.size(), 44u);
    EXPECT_TRUE(open(10, sealed).ok);
    for (std::size_t n = 16; n < 44; ++n) {
        ByteVector prefix(sealed.begin(), sealed.begin() + n);  // own allocation, so an overread shows
        EXPECT_FALSE(open(10, prefix).ok) << n;
    }
}

TEST(SealingTest, NullOutputsAreSkipped) {
    ByteVector p = payload_of(4);
    EXPECT_TRUE(wire_seal(5, kStamp, WireSlice{p.data(), p.size()}, kKey, nullptr));
    ByteVector sealed;
    ASSERT_TRUE(seal(5, kStamp, p, sealed));
    EXPECT_TRUE(wire_open(5, WireSlice{sealed.data(), sealed.size()}, kKey, nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace qz::net
