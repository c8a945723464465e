#pragma once
// Spawn area probing and fitting: every spawn area of a duel scene is tested
// against the map's collision with the player capsule before a room may
// spawn anyone in it. check_spawn_area probes a grid of 27 points (every
// combination of minimum, centre and maximum per axis); each must settle
// onto a walkable floor close under it with room for the standing capsule,
// no ceiling or solid mesh over the head and no kill volume. The settled
// floor points become the area's spawn candidates. fit_spawn_area repairs
// an area that fails: it flattens the area onto a floor height near its
// centre height and, when needed, shrinks it horizontally to 75, 50 or 25
// per cent, keeping the first version that passes.
//
// Load-time code (the map cache's background tasks). Reads the collision
// only; writes only the area under test; allocates only the candidate and
// floor-height lists. Never throws on a map whose BVHs came from the builders.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/duel/duel_scene.h"
#include "sim/collision/movement_map.h"
#include "sim/collision/projectile_bvh.h"
#include "sim/movement/movement_rules.h"

namespace qz::net {

// Why a spawn area was refused, in SpawnCheck::reason.
enum SpawnReason : std::int32_t {
    kSpawnValid = 0,
    kSpawnNoFloor = 1,          // no walkable floor settles the capsule near a probe
    kSpawnFloorOutOfReach = 2,  // a floor exists, but neither settle reached it
    kSpawnWall = 3,             // the standing capsule touches geometry
    kSpawnKillVolume = 4,       // a probe or its floor point is inside a kill volume
    kSpawnCeiling = 5,          // projectile geometry over the head
};

struct SpawnCheck {
    std::int32_t reason = kSpawnValid;
    // The height of the floor nearest the area's centre height, minus that
    // height; set by fit_spawn_area when its centre column finds a floor.
    std::optional<double> nearest_floor;

    bool valid() const { return reason == kSpawnValid; }
};

// Probes the area's 27 points (x outermost, then y, then z; each over
// minimum, centre, maximum) and refills `area.candidates` with the settled
// floor points (no exact duplicates). The first failing probe ends the check
// with the candidates cleared; its reason is, in this precedence, a kill
// volume at the probe or its floor point, a ceiling, a wall, else the floor
// search's failure. `solids` is the map's projectile collision, or null when
// the map has none (then nothing fails for a ceiling).
SpawnCheck check_spawn_area(DuelSpawnArea& area, const MovementMap& world, const qz::sim::CapsuleParams& capsule,
                            const qz::sim::ProjectileBvh* solids);

// check_spawn_area, repaired when it fails: over the shrink factors 1, 0.75,
// 0.5, 0.25 the horizontally scaled box is flattened onto each floor height
// found within 0.75 m of the centre height (nearest first) and checked; the
// first trial that passes replaces the area (extent, candidates, and
// sight_point = (centre x, floor height, centre z)) and the result is valid
// without nearest_floor. Otherwise the area keeps its extent with no
// candidates, and the first check's result is returned with nearest_floor.
SpawnCheck fit_spawn_area(DuelSpawnArea& area, const MovementMap& world, const qz::sim::CapsuleParams& capsule,
                          const qz::sim::ProjectileBvh* solids);

// Appends to `out` the heights of up to 8 walkable floors in the column at
// (x, z) between `low` and `high`, top down, skipping heights within 0.01 m
// of one already listed (values accumulate across calls).
void collect_floor_heights(const MovementMap& world, const qz::sim::CapsuleParams& capsule, double x, double z,
                           double low, double high, std::vector<double>& out);

// The reason as text: "has no floor within 0.75 m of its height" (reasons 1
// and 2, with " (nearest floor X.XX m below)" or " above)" when
// nearest_floor is set), "touches a wall", "is inside a kill volume", "has a
// ceiling or solid mesh over its head"; empty for a valid check.
std::string spawn_rejection_text(const SpawnCheck& check);

}  // namespace qz::net
