#pragma once
// The per-player firing state of the weapon in hand: its own tick count,
// cadence, bursts, magazine and reload, zoom, the knife's swing, the shooter's
// movement state with the spread it adds, and three recoil channels.
//
// A plain value owned by the duel room, one per seat. update_weapon advances
// it by one tick; nothing here allocates or throws. Ticks stored in the record
// are on the weapon's own count (`tick`), not the room's.

#include <array>
#include <cstdint>

#include "sim/math/vec3.h"
#include "sim/movement/movement_state.h"
#include "sim/weapons/move_state_table.h"
#include "sim/weapons/recoil_channel.h"
#include "sim/weapons/shot_request.h"
#include "sim/weapons/weapon_rules.h"

namespace qz::sim {

inline constexpr std::int64_t kNeverTick = -4'611'686'018'427'387'904LL;  // -2^62

struct WeaponState {
    std::int64_t tick = 0;
    std::int64_t last_shot_tick = kNeverTick;
    std::int64_t last_primary_swing_tick = kNeverTick;
    std::int64_t last_alternate_swing_tick = kNeverTick;
    std::int64_t swing_resolve_tick = 0;  // read only while swing_pending
    std::int32_t swing_kind = 0;          // 1 primary, 2 alternate; read only while swing_pending
    bool swing_pending = false;
    std::int64_t reload_end_tick = 0;     // 0: not reloading
    std::int64_t zoom_lock_tick = 0;      // zooming in is refused while tick + 1 <= this
    std::int64_t ready_tick = 0;          // no fire, reload or swing before this tick
    std::int32_t ammo = 0;
    std::int32_t burst_remaining = 0;
    std::int32_t zoom_level = 0;          // n >= 1: zoomLevels[n - 1]
    double zoom_transition = 0;           // 0..1
    double last_run_time = -1;            // seconds
    double last_walk_time = -1;
    DecayedValue hip_error_state;
    DecayedValue zoomed_error_state;
    DecayedValue alt_error_state;
    double move_error = 0;                // degrees
    double alt_move_error = 0;
    double land_time = -1;
    double land_speed = 0;
    bool was_on_ground = true;
    WeaponMoveState move_state = WeaponMoveState::Walk;
    RecoilChannel hip_channel;
    RecoilChannel zoomed_channel;
    RecoilChannel alt_channel;
    std::array<double, 2> aim_recoil{};   // yaw, pitch offsets in radians after this tick

    // Chooses the zoom level for a request (0 none, 1, 2) and advances the
    // zoom animation by one tick. Zooming in is refused while locked.
    void update_zoom(const WeaponDefinition& weapon, std::int32_t requested_level) noexcept;
    // movementRatio while zoomed, else 1.
    double zoom_move_factor(const WeaponDefinition& weapon) const noexcept;
};

// The trigger flags of one update_weapon call, as the duel room builds them.
struct TriggerInput {
    bool fire = false;            // the trigger is pulled this call
    bool reload = false;          // reload requested
    bool alternate_fire = false;  // alternate fire held
    bool crouch = false;          // crouch button held
    bool fire_blocked = false;    // no shooting, reloading or swinging this call
};

struct FireResult {
    ShotRequest request;  // meaningful only when fired
    bool fired = false;
};

// A fresh state for the weapon: full magazine, channels set up from its
// patterns (all zero for a weapon without a model).
WeaponState reset_weapon_state(const WeaponDefinition& weapon) noexcept;

// One tick of the weapon. `eye` is the shooter's eye point; the view angles
// are the movement state's yaw and pitch. `seed` is the shot's random state;
// only a shot draws from it. Returns `out`; out.fired tells whether it fired.
FireResult& update_weapon(FireResult& out, WeaponState& state, const WeaponDefinition& weapon,
                          const TriggerInput& trigger, const MovementState& movement, const Vec3& eye,
                          std::uint32_t& seed) noexcept;

// The same, for a caller that keeps neither the result record nor the seed.
inline FireResult update_weapon(WeaponState& state, const WeaponDefinition& weapon, const TriggerInput& trigger,
                                const MovementState& movement, const Vec3& eye, std::uint32_t seed) noexcept {
    FireResult out;
    update_weapon(out, state, weapon, trigger, movement, eye, seed);
    return out;
}

// ((x XOR 0xBEEF) x 0x9E3779B1 mod 2^32) XOR 0xBEEF0000: the room seeds every
// update_weapon call of room tick t with spread_seed((t mod 4294967295) + 1).
constexpr std::uint32_t spread_seed(std::uint32_t x) noexcept {
    return static_cast<std::uint32_t>((x ^ 0xBEEFu) * 0x9E3779B1u) ^ 0xBEEF0000u;
}

}  // namespace qz::sim
