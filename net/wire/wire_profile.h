#pragma once
// The player profile on the wire: four strings (0 primary, 1 secondary, 2 melee
// slot cosmetics, 3 player model), each a length byte of 0 to 48 and its bytes.

#include <cstddef>
#include <cstdint>

#include "net/wire/wire_bytes.h"

namespace qz::net {

inline constexpr std::size_t kProfileStringMax = 48;
inline constexpr std::size_t kProfileStrings = 4;
inline constexpr std::size_t kProfileWireMax = kProfileStrings * (1 + kProfileStringMax);

struct WireProfileString {
    char bytes[kProfileStringMax];
    std::uint8_t length;  // readers take min(length, 48) bytes
};

struct WireProfile {
    WireProfileString strings[kProfileStrings];
};

// The wire form of four strings, each cut to 48 bytes. Never refuses.
WireBytes wire_encode_profile(WireSlice primary, WireSlice secondary, WireSlice melee,
                              WireSlice model) noexcept;

// Decodes one profile at the start of `bytes`; what follows is left to the
// caller. On success writes the record and the bytes consumed (4 + the four
// lengths) through the pointers that are not null. Safe for untrusted input.
bool wire_decode_profile(WireSlice bytes, WireProfile* profile, std::uint64_t* consumed) noexcept;

}  // namespace qz::net
