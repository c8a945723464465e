#pragma once
// Maps loaded the way the map loader loads them: the movement collision with
// the model's art and decor rules, then the projectile collision from the
// same sidecar.

#include <filesystem>

#include "sim/collision/movement_map.h"
#include "tests/support/test_map.h"

namespace qz::test {

// Loads the map whose collision sidecar is at `sidecar`. Throws the loaders' errors.
qz::net::MovementMap load_map(const std::filesystem::path& sidecar);

// write_test_map with `options` into a temporary folder, loaded; the folder
// is gone when this returns.
qz::net::MovementMap load_test_map(const TestMapOptions& options = {});

// The default test map, loaded once per process (safe under concurrent first calls).
const qz::net::MovementMap& shared_test_map();

}  // namespace qz::test
