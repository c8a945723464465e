/*
 * Checks a 16-byte cookie that is a keyed MAC over a message header, the peer's address and port,
 * a nonce and the number of a 512-tick window. The helpers cookie and verify wrap the two calls
 * under test with shared defaults, so a test can change one input and leave the rest alone. A
 * cookie is made at one tick and then verified at others, and it must pass in its own window and
 * the next one only. The last test covers the separate step that copies a 32-byte nonce and cookie
 * pair out of a message.
 */
#include "net/wire/cookie.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/wire/mac16.h"

namespace qz::net {
namespace {

using ByteVector = std::vector<std::uint8_t>;

const ByteVector kSecret(32, 0x42);
const std::uint8_t kNonce[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr std::uint32_t kAddress = 0x0100007F;  // 127.0.0.1 as stored: network byte order
// 40000 is 0x9C40, which appears in the MAC input as the bytes 0x40, 0x9C.
constexpr std::uint16_t kPort = 40000;

ByteVector cookie(std::uint64_t tick, std::uint8_t kind = 1, std::uint32_t address = kAddress,
                  std::uint16_t port = kPort, const std::uint8_t* nonce = kNonce, const ByteVector& secret = kSecret) {
    // Filled with a non-zero pattern first, so an all-zero result proves that the call wrote the
    // zeros itself.
    ByteVector out(16, 0xEE);
    wire_make_cookie(out.data(), WireSlice{secret.data(), secret.size()}, address, port, nonce, tick, kind);
    return out;
}

bool verify(const ByteVector& c, std::uint64_t tick, std::uint8_t kind = 1, std::uint32_t address = kAddress,
            std::uint16_t port = kPort, const std::uint8_t* nonce = kNonce, const ByteVector& secret = kSecret) {
    return wire_verify_cookie(WireSlice{secret.data(), secret.size()}, address, port, nonce, c.data(), tick, kind);
}

TEST(CookieTest, InputLayoutIsHeaderAddressPortNonceWindow) {
    // Four magic bytes, the kind, four address bytes and two port bytes make 11; the nonce adds 16
    // and the window 8, giving 35.
    ByteVector input{'Q', 'Z', '2', '0', 1, 0x7F, 0, 0, 1, 0x40, 0x9C};
    input.insert(input.end(), kNonce, kNonce + 16);
    // The window number is eight bytes wide with the lowest byte first.
    ByteVector window{1, 0, 0, 0, 0, 0, 0, 0};  // tick 1000 >> 9
    input.insert(input.end(), window.begin(), window.end());
    ASSERT_EQ(input.size(), 35u);
    ByteVector expected(16);
    wire_mac16(expected.data(), WireSlice{kSecret.data(), kSecret.size()}, WireSlice{input.data(), input.size()});
    EXPECT_EQ(cookie(1000), expected);

    // The lobby magic is one byte shorter, so its input has 34 bytes and every later field moves
    // up by one.
    ByteVector lobby{'Q', 'Z', '3', 8, 0x7F, 0, 0, 1, 0x40, 0x9C};
    lobby.insert(lobby.end(), kNonce, kNonce + 16);
    lobby.insert(lobby.end(), window.begin(), window.end());
    wire_mac16(expected.data(), WireSlice{kSecret.data(), kSecret.size()}, WireSlice{lobby.data(), lobby.size()});
    EXPECT_EQ(cookie(1000, 8), expected);
}

// Pairs the tick at which a cookie is made with the last tick at which it must still pass. A
// cookie from tick 1000 belongs to window 1, ticks 512 to 1023, so it lasts to the end of window 2
// at 1535.
struct WindowCase {
    std::uint64_t made;
    std::uint64_t last_accepted;
};

class CookieWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(CookieWindowTest, AcceptedThroughTheNextWindowOnly) {
    const WindowCase& c = GetParam();
    ByteVector made = cookie(c.made);
    EXPECT_TRUE(verify(made, c.made));
    EXPECT_TRUE(verify(made, c.last_accepted));
    EXPECT_FALSE(verify(made, c.last_accepted + 1));
    if (c.made % 512 != 0) {
        // Verification looks at windows and not at ticks, so a tick earlier than the making of the
        // cookie passes if it lies in the same window.
        EXPECT_TRUE(verify(made, c.made - c.made % 512));  // start of its own window
    }
    // Window 0 has nothing before it, and the unsigned subtraction would wrap. For tick 1000 the
    // tick tested is 1000 - 488 - 1 = 511.
    if (c.made >= 512) {
        EXPECT_FALSE(verify(made, c.made - c.made % 512 - 1));  // the window before is not accepted
    }
}

// Ticks 1023 and 1024 sit on either side of a boundary: one tick later the cookie lasts 512 ticks
// longer.
INSTANTIATE_TEST_SUITE_P(Windows, CookieWindowTest,
                         ::testing::Values(WindowCase{1000, 1535}, WindowCase{1023, 1535}, WindowCase{1024, 2047},
                                           WindowCase{0, 1023}, WindowCase{511, 1023}));

TEST(CookieTest, BelowTickFiveTwelveOnlyTheCurrentWindowIsCompared) {
    ByteVector at0 = cookie(0);
    EXPECT_TRUE(verify(at0, 511));
    EXPECT_TRUE(verify(at0, 512));  // now in window 1: the previous window is window 0
    ByteVector at512 = cookie(512);
    // A cookie from window 1 is refused in window 0. There is no earlier window to try, and a
    // wrapped window number must not match anything.
    EXPECT_FALSE(verify(at512, 511));
}

TEST(CookieTest, BoundToAddressPortNonceKindAndSecret) {
    ByteVector c = cookie(5000);
    ASSERT_TRUE(verify(c, 5000));
    EXPECT_FALSE(verify(c, 5000, 1, kAddress + 1));
    EXPECT_FALSE(verify(c, 5000, 1, kAddress, kPort + 1));
    std::uint8_t other_nonce[16] = {};
    EXPECT_FALSE(verify(c, 5000, 1, kAddress, kPort, other_nonce));
    // Kind 8 changes the magic as well as the kind byte, while kind 3 below keeps the game header
    // and differs in the kind byte alone.
    EXPECT_FALSE(verify(c, 5000, 8));
    EXPECT_FALSE(verify(c, 5000, 3));
    EXPECT_FALSE(verify(c, 5000, 1, kAddress, kPort, kNonce, ByteVector(32, 0x43)));
    EXPECT_NE(cookie(5000, 1), cookie(5000, 8));
}

TEST(CookieTest, RefusedKindGivesZeroCookieAndFalse) {
    for (std::uint8_t kind : {0, 31, 32, 34}) {
        EXPECT_EQ(cookie(1000, kind), ByteVector(16, 0)) << int(kind);
        // The bytes presented equal what the maker returns for this kind, so comparing them would
        // succeed; verification has to refuse the kind itself.
        EXPECT_FALSE(verify(ByteVector(16, 0), 1000, kind)) << int(kind);
    }
}

TEST(CookieTest, EmptySecretIsAValidKey) {
    // The slice has length zero and its pointer may be null, since an empty vector need not have
    // storage.
    ByteVector c = cookie(7, 1, kAddress, kPort, kNonce, ByteVector{});
    EXPECT_TRUE(verify(c, 7, 1, kAddress, kPort, kNonce, ByteVector{}));
    EXPECT_NE(c, cookie(7));
}

TEST(TakeNonceAndCookieTest, OnlyExactlyThirtyTwoBytes) {
    // Longer than the 32 bytes wanted, so the calls with 33 and 48 stay inside the array and are
    // refused for their length alone.
    ByteVector bytes(48);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    std::uint8_t out[32] = {};
    EXPECT_TRUE(wire_take_nonce_and_cookie(WireSlice{bytes.data(), 32}, out));
    EXPECT_EQ(ByteVector(out, out + 32), ByteVector(bytes.begin(), bytes.begin() + 32));
    EXPECT_FALSE(wire_take_nonce_and_cookie(WireSlice{bytes.data(), 31}, out));
    EXPECT_FALSE(wire_take_nonce_and_cookie(WireSlice{bytes.data(), 33}, out));
    EXPECT_FALSE(wire_take_nonce_and_cookie(WireSlice{bytes.data(), 48}, out));
    // The length is right but the pointer is null, which must be refused before anything is read.
    EXPECT_FALSE(wire_take_nonce_and_cookie(WireSlice{nullptr, 32}, out));
}

}  // namespace
}  // namespace qz::net
