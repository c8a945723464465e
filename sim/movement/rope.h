#pragma once
// Ropes: a polyline a player attaches to with the use button and moves along
// with the movement axes. The Rope record keeps the ropes sidecar's units:
// speeds in cm/s, forces in cm/s^2, times in seconds, points in metres.
//
// step_rope runs first in every movement step of an attached player or one
// holding use. Everything here runs on the tick thread, allocates nothing and
// never throws.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/math/vec3.h"
#include "sim/movement/movement_rules.h"
#include "sim/movement/movement_state.h"

namespace qz::net {
struct MovementMap;
}

namespace qz::sim {

// An oriented box; axes are stored as given (not normalised).
struct RopeAttachVolume {
    Vec3 center;
    std::array<Vec3, 3> axes{Vec3{1.0, 0.0, 0.0}, Vec3{0.0, 1.0, 0.0}, Vec3{0.0, 0.0, 1.0}};
    Vec3 half;
};

struct Rope {
    std::string label;
    std::vector<Vec3> points;             // the polyline; a usable rope has at least 2
    std::vector<Vec3> interactionPoints;  // aim line for attaching when it has at least 2
    double runSpeed = 675.0;              // cm/s; also the push of a jump-off
    double walkSpeed = 345.0;             // cm/s with the walk button
    double accelerationForce = 3500.0;    // cm/s^2 toward a non-zero target speed
    double brakingForce = 3500.0;         // cm/s^2 toward zero
    double lateralForce = 10000.0;        // growth of the offset closing speed, cm/s^2
    double useDistance = 800.0;           // cm, length of the aim ray
    double minimumAttachTime = 0.6;       // s attached before use may detach
    double minimumDetachTime = 0.6;       // s detached before attaching again
    bool allowDetachAnywhere = true;
    RopeAttachVolume attachVolume;
    bool hasAttachVolume = false;         // without a box, attaching needs no box test
};

// Rope times may be at most this many ticks either way (about 194 days):
// rope_ticks counts in 32 bits. The ropes loader refuses longer ones.
inline constexpr double max_rope_time_ticks = 2147483647.0;

// Seconds to ticks for rope times: t x 128 rounded half away from zero. A
// time outside +-max_rope_time_ticks ticks (only a rope built in code can
// hold one) saturates there, and NaN gives 0, so the rounding stays defined.
std::int64_t rope_time_ticks(double seconds);

// One rope step (dt 1/128). Returns true when it moved the player along a rope
// this tick (the caller ends its step); false when nothing happened, after a
// jump-off and after a use-detach (the caller runs its normal step).
bool step_rope(const MovementRules& rules, MovementState& state, const DecodedInput& input,
               const qz::net::MovementMap& map);

// The rope the player is aiming at and may attach to, or -1.
std::int32_t find_rope_to_attach(const MovementRules& rules, const MovementState& state,
                                 std::span<const Rope> ropes, const DecodedInput& input);

// Does the player capsule touch the rope's attach box (true without a box)?
bool capsule_in_attach_volume(const MovementState& state, double radius, double half_height,
                              const Rope& rope);

// (distance along the ray, closest distance) of a ray of `max_length` to a
// polyline; (0, +infinity) for a line of fewer than 2 points.
std::pair<double, double> ray_polyline_approach(std::span<const Vec3> polyline, const Vec3& origin,
                                                const Vec3& direction, double max_length);

// Attaches the state to rope `index` at the rope point nearest its feet.
void attach_rope(MovementState& state, std::int32_t index, const Rope& rope);

// (segment index, arc distance at the segment's start) holding `distance`;
// a distance on a joint belongs to the earlier segment.
std::pair<std::size_t, double> rope_segment_at(const Rope& rope, double distance);

// Total arc length of the rope's points.
double rope_length(const Rope& rope);

Vec3 rope_point_at(const Rope& rope, double distance);
Vec3 rope_tangent_at(const Rope& rope, double distance);

}  // namespace qz::sim
