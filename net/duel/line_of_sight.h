#pragma once
// What a duelist can see. sight_line_clear: does a segment pass through
// solid projectile geometry (surfaces of classes 0 to 2, such as glass,
// screens and foliage, let sight through)? can_see: is a target close
// enough, inside the viewer's view cone, not hidden by an active smoke and
// not behind solid geometry, at its eye, at its feet raised 0.1 m or at the
// point between? compute_sight_points: for each spawn area of a validated
// scene list, the point nearest the area from which a standing player sees
// a standing player at the other side's point.
//
// sight_line_clear and can_see (with or without a SightMemo, which a viewer
// asking every tick keeps) run on the tick thread: they allocate nothing,
// never throw and only read the collision. compute_sight_points is
// load-time code over a list not yet shared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "net/duel/duel_scene.h"
#include "net/duel/smokes.h"
#include "sim/collision/movement_map.h"
#include "sim/collision/projectile_bvh.h"
#include "sim/math/vec3.h"
#include "sim/movement/movement_rules.h"
#include "sim/movement/movement_state.h"

namespace qz::net {

// The viewer sees points within max_distance of its eye and within
// half_angle of its view direction.
struct SightCone {
    double max_distance = 0.0;  // metres
    double half_angle = 0.0;    // radians
};

// The eye of a player standing still in `state`:
// interpolate_player_state(rules, state, state, 1.0).eye, bit for bit, by
// the same operations (so that a -0.0 coordinate turns +0.0 as there),
// without the view angles that call also works out.
inline qz::sim::Vec3 still_eye(const qz::sim::MovementRules& rules, const qz::sim::MovementState& state) {
    const qz::sim::Vec3 position = state.position + (state.position - state.position) * 1.0;
    const double crouch = state.crouch + (state.crouch - state.crouch) * 1.0;
    return position + qz::sim::Vec3{0.0, rules.eye_stand + (rules.eye_crouch - rules.eye_stand) * crouch, 0.0};
}

// True when no triangle of a class above 2 lies on the segment (a zero
// length is clear).
bool sight_line_clear(const qz::sim::ProjectileBvh& solids, const qz::sim::Vec3& from, const qz::sim::Vec3& to);

// The viewer's eye (feet plus the eye height of its crouch) sees one of the
// target's three points: within the cone, past no smoke sphere (when any are
// given) and, when `solids` is not null, along a clear sight line. A point
// at the eye itself is always seen. The view direction is
// (-sin yaw cos pitch, sin pitch, -cos yaw cos pitch).
bool can_see(const qz::sim::ProjectileBvh* solids, const qz::sim::MovementRules& rules,
             const qz::sim::MovementState& viewer, const qz::sim::MovementState& target, const SightCone& cone,
             std::span<const SmokeSphere> smokes);

// What a viewer that asks every tick keeps of its previous can_see: the
// answer of each of its sight lines under the exact bits of the line's ends
// and the map asked, and the sines and cosines of its view angles under the
// angles' bits. sight_line_clear and sin_cos are pure functions of those, so
// a line or angle asked again takes the kept answer, the same bit for bit;
// a viewer that holds still while its target holds still walks no tree. A
// line that moved keeps the leaf of the tree that last blocked it as the
// query's hint (ProjectileLeafHint), so that a line still behind the same
// wall is answered from that leaf without a walk, with the same answer.
// The map is told by its address only: forget() before a map the viewer
// asks could be a new one at the address of a freed one.
class SightMemo {
public:
    void forget() { *this = SightMemo{}; }

    // sight_line_clear(solids, from, to), kept as line `slot` (0 to 2).
    bool line_clear(const qz::sim::ProjectileBvh& solids, std::size_t slot, const qz::sim::Vec3& from,
                    const qz::sim::Vec3& to);
    // qz::sim::sin_cos(x), kept as angle `slot` (0 to 2).
    std::pair<double, double> sin_cos(std::size_t slot, double x);

private:
    struct Line {
        const qz::sim::ProjectileBvh* solids = nullptr;  // null: nothing kept
        std::array<std::uint64_t, 6> ends{};
        bool clear = false;
        qz::sim::ProjectileLeafHint blocker;  // of `solids`
    };
    struct Angle {
        bool kept = false;
        std::uint64_t bits = 0;
        std::pair<double, double> value{};
    };
    std::array<Line, 3> lines_{};
    std::array<Angle, 3> angles_{};
};

// can_see with the lines and angles of `memo` (the same answer).
bool can_see(const qz::sim::ProjectileBvh* solids, const qz::sim::MovementRules& rules,
             const qz::sim::MovementState& viewer, const qz::sim::MovementState& target, const SightCone& cone,
             std::span<const SmokeSphere> smokes, SightMemo& memo);

// Rewrites both sight points of every scene. Each side keeps its point when
// a standing eye there sees a standing eye at the other side's point (both
// taken as they stood before this call). Otherwise it walks the capsule out
// along 32 bearings up to 5 m, then 64 bearings up to 15 m, in capsule-radius
// steps that stay on the ground, touch nothing and keep out of kill volumes;
// the shortest walk that brings the other eye into sight wins (the first
// bearing on a tie), followed by up to two more steps that still see it. No
// bearing: (0, 0, 0). Sight lines use the map's projectile collision.
void compute_sight_points(std::span<DuelScene> scenes, const MovementMap& world,
                          const qz::sim::MovementRules& rules);

}  // namespace qz::net
