/*
 * Checks how message headers are read and written: a short magic followed by one kind byte, where
 * the magic and the kind must belong to the same family. Reading is driven by a table of datagrams
 * at the edges of each family and of the size limit. Writing is checked for every possible kind
 * byte, and each header made is read back again. Buffers returned by the make functions belong to
 * the caller, so the tests pass them through take, which copies and frees them.
 */
#include "net/wire/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/wire/message_kind.h"

namespace qz::net {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Takes over the buffer: the bytes are copied before the free, and the argument must not be used
// or freed again afterwards.
std::vector<std::uint8_t> take(WireBytes bytes) {
    std::vector<std::uint8_t> out(bytes.data, bytes.data + bytes.size);
    wire_free_bytes(bytes);
    return out;
}

// The expected kind and length count only for accepted datagrams. Refused cases carry zeros there,
// which the test does not look at.
struct HeaderCase {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool accepted;
    std::uint8_t kind;
    std::uint64_t length;
};

class ReadHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadHeaderTest, AcceptsOnlyMatchingMagicAndKindFamily) {
    const HeaderCase& c = GetParam();
    // Marker values that no accepted case uses, so the refused branch can tell that neither output
    // was written.
    std::uint8_t kind = 0xEE;
    std::uint64_t length = 0xEE;
    ASSERT_EQ(wire_read_header(WireSlice{c.datagram.data(), c.datagram.size()}, &kind, &length), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(length, c.length);
    } else {
        EXPECT_EQ(kind, 0xEE);
        EXPECT_EQ(length, 0xEE);
    }
}

std::vector<std::uint8_t> with_kind(const std::string& magic, int kind, std::size_t size = 0) {
    std::vector<std::uint8_t> d = bytes_of(magic);
    d.push_back(static_cast<std::uint8_t>(kind));
    // Padding is added only when the requested size is larger than the header, so the default of 0
    // leaves the bare header.
    if (size > d.size()) d.resize(size, 0xAB);
    return d;
}

