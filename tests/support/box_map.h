#pragma once
// A flat generated map with boxes on it, for tests that need geometry of
// their own: a walk-set ground at y 0 over x and z -40..40 with an art floor
// just above it, a kill box below (y -30..-10), and art boxes of chosen
// surface classes (the surfaces sidecar gives them). Written with the map
// writer into a folder, then loaded like any map (tests/support/loaded_map.h).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/collision/movement_map.h"
#include "sim/math/vec3.h"

namespace qz::test {

struct MapBox {
    qz::sim::Vec3 min;
    qz::sim::Vec3 max;
    std::uint8_t surface_class = 5;  // 0 takes it out of the walk and projectile collision
};

// Writes the map "boxes" into `folder` (which must exist); returns the sidecar's path.
std::filesystem::path write_box_map(const std::filesystem::path& folder, const std::vector<MapBox>& boxes);

// write_box_map into a temporary folder, loaded.
qz::net::MovementMap load_box_map(const std::vector<MapBox>& boxes);

}  // namespace qz::test
