#pragma once
// The server's cursor over a received datagram. Every read consumes bytes only
// when it succeeds; a failed read leaves the reader (and its outputs) as they
// were. Safe for untrusted input.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/byte_string.h"
#include "net/player_profile.h"

namespace qz::net {

struct ByteReader {
    const std::uint8_t* data = nullptr;  // next unread byte
    std::uint64_t remaining = 0;         // bytes left

    ByteReader() = default;
    ByteReader(const std::uint8_t* bytes, std::uint64_t size) : data(bytes), remaining(bytes == nullptr ? 0 : size) {}
    explicit ByteReader(ByteView bytes) : ByteReader(bytes.data(), bytes.size()) {}

    ByteView rest() const { return ByteView(data, static_cast<std::size_t>(remaining)); }
    void advance(std::uint64_t count);  // precondition: count <= remaining

    // The kind of a 4- or 5-byte header, which is then consumed.
    std::optional<std::uint8_t> read_header();

    // Copies and consumes 16 bytes; false when fewer remain.
    bool take16(Bytes16& out);

    // All remaining bytes, only when exactly 32 remain.
    std::optional<Bytes32> take_nonce_and_cookie();

    // Decodes a profile here; on success replaces `out` and moves past it.
    bool read_profile(PlayerProfile& out);
};

}  // namespace qz::net
