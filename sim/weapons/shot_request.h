#pragma once
// What one weapon fires in one tick: the origin, the spread cone and up to 16
// pellet directions, handed to shot tracing.

#include <array>
#include <cstdint>

#include "sim/math/vec3.h"

namespace qz::sim {

inline constexpr std::size_t kMaxPellets = 16;

struct Pellet {
    Vec3 direction;           // unit
    double azimuth_draw = 0;  // the two random numbers that placed it
    double radius_draw = 0;
};

// A value-initialised request is all zero.
struct ShotRequest {
    Vec3 origin;                   // the shooter's eye; every trace starts here
    double spread_degrees = 0;     // half-angle of the spread cone
    double pattern_error = 0;      // the pattern's spread before movement spread, degrees
    std::array<Pellet, kMaxPellets> pellets{};
    std::uint64_t pellet_count = 0;  // pellets in use, at most 16
    bool slug_first = false;         // pellet 0 is a slug traced first
    bool alternate_projectile = false;  // one pellet per round left in the magazine
    std::int32_t melee_kind = 0;     // 0 gun shot, 1 primary and 2 alternate knife swing
};

// The forward direction of view yaw a and pitch b: (-sin a cos b, sin b, -cos a cos b), y up.
Vec3 view_forward(double yaw, double pitch) noexcept;

}  // namespace qz::sim
