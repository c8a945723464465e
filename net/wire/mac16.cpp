// OpenSSL 3 marks the SHA-256 block interface deprecated in favour of EVP,
// but only it lets a hash resume from a saved state as a plain copy: EVP
// duplicates its provider context on the heap for every copy (or re-keys
// HMAC from scratch), which cost more than hashing a datagram. The block
// interface is the same code underneath (with the CPU's SHA instructions).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "net/wire/mac16.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace qz::net {
namespace {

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

// The MAC from the two saved hash states; `inner` and `outer` may point into
// a WireMacKey's bytes (hence the copies rather than references).
void mac_from(std::uint8_t* out, const void* inner, const void* outer, WireSlice message) {
    const std::uint64_t message_size = wire_slice_size(message);
    SHA256_CTX hash;
    std::memcpy(&hash, inner, sizeof hash);
    if (message_size != 0) SHA256_Update(&hash, message.data, message_size);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &hash);
    std::memcpy(&hash, outer, sizeof hash);
    SHA256_Update(&hash, digest, sizeof digest);
    SHA256_Final(digest, &hash);
    if (out != nullptr) std::memcpy(out, digest, kWireTagSize);
    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(&hash, sizeof hash);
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
