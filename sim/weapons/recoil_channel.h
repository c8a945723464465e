#pragma once
// The evolving recoil and spread state of one fire mode: an eased spray
// position (+1 per shot, back to 0 when the player stops), the error, pitch
// and yaw values read from the pattern at that position, a yaw direction that
// may switch sides, two movement-dependent recoil scales and a tap-fire bonus.
// Tick-thread code: nothing here allocates or throws.

#include <array>
#include <cstdint>

#include "sim/weapons/easing.h"
#include "sim/weapons/fire_pattern.h"
#include "sim/weapons/move_state_table.h"

namespace qz::sim {

// An amount pulled toward a target over time; `time` is the clock reading of
// its last update, seconds.
struct DecayedValue {
    double value = 0;
    double time = 0;
};

// Moves `a` toward `target` with `rule` for the time since its last update:
// above the target it falls by (curve(spray position) x value + add) per
// second, not below the target; otherwise it rises by inc per second up to it.
void decay_toward(DecayedValue& a, const DecayRule& rule, double target, double spray_position, double now) noexcept;

struct RecoilChannel {
    EasedValue spray_position;
    EasedValue error;          // degrees
    EasedValue pitch;          // degrees
    EasedValue yaw;            // degrees
    EasedValue switch_chance;  // 0..1, chance that the next shot switches the yaw direction
    EasedValue yaw_direction;  // +1 or -1, eased while switching
    DecayedValue pitch_scale;
    DecayedValue yaw_scale;
    double clock = 0;          // seconds, + 1/128 per update
    double tap_bonus = 0;
    double gun_recovery_left = 0;  // seconds

    // Zeroes the channel and starts it at the pattern's values for no shots.
    void setup(const FirePattern& p) noexcept;
    // One tick (1/128 s) of recovery and scale decay.
    void update(const FirePattern& p, WeaponMoveState s, bool zoomed) noexcept;
    // The channel's part of a shot; draws at most one number from `seed`.
    void on_shot(const FirePattern& p, WeaponMoveState s, double interval_seconds, std::uint32_t& seed) noexcept;
    // (yaw offset, pitch offset) in radians that the recoil adds to the view.
    std::array<double, 2> view_recoil() const noexcept;
    // The pattern's spread in degrees at the current spray position, never below 0.
    double pattern_error(const FirePattern& p, WeaponMoveState s, bool zoomed) const noexcept;
};

// Every field zero.
void reset_recoil_channel(RecoilChannel& channel) noexcept;

}  // namespace qz::sim
