/*
 * Checks that a sealed datagram is header, 24-byte stamp, payload and 16-byte tag, and that
 * opening refuses it when its kind, size, stamp, key or bytes do not fit. The small wrappers seal,
 * open and prepared turn buffers and output pointers into plain values for the tests. A second
 * seal and open pair in the reference namespace applies the same rules with OpenSSL's HMAC, and
 * the random test holds both the raw-key and the prepared-key functions to it.
 */
#include "net/wire/sealing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <vector>

#include "net/wire/header.h"
#include "net/wire/mac16.h"
#include "net/wire/message_kind.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_writer.h"

namespace qz::net {
namespace {

using ByteVector = std::vector<std::uint8_t>;

const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Session and sequence are nonzero because opening refuses a zero in either; the three values
// differ, so swapped fields would show.
const PacketStamp kStamp{0x1122334455667788ull, 42, 7};

// The factor 31 is odd, so the bytes repeat only after 256 positions and a payload copied from a
// slightly wrong offset compares unequal.
ByteVector payload_of(std::size_t size) {
    ByteVector p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 5);
    return p;
}

// Copies the sealed bytes into out and frees the library's buffer, so callers own only the vector.
// On refusal out keeps its old contents, and the result struct must still hold a null pointer,
// which leaves nothing to free.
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

// The offset and length returned refer to positions inside the datagram passed in; opening copies
// no payload.
Opened open(std::uint8_t kind, const ByteVector& datagram, const std::uint8_t* key = kKey) {
    Opened o{false, {}, 0, 0};
    o.ok = wire_open(kind, WireSlice{datagram.data(), datagram.size()}, key, &o.stamp, &o.offset, &o.length);
    return o;
}

TEST(SealingTest, LargestPayloadSealsToTheDatagramLimitAndOpens) {
    ByteVector sealed;
    // 5 header + 24 stamp + 979 payload + 16 tag = 1024, exactly the datagram limit, so 980 must
    // fail below.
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
    // The kind is the fifth header byte, and the three stamp fields follow as 8-byte little-endian
    // numbers: session 1, sequence 2, ack 3.
    ByteVector expected{'Q', 'Z', '2', '0', 4, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                        3, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB};
    ASSERT_EQ(ByteVector(sealed.begin(), sealed.end() - 16), expected);
    std::uint8_t tag[16];
    // The tag covers everything before it, header and stamp included, so none of these fields can
    // change without the tag changing.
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
    // The payload limit is 979 for both header sizes, so the largest lobby datagram ends one byte
    // short of 1024.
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
        // Each mask is nonzero, so the byte really changes. The loop covers the header, stamp,
        // payload and the tag itself.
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
    // These datagrams carry a valid tag over the zero field, so the refusal has to come from the
    // check of the stamp and not from the tag.
    for (PacketStamp stamp : {PacketStamp{0, 1, 0}, PacketStamp{1, 0, 0}}) {
        ByteVector sealed;
        ASSERT_TRUE(seal(5, stamp, payload_of(8), sealed));  // sealing writes what it is given
        EXPECT_FALSE(open(5, sealed).ok);
    }
}

TEST(SealingTest, SizeLimitsOfOpening) {
    ByteVector sealed;
    ASSERT_TRUE(seal(5, kStamp, {}, sealed));
    // The smallest game datagram is 5 + 24 + 16 = 45 bytes, so 44 would be enough only with the
    // four-byte lobby header.
    ByteVector short_one(sealed.begin(), sealed.end() - 1);  // 44 bytes with a game header
    EXPECT_FALSE(open(5, short_one).ok);
    ByteVector too_long(1025, 0);
    EXPECT_FALSE(open(5, too_long).ok);
    // Shorter than the 16-byte tag alone, so there is not even room to look for a header.
    ByteVector tiny(15, 'Q');
    EXPECT_FALSE(open(5, tiny).ok);
    EXPECT_FALSE(wire_open(5, WireSlice{nullptr, 100}, kKey, nullptr, nullptr, nullptr));
}

TEST(SealingTest, ShortLobbyDatagramsAreRefusedWithoutReadingPastTheEnd) {
    ByteVector sealed;
    ASSERT_TRUE(seal(10, kStamp, {}, sealed));
    ASSERT_EQ(sealed.size(), 44u);
    EXPECT_TRUE(open(10, sealed).ok);
    // Starts at 16, the smallest size that gets past the tag-length check, so these prefixes reach
    // the later checks on header and total size.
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

// Sealing and opening as they were before the keyed forms, kept literally as
// the reference; only the tag comes from OpenSSL's one-shot HMAC (hmac_tag
// in place of wire_mac16).
namespace reference {

// Keeps the first 16 bytes of the 32-byte HMAC-SHA-256. Empty inputs are passed as a valid pointer
// with length 0, because HMAC treats a null key differently from an empty one.
void hmac_tag(std::uint8_t* out, WireSlice key, WireSlice message) {
    static const unsigned char empty = 0;
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.size == 0 ? &empty : key.data, static_cast<int>(key.size),
         message.size == 0 ? &empty : message.data, message.size, full, &size);
    std::memcpy(out, full, kWireTagSize);
}

bool wire_seal(std::uint8_t kind, PacketStamp stamp, WireSlice payload, const std::uint8_t* key,
               WireBytes* out) noexcept {
    if (!wire_kind_valid(kind)) {
        return false;
    }
    const std::uint64_t payload_size = wire_slice_size(payload);
    if (payload_size > kWireMaxSealedPayload || key == nullptr) {
        return false;
    }
    // For a game kind with 100 payload bytes this is 5 + 24 + 100 = 129, and the writer is sized
    // for 145 with the tag.
    const std::size_t body = wire_header_length(kind) + kWireStampSize + payload_size;
    WireWriter writer(body + kWireTagSize);
    wire_write_header(writer, kind);
    writer.u64(stamp.session_id);
    writer.u64(stamp.sequence);
    writer.u64(stamp.ack);
    writer.bytes(payload.data, payload_size);
    std::uint8_t tag[kWireTagSize];
    // Must run before the tag is appended: the writer then holds exactly the bytes the tag covers.
    hmac_tag(tag, WireSlice{key, kWireTagSize}, WireSlice{writer.data(), writer.size()});
    writer.bytes(tag, sizeof tag);
    // From here the buffer belongs to sealed, so it has to be handed to the caller or freed.
    WireBytes sealed = writer.release();
    if (out != nullptr) {
        *out = sealed;
    } else {
        wire_free_bytes(sealed);
    }
    return true;
}

// Checks run from cheap to costly, with the tag last, and the outputs are written only after all
// have passed. A refused datagram therefore leaves the caller's values as they were.
bool wire_open(std::uint8_t expected_kind, WireSlice datagram, const std::uint8_t* key,
               PacketStamp* stamp, std::uint64_t* payload_offset,
               std::uint64_t* payload_length) noexcept {
    if (!wire_kind_valid(expected_kind) || key == nullptr) {
        return false;
    }
    const std::uint64_t n = wire_slice_size(datagram);
    // The lower bound also keeps the header comparisons below inside the datagram and n -
    // kWireTagSize from wrapping.
    if (n < kWireTagSize || n > kWireMaxDatagram) {
        return false;
    }
    const std::uint8_t* d = datagram.data;
    std::size_t header = 0;
    // 21 is the five-byte header plus the tag. A shorter datagram starting with QZ20 falls through
    // to the lobby test, which its fourth character fails to reach because the prefix already
    // differs.
    if (n >= 21 && std::memcmp(d, "QZ20", 4) == 0 && wire_kind_is_game(d[4])) {
        header = 5;
    } else if (std::memcmp(d, "QZ3", 3) == 0 && wire_kind_is_lobby(d[3])) {
        header = 4;
    } else {
        return false;
    }
    // The kind is the last header byte in both forms: d[4] for a game header, d[3] for a lobby
    // one.
    if (d[header - 1] != expected_kind) {
        return false;
    }
    // Needed before the reader takes its 24 stamp bytes, and it keeps the payload length below
    // from going negative: 45 bytes with a game header give exactly 0.
    if (n < header + kWireStampSize + kWireTagSize) {
        return false;
    }
    WireReader reader(d + header, kWireStampSize);
    PacketStamp read{};
    reader.u64(read.session_id);
    reader.u64(read.sequence);
    reader.u64(read.ack);
    if (read.session_id == 0 || read.sequence == 0) {
        return false;
    }
    std::uint8_t tag[kWireTagSize];
    hmac_tag(tag, WireSlice{key, kWireTagSize}, WireSlice{d, n - kWireTagSize});
    if (!wire_tags_equal(tag, d + n - kWireTagSize)) {
        return false;
    }
    if (stamp != nullptr) *stamp = read;
    if (payload_offset != nullptr) *payload_offset = header + kWireStampSize;
    if (payload_length != nullptr) *payload_length = n - kWireTagSize - header - kWireStampSize;
    return true;
}

}  // namespace reference

WireMacKey prepared(const std::uint8_t* key) {
    WireMacKey made;
    wire_mac16_prepare(&made, WireSlice{key, 16});
    return made;
}

// Opens the datagram in three ways and reports whether they agree. Outputs are compared only when
// the reference accepts; on a refusal just the result has to match.
bool same_open(std::uint8_t kind, const ByteVector& datagram, const std::uint8_t* key) {
    const WireSlice slice{datagram.data(), datagram.size()};
    Opened want{false, {}, 0, 0};
    want.ok = reference::wire_open(kind, slice, key, &want.stamp, &want.offset, &want.length);
    const Opened raw = open(kind, datagram, key);
    Opened keyed{false, {}, 0, 0};
    const WireMacKey ready = prepared(key);
    keyed.ok = wire_open_keyed(kind, slice, &ready, &keyed.stamp, &keyed.offset, &keyed.length);
    for (const Opened& got : {raw, keyed}) {
        if (got.ok != want.ok) return false;
        if (!want.ok) continue;
        if (got.offset != want.offset || got.length != want.length || got.stamp.session_id != want.stamp.session_id ||
            got.stamp.sequence != want.stamp.sequence || got.stamp.ack != want.stamp.ack) {
            return false;
        }
    }
    return true;
}

// Random kinds (the refused ones among them), stamps (zero fields among
// them), keys and payloads up to one past the limit: the raw-key seal, the
// prepared-key seal into a buffer and the reference give the same bytes or
// the same refusal, and opening agrees with the reference on the datagram and
// on damaged copies of it.
TEST(SealingTest, KeyedFormsAgreeWithTheRawKeyAndTheReference) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 3000; ++i) {
        // Every fifth round draws any kind from 0 to 39; the others use 5 on odd rounds and 10 to
        // 12 on even ones, so most rounds get as far as comparing bytes.
        const std::uint8_t kind = static_cast<std::uint8_t>(i % 5 == 0 ? rng() % 40 : (i % 2 ? 5 : 10 + rng() % 3));
        const PacketStamp stamp{rng() % 4 == 0 ? 0 : rng(), rng() % 4 == 0 ? 0 : rng(), rng()};
        std::uint8_t key[16];
        for (std::uint8_t& b : key) b = static_cast<std::uint8_t>(rng());
        // Every fiftieth round lands on 979 or 980, the last accepted size and the first refused
        // one.
        const std::size_t size = i % 50 == 0 ? 979 + rng() % 2 : static_cast<std::size_t>(rng() % 400);
        ByteVector payload(size);
        for (std::uint8_t& b : payload) b = static_cast<std::uint8_t>(rng());
        const WireSlice slice{payload.data(), payload.size()};

        WireBytes want{};
        const bool accepted = reference::wire_seal(kind, stamp, slice, key, &want);
        WireBytes raw{};
        ASSERT_EQ(wire_seal(kind, stamp, slice, key, &raw), accepted) << i;
        const WireMacKey ready = prepared(key);
        std::uint8_t buffer[kWireMaxDatagram];
        std::uint64_t written = 0;
        ASSERT_EQ(wire_seal_into(kind, stamp, slice, &ready, buffer, sizeof buffer, &written), accepted) << i;
        if (!accepted) {
            EXPECT_EQ(raw.data, nullptr);
            continue;
        }
        const ByteVector expected(want.data, want.data + want.size);
        ASSERT_EQ(ByteVector(raw.data, raw.data + raw.size), expected) << i;
        ASSERT_EQ(ByteVector(buffer, buffer + written), expected) << i;
        wire_free_bytes(want);
        wire_free_bytes(raw);

        ASSERT_TRUE(same_open(kind, expected, key)) << i;
        // The header still names the original kind, so this asks all three to treat a mismatched
        // expectation alike.
        ASSERT_TRUE(same_open(static_cast<std::uint8_t>(kind + 1), expected, key)) << i;
        ByteVector damaged = expected;
        // The mask lies between 1 and 255, never 0, so the copy always differs from the original.
        damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        ASSERT_TRUE(same_open(kind, damaged, key)) << i;
        // The length is drawn below the full size, so at least one byte is missing and the cut may
        // be empty.
        const ByteVector cut(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(rng() % expected.size()));
        ASSERT_TRUE(same_open(kind, cut, key)) << i;
        std::uint8_t other[16];
        std::memcpy(other, key, 16);
        other[rng() % 16] ^= 0x10;
        ASSERT_TRUE(same_open(kind, expected, other)) << i;
    }
}

