#include "net/wire/mac16.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

namespace qz::net {
namespace {

// HMAC and its SHA-256 digest are fetched and bound once per process, in a
// keyless template context: fetching costs a locked provider lookup (and
// naming the digest per call fetches it again inside the provider), far more
// than hashing a datagram. The template is never changed after it is built;
// the static's initialisation is thread-safe.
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

// Each thread copies the template once and re-keys its copy on every call:
// EVP_MAC_init with a key resets the whole HMAC state, so nothing of one
// call (key, pads, message) shapes the next. Copying per call instead costs
// the context and its three digest contexts each time. The copy is freed
// when its thread ends.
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

}  // namespace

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

bool wire_tags_equal(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return CRYPTO_memcmp(a, b, kWireTagSize) == 0;
}

}  // namespace qz::net
