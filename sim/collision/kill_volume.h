#pragma once
// A kill volume: a closed triangle surface with its box. A point inside it
// (odd number of crossings along a fixed ray) is out of the playable space.

#include <vector>

#include "sim/collision/collision_triangle.h"
#include "sim/math/vec3.h"

namespace qz::sim {

struct KillVolume {
    Vec3f min;  // box over every vertex of its triangles
    Vec3f max;
    std::vector<CollisionTriangle> triangles;
};

// The volume over `triangles` (precondition: not empty).
KillVolume make_kill_volume(std::vector<CollisionTriangle> triangles);

// True when `point` lies inside the volume's box (closed bounds) and the ray
// from it crosses the surface an odd number of times. A volume without
// triangles is never inside. Allocates nothing.
bool point_in_kill_volume(const KillVolume& volume, const Vec3& point);

}  // namespace qz::sim
