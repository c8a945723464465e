#include "tests/support/test_map.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/base64_text.h"

namespace qz::test {
namespace {

using nlohmann::json;
using L = TestMapLayout;
using S = TestMapSurfaces;

// An indexed triangle mesh in block coordinates.
struct Mesh {
    std::vector<float> positions;
    std::vector<std::uint32_t> indices;

    std::size_t triangles() const { return indices.size() / 3; }

    std::uint32_t vertex(float x, float y, float z) {
        positions.insert(positions.end(), {x, y, z});
        return static_cast<std::uint32_t>(positions.size() / 3 - 1);
    }
    void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) { indices.insert(indices.end(), {a, b, c}); }
    void quad(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        triangle(a, b, c);
        triangle(a, c, d);
    }
    // An axis-aligned box, 12 triangles.
    void box(float x0, float y0, float z0, float x1, float y1, float z1) {
        std::uint32_t v[8];
        for (int k = 0; k < 8; ++k) v[k] = vertex(k & 1 ? x1 : x0, k & 2 ? y1 : y0, k & 4 ? z1 : z0);
        quad(v[0], v[2], v[3], v[1]);  // z0
        quad(v[4], v[5], v[7], v[6]);  // z1
        quad(v[0], v[4], v[6], v[2]);  // x0
        quad(v[1], v[3], v[7], v[5]);  // x1
        quad(v[0], v[1], v[5], v[4]);  // y0
        quad(v[2], v[6], v[7], v[3]);  // y1
    }
    // A flat grid over x0..x1, z0..z1 at height y with square cells of about `cell`.
    void grid(float x0, float z0, float x1, float z1, float y, float cell) {
        const auto nx = static_cast<std::uint32_t>(std::max(1.0f, std::round((x1 - x0) / cell)));
        const auto nz = static_cast<std::uint32_t>(std::max(1.0f, std::round((z1 - z0) / cell)));
        const std::uint32_t first = static_cast<std::uint32_t>(positions.size() / 3);
        for (std::uint32_t i = 0; i <= nx; ++i) {
            for (std::uint32_t k = 0; k <= nz; ++k) {
                vertex(x0 + (x1 - x0) * static_cast<float>(i) / static_cast<float>(nx), y,
                       z0 + (z1 - z0) * static_cast<float>(k) / static_cast<float>(nz));
            }
        }
        for (std::uint32_t i = 0; i < nx; ++i) {
            for (std::uint32_t k = 0; k < nz; ++k) {
                const std::uint32_t a = first + i * (nz + 1) + k;
                quad(a, a + 1, a + nz + 2, a + nz + 1);
            }
        }
    }
    // A ramp rising along +x from (x0, y0) to (x1, y1) over z0..z1.
    void ramp(float x0, float x1, float y0, float y1, float z0, float z1) {
        quad(vertex(x0, y0, z0), vertex(x0, y0, z1), vertex(x1, y1, z1), vertex(x1, y1, z0));
    }
};

// The ramp's rise over its 4 m run: 20 degrees.
const float kRampRise = static_cast<float>(4.0 * std::tan(20.0 * 3.141592653589793 / 180.0));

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

Mesh stairs() {
    Mesh m;
    for (int i = 0; i < L::kSteps; ++i) {
        m.box(L::kStairsX + L::kStepRun * static_cast<float>(i), 0.0f, L::kStairsZ0, L::kPlatformEndX,
              L::kStepRise * static_cast<float>(i + 1), L::kStairsZ1);
    }
    return m;
}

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

// A prim of the collision sidecar.
json prim_json(const std::string& name, const Mesh& mesh) {
    std::vector<double> pos(mesh.positions.begin(), mesh.positions.end());
    return {{"name", name}, {"pos", pos}, {"idx", mesh.indices}, {"tris", mesh.triangles()}};
}

// Three rows of four; a translation.
std::vector<double> translation(float x, float y, float z) {
    return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("Cannot write " + path.string());
}

json point(float x, float y, float z) { return json::array({x, y, z}); }

// One art node of the model, with what the surfaces sidecar says of it.
struct ArtNode {
    std::string name;
    std::size_t mesh = 0;
    std::size_t triangles = 0;
    std::uint8_t walk_class = 5;
    bool cable = false;     // left out of the art
    bool dropped = false;   // decor without collision: counted in the walk table, then dropped
    float x = 0.0f;
    float z = 0.0f;
};

}  // namespace

std::string encode_surface_runs(const std::vector<std::pair<std::uint64_t, std::uint8_t>>& runs) {
    std::string bytes;
    for (const auto& [length, cls] : runs) {
        std::uint64_t n = length;
        do {
            std::uint8_t byte = n & 0x7f;
            n >>= 7;
            if (n != 0) byte |= 0x80;
            bytes.push_back(static_cast<char>(byte));
        } while (n != 0);
        bytes.push_back(static_cast<char>(cls));
    }
    return base64_text(bytes);
}

