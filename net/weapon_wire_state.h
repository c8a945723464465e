#pragma once
// WeaponWireState: the weapon and vitals view at the end of a replicated
// player (what the other client needs to draw the weapon, the magazine, the
// zoom and the health bar), and the conversions that produce its fields.
//
// The conversions never wrap: a tick in the past gives 0 ticks, a value
// beyond a field's range saturates, and a magazine never spills into the
// next slot's bits.

#include <cstdint>

namespace qz::net {

struct WeaponWireState {
    std::uint8_t spread_state = 0;   // movement-accuracy mode 0..4
    std::uint8_t weapon_slot = 0;    // current slot + 1 (1 primary, 2 secondary, 3 melee); 0 none
    std::uint8_t zoom_level = 0;     // 0 = not zoomed
    std::uint8_t burst_left = 0;     // shots left in the current burst
    std::uint16_t ammo = 0;          // rounds in the current magazine
    std::uint16_t zoom_blend = 0;    // eased zoom transition 0..1 x 65,535
    std::uint16_t reload_ticks = 0;  // ticks until the reload completes; 0 while not reloading
    std::uint16_t ready_ticks = 0;   // ticks until the weapon may act
    std::uint16_t zoom_lock_ticks = 0;  // ticks until zooming is allowed again
    std::uint16_t health = 0;        // health x 100
    std::uint16_t armor = 0;         // armor x 100
    std::uint32_t slot_ammo = 0;     // magazines: primary bits 0..7, secondary 8..15, melee 16..31
    std::uint16_t shot_age = 0;      // ticks since the last shot, plus 128
};

// The ticks from now until `until`, limited to 0..65,535: 0 when `until` is
// now or already past (a finished timer), never a wrapped-around large value.
std::uint16_t wire_ticks_until(std::int64_t until, std::int64_t now);

// now + 128 - last_shot, limited to 0..65,535; a last shot "far in the past"
// (the reset value) gives 65,535.
std::uint16_t wire_shot_age(std::int64_t now, std::int64_t last_shot);

// lround(value x 100) limited to 0..65,535; a NaN gives 0.
std::uint16_t wire_hundredths(double value);

// The eased zoom fraction clamped to [0, 1] first, times 65,535, rounded; a
// NaN gives 0.
std::uint16_t wire_zoom_blend(double transition);

// Packs the three magazines into slot_ammo. Each is limited to its field
// (0..255 for primary and secondary, 0..65,535 for melee) rather than shifted
// unmasked, so a large or negative magazine cannot corrupt its neighbours.
std::uint32_t pack_slot_ammo(std::int32_t primary, std::int32_t secondary, std::int32_t melee);

// A count limited to 0..65,535 (ammo) and to 0..255 (burst, zoom level).
std::uint16_t wire_u16_count(std::int64_t value);
std::uint8_t wire_u8_count(std::int64_t value);

}  // namespace qz::net
