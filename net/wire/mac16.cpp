// OpenSSL 3 marks the SHA-256 block interface deprecated in favour of EVP,
// but only it lets a hash resume from a saved state as a plain copy: EVP
// duplicates its provider context on the heap for every copy (or re-keys
// HMAC from scratch), which cost more than hashing a datagram. The block
// interface is the same code underneath (with the CPU's SHA instructions).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "net/wire/mac16.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace qz::net {
namespace {

static_assert(std::endian::native == std::endian::little, "the byte swaps below make big-endian words");

constexpr std::size_t kBlockSize = 64;  // SHA-256's block, which sizes HMAC's pads

// The inner hash after the block of key XOR 0x36, the outer one after the
// block of key XOR 0x5c.
struct KeyedState {
    SHA256_CTX inner;
    SHA256_CTX outer;
};

static_assert(std::is_trivially_copyable_v<KeyedState>);
static_assert(sizeof(KeyedState) <= sizeof(WireMacKey::state), "WireMacKey must hold both hash states");
static_assert(alignof(KeyedState) <= alignof(WireMacKey), "WireMacKey must be aligned for the hash states");

void prepare(KeyedState& state, const std::uint8_t* key, std::size_t key_size) {
    unsigned char block[kBlockSize] = {};
    if (key_size > kBlockSize) {
        SHA256_CTX digest;
        SHA256_Init(&digest);
        SHA256_Update(&digest, key, key_size);
        SHA256_Final(block, &digest);  // the first 32 bytes; the rest stay zero
        OPENSSL_cleanse(&digest, sizeof digest);
    } else if (key_size != 0) {
        std::memcpy(block, key, key_size);
    }
    unsigned char pad[kBlockSize];
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&state.inner);
    SHA256_Update(&state.inner, pad, kBlockSize);
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&state.outer);
    SHA256_Update(&state.outer, pad, kBlockSize);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
}

// Big-endian stores as SHA-256 lays out its words: one byte swap each (a
// byte-by-byte loop over the eight state words gets unrolled into long
// vector shuffles).
void put_be32(unsigned char* at, SHA_LONG value) {
    const std::uint32_t swapped = __builtin_bswap32(static_cast<std::uint32_t>(value));
    std::memcpy(at, &swapped, sizeof swapped);
}

void put_be64(unsigned char* at, std::uint64_t value) {
    const std::uint64_t swapped = __builtin_bswap64(value);
    std::memcpy(at, &swapped, sizeof swapped);
}

// The MAC from the two saved hash states; `inner` and `outer` may point into
// a WireMacKey's bytes (hence the copies rather than references). Each hash
// is finished here rather than by SHA256_Final, whose buffer shuffling and
// wiping of a block that holds only message bytes cost as much as a
// compression: the blocks are padded in a local buffer and compressed from
// the saved chaining values. The one record that holds key material, the
// chaining values (the key's states, then the hashes resumed from them), is
// reused for both hashes and wiped once; the buffers hold only message bytes
// and the inner digest.
void mac_from(std::uint8_t* out, const void* inner, const void* outer, WireSlice message) {
    const std::uint64_t message_size = wire_slice_size(message);
    SHA256_CTX hash;
    std::memcpy(hash.h, static_cast<const std::uint8_t*>(inner) + offsetof(SHA256_CTX, h), sizeof hash.h);
    hash.Nl = 0;
    hash.Nh = 0;
    hash.num = 0;
    // The whole blocks straight from the message, in one call.
    const std::uint64_t whole = message_size - message_size % kBlockSize;
    if (whole != 0) SHA256_Update(&hash, message.data, whole);

    // The tail, the 0x80 byte and the length in bits of the key block and
    // the message, in one block or two.
    alignas(16) unsigned char block[2 * kBlockSize] = {};
    const std::size_t tail = static_cast<std::size_t>(message_size - whole);
    if (tail != 0) std::memcpy(block, message.data + whole, tail);
    block[tail] = 0x80;
    const std::size_t blocks = tail < kBlockSize - 8 ? 1 : 2;
    put_be64(block + blocks * kBlockSize - 8, (kBlockSize + message_size) * 8);
    SHA256_Transform(&hash, block);
    if (blocks == 2) SHA256_Transform(&hash, block + kBlockSize);

    // The outer hash of the 32-byte inner digest: one block, its length
    // (the key block and the digest) fixed.
    unsigned char digest[kBlockSize] = {};
    for (std::size_t i = 0; i < 8; ++i) put_be32(digest + 4 * i, hash.h[i]);
    digest[SHA256_DIGEST_LENGTH] = 0x80;
    put_be64(digest + kBlockSize - 8, (kBlockSize + SHA256_DIGEST_LENGTH) * 8);
    std::memcpy(hash.h, static_cast<const std::uint8_t*>(outer) + offsetof(SHA256_CTX, h), sizeof hash.h);
    SHA256_Transform(&hash, digest);
    if (out != nullptr) {
        for (std::size_t i = 0; i < kWireTagSize / 4; ++i) put_be32(out + 4 * i, hash.h[i]);
    }
    OPENSSL_cleanse(hash.h, sizeof hash.h);
}

}  // namespace

void wire_mac16(std::uint8_t* out, WireSlice key, WireSlice message) noexcept {
    KeyedState state;
    prepare(state, key.data, wire_slice_size(key));
    mac_from(out, &state.inner, &state.outer, message);
    OPENSSL_cleanse(&state, sizeof state);
}

void wire_mac16_prepare(WireMacKey* out, WireSlice key) noexcept {
    if (out == nullptr) return;
    KeyedState state;
    prepare(state, key.data, wire_slice_size(key));
    std::memset(out->state, 0, sizeof out->state);
    std::memcpy(out->state, &state, sizeof state);
    OPENSSL_cleanse(&state, sizeof state);
}

void wire_mac16_keyed(std::uint8_t* out, const WireMacKey* key, WireSlice message) noexcept {
    if (key == nullptr) {
        wire_mac16(out, WireSlice{nullptr, 0}, message);
        return;
    }
    mac_from(out, key->state + offsetof(KeyedState, inner), key->state + offsetof(KeyedState, outer), message);
}

void wire_mac16_forget(WireMacKey* key) noexcept {
    if (key != nullptr) OPENSSL_cleanse(key->state, sizeof key->state);
}

bool wire_tags_equal(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return CRYPTO_memcmp(a, b, kWireTagSize) == 0;
}

}  // namespace qz::net
