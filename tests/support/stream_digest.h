#pragma once
// A SHA-256 over a stream of numbers and byte strings, for tests that pin
// what a run produced bit for bit against a digest recorded earlier.

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/byte_string.h"

namespace qz::test {

class StreamDigest {
public:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void f64(double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    // Length first, so that two strings never run together.
    void bytes(net::ByteView b) {
        u64(b.size());
        bytes_.insert(bytes_.end(), b.begin(), b.end());
    }

    // Lowercase hex of the SHA-256 of everything fed so far.
    std::string hex() const {
        std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
        SHA256(bytes_.data(), bytes_.size(), out.data());
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text;
        for (const unsigned char b : out) {
            text.push_back(kDigits[b >> 4]);
            text.push_back(kDigits[b & 0xF]);
        }
        return text;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace qz::test
