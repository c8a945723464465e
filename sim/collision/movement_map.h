#pragma once
// One map's movement collision: the static and walk BVHs, kill volumes, ropes,
// the step surface index, the two spawn states and the projectile BVH. Built
// once on the map-load task, then shared read-only
// (std::shared_ptr<const MovementMap>) by every room on the map.
//
// Every query covers static_bvh first, then walk_bvh. Queries allocate
// nothing, keep their scratch on the caller's stack, are safe to run
// concurrently, and never throw on a map whose BVHs came from
// build_collision_bvh.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/collision/collision_bvh.h"
#include "sim/collision/collision_triangle.h"
#include "sim/collision/kill_volume.h"
#include "sim/collision/projectile_bvh.h"
#include "sim/math/vec3.h"
#include "sim/movement/movement_rules.h"
#include "sim/movement/movement_state.h"
#include "sim/movement/rope.h"

namespace qz::sim {
struct StepSurfaceMap;
}

namespace qz::net {

// The outcome of a capsule depenetration, step-down or move.
struct CapsuleMoveResult {
    qz::sim::Vec3 center;   // capsule centre after the query
    qz::sim::Vec3 normal;   // unit, depth-weighted sum of non-walkable contact normals; zero when none
    std::uint8_t on_ground = 0;
    std::uint8_t contact = 0;  // a non-walkable surface was touched
};

struct MovementMap {
    qz::sim::CollisionBvh static_bvh;  // extra static triangles (the map loader hands none)
    qz::sim::CollisionBvh walk_bvh;
    std::vector<qz::sim::KillVolume> kill_volumes;
    std::vector<qz::sim::Rope> ropes;
    std::shared_ptr<const qz::sim::StepSurfaceMap> step_surfaces;  // null when the map has none
    std::array<qz::sim::MovementState, 2> spawns{};
    qz::sim::ProjectileBvh projectile_bvh;  // shots, sight lines; empty for a map without duel scenes

    // Distance straight down from `point` to the nearest triangle whose unit
    // normal has |y| >= min_normal_y, or max_distance when none is nearer.
    double floor_distance(const qz::sim::Vec3& point, double max_distance, double min_normal_y) const;

    // Gathers the contacts of a vertical capsule into `contacts` (capacity
    // kMaxCapsuleContacts, or null) starting at `count`, which is not reset.
    // Returns true when the gather stopped early: the array became full (or
    // already was), or, without an array, the first overlap was found.
    bool capsule_contacts(const qz::sim::Vec3& center, double radius, double half_segment,
                          qz::sim::CapsuleContact* contacts, std::uint64_t& count) const;

    // Does any triangle come within `radius` of the capsule's axis?
    bool capsule_overlaps(const qz::sim::Vec3& center, double radius, double half_segment) const;

    // Pushes the capsule out of the geometry (up to four passes).
    CapsuleMoveResult depenetrate(const qz::sim::Vec3& center, const qz::sim::CapsuleParams& capsule) const;

    // Lowers the capsule by at most `drop` onto what is below it.
    CapsuleMoveResult step_down(const qz::sim::Vec3& center, const qz::sim::CapsuleParams& capsule,
                                double drop) const;

    // Moves the capsule by `displacement` with step-up, and follows the ground
    // down when it was on the ground before.
    CapsuleMoveResult move_capsule(const qz::sim::Vec3& center, const qz::sim::Vec3& displacement,
                                   const qz::sim::CapsuleParams& capsule, bool was_on_ground) const;

    // Is the point inside one of the kill volumes?
    bool inside_kill_volume(const qz::sim::Vec3& point) const;

    // Triangles in static_bvh and walk_bvh together.
    std::uint64_t triangle_count() const;
};

// Builds static_bvh from a copy of `static_triangles` and an empty walk_bvh;
// kill volumes, ropes and step surfaces start empty. Throws the BVH build errors.
void init_movement_collision(MovementMap& map, std::span<const qz::sim::CollisionTriangle> static_triangles);

// Appends one kill volume over `triangles`, or nothing when the list is empty.
void build_kill_volume(MovementMap& map, std::vector<qz::sim::CollisionTriangle> triangles);

}  // namespace qz::net
