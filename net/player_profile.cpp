/*
 * Converts a profile's strings to and from their fixed-size wire record, and appends their encoded
 * form to a byte string. Both record conversions cap each string at kProfileStringMax bytes.
 */
#include "net/player_profile.h"

#include <algorithm>
#include <cstring>

namespace qz::net {

void append_profile(Bytes& out, const PlayerProfile& profile) {
    const auto& s = profile.strings;
    auto slice = [](const std::string& text) {
        return WireSlice{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    };
    Bytes encoded = take_wire_bytes(wire_encode_profile(slice(s[0]), slice(s[1]), slice(s[2]), slice(s[3])));
    out.insert(out.end(), encoded.begin(), encoded.end());
}

WireProfile profile_to_wire(const PlayerProfile& profile) {
    WireProfile wire{};
    for (std::size_t i = 0; i < kProfileStrings; ++i) {
        const std::string& text = profile.strings[i];
        const std::size_t n = std::min(text.size(), kProfileStringMax);
        // The length is stored separately, so the text needs no terminator and may contain zero
        // bytes.
        std::memcpy(wire.strings[i].bytes, text.data(), n);
        wire.strings[i].length = static_cast<std::uint8_t>(n);
    }
    return wire;
}

PlayerProfile profile_from_wire(const WireProfile& wire) {
    PlayerProfile profile;
    for (std::size_t i = 0; i < kProfileStrings; ++i) {
        const WireProfileString& s = wire.strings[i];
        // A record's length may exceed the cap, so it is clamped before that many bytes are read.
        profile.strings[i].assign(s.bytes, std::min<std::size_t>(s.length, kProfileStringMax));
    }
    return profile;
}

}  // namespace qz::net
