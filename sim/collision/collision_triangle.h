#pragma once
// One triangle of the walk, kill and art collision: three float32 vertices in
// world space (metres, y up). Winding carries no facing: every test is two-sided.

#include "sim/math/vec3.h"

namespace qz::sim {

struct CollisionTriangle {
    Vec3f a;
    Vec3f b;
    Vec3f c;
};

}  // namespace qz::sim
