#include "net/wire/mac16.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <thread>
#include <vector>

namespace qz::net {
namespace {

using ByteVector = std::vector<std::uint8_t>;

ByteVector hex(const std::string& text) {
    ByteVector out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

ByteVector text(const std::string& s) { return ByteVector(s.begin(), s.end()); }

WireSlice slice(const ByteVector& v) { return WireSlice{v.data(), v.size()}; }

ByteVector mac(const ByteVector& key, const ByteVector& message) {
    ByteVector out(16);
    wire_mac16(out.data(), slice(key), slice(message));
    return out;
}

struct Vector {
    const char* name;
    ByteVector key;
    ByteVector message;
    const char* mac_hex;  // the published MAC; its first 16 bytes are the tag
};

class Mac16VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(Mac16VectorTest, IsTheFirstSixteenBytesOfThePublishedMac) {
    const Vector& v = GetParam();
    ByteVector expected = hex(v.mac_hex);
    expected.resize(16);
    EXPECT_EQ(mac(v.key, v.message), expected);
}

// RFC 4231 test cases 1 to 7 (HMAC-SHA-256); cases 6 and 7 use a 131-byte
// key, longer than the 64-byte block. Plus the empty key and message.
INSTANTIATE_TEST_SUITE_P(
    Rfc4231, Mac16VectorTest,
    ::testing::Values(
        Vector{"case1", ByteVector(20, 0x0b), text("Hi There"),
               "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        Vector{"case2", text("Jefe"), text("what do ya want for nothing?"),
               "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        Vector{"case3", ByteVector(20, 0xaa), ByteVector(50, 0xdd),
               "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        Vector{"case4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), ByteVector(50, 0xcd),
               "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        Vector{"case5_truncated", ByteVector(20, 0x0c), text("Test With Truncation"),
               "a3b6167473100ee06e0c796c2955552b"},
        Vector{"case6_long_key", ByteVector(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
               "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        Vector{"case7_long_key_and_data", ByteVector(131, 0xaa),
               text("This is a test using a larger than block-size key and a larger than block-size data. The key "
                    "needs to be hashed before being used by the HMAC algorithm."),
               "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        Vector{"empty_key_and_message", ByteVector{}, ByteVector{},
               "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"}),
    [](const auto& info) { return std::string(info.param.name); });

// HMAC replaces a key longer than the block by its SHA-256 digest, so
// mac16(K, m) == mac16(SHA-256(K), m): this checks published SHA-256 vectors
// (FIPS 180-2 examples) through mac16.
struct DigestVector {
    const char* name;
    ByteVector long_key;
    const char* sha256_hex;
};

class Mac16DigestTest : public ::testing::TestWithParam<DigestVector> {};

TEST_P(Mac16DigestTest, LongKeyEqualsItsPublishedDigestAsKey) {
    const DigestVector& v = GetParam();
    ASSERT_GT(v.long_key.size(), 64u);
    const ByteVector message = text("any message at all");
    EXPECT_EQ(mac(v.long_key, message), mac(hex(v.sha256_hex), message));
    EXPECT_NE(mac(v.long_key, message), mac(hex(v.sha256_hex), text("another message")));
}

INSTANTIATE_TEST_SUITE_P(
    Fips180, Mac16DigestTest,
    ::testing::Values(
        DigestVector{"two_block_message",
                     text("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
                          "pqrsmnopqrstnopqrstu"),
                     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        DigestVector{"million_a", ByteVector(1000000, 'a'),
                     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mac16Test, HundredByteKeyEqualsItsDigestAsKey) {
    ByteVector key(100);
    for (int i = 0; i < 100; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ByteVector digest(32);
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
    const ByteVector message = text("sealed datagram bytes");
    EXPECT_EQ(mac(key, message), mac(digest, message));
    EXPECT_NE(mac(key, message), mac(ByteVector(key.begin(), key.begin() + 64), message));
}

TEST(Mac16Test, NullSlicesAreEmptyAndNullOutputIsSkipped) {
    ByteVector out(16);
    wire_mac16(out.data(), WireSlice{nullptr, 40}, WireSlice{nullptr, 7});
    EXPECT_EQ(out, hex("b613679a0814d9ec772f95d778c35fc5"));
    wire_mac16(nullptr, WireSlice{nullptr, 0}, WireSlice{nullptr, 0});
}

TEST(Mac16Test, EmptyKeyAfterAKeyedCallIsStillTheEmptyKey) {
    // OpenSSL reuses the previous key when it is given none; every call must
    // start from its own key.
    EXPECT_EQ(mac(ByteVector(20, 0x0b), text("Hi There")), hex("b0344c61d8db38535ca8afceaf0bf12b"));
    EXPECT_EQ(mac(ByteVector{}, ByteVector{}), hex("b613679a0814d9ec772f95d778c35fc5"));
}

TEST(Mac16Test, ThreadsRekeyingAtOnceEachGetTheirOwnTags) {
    // Each thread reuses one HMAC context; threads hashing under different
    // keys at the same time must not see each other's keys or state. The
    // expected tags come from OpenSSL's one-shot HMAC.
    struct Case {
        ByteVector key;
        ByteVector message;
        ByteVector expected;
    };
    std::vector<Case> cases = {
        {ByteVector{}, text("empty key"), {}},
        {ByteVector(16, 0x11), ByteVector(45, 0x22), {}},
        {ByteVector(32, 0x33), ByteVector(1008, 0x44), {}},
        {ByteVector(131, 0xaa), text("a key longer than the block"), {}},
    };
    for (Case& c : cases) {
        unsigned char full[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        static const unsigned char none = 0;
        ASSERT_NE(HMAC(EVP_sha256(), c.key.empty() ? &none : c.key.data(), static_cast<int>(c.key.size()),
                       c.message.data(), c.message.size(), full, &size),
                  nullptr);
        c.expected.assign(full, full + 16);
    }
    constexpr int kThreads = 4;
    int mismatches[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                const Case& c = cases[static_cast<std::size_t>(t + i) % cases.size()];
                if (mac(c.key, c.message) != c.expected) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(TagsEqualTest, EqualOnlyWhenAllSixteenBytesAre) {
    ByteVector a(16, 0x5a);
    ByteVector b = a;
    EXPECT_TRUE(wire_tags_equal(a.data(), b.data()));
    for (int i = 0; i < 16; ++i) {
        ByteVector c = a;
        c[i] ^= 0x01;
        EXPECT_FALSE(wire_tags_equal(a.data(), c.data())) << i;
    }
    EXPECT_FALSE(wire_tags_equal(nullptr, b.data()));
    EXPECT_FALSE(wire_tags_equal(a.data(), nullptr));
}

}  // namespace
}  // namespace qz::net
