#pragma once
// One hit volume of a player: a sphere, a capsule or a box with the damage
// zone of a hit on it. The drill rules hold 22 rest shapes (centre 0,
// identity rotation); a shot pose places them in the world.

#include <cstdint>

#include "sim/math/vec3.h"
#include "sim/rig/rig_math.h"

namespace qz::sim {

enum class HitShapeKind : std::int32_t {
    Sphere = 0,
    Capsule = 1,
    Box = 2,
};

// Selects the head, body or legs damage of the weapon.
enum class HitZone : std::int32_t {
    Head = 0,
    Body = 1,
    Legs = 2,
};

struct HitShape {
    HitShapeKind kind = HitShapeKind::Sphere;
    HitZone zone = HitZone::Head;
    Vec3 center;       // world position in metres once posed
    Quat rotation;     // orientation of the shape's local frame
    double radius = 0.0;       // sphere or capsule, metres
    double half_length = 0.0;  // half length of a capsule's core segment along local y, metres
    Vec3 half_extents;         // box half extents along its local axes, metres
};

// The number of hit shapes of a player.
inline constexpr int kHitShapeCount = 22;

}  // namespace qz::sim
