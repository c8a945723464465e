#include "net/wire/mac16.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>
#include <random>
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
    // Threads hashing under different keys at the same time must not see
    // each other's keys or state. The expected tags come from OpenSSL's
    // one-shot HMAC.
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

// The implementation mac16 had before it hashed from saved states, kept
// literally as the reference: HMAC through OpenSSL's EVP_MAC, re-keyed on
// every call from a per-thread context.
namespace reference {

const EVP_MAC_CTX* hmac_template() {
    static EVP_MAC_CTX* const context = [] {
        EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
        EVP_MAC_CTX* made = algorithm == nullptr ? nullptr : EVP_MAC_CTX_new(algorithm);
        EVP_MAC_free(algorithm);  // the context holds its own reference
        char digest_name[] = OSSL_DIGEST_NAME_SHA2_256;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
            OSSL_PARAM_construct_end(),
        };
        if (made == nullptr || EVP_MAC_CTX_set_params(made, params) != 1) {
            std::abort();  // libcrypto without HMAC-SHA-256: nothing can be authenticated
        }
        return made;
    }();
    return context;
}

class ThreadHmac {
public:
    ThreadHmac() noexcept : context_(EVP_MAC_CTX_dup(hmac_template())) {
        if (context_ == nullptr) {
            std::abort();  // only exhausted memory gets here
        }
    }
    ~ThreadHmac() { EVP_MAC_CTX_free(context_); }
    ThreadHmac(const ThreadHmac&) = delete;
    ThreadHmac& operator=(const ThreadHmac&) = delete;

    EVP_MAC_CTX* get() const noexcept { return context_; }

private:
    EVP_MAC_CTX* context_;
};

EVP_MAC_CTX* thread_hmac() noexcept {
    thread_local const ThreadHmac hmac;
    return hmac.get();
}

void wire_mac16(std::uint8_t* out, WireSlice key, WireSlice message) noexcept {
    // OpenSSL reads a null key as "keep the previous key", so the empty key
    // is passed as a valid pointer with length 0.
    static const unsigned char empty = 0;
    const std::uint64_t key_size = wire_slice_size(key);
    const std::uint64_t message_size = wire_slice_size(message);
    const unsigned char* key_data = key_size == 0 ? &empty : key.data;

    EVP_MAC_CTX* context = thread_hmac();
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t mac_size = 0;
    if (EVP_MAC_init(context, key_data, key_size, nullptr) != 1 ||
        (message_size != 0 && EVP_MAC_update(context, message.data, message_size) != 1) ||
        EVP_MAC_final(context, mac, &mac_size, sizeof mac) != 1 || mac_size < kWireTagSize) {
        std::abort();  // only exhausted memory gets here
    }
    if (out != nullptr) {
        std::memcpy(out, mac, kWireTagSize);
    }
    OPENSSL_cleanse(mac, sizeof mac);
}

}  // namespace reference

ByteVector reference_mac(const ByteVector& key, const ByteVector& message) {
    ByteVector out(16);
    reference::wire_mac16(out.data(), slice(key), slice(message));
    return out;
}

ByteVector keyed_mac(const WireMacKey& key, const ByteVector& message) {
    ByteVector out(16);
    wire_mac16_keyed(out.data(), &key, slice(message));
    return out;
}

WireMacKey prepared(const ByteVector& key) {
    WireMacKey made;
    wire_mac16_prepare(&made, slice(key));
    return made;
}

// Keys around the block size (63, 64, 65), the lengths in use (16, 32, the
// lobby secret's 32 to 1,024) and random ones; messages from empty to past a
// datagram, around each block edge. Bytes are random, the zero byte and 0xff
// well represented.
TEST(Mac16Test, AgreesWithTheReferenceAndTheKeyedFormOnRandomKeysAndMessages) {
    std::mt19937_64 rng(7);
    const auto random_bytes = [&rng](std::size_t size) {
        ByteVector v(size);
        const unsigned style = static_cast<unsigned>(rng() % 4);
        for (std::uint8_t& b : v) {
            b = style == 0 ? 0 : style == 1 ? 0xff : static_cast<std::uint8_t>(rng());
        }
        return v;
    };
    const std::size_t key_sizes[] = {0, 1, 15, 16, 17, 31, 32, 33, 55, 56, 63, 64, 65, 100, 127, 128, 129, 1024};
    const std::size_t message_sizes[] = {0, 1, 29, 55, 56, 63, 64, 65, 119, 120, 128, 328, 1008, 1100};
    for (std::size_t key_size : key_sizes) {
        for (std::size_t message_size : message_sizes) {
            for (int round = 0; round < 3; ++round) {
                const std::size_t k = round == 2 ? static_cast<std::size_t>(rng() % 200) : key_size;
                const std::size_t m = round == 2 ? static_cast<std::size_t>(rng() % 1100) : message_size;
                const ByteVector key = random_bytes(k);
                const ByteVector message = random_bytes(m);
                const ByteVector expected = reference_mac(key, message);
                ASSERT_EQ(mac(key, message), expected) << k << " " << m;
                const WireMacKey ready = prepared(key);
                ASSERT_EQ(keyed_mac(ready, message), expected) << k << " " << m;
                // A prepared key is a plain value: a copy serves as well, and
                // serves any number of messages.
                const WireMacKey copy = ready;
                ASSERT_EQ(keyed_mac(copy, message), expected);
                ASSERT_EQ(keyed_mac(ready, key), reference_mac(key, key));
            }
        }
    }
}

