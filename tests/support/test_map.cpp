/*
 * Builds the map's geometry from the layout constants, places it block by block through one
 * MapWriter and writes the result as files. Meshes and prims that blocks share are registered
 * once, ahead of the block loop, and the index each registration returns is what the placing calls
 * take. The ground and the art floor are made anew inside the loop. Triangle counts are kept
 * alongside the placing, so a test can compare them with what a loader reports. Ropes are added in
 * a second pass that has to number the blocks the same way as the first, because a rope refers to
 * its cable by name.
 */
#include "tests/support/test_map.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "tools/mapgen/map_writer.h"

namespace qz::test {
namespace {

using mapgen::Mesh;
using mapgen::translation;
using nlohmann::json;
using L = TestMapLayout;
using S = TestMapSurfaces;

// The ramp's rise over its 4 m run: 20 degrees.
const float kRampRise = static_cast<float>(4.0 * std::tan(20.0 * 3.141592653589793 / 180.0));

// The walls stop at x 35.9, 0.1 m short of the end wall at 36, so the two boxes don't touch.
Mesh corridor_wall(float z0, float z1) {
    Mesh m;
    m.box(L::kCorridorStartX, 0.0f, z0, 35.9f, L::kWallHeight, z1);
    return m;
}

Mesh end_wall() {
    Mesh m;
    m.box(L::kEndWallX, 0.0f, -2.2f, L::kEndWallX + 0.5f, L::kWallHeight, 2.2f);
    return m;
}

// Each step is a box from its own front edge to the platform's far end, standing on y 0, so the
// boxes overlap and the last one's top is the platform. Step 7 starts at 10 + 0.4 * 7 = 12.8 and
// is 0.2 * 8 = 1.6 m high, which leaves 5 m of platform up to x 17.8.
Mesh stairs() {
    Mesh m;
    for (int i = 0; i < L::kSteps; ++i) {
        m.box(L::kStairsX + L::kStepRun * static_cast<float>(i), 0.0f, L::kStairsZ0, L::kPlatformEndX,
              L::kStepRise * static_cast<float>(i + 1), L::kStairsZ1);
    }
    return m;
}

// Both ends are raised by the same 0.05 m, so the ramp stays parallel to the walk ramp and ends at
// about y 1.506.
Mesh art_ramp() {
    Mesh m;
    m.ramp(L::kRampX0, L::kRampX1, 0.05f, kRampRise + 0.05f, -14.0f, -10.0f);
    return m;
}

Mesh single_box(float x0, float y0, float z0, float x1, float y1, float z1) {
    Mesh m;
    m.box(x0, y0, z0, x1, y1, z1);
    return m;
}

json point(float x, float y, float z) { return json::array({x, y, z}); }

}  // namespace

TestMapFiles write_test_map(const std::filesystem::path& folder, const TestMapOptions& options) {
    TestMapFiles files;
    mapgen::MapWriter map(options.name, options.compression);

    // The model: shared meshes placed by node translations, one floor mesh per block.
    const Mesh left = corridor_wall(-2.2f, -2.0f);
    const Mesh right = corridor_wall(2.0f, 2.2f);
    const Mesh end = end_wall();
    const Mesh steps = stairs();
    const Mesh ramp = art_ramp();
    const Mesh bush = single_box(3.0f, 0.0f, 15.0f, 3.6f, 0.5f, 15.6f);
    const Mesh unit = single_box(25.0f, 0.0f, 14.0f, 26.0f, 1.0f, 15.0f);
    const Mesh post = single_box(27.0f, 0.0f, 14.0f, 27.2f, 2.5f, 14.2f);
    // A column 6 cm square around the rope's line, with the same y range as the rope points
    // written further down.
    const Mesh cable = single_box(L::kRopeX - 0.03f, 0.2f, L::kRopeZ - 0.03f, L::kRopeX + 0.03f, L::kRopeTop,
                                  L::kRopeZ + 0.03f);
    const std::size_t left_mesh = map.add_mesh("CorridorWallL", left, "Sample_M0_Metal_MI");
    const std::size_t right_mesh = map.add_mesh("CorridorWallR", right, "Sample_M0_Metal_MI");
    const std::size_t end_mesh = map.add_mesh("EndWall", end, "Sample_M0_Impenetrable_MI");
    const std::size_t steps_mesh = map.add_mesh("Stairs", steps, "Sample_M0_Wood_MI");
    const std::size_t ramp_mesh = map.add_mesh("Ramp", ramp, "Sample_M0_Dirt_MI");
    const std::size_t bush_mesh = map.add_mesh("Bush", bush, "");
    const std::size_t unit_mesh = map.add_mesh("ACUnit", unit, "Sample_M0_MetalThin_MI");
    const std::size_t post_mesh = map.add_mesh("Post", post, "Sample_M0_Metal_MI");
    const std::size_t cable_mesh = map.add_mesh("Cable", cable, "");

    Mesh ground_ramp;
    ground_ramp.ramp(L::kRampX0, L::kRampX1, 0.0f, kRampRise, -14.0f, -10.0f);
    const std::size_t walk_ramp_prim = map.add_prim("WalkRamp", ground_ramp);
    Mesh kill_box;
    kill_box.box(0.0f, -30.0f, -L::kGroundHalf, L::kBlockPitch, L::kKillTop, L::kGroundHalf);
    const std::size_t kill_prim = map.add_prim("KillBox", kill_box);
    Mesh glass;
    // The pane is a single quad in the plane z 16, 4 m wide and 3 m high, with no thickness. Its
    // corners are given in order around the edge.
    glass.quad(glass.vertex(20, 0, 16), glass.vertex(24, 0, 16), glass.vertex(24, 3, 16), glass.vertex(20, 3, 16));
    const std::size_t glass_prim = map.add_prim("GlassPane", glass);
    Mesh super_grid;
    super_grid.grid(0, 0, 2, 2, 0, 1);
    const std::size_t super_grid_prim = map.add_prim("SuperGrid_Floor", super_grid);

    std::size_t dropped = 0;  // triangles the decor rules give no collision
    // Runs through z first, then x: with blocks_z at 3, the block at bx 1, bz 0 is number 3.
    std::size_t block = 0;
    for (int bx = 0; bx < options.blocks_x; ++bx) {
        for (int bz = 0; bz < options.blocks_z; ++bz, ++block) {
            const float ox = L::kBlockPitch * static_cast<float>(bx);
            const float oz = L::kBlockPitch * static_cast<float>(bz);
            const std::string tag = std::to_string(block);

            // The walk-set ground is baked per block, as exported greybox geometry is.
            Mesh ground;
            // The corners already include the block's offset, so this prim is placed with a zero
            // translation; adding ox and oz there would shift it twice. Along z the blocks meet
            // edge to edge: 0 covers -20..20 and 1 covers 20..60.
            ground.grid(ox, oz - L::kGroundHalf, ox + L::kBlockPitch, oz + L::kGroundHalf, 0.0f, options.walk_floor_cell);
            map.place("pawn", map.add_prim("Ground_" + tag, ground), translation(0, 0, 0));
            map.place("pawn", walk_ramp_prim, translation(ox, 0, oz));
            map.place("kill", kill_prim, translation(ox, 0, oz));
            map.place_projectile(glass_prim, translation(ox, 0, oz), S::kGlassClass);
            map.place_projectile(super_grid_prim, translation(ox, 0, oz), 5);
            // The ramp is one shared prim but is placed in each block, so its triangles count
            // again every time round.
            files.walk_set_triangles += ground.triangles() + ground_ramp.triangles();
            files.projectile_set_triangles += glass.triangles();

            Mesh floor;
            // Unlike the ground, the floor is in block coordinates and its node moves it. It stops
            // 1 m inside the block's edges, which leaves a 2 m strip without art floor between
            // neighbours.
            floor.grid(1.0f, -19.0f, 39.0f, 19.0f, L::kArtFloorY, options.art_floor_cell);
            const std::size_t floor_mesh = map.add_mesh("Floor_" + tag, floor, "Sample_M0_Concrete_MI");
            const std::array<float, 3> at = {ox, 0.0f, oz};
            map.add_node("Floor_" + tag + "#f", floor_mesh, at, S::kFloorClass);
            map.add_node("CorridorWall_" + tag + "_L#w", left_mesh, at, S::kWallClass);
            map.add_node("CorridorWall_" + tag + "_R#w", right_mesh, at, S::kWallClass);
            map.add_node("EndWall_" + tag + "#w", end_mesh, at, S::kEndWallClass);
            map.add_node("Stairs_" + tag + "#s", steps_mesh, at, S::kStairsClass);
            map.add_node("Ramp_" + tag + "#r", ramp_mesh, at, S::kFloorClass);
            map.add_node("Bush_" + tag + "#b", bush_mesh, at, S::kBushClass);
            // The two decor nodes carry no block number, since the decor rules of "atrium" go by
            // these names.
            map.add_node("ACUnit_0_A__c1#d", unit_mesh, at, S::kDecorClass);
            map.add_node("ARamp_0_FramePostB__c3#d", post_mesh, at, S::kDecorClass);
            // The decor rules of "atrium" give this post no collision.
            if (options.name == "atrium") dropped += post.triangles();
            // Without a ropes sidecar nothing names the cable, so it is ordinary art.
            map.add_node("RopeCable_" + tag + "#c", cable_mesh, at, options.ropes ? 1 : S::kFloorClass, options.ropes);
        }
    }
    // The writer's count includes the posts, so their triangles come off once per block; under
    // another map name nothing is taken off.
    files.art_triangles = map.art_triangles() - dropped;
    files.cable_triangles = map.cable_triangles();

    map.sidecar_extra() = {
        {"walkSets", {"pawn"}},
        {"killSets", {"kill"}},
        {"slopeClearanceUp", 0.35},
        {"slopeEdgeMargin", 0.1},
    };

    if (options.ropes) {
        // Starts again from 0 and follows the same loop order, so that "rope_3" names the cable
        // placed in block 3. The node's "#c" suffix is left out of that reference.
        block = 0;
        for (int bx = 0; bx < options.blocks_x; ++bx) {
            for (int bz = 0; bz < options.blocks_z; ++bz, ++block) {
                // Ropes have no node to move them, so their points are in map coordinates: bx 1
                // gives x 70.
                const float x = L::kBlockPitch * static_cast<float>(bx) + L::kRopeX;
                const float z = L::kBlockPitch * static_cast<float>(bz) + L::kRopeZ;
                // In the first block the attach volume covers x 28.5..31.5, y 0..6 and z
                // 8.5..11.5, so a player at z 11 is inside it. The interaction line stands 2 m
                // from the rope towards -z, in the direction that player looks.
                map.add_rope({
                    {"label", "rope_" + std::to_string(block)},
                    {"points", {point(x, 0.2f, z), point(x, L::kRopeTop, z)}},
                    {"interactionPoints", {point(x, 0.0f, z - 2.0f), point(x, 5.0f, z - 2.0f)}},
                    {"tuning", {{"runSpeed", 600}, {"allowDetachAnywhere", true}}},
                    {"attachVolume", {{"center", point(x, 3.0f, z)}, {"half", point(1.5f, 3.0f, 1.5f)}}},
                    {"cable", "RopeCable_" + std::to_string(block)},
                });
            }
        }
    }

    const mapgen::MapWriterFiles written = map.write(folder, options.ropes, options.surfaces);
    files.sidecar = written.sidecar;
    files.model = written.model;
    files.ropes = written.ropes;
    files.surfaces = written.surfaces;
    return files;
}

}  // namespace qz::test
