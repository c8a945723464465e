#pragma once
// Small, valid weapon rule documents for the weapon tests, built in code so
// that each test can change one key and see its effect.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "sim/weapons/weapon_rules.h"

namespace qz::sim::test {

// A fire pattern with flat factors: error curve 1 -> 3 degrees over 0..10
// shots, pitch 0 -> 2 degrees, yaw 0.5 flat, recovery 0.25 s.
nlohmann::json fire_pattern_json();
// Movement error with zero curves (the tests set what they need).
nlohmann::json movement_error_json();
// A rifle "raider" that can fire: 5 rounds, 10 shots per second, 2 s reload,
// one zoom level, no burst, no alternate fire.
nlohmann::json rifle_json();
// The "simulation" block.
nlohmann::json simulation_json();
// The "base"/"modes" part of "upstream.json": walk cap 0.5, run 1, air 1.2,
// crouch 0.4 of a base maxSpeed 6 with friction balancing above the caps.
nlohmann::json upstream_json();
// The whole weapons document with `weapons` as its weapon list.
nlohmann::json weapons_document(nlohmann::json weapons);

// Parses one weapon object against the default simulation and upstream blocks.
WeaponDefinition parse_one(const nlohmann::json& weapon);

}  // namespace qz::sim::test