TEST(SealingTest, SealIntoNeedsRoomForTheWholeDatagramAndWritesNothingOtherwise) {
    const WireMacKey ready = prepared(kKey);
    const ByteVector p = payload_of(100);
    ByteVector buffer(145, 0xEE);
    std::uint64_t size = 7;
    // A 100-byte payload needs 5 + 24 + 100 + 16 = 145 bytes, so 144 is one short. The 0xEE
    // filling and the 7 in size reveal any write made before the refusal.
    EXPECT_FALSE(wire_seal_into(5, kStamp, WireSlice{p.data(), p.size()}, &ready, buffer.data(), 144, &size));
    EXPECT_EQ(buffer, ByteVector(145, 0xEE));
    EXPECT_EQ(size, 7u);
    EXPECT_TRUE(wire_seal_into(5, kStamp, WireSlice{p.data(), p.size()}, &ready, buffer.data(), 145, &size));
    EXPECT_EQ(size, 145u);
    ByteVector sealed;
    ASSERT_TRUE(seal(5, kStamp, p, sealed));
    EXPECT_EQ(buffer, sealed);
    EXPECT_FALSE(wire_seal_into(5, kStamp, WireSlice{p.data(), p.size()}, nullptr, buffer.data(), 145, &size));
    EXPECT_FALSE(wire_seal_into(5, kStamp, WireSlice{p.data(), p.size()}, &ready, nullptr, 145, &size));
    EXPECT_TRUE(wire_seal_into(5, kStamp, WireSlice{p.data(), p.size()}, &ready, buffer.data(), 145, nullptr));
}

