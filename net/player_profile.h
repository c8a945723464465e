#pragma once
// A player's profile: string 0, 1 and 2 are cosmetic strings for the primary,
// secondary and melee weapon slots, string 3 names the player model. Any
// bytes are allowed; at most 48 of each travel on the wire.

#include <array>
#include <string>

#include "net/byte_string.h"
#include "net/wire/wire_profile.h"

namespace qz::net {

struct PlayerProfile {
    std::array<std::string, 4> strings;

    bool operator==(const PlayerProfile&) const = default;
};

// Appends the profile's wire form to `out`; strings longer than 48 bytes are cut.
void append_profile(Bytes& out, const PlayerProfile& profile);

// The boundary record of a profile, each string cut to 48 bytes.
WireProfile profile_to_wire(const PlayerProfile& profile);

// The profile a boundary record holds (each string min(length, 48) bytes).
PlayerProfile profile_from_wire(const WireProfile& profile);

}  // namespace qz::net
