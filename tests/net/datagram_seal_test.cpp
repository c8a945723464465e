/*
 * Pins the sealed datagram from the outside: seal_datagram puts a header and the stamp before the
 * payload and a tag after it, and open_datagram gives out the stamp and a view of the payload only
 * if the tag matches. Prepared MacKey values and caller-owned buffers must then give exactly what
 * the raw key gives. The last cases cover what a handshake needs: headers, hellos, cookies bound
 * to a peer, and random values.
 */
#include "net/datagram_seal.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "net/datagram_header.h"
#include "net/handshake_cookie.h"
#include "net/secure_random.h"

namespace qz::net {
namespace {

const Bytes16 kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(DatagramSealTest, SealAndOpenGiveThePayloadViewInsideTheDatagram) {
    Bytes payload{'m', 'o', 'v', 'e'};
    Bytes sealed = seal_datagram(MessageKind::Moves, PacketStamp{3, 9, 1}, payload, kKey);
    // Five header bytes and 24 of stamp stand before the payload and 16 of tag after it, which
    // makes 45.
    ASSERT_EQ(sealed.size(), payload.size() + 45);
    PacketStamp stamp{};
    ByteView view;
    ASSERT_TRUE(open_datagram(5, sealed, kKey, stamp, view));
    EXPECT_EQ(stamp.session_id, 3u);
    EXPECT_EQ(stamp.sequence, 9u);
    EXPECT_EQ(stamp.ack, 1u);
    // The view points into sealed and is no copy, so the datagram must outlive it.
    EXPECT_EQ(view.data(), sealed.data() + 29);
    EXPECT_EQ(Bytes(view.begin(), view.end()), payload);
}

TEST(DatagramSealTest, FailedOpenLeavesOutputsAlone) {
    Bytes sealed = seal_datagram(6, PacketStamp{3, 9, 1}, Bytes{}, kKey);
    // Byte 10 lies in the stamp, between the header and offset 29, so the refusal shows that the
    // tag covers the stamp and not just the payload.
    sealed[10] ^= 1;
    PacketStamp stamp{7, 7, 7};
    Bytes other{1};
    ByteView view(other);
    EXPECT_FALSE(open_datagram(6, sealed, kKey, stamp, view));
    EXPECT_EQ(stamp.session_id, 7u);
    EXPECT_EQ(view.data(), other.data());
}

TEST(DatagramSealTest, RefusalsRaiseTheWireLimitError) {
    // 980 + 45 is 1025, one byte over the limit. The other three payloads would fit, so there it
    // is the kind that is refused, with the same error.
    for (auto attempt : {std::pair<std::uint8_t, std::size_t>{5, 980}, {0, 1}, {31, 1}, {34, 1}}) {
        Bytes payload(attempt.second);
        try {
            seal_datagram(attempt.first, PacketStamp{1, 1, 0}, payload, kKey);
            ADD_FAILURE() << "no error for kind " << int(attempt.first);
        } catch (const std::length_error& error) {
            EXPECT_STREQ(error.what(), "Quorel datagram exceeds the wire limit");
        }
    }
    EXPECT_EQ(seal_datagram(5, PacketStamp{1, 1, 0}, Bytes(979), kKey).size(), 1024u);
}

TEST(DatagramSealTest, Mac16AndTagsEqual) {
    Bytes16 a = mac16(Bytes{}, Bytes{});
    // Sealing and opening would still agree with each other if mac16 changed on both sides; fixed
    // bytes make such a change show.
    EXPECT_EQ(a, (Bytes16{0xb6, 0x13, 0x67, 0x9a, 0x08, 0x14, 0xd9, 0xec, 0x77, 0x2f, 0x95, 0xd7, 0x78, 0xc3, 0x5f,
                          0xc5}));
    EXPECT_TRUE(tags_equal(a, a));
    Bytes16 b = a;
    // One bit in the last byte differs, so a comparison that stopped early would miss it.
    b[15] ^= 0x40;
    EXPECT_FALSE(tags_equal(a, b));
}

TEST(MacKeyTest, PreparedKeysGiveTheRawKeysBytes) {
    const Bytes lobby_secret(200, 0x3c);  // longer than the block: hashed first
    const Bytes message{'t', 'i', 'c', 'k', 'e', 't'};
    EXPECT_EQ(mac16(MacKey(ByteView{lobby_secret}), message), mac16(lobby_secret, message));
    EXPECT_EQ(mac16(MacKey(kKey), message), mac16(kKey, message));
    // The default is the zero key, which HMAC treats as the empty key.
    EXPECT_EQ(mac16(MacKey(), message), mac16(Bytes16{}, message));
    EXPECT_EQ(mac16(MacKey(), message), mac16(Bytes{}, message));
    // Copies are independent values.
    MacKey copy = MacKey(kKey);
    MacKey other;
    other = copy;
    EXPECT_EQ(mac16(other, message), mac16(kKey, message));
}

TEST(MacKeyTest, SealingWithAPreparedKeyGivesTheSameDatagramsAndVerdicts) {
    const MacKey key(kKey);
    // The sizes run from an empty payload to 979, the largest that fits in 1024 bytes.
    for (std::size_t size : {0u, 1u, 300u, 979u}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 5 + 1);
        const PacketStamp stamp{3, 9 + size, 1};
        const Bytes expected = seal_datagram(MessageKind::Snapshot, stamp, payload, kKey);
        EXPECT_EQ(seal_datagram(MessageKind::Snapshot, stamp, payload, key), expected);
        DatagramBuffer buffer;
        const ByteView into = seal_datagram(MessageKind::Snapshot, stamp, payload, key, buffer);
        // This form returns a view of the caller's buffer, which must stay alive and unwritten
        // while the view is in use.
        EXPECT_EQ(into.data(), buffer.data());
        EXPECT_EQ(Bytes(into.begin(), into.end()), expected);

        PacketStamp opened{};
        ByteView view;
        ASSERT_TRUE(open_datagram(6, expected, key, opened, view));
        EXPECT_EQ(opened.sequence, stamp.sequence);
        EXPECT_EQ(view.data(), expected.data() + 29);
        EXPECT_EQ(Bytes(view.begin(), view.end()), payload);
        Bytes spoiled = expected;
        // The last byte belongs to the tag, so here the content is whole and only the tag is
        // wrong.
        spoiled.back() ^= 1;
        PacketStamp untouched{7, 7, 7};
        ByteView kept;
        EXPECT_FALSE(open_datagram(6, spoiled, key, untouched, kept));
        EXPECT_EQ(untouched.sequence, 7u);
        EXPECT_EQ(kept.data(), nullptr);
        // The same datagram opened above under kKey, so only the key can be the reason for this
        // refusal.
        EXPECT_FALSE(open_datagram(6, expected, MacKey(), opened, view));
    }
}

TEST(MacKeyTest, SealingIntoABufferRaisesTheWireLimitErrorOnRefusals) {
    const MacKey key(kKey);
    DatagramBuffer buffer;
    for (auto attempt : {std::pair<std::uint8_t, std::size_t>{5, 980}, {0, 1}, {31, 1}, {34, 1}}) {
        Bytes payload(attempt.second);
        try {
            seal_datagram(attempt.first, PacketStamp{1, 1, 0}, payload, key, buffer);
            ADD_FAILURE() << "no error for kind " << int(attempt.first);
        } catch (const std::length_error& error) {
            EXPECT_STREQ(error.what(), "Quorel datagram exceeds the wire limit");
        }
        // The form that returns Bytes must refuse the same attempts as the one that fills a
        // buffer.
        EXPECT_THROW(seal_datagram(attempt.first, PacketStamp{1, 1, 0}, payload, key), std::length_error);
    }
    EXPECT_EQ(seal_datagram(5, PacketStamp{1, 1, 0}, Bytes(979), key, buffer).size(), 1024u);
}

TEST(DatagramHeaderTest, RefusedKindsGiveEmptyStrings) {
    // Unlike seal_datagram, which throws, the header makers answer a refused kind with an empty
    // result that the caller has to check for.
    EXPECT_TRUE(make_header(0).empty());
    EXPECT_TRUE(make_header(31).empty());
    EXPECT_EQ(make_header(MessageKind::CorrectionReport), (Bytes{'Q', 'Z', '2', '0', 33}));
    Bytes16 nonce{};
    nonce[0] = 0xAA;
    Bytes hello = make_hello(MessageKind::Hello, nonce);
    ASSERT_EQ(hello.size(), 37u);
    // The nonce follows the five header bytes directly. The two hello kinds differ in length by
    // one byte, 37 against 36.
    EXPECT_EQ(hello[5], 0xAA);
    EXPECT_EQ(make_hello(MessageKind::LobbyHello, nonce).size(), 36u);
    EXPECT_TRUE(make_hello(32, nonce).empty());
}

TEST(HandshakeCookieTest, BindingMakesAndVerifiesWithTheNonceFirst) {
    Bytes32 secret = random_secret();
    Bytes16 nonce{};
    nonce[3] = 9;
    Bytes16 cookie = make_cookie(secret, 0x0100007F, 5000, nonce, 2000, 1);
    // The nonce fills bytes 0 to 15 and the cookie 16 to 31. With the halves swapped,
    // verify_cookie would take the cookie for the nonce and refuse.
    Bytes32 both{};
    std::copy(nonce.begin(), nonce.end(), both.begin());
    std::copy(cookie.begin(), cookie.end(), both.begin() + 16);
    // A cookie made at 2000 still holds at 2047 and no longer at 2560. The port is bound in as
    // well: 5001 is refused at the very time the cookie was made.
    EXPECT_TRUE(verify_cookie(secret, 0x0100007F, 5000, both, 2047, 1));
    EXPECT_FALSE(verify_cookie(secret, 0x0100007F, 5000, both, 2560, 1));
    EXPECT_FALSE(verify_cookie(secret, 0x0100007F, 5001, both, 2000, 1));
    // With 0 as the last argument no cookie is made, and the result is all zeros instead of an
    // error.
    EXPECT_EQ(make_cookie(secret, 0x0100007F, 5000, nonce, 2000, 0), Bytes16{});

    const UdpEndpoint peer{0x0100007F, 5000};
    // The endpoint form must give the same cookie as address and port passed apart, so the two can
    // be mixed between making and verifying.
    EXPECT_EQ(make_cookie(secret, peer, nonce, 2000, 1), cookie);
    EXPECT_TRUE(verify_cookie(secret, peer, both, 2000, 1));
    EXPECT_FALSE(verify_cookie(secret, UdpEndpoint{0x0200007F, 5000}, both, 2000, 1));
    EXPECT_FALSE(verify_cookie(secret, peer, both, 2000, 8));
}

TEST(SecureRandomTest, FreshValuesEachCall) {
    Bytes32 a = random_secret();
    Bytes32 b = random_secret();
    // Two equal draws of 32 random bytes are too unlikely to matter, so a failure here means the
    // source repeats itself.
    EXPECT_NE(a, b);
    Bytes16 x{};
    Bytes16 y{};
    random_id(x);
    random_id(y);
    EXPECT_NE(x, y);
    EXPECT_NE(x, Bytes16{});
}

}  // namespace
}  // namespace qz::net