TEST(SealingTest, SealIntoTakesAPayloadThatAlreadyLiesInItsBuffer) {
    const WireMacKey ready = prepared(kKey);
    const ByteVector p = payload_of(300);
    ByteVector sealed;
    ASSERT_TRUE(seal(5, kStamp, p, sealed));
    // Where the payload goes, and overlapping the header and stamp.
    for (std::size_t at : {29u, 0u, 3u, 40u}) {
        std::uint8_t buffer[kWireMaxDatagram];
        std::memcpy(buffer + at, p.data(), p.size());
        std::uint64_t size = 0;
        // At 0 and 3 the header and stamp would land on payload bytes, so the payload has to be
        // moved to offset 29 before they are written. At 40 it moves down by 11 and overlaps its
        // old place, which needs a copy that tolerates overlap.
        ASSERT_TRUE(wire_seal_into(5, kStamp, WireSlice{buffer + at, p.size()}, &ready, buffer, sizeof buffer, &size));
        EXPECT_EQ(ByteVector(buffer, buffer + size), sealed) << at;
    }
}

// A null prepared key is refused here, whereas wire_mac16_keyed takes it as the empty key; the
// check therefore has to come before any tag is computed.
TEST(SealingTest, OpenKeyedRefusesANullKey) {
    ByteVector sealed;
    ASSERT_TRUE(seal(5, kStamp, payload_of(8), sealed));
    const WireMacKey ready = prepared(kKey);
    EXPECT_TRUE(wire_open_keyed(5, WireSlice{sealed.data(), sealed.size()}, &ready, nullptr, nullptr, nullptr));
    EXPECT_FALSE(wire_open_keyed(5, WireSlice{sealed.data(), sealed.size()}, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace qz::net