// Lobby kinds run from 8 to 23 and give a header length of 4. Game kinds are 1 to 7, 24 to 30 and
// 33, with length 5. The table takes values on both sides of these edges. The size limit is for
// the whole datagram: 1,024 bytes pass and 1,025 do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadHeaderTest,
    ::testing::Values(HeaderCase{"lobby_4_bytes", with_kind("QZ3", 8), true, 8, 4},
                      HeaderCase{"lobby_23", with_kind("QZ3", 23), true, 23, 4},
                      HeaderCase{"lobby_magic_game_kind_7", with_kind("QZ3", 7), false, 0, 0},
                      HeaderCase{"lobby_magic_kind_24", with_kind("QZ3", 24), false, 0, 0},
                      HeaderCase{"game_1", with_kind("QZ20", 1), true, 1, 5},
                      HeaderCase{"game_7", with_kind("QZ20", 7), true, 7, 5},
                      HeaderCase{"game_24", with_kind("QZ20", 24), true, 24, 5},
                      HeaderCase{"game_30", with_kind("QZ20", 30), true, 30, 5},
                      HeaderCase{"game_33", with_kind("QZ20", 33), true, 33, 5},
                      HeaderCase{"game_magic_lobby_kind", with_kind("QZ20", 8), false, 0, 0},
                      HeaderCase{"game_0", with_kind("QZ20", 0), false, 0, 0},
                      HeaderCase{"game_31", with_kind("QZ20", 31), false, 0, 0},
                      HeaderCase{"game_32", with_kind("QZ20", 32), false, 0, 0},
                      HeaderCase{"game_34", with_kind("QZ20", 34), false, 0, 0},
                      HeaderCase{"three_bytes", bytes_of("QZ3"), false, 0, 0},
                      HeaderCase{"wrong_magic", with_kind("QZ21", 1), false, 0, 0},
                      HeaderCase{"max_size", with_kind("QZ20", 5, 1024), true, 5, 5},
                      HeaderCase{"over_max_size", with_kind("QZ20", 5, 1025), false, 0, 0},
                      HeaderCase{"lobby_max_size", with_kind("QZ3", 10, 1024), true, 10, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadHeaderTest, NullPointerWithLengthIsEmpty) {
    // The length claims ten bytes, but a null pointer must count as no data at all and not be
    // read.
    EXPECT_FALSE(wire_read_header(WireSlice{nullptr, 10}, nullptr, nullptr));
}

TEST(ReadHeaderTest, NullOutputsAreSkipped) {
    auto d = with_kind("QZ20", 6);
    EXPECT_TRUE(wire_read_header(WireSlice{d.data(), d.size()}, nullptr, nullptr));
}

TEST(MakeHeaderTest, EveryKindGivesItsFamilysHeaderOrNothing) {
    // An int counter is needed to cover all 256 values: an eight-bit one would wrap from 255 to 0
    // and the loop would not end.
    for (int kind = 0; kind < 256; ++kind) {
        auto k = static_cast<std::uint8_t>(kind);
        WireBytes made = wire_make_header(k);
        // A refused kind returns no buffer, so there is nothing to copy or free and the case ends
        // before take.
        if (!wire_kind_valid(k)) {
            EXPECT_EQ(made.data, nullptr) << kind;
            EXPECT_EQ(made.size, 0u);
            EXPECT_EQ(made.capacity, 0u);
            continue;
        }
        auto header = take(made);
        auto expected = wire_kind_is_lobby(k) ? with_kind("QZ3", kind) : with_kind("QZ20", kind);
        EXPECT_EQ(header, expected) << kind;
        std::uint8_t read = 0;
        // Reading the header back ties the two functions together: whatever is written must also
        // be accepted, with the same kind.
        EXPECT_TRUE(wire_read_header(WireSlice{header.data(), header.size()}, &read, nullptr));
        EXPECT_EQ(read, k);
    }
}

TEST(MakeHelloTest, GameAndLobbyHellos) {
    std::uint8_t nonce[16];
    // Bytes 0xA0 to 0xAF are all different and none is zero, so a shifted nonce or one that runs
    // into the zero bytes after it would show.
    for (int i = 0; i < 16; ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto game = take(wire_make_hello(1, nonce));
    // Five header bytes, sixteen of nonce and sixteen zero bytes make 37.
    ASSERT_EQ(game.size(), 37u);
    EXPECT_EQ(std::vector<std::uint8_t>(game.begin(), game.begin() + 5), with_kind("QZ20", 1));
    EXPECT_EQ(std::vector<std::uint8_t>(game.begin() + 5, game.begin() + 21),
              std::vector<std::uint8_t>(nonce, nonce + 16));
    EXPECT_EQ(std::vector<std::uint8_t>(game.begin() + 21, game.end()), std::vector<std::uint8_t>(16, 0));

    auto lobby = take(wire_make_hello(8, nonce));
    // The lobby header is one byte shorter, so the total is 36 and the nonce starts at offset 4.
    ASSERT_EQ(lobby.size(), 36u);
    EXPECT_EQ(std::vector<std::uint8_t>(lobby.begin(), lobby.begin() + 4), with_kind("QZ3", 8));
    EXPECT_EQ(std::vector<std::uint8_t>(lobby.begin() + 4, lobby.begin() + 20),
              std::vector<std::uint8_t>(nonce, nonce + 16));
}

TEST(MakeHelloTest, RefusedKindsGiveEmpty) {
    std::uint8_t nonce[16] = {};
    // Zero, the gaps around kind 33 and the highest byte value are outside both families.
    for (std::uint8_t kind : {0, 31, 32, 34, 255}) {
        WireBytes made = wire_make_hello(kind, nonce);
        EXPECT_EQ(made.data, nullptr);
        // A capacity of zero with a null pointer means that nothing was allocated, so these
        // results need no free.
        EXPECT_EQ(made.capacity, 0u);
    }
}

}  // namespace
}  // namespace qz::net
