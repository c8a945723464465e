#pragma once
// Hit-scan shot tracing: one ShotRequest traced against the targets' posed
// hit shapes and the map's projectile world, pellet by pellet, with wall
// penetration and its damage falloff; a knife swing takes a reach test
// instead.
//
// trace_shot returns fresh results (it allocates them). A room that traces
// every tick keeps a ShotTracer, whose buffers grow to the largest shot seen
// and are reused, so tracing allocates nothing after the first shots.
// Nothing fails: missed shapes, empty target lists and empty worlds give
// results without a primary hit. Tick thread; the world and rules are read
// only.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/collision/projectile_bvh.h"
#include "sim/math/vec3.h"
#include "sim/rig/hit_shape.h"
#include "sim/weapons/shot_request.h"
#include "sim/weapons/weapon_rules.h"

namespace qz::sim {

// One target player as the duel room hands it in.
struct ShotTarget {
    std::int32_t id = 0;  // copied into the `target` of its hits
    std::span<const HitShape> shapes;  // its posed hit shapes
    bool pass_through = false;  // a trace that hits it may go on to players behind it
    Vec3 position;  // feet; position, yaw and yaw_known serve the knife's facing test
    double yaw = 0.0;
    bool yaw_known = false;
};

struct ShotHit {
    Vec3 point;
    double distance = 0.0;
    std::int32_t target = 0;  // ShotTarget id; 0 for a wall
    bool is_player = false;
    std::int32_t zone = 0;  // HitZone: 0 head, 1 body, 2 legs
    bool has_zone = false;  // set exactly for player hits
    double damage = 0.0;
    double multiplier = 1.0;  // penetration factor applied to the damage
};

struct SurfaceCrossing {
    Vec3 point;
    Vec3 normal;  // the triangle's unit normal
    std::uint8_t surface_class = 0;
};

// One pellet.
struct ShotResult {
    Vec3 origin;
    Vec3 direction;
    ShotHit primary;  // the first player hit, or the wall that stopped the ray
    bool has_primary = false;
    std::vector<ShotHit> further_hits;       // players hit after the first, by distance
    std::vector<SurfaceCrossing> crossings;  // surfaces the ray met, by distance
};

// Traces every pellet of the request (at most 16), or the knife swing when
// melee_kind is not 0 (exactly one result).
std::vector<ShotResult> trace_shot(const ProjectileBvh& world, const WeaponRules& rules,
                                   const WeaponDefinition& definition, const ShotRequest& request,
                                   std::span<const ShotTarget> targets);

// trace_shot with reused buffers.
class ShotTracer {
public:
    // The results stay valid until the next trace.
    std::span<const ShotResult> trace(const ProjectileBvh& world, const WeaponRules& rules,
                                      const WeaponDefinition& definition,
                                      const ShotRequest& request,
                                      std::span<const ShotTarget> targets);

    struct ShapeHit {
        double distance = 0.0;
        std::int32_t target = 0;
        std::int32_t zone = 0;
        bool pass_through = false;
    };

    struct PenetrationResult {
        ProjectileHit blocking;  // the surface that stopped the ray
        bool blocked = false;
        bool penetrated = false;  // crossed material or passed a player before the limit
        double spent = 0.0;       // allowance used
    };

private:
    void trace_ray(const ProjectileBvh& world, const WeaponRules& rules,
                   const WeaponDefinition& definition, const WeaponPenetration& pen,
                   const Vec3& origin, const Vec3& direction, std::span<const ShotTarget> targets,
                   double range, std::optional<std::int32_t> excluded, bool continue_through_players,
                   ShotResult& result);
    PenetrationResult resolve_penetration(const WeaponRules& rules, const WeaponPenetration& pen,
                                          double limit);
    void record_crossings(const PenetrationResult& p, const Vec3& origin, const Vec3& direction,
                          ShotResult& result) const;

    std::vector<ShotResult> results_;  // never shrinks, so inner buffers keep their capacity
    std::size_t result_count_ = 0;
    std::vector<ShapeHit> shape_hits_;
    std::vector<ProjectileHit> world_hits_;
    std::vector<ProjectileHit> merged_;
    std::vector<ProjectileHit> crossed_;
    std::vector<double> passed_;
};

// The ray parameter of the first hit of a ray (unit direction) on the shape;
// a ray starting inside a box or sphere hits its far side.
std::optional<double> ray_hit_shape(const Vec3& origin, const Vec3& direction,
                                    const HitShape& shape);

// The knife swing of the request against the targets: at most a primary hit.
ShotResult trace_melee(const ProjectileBvh& world, const ShotRequest& request,
                       std::span<const ShotTarget> targets);

}  // namespace qz::sim
