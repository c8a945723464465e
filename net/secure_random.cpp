/*
 * Draws fixed-size random values from OpenSSL, turning a failed draw into an exception instead of
 * a returned value.
 */
#include "net/secure_random.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace qz::net {
namespace {

void fill_random(unsigned char* out, int size) {
    if (RAND_bytes(out, size) != 1) {
        throw std::runtime_error("Could not generate secure network credentials");
    }
}

}  // namespace

Bytes32 random_secret() {
    Bytes32 secret{};
    fill_random(secret.data(), static_cast<int>(secret.size()));
    return secret;
}

void random_id(Bytes16& out) {
    // Drawn into a local, so a throw leaves out unchanged.
    Bytes16 id{};
    fill_random(id.data(), static_cast<int>(id.size()));
    out = id;
}

}  // namespace qz::net
