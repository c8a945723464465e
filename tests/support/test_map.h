#pragma once
// A small, deterministic map written the way real content is laid out: the
// collision sidecar ("<name>.collision.json": walk set "pawn" with the ground
// and a ramp, kill set "kill", a "projectile" set with a glass pane and a
// "SuperGrid_" prim), a meshopt-compressed GLB model (a floor doubling the
// ground, a walled corridor ending in an impenetrable wall, stairs up to a
// platform, a ramp over the walk ramp, a bush of walk class 0, decor and a
// rope cable), and optionally the ropes and surfaces sidecars.
//
// The layout repeats in blocks of kBlockPitch metres along x and z for large
// maps; every feature position below is relative to a block's corner. The
// default name "atrium" is a map with decor rules: "ACUnit_0_A__c1" is
// ignore-pawn decor, "ARamp_0_FramePostB__c3" has no collision.
//
// Written with tools/mapgen's MapWriter; free of GoogleTest, so benchmarks
// can compile it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/mapgen/glb_builder.h"

namespace qz::test {

struct TestMapOptions {
    std::string name = "atrium";
    int blocks_x = 1;
    int blocks_z = 1;
    float art_floor_cell = 2.0f;   // cell size of the art floor grid (2 triangles a cell)
    float walk_floor_cell = 4.0f;  // cell size of the walk-set ground
    bool ropes = true;             // write "<name>.ropes.json"
    bool surfaces = true;          // write "<name>.surfaces.json"
    mapgen::GlbCompression compression = mapgen::GlbCompression::meshopt;
};

// Where the generated features lie, in metres relative to a block's corner.
struct TestMapLayout {
    static constexpr float kBlockPitch = 40.0f;
    // Ground (walk set) x 0..40, z -20..20 at y 0; the art floor 0.02 above
    // it over x 1..39, z -19..19.
    static constexpr float kGroundHalf = 20.0f;
    static constexpr float kArtFloorY = 0.02f;
    // Corridor along +x: walls z -2.2..-2 and 2..2.2, x 5..35.9, 3 m high;
    // the end wall x 36..36.5, z -2.2..2.2.
    static constexpr float kCorridorStartX = 5.0f;
    static constexpr float kEndWallX = 36.0f;
    static constexpr float kWallHeight = 3.0f;
    // Stairs rising along +x in z 8..12: 8 steps of 0.2 m by 0.4 m from
    // x 10, then the platform at 1.6 m up to x 17.8.
    static constexpr float kStairsX = 10.0f;
    static constexpr float kStairsZ0 = 8.0f;
    static constexpr float kStairsZ1 = 12.0f;
    static constexpr float kStepRise = 0.2f;
    static constexpr float kStepRun = 0.4f;
    static constexpr int kSteps = 8;
    static constexpr float kPlatformEndX = 17.8f;
    // Walk ramp z -14..-10 from x 10 (y 0) to x 14 (y 1.4559), 20 degrees;
    // the art ramp lies 0.05 above it.
    static constexpr float kRampX0 = 10.0f;
    static constexpr float kRampX1 = 14.0f;
    // A vertical rope at (30, z 10) from y 0.2 to 6, aimed at through an
    // interaction line at z 8; stand at z 11 facing -z to attach.
    static constexpr float kRopeX = 30.0f;
    static constexpr float kRopeZ = 10.0f;
    static constexpr float kRopeTop = 6.0f;
    // Kill box below the ground: y -30..-10 over the block.
    static constexpr float kKillTop = -10.0f;
};

// Classes the surfaces sidecar gives, and the materials (surface ids) the model gives.
struct TestMapSurfaces {
    static constexpr std::uint8_t kFloorClass = 5;
    static constexpr std::uint8_t kWallClass = 4;
    static constexpr std::uint8_t kEndWallClass = 7;
    static constexpr std::uint8_t kStairsClass = 3;
    static constexpr std::uint8_t kBushClass = 0;   // out of walk and projectile collision
    static constexpr std::uint8_t kDecorClass = 2;
    static constexpr std::uint8_t kGlassClass = 2;  // the projectile-set pane
    static constexpr std::uint8_t kConcreteId = 1;    // floor
    static constexpr std::uint8_t kMetalId = 14;      // corridor walls
    static constexpr std::uint8_t kImpenetrableId = 26;  // end wall
    static constexpr std::uint8_t kWoodId = 22;       // stairs
    static constexpr std::uint8_t kDirtId = 8;        // art ramp
};

struct TestMapFiles {
    std::filesystem::path sidecar;
    std::filesystem::path model;
    std::filesystem::path ropes;     // empty when not written
    std::filesystem::path surfaces;  // empty when not written
    std::size_t walk_set_triangles = 0;   // "pawn" triangles
    std::size_t art_triangles = 0;        // what load_collision_glb returns (decor rules on)
    std::size_t cable_triangles = 0;
    std::size_t projectile_set_triangles = 0;  // placed, SuperGrid_ prims not counted
};

// Writes the map's files into `folder` (which must exist) and returns their paths and counts.
TestMapFiles write_test_map(const std::filesystem::path& folder, const TestMapOptions& options = {});

}  // namespace qz::test
