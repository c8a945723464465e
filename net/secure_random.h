#pragma once
// Credentials from the cryptographic random generator (OpenSSL RAND_bytes).

#include "net/byte_string.h"

namespace qz::net {

// 32 random bytes: the server's cookie secret. Throws std::runtime_error
// "Could not generate secure network credentials" when the generator fails.
Bytes32 random_secret();

// Fills 16 random bytes (room ids, bot ticket ids, bot nonces); same failure.
void random_id(Bytes16& out);

}  // namespace qz::net