TestMapFiles write_test_map(const std::filesystem::path& folder, const TestMapOptions& options) {
    TestMapFiles files;
    files.sidecar = folder / (options.name + ".collision.json");
    files.model = folder / (options.name + ".glb");

    // The model: shared meshes placed by node translations, one floor mesh per block.
    GlbBuilder glb;
    const auto mesh_with_material = [&](const std::string& name, const Mesh& mesh, const std::string& material) {
        const std::size_t index = glb.add_triangle_mesh(name, mesh.positions, mesh.indices, options.compression);
        if (!material.empty()) glb.document()["meshes"][index]["primitives"][0]["material"] = glb.add_material(material);
        return index;
    };
    const Mesh left = corridor_wall(-2.2f, -2.0f);
    const Mesh right = corridor_wall(2.0f, 2.2f);
    const Mesh end = end_wall();
    const Mesh steps = stairs();
    const Mesh ramp = art_ramp();
    const Mesh bush = single_box(3.0f, 0.0f, 15.0f, 3.6f, 0.5f, 15.6f);
    const Mesh unit = single_box(25.0f, 0.0f, 14.0f, 26.0f, 1.0f, 15.0f);
    const Mesh post = single_box(27.0f, 0.0f, 14.0f, 27.2f, 2.5f, 14.2f);
    const Mesh cable = single_box(L::kRopeX - 0.03f, 0.2f, L::kRopeZ - 0.03f, L::kRopeX + 0.03f, L::kRopeTop,
                                  L::kRopeZ + 0.03f);
    const std::size_t left_mesh = mesh_with_material("CorridorWallL", left, "Sample_M0_Metal_MI");
    const std::size_t right_mesh = mesh_with_material("CorridorWallR", right, "Sample_M0_Metal_MI");
    const std::size_t end_mesh = mesh_with_material("EndWall", end, "Sample_M0_Impenetrable_MI");
    const std::size_t steps_mesh = mesh_with_material("Stairs", steps, "Sample_M0_Wood_MI");
    const std::size_t ramp_mesh = mesh_with_material("Ramp", ramp, "Sample_M0_Dirt_MI");
    const std::size_t bush_mesh = mesh_with_material("Bush", bush, "");
    const std::size_t unit_mesh = mesh_with_material("ACUnit", unit, "Sample_M0_MetalThin_MI");
    const std::size_t post_mesh = mesh_with_material("Post", post, "Sample_M0_Metal_MI");
    const std::size_t cable_mesh = mesh_with_material("Cable", cable, "");

    std::vector<ArtNode> nodes;
    json prims = json::array();
    json pawn = {{"prim", json::array()}, {"m", json::array()}, {"count", 0}, {"tris", 0}};
    json kill = pawn;
    json projectile = pawn;
    const auto place = [](json& set, std::size_t prim, const std::vector<double>& m, std::size_t tris) {
        set["prim"].push_back(prim);
        for (const double v : m) set["m"].push_back(v);
        set["count"] = set["count"].get<std::size_t>() + 1;
        set["tris"] = set["tris"].get<std::size_t>() + tris;
    };

    Mesh ground_ramp;
    ground_ramp.ramp(L::kRampX0, L::kRampX1, 0.0f, kRampRise, -14.0f, -10.0f);
    prims.push_back(prim_json("WalkRamp", ground_ramp));
    Mesh kill_box;
    kill_box.box(0.0f, -30.0f, -L::kGroundHalf, L::kBlockPitch, L::kKillTop, L::kGroundHalf);
    prims.push_back(prim_json("KillBox", kill_box));
    Mesh glass;
    glass.quad(glass.vertex(20, 0, 16), glass.vertex(24, 0, 16), glass.vertex(24, 3, 16), glass.vertex(20, 3, 16));
    prims.push_back(prim_json("GlassPane", glass));
    Mesh super_grid;
    super_grid.grid(0, 0, 2, 2, 0, 1);
    prims.push_back(prim_json("SuperGrid_Floor", super_grid));
    constexpr std::size_t kWalkRampPrim = 0, kKillPrim = 1, kGlassPrim = 2, kSuperGridPrim = 3;
    std::vector<std::uint8_t> projectile_classes;

    std::vector<std::size_t> roots;
    std::size_t block = 0;
    for (int bx = 0; bx < options.blocks_x; ++bx) {
        for (int bz = 0; bz < options.blocks_z; ++bz, ++block) {
            const float ox = L::kBlockPitch * static_cast<float>(bx);
            const float oz = L::kBlockPitch * static_cast<float>(bz);
            const std::string tag = std::to_string(block);

            // The walk-set ground is baked per block, as exported greybox geometry is.
            Mesh ground;
            ground.grid(ox, oz - L::kGroundHalf, ox + L::kBlockPitch, oz + L::kGroundHalf, 0.0f, options.walk_floor_cell);
            prims.push_back(prim_json("Ground_" + tag, ground));
            place(pawn, prims.size() - 1, translation(0, 0, 0), ground.triangles());
            place(pawn, kWalkRampPrim, translation(ox, 0, oz), ground_ramp.triangles());
            place(kill, kKillPrim, translation(ox, 0, oz), kill_box.triangles());
            place(projectile, kGlassPrim, translation(ox, 0, oz), glass.triangles());
            projectile_classes.push_back(S::kGlassClass);
            place(projectile, kSuperGridPrim, translation(ox, 0, oz), super_grid.triangles());
            projectile_classes.push_back(5);
            files.walk_set_triangles += ground.triangles() + ground_ramp.triangles();
            files.projectile_set_triangles += glass.triangles();

            Mesh floor;
            floor.grid(1.0f, -19.0f, 39.0f, 19.0f, L::kArtFloorY, options.art_floor_cell);
            const std::size_t floor_mesh = mesh_with_material("Floor_" + tag, floor, "Sample_M0_Concrete_MI");
            const auto art = [&](const std::string& name, std::size_t mesh, std::size_t tris, std::uint8_t cls) {
                nodes.push_back({name, mesh, tris, cls, false, false, ox, oz});
            };
            art("Floor_" + tag + "#f", floor_mesh, floor.triangles(), S::kFloorClass);
            art("CorridorWall_" + tag + "_L#w", left_mesh, left.triangles(), S::kWallClass);
            art("CorridorWall_" + tag + "_R#w", right_mesh, right.triangles(), S::kWallClass);
            art("EndWall_" + tag + "#w", end_mesh, end.triangles(), S::kEndWallClass);
            art("Stairs_" + tag + "#s", steps_mesh, steps.triangles(), S::kStairsClass);
            art("Ramp_" + tag + "#r", ramp_mesh, ramp.triangles(), S::kFloorClass);
            art("Bush_" + tag + "#b", bush_mesh, bush.triangles(), S::kBushClass);
            art("ACUnit_0_A__c1#d", unit_mesh, unit.triangles(), S::kDecorClass);
            art("ARamp_0_FramePostB__c3#d", post_mesh, post.triangles(), S::kDecorClass);
            nodes.back().dropped = options.name == "atrium";
            // Without a ropes sidecar nothing names the cable, so it is ordinary art.
            nodes.push_back({"RopeCable_" + tag + "#c", cable_mesh, cable.triangles(), S::kFloorClass, options.ropes,
                             false, ox, oz});
        }
    }

    std::vector<std::pair<std::uint64_t, std::uint8_t>> walk_runs;
    for (const ArtNode& node : nodes) {
        roots.push_back(glb.add_node({{"name", node.name}, {"mesh", node.mesh}, {"translation", {node.x, 0, node.z}}}));
        if (node.cable) {
            files.cable_triangles += node.triangles;
            continue;
        }
        walk_runs.emplace_back(node.triangles, node.walk_class);
        if (!node.dropped) files.art_triangles += node.triangles;
    }
    glb.set_scene(roots);
    write_file(files.model, glb.build());

    const json sidecar = {
        {"space", "studio-m"},
        {"map", options.name},
        {"walkSets", {"pawn"}},
        {"killSets", {"kill"}},
        {"slopeClearanceUp", 0.35},
        {"slopeEdgeMargin", 0.1},
        {"sets", {{"pawn", pawn}, {"kill", kill}, {"projectile", projectile}}},
        {"prims", prims},
    };
    write_file(files.sidecar, sidecar.dump());

    if (options.ropes) {
        files.ropes = folder / (options.name + ".ropes.json");
        json ropes = json::array();
        block = 0;
        for (int bx = 0; bx < options.blocks_x; ++bx) {
            for (int bz = 0; bz < options.blocks_z; ++bz, ++block) {
                const float x = L::kBlockPitch * static_cast<float>(bx) + L::kRopeX;
                const float z = L::kBlockPitch * static_cast<float>(bz) + L::kRopeZ;
                ropes.push_back({
                    {"label", "rope_" + std::to_string(block)},
                    {"points", {point(x, 0.2f, z), point(x, L::kRopeTop, z)}},
                    {"interactionPoints", {point(x, 0.0f, z - 2.0f), point(x, 5.0f, z - 2.0f)}},
                    {"tuning", {{"runSpeed", 600}, {"allowDetachAnywhere", true}}},
                    {"attachVolume", {{"center", point(x, 3.0f, z)}, {"half", point(1.5f, 3.0f, 1.5f)}}},
                    {"cable", "RopeCable_" + std::to_string(block)},
                });
            }
        }
        write_file(files.ropes, json{{"ropes", ropes}}.dump());
    }

    if (options.surfaces) {
        files.surfaces = folder / (options.name + ".surfaces.json");
        std::uint64_t art_count = 0;
        for (const auto& run : walk_runs) art_count += run.first;
        json surfaces = {
            {"v", 1},
            {"map", options.name},
            {"projectile", projectile_classes},
            {"walk", {{"tris", art_count}, {"runs", encode_surface_runs(walk_runs)}}},
        };
        if (files.cable_triangles != 0) {
            surfaces["cable"] = {{"tris", files.cable_triangles}, {"runs", encode_surface_runs({{files.cable_triangles, 1}})}};
        }
        write_file(files.surfaces, surfaces.dump());
    }
    return files;
}

}  // namespace qz::test