// Every tail length of the last block, on both sides of the edge where the
// padding and the length need a second block (a tail of 55 or 56 bytes), in
// messages of zero to three whole blocks and at the datagram sizes.
TEST(Mac16Test, AgreesWithTheReferenceForEveryTailLength) {
    std::mt19937_64 rng(11);
    const ByteVector key = [&rng] {
        ByteVector v(16);
        for (std::uint8_t& b : v) b = static_cast<std::uint8_t>(rng());
        return v;
    }();
    const WireMacKey ready = prepared(key);
    for (std::size_t size = 0; size <= 4 * 64; ++size) {
        ByteVector message(size);
        for (std::uint8_t& b : message) b = static_cast<std::uint8_t>(rng());
        const ByteVector expected = reference_mac(key, message);
        ASSERT_EQ(keyed_mac(ready, message), expected) << size;
        ASSERT_EQ(mac(key, message), expected) << size;
    }
    for (std::size_t size = 960; size <= 1030; ++size) {
        ByteVector message(size, static_cast<std::uint8_t>(size));
        ASSERT_EQ(keyed_mac(ready, message), reference_mac(key, message)) << size;
    }
}

TEST(Mac16Test, KeyedFormMatchesThePublishedVectors) {
    // RFC 4231 case 2 and case 6 (a 131-byte key, hashed first).
    EXPECT_EQ(keyed_mac(prepared(text("Jefe")), text("what do ya want for nothing?")),
              hex("5bdcc146bf60754e6a042426089575c7"));
    EXPECT_EQ(keyed_mac(prepared(ByteVector(131, 0xaa)), text("Test Using Larger Than Block-Size Key - Hash Key First")),
              hex("60e431591ee0b67f0d8a26aacbf5b77f"));
}

TEST(Mac16Test, KeyedNullsAreTheEmptyKeyAndSkippedOutputs) {
    const ByteVector empty_key_mac = hex("b613679a0814d9ec772f95d778c35fc5");
    ByteVector out(16);
    wire_mac16_keyed(out.data(), nullptr, WireSlice{nullptr, 9});
    EXPECT_EQ(out, empty_key_mac);
    EXPECT_EQ(keyed_mac(prepared(ByteVector{}), ByteVector{}), empty_key_mac);
    // HMAC pads every key with zeros, so 16 zero bytes are the empty key too.
    EXPECT_EQ(keyed_mac(prepared(ByteVector(16, 0)), ByteVector{}), empty_key_mac);
    WireMacKey from_null;
    wire_mac16_prepare(&from_null, WireSlice{nullptr, 16});
    EXPECT_EQ(keyed_mac(from_null, ByteVector{}), empty_key_mac);
    wire_mac16_prepare(nullptr, WireSlice{nullptr, 0});
    wire_mac16_keyed(nullptr, &from_null, WireSlice{nullptr, 0});
    wire_mac16_forget(nullptr);
}

TEST(Mac16Test, ForgettingAPreparedKeyLeavesNothingOfIt) {
    WireMacKey key = prepared(ByteVector(16, 0x42));
    wire_mac16_forget(&key);
    EXPECT_EQ(ByteVector(key.state, key.state + sizeof key.state), ByteVector(sizeof key.state, 0));
}

TEST(Mac16Test, ThreadsSharingOnePreparedKeyEachGetTheRightTags) {
    const ByteVector key(16, 0x5c);
    const WireMacKey shared = prepared(key);
    std::vector<ByteVector> messages;
    std::vector<ByteVector> expected;
    for (std::size_t size : {0u, 45u, 328u, 1008u}) {
        messages.push_back(ByteVector(size, static_cast<std::uint8_t>(size)));
        expected.push_back(reference_mac(key, messages.back()));
    }
    constexpr int kThreads = 4;
    int mismatches[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                const std::size_t c = static_cast<std::size_t>(t + i) % messages.size();
                if (keyed_mac(shared, messages[c]) != expected[c]) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace qz::net
