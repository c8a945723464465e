#include "tools/mapgen/sample_maps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/mapgen/map_writer.h"

namespace qz::mapgen {
namespace {

using nlohmann::json;

// A material of the built-in material table and the class the surfaces
// sidecar gives its triangles: 1 and 2 let sight through (foliage, glass,
// screens), 3 to 6 are penetrable walls of rising resistance, 7 stops shots.
struct Surface {
    const char* material;
    std::uint8_t surface_class;
};
constexpr Surface kConcrete{"Sample_M0_Concrete_MI", 5};
constexpr Surface kCobblestone{"Sample_M0_Cobblestone_MI", 5};
constexpr Surface kGravel{"Sample_M0_Gravel_MI", 5};
constexpr Surface kDirt{"Sample_M0_Dirt_MI", 5};
constexpr Surface kImpenetrable{"Sample_M0_Impenetrable_MI", 7};
constexpr Surface kMetal{"Sample_M0_Metal_MI", 4};
constexpr Surface kWood{"Sample_M0_Wood_MI", 3};
constexpr Surface kTree{"Sample_M0_Tree_MI", 3};
constexpr Surface kLeaves{"Sample_M0_CrunchyLeaves_MI", 1};
constexpr Surface kScreen{"Sample_M0_PlasticHollow_MI", 2};
constexpr Surface kMetalThin{"Sample_M0_MetalThin_MI", 2};

constexpr float kArtFloorLift = 0.02f;  // art floors lie just above the walk ground, as exported
constexpr double kPi = 3.141592653589793;

// Yaw ranges (radians) facing along an axis; forward is (-sin yaw, -cos yaw).
constexpr std::array<double, 2> kFacePlusX = {-2.2, -0.9};
constexpr std::array<double, 2> kFaceMinusX = {0.9, 2.2};
constexpr std::array<double, 2> kFaceMinusZ = {-0.6, 0.6};
constexpr std::array<double, 2> kFacePlusZ = {2.5, 3.8};

json point(float x, float y, float z) { return json::array({x, y, z}); }

// One map under construction: art nodes each with their own box mesh or a
// shared one, the walk ground as sidecar prims with an art floor above it,
// kill boxes, glass in the projectile set, ropes with their cables.
class Arena {
public:
    explicit Arena(const std::string& name) : map_(name) {
        map_.sidecar_extra() = {
            {"walkSets", {"pawn"}},
            {"killSets", {"kill"}},
            {"slopeClearanceUp", 0.35},
            {"slopeEdgeMargin", 0.1},
        };
    }

    // A mesh that several nodes place.
    std::size_t mesh(const std::string& name, const Mesh& mesh, Surface surface) {
        return map_.add_mesh(name, mesh, surface.material);
    }
    void node(const std::string& label, std::size_t mesh, float x, float y, float z, Surface surface) {
        map_.add_node(label, mesh, {x, y, z}, surface.surface_class);
    }

    // A box of its own, placed at the origin.
    void box(const std::string& label, Surface surface, float x0, float y0, float z0, float x1, float y1, float z1) {
        Mesh m;
        m.box(x0, y0, z0, x1, y1, z1);
        node(label, mesh(label.substr(0, label.find('#')), m, surface), 0.0f, 0.0f, 0.0f, surface);
    }

    // Flights of steps of `rise` by `run` climbing from `start` toward `end`
    // along x (or z), each step a box reaching the flight's end, over the
    // cross range c0..c1.
    void stairs_x(const std::string& label, Surface surface, float start, float end, float rise, int steps,
                  float c0, float c1) {
        const float run = (end - start) / static_cast<float>(steps);
        Mesh m;
        for (int i = 0; i < steps; ++i) {
            const float from = start + run * static_cast<float>(i);
            m.box(std::min(from, end), 0.0f, c0, std::max(from, end), rise * static_cast<float>(i + 1), c1);
        }
        node(label, mesh(label.substr(0, label.find('#')), m, surface), 0.0f, 0.0f, 0.0f, surface);
    }
    void stairs_z(const std::string& label, Surface surface, float start, float end, float rise, int steps,
                  float c0, float c1) {
        const float run = (end - start) / static_cast<float>(steps);
        Mesh m;
        for (int i = 0; i < steps; ++i) {
            const float from = start + run * static_cast<float>(i);
            m.box(c0, 0.0f, std::min(from, end), c1, rise * static_cast<float>(i + 1), std::max(from, end));
        }
        node(label, mesh(label.substr(0, label.find('#')), m, surface), 0.0f, 0.0f, 0.0f, surface);
    }

    // Walk ground at height y: a walk-set grid of 4 m cells with an art
    // floor of 2 m cells just above it, which the terrain-art filter removes
    // again from the walk collision.
    void ground(const std::string& label, Surface surface, float x0, float z0, float x1, float z1, float y = 0.0f) {
        Mesh walk;
        walk.grid(x0, z0, x1, z1, y, 4.0f);
        map_.place("pawn", map_.add_prim("Ground_" + label, walk), translation(0, 0, 0));
        Mesh art;
        art.grid(x0, z0, x1, z1, y + kArtFloorLift, 2.0f);
        node("Floor_" + label + "#f", mesh("Floor_" + label, art, surface), 0.0f, 0.0f, 0.0f, surface);
    }

    // A walk ramp (sidecar prim) rising along x with its art 0.05 above it.
    void ramp_x(const std::string& label, Surface surface, float x0, float x1, float y0, float y1, float z0, float z1) {
        Mesh walk;
        walk.ramp(x0, x1, y0, y1, z0, z1);
        map_.place("pawn", map_.add_prim("WalkRamp_" + label, walk), translation(0, 0, 0));
        Mesh art;
        art.ramp(x0, x1, y0 + 0.05f, y1 + 0.05f, z0, z1);
        node("Ramp_" + label + "#r", mesh("Ramp_" + label, art, surface), 0.0f, 0.0f, 0.0f, surface);
    }

    // A kill volume (one kill-set instance).
    void kill(const std::string& label, float x0, float y0, float z0, float x1, float y1, float z1) {
        Mesh m;
        m.box(x0, y0, z0, x1, y1, z1);
        map_.place("kill", map_.add_prim("Kill_" + label, m), translation(0, 0, 0));
    }

    // A glass pane in the plane x = x (z0..z1, y0..y1): shots and sight
    // meet it in the projectile set (class 2: sight passes), and a thin
    // walk-set blocker keeps players out of it.
    void glass_x(const std::string& label, float x, float z0, float z1, float y0, float y1) {
        Mesh pane;
        pane.quad(pane.vertex(x, y0, z0), pane.vertex(x, y0, z1), pane.vertex(x, y1, z1), pane.vertex(x, y1, z0));
        map_.place_projectile(map_.add_prim("Glass_" + label, pane), translation(0, 0, 0), 2);
        Mesh blocker;
        blocker.box(x - 0.05f, y0, z0, x + 0.05f, y1, z1);
        map_.place("pawn", map_.add_prim("GlassBlocker_" + label, blocker), translation(0, 0, 0));
    }

    // A rope up to a ledge: from (x, bottom, z) straight up to `top`, then
    // across to (over_x, top, over_z) above the ledge, where a climber who
    // reaches the end is let go. It is taken facing the ledge from the other
    // side (the aim line stands 2 m beyond it, toward the ledge), and its
    // cable mesh is left out of the collision by name.
    void rope(const std::string& label, float x, float z, float bottom, float top, float over_x, float over_z) {
        Mesh cable;
        cable.box(x - 0.03f, bottom, z - 0.03f, x + 0.03f, top, z + 0.03f);
        const std::size_t cable_mesh = map_.add_mesh("Cable_" + label, cable, "");
        map_.add_node("RopeCable_" + label + "#k", cable_mesh, {0.0f, 0.0f, 0.0f}, 1, true);
        const float dx = over_x - x;
        const float dz = over_z - z;
        const float reach = std::sqrt(dx * dx + dz * dz);
        const float aim_x = x + 2.0f * dx / reach;
        const float aim_z = z + 2.0f * dz / reach;
        const float middle = (bottom + top) / 2.0f;
        map_.add_rope({
            {"label", "rope_" + label},
            {"points", {point(x, bottom, z), point(x, top, z), point(over_x, top, over_z)}},
            {"interactionPoints", {point(aim_x, 0.0f, aim_z), point(aim_x, top, aim_z)}},
            {"tuning", {{"runSpeed", 600}, {"allowDetachAnywhere", true}}},
            {"attachVolume", {{"center", point(x, middle, z)}, {"half", point(1.5f, middle, 1.5f)}}},
            {"cable", "RopeCable_" + label},
        });
    }

    // Impenetrable outer walls around x0..x1, z0..z1, `height` tall.
    void perimeter(float x0, float z0, float x1, float z1, float height) {
        box("OuterWall_N#w", kImpenetrable, x0 - 0.5f, 0.0f, z1, x1 + 0.5f, height, z1 + 0.5f);
        box("OuterWall_S#w", kImpenetrable, x0 - 0.5f, 0.0f, z0 - 0.5f, x1 + 0.5f, height, z0);
        box("OuterWall_W#w", kImpenetrable, x0 - 0.5f, 0.0f, z0, x0, height, z1);
        box("OuterWall_E#w", kImpenetrable, x1, 0.0f, z0, x1 + 0.5f, height, z1);
    }

    MapWriterFiles write(const std::filesystem::path& folder) const { return map_.write(folder, true, true); }

private:
    MapWriter map_;
};

// A crate of `size` metres standing on the floor with its base centred on the node.
Mesh crate(float size, float height) {
    Mesh m;
    m.box(-size / 2, 0.0f, -size / 2, size / 2, height, size / 2);
    return m;
}

// ---------------------------------------------------------------------------
// atrium: an indoor hall of 64 x 40 m. Spawn halls at both ends; three lanes
// along x divided by two long walls with doorways (metal and concrete,
// penetrable); a raised dais in the middle with stairs on both sides; a
// balcony on the north wall reached by a rope; a glass partition in the
// north lane and a bamboo screen in the south lane; crates for cover;
// impenetrable pillars and outer walls.

void build_atrium(Arena& a) {
    a.ground("Hall", kConcrete, -32.0f, -20.0f, 32.0f, 20.0f);
    a.kill("Below", -40.0f, -30.0f, -28.0f, 40.0f, -10.0f, 28.0f);
    a.perimeter(-32.0f, -20.0f, 32.0f, 20.0f, 8.0f);

    // Lane walls at z = +-6 with doorways at |x| 10..12; the middle runs are concrete.
    for (const float z : {6.0f, -6.0f}) {
        const std::string side = z > 0 ? "N" : "S";
        a.box("LaneWall_" + side + "W#w", kMetal, -20.0f, 0.0f, z - 0.2f, -12.0f, 3.5f, z + 0.2f);
        a.box("LaneWall_" + side + "M#w", {"Sample_M0_Concrete_MI", 6}, -10.0f, 0.0f, z - 0.2f, 10.0f, 3.5f, z + 0.2f);
        a.box("LaneWall_" + side + "E#w", kMetal, 12.0f, 0.0f, z - 0.2f, 20.0f, 3.5f, z + 0.2f);
    }

    // The dais: a 1.6 m platform with seven steps of 0.2 m on either side.
    a.box("Dais#s", kWood, -3.4f, 0.0f, -2.5f, 3.4f, 1.6f, 2.5f);
    a.stairs_x("DaisStairs_W#s", kWood, -6.2f, -3.4f, 0.2f, 7, -1.5f, 1.5f);
    a.stairs_x("DaisStairs_E#s", kWood, 6.2f, 3.4f, 0.2f, 7, -1.5f, 1.5f);

    // Impenetrable pillars in the middle lane.
    a.box("Pillar_W#w", kImpenetrable, -9.5f, 0.0f, -0.5f, -8.5f, 6.0f, 0.5f);
    a.box("Pillar_E#w", kImpenetrable, 8.5f, 0.0f, -0.5f, 9.5f, 6.0f, 0.5f);

    // The balcony along the north wall, 4 m up, and the rope that reaches it.
    a.box("Balcony#s", kConcrete, -6.0f, 3.7f, 16.5f, 6.0f, 4.0f, 20.0f);
    a.rope("Balcony", 0.0f, 15.6f, 0.2f, 4.6f, 0.0f, 17.6f);

    // A glass partition across the north lane and a bamboo screen across the south lane.
    a.glass_x("North", 0.0f, 8.0f, 14.0f, 0.0f, 3.0f);
    a.box("Bamboo_S#p", kLeaves, -0.6f, 0.0f, -16.0f, 0.6f, 2.5f, -9.0f);

    // Crates (one shared mesh) for cover in the lanes and the halls.
    const std::size_t crate_mesh = a.mesh("Crate", crate(1.2f, 1.2f), kWood);
    const std::array<std::array<float, 2>, 12> crates = {{
        {-14.0f, 12.0f}, {-7.0f, 17.0f}, {8.0f, 10.0f}, {14.0f, 13.0f},
        {-14.0f, -12.0f}, {-6.0f, -8.0f}, {6.0f, -17.0f}, {14.0f, -12.0f},
        {-15.0f, 3.0f}, {15.0f, -3.0f}, {-23.0f, 6.0f}, {23.0f, -6.0f},
    }};
    for (std::size_t i = 0; i < crates.size(); ++i) {
        a.node("Crate_" + std::to_string(i) + "#c", crate_mesh, crates[i][0], 0.0f, crates[i][1], kWood);
    }
    // A taller metal locker block in each hall.
    a.box("Locker_W#c", kMetal, -31.5f, 0.0f, 7.0f, -30.0f, 2.2f, 9.0f);
    a.box("Locker_E#c", kMetal, 30.0f, 0.0f, -9.0f, 31.5f, 2.2f, -7.0f);

    // Decor the built-in decor rules know: players pass through the cooling
    // unit (bullets do not), the frame post has no collision at all.
    a.box("ACUnit_0_A__c1#d", kMetalThin, -31.5f, 0.0f, -19.5f, -30.5f, 1.0f, -18.5f);
    a.box("ARamp_0_FramePostB__c3#d", kMetal, 30.6f, 0.0f, 18.6f, 30.8f, 2.5f, 18.8f);
}

// ---------------------------------------------------------------------------
// bonsai: a walled garden of 56 x 48 m. Yards at the west and east ends; a
// gatehouse of wooden walls before the west yard; a raised stone terrace in
// the middle with a ramp on each side and stairs from the north, crowned by
// the bonsai (impenetrable planter, trunk, foliage canopy); a pavilion deck
// on the east side with stairs and a roof on posts; paper screens on the
// north lawn; a pit in the south lawn with a kill volume, crossed by a
// bridge; bamboo hedges; a ledge on the west wall reached by a rope.

void build_bonsai(Arena& a) {
    // The lawns, less the pit (x -6..6, z -20..-14).
    a.ground("North", kGravel, -28.0f, -14.0f, 28.0f, 24.0f);
    a.ground("South", kGravel, -28.0f, -24.0f, 28.0f, -20.0f);
    a.ground("PitWest", kGravel, -28.0f, -20.0f, -6.0f, -14.0f);
    a.ground("PitEast", kGravel, 6.0f, -20.0f, 28.0f, -14.0f);
    a.kill("Below", -36.0f, -30.0f, -32.0f, 36.0f, -10.0f, 32.0f);
    a.kill("Pit", -6.0f, -10.0f, -20.0f, 6.0f, -1.0f, -14.0f);
    a.perimeter(-28.0f, -24.0f, 28.0f, 24.0f, 8.0f);

    // The pit's walls and the bridge across it.
    a.box("PitWall_N#w", kCobblestone, -6.0f, -6.0f, -14.0f, 6.0f, 0.0f, -13.6f);
    a.box("PitWall_S#w", kCobblestone, -6.0f, -6.0f, -20.4f, 6.0f, 0.0f, -20.0f);
    a.box("PitWall_W#w", kCobblestone, -6.4f, -6.0f, -20.0f, -6.0f, 0.0f, -14.0f);
    a.box("PitWall_E#w", kCobblestone, 6.0f, -6.0f, -20.0f, 6.4f, 0.0f, -14.0f);
    a.box("Bridge#s", kWood, -1.5f, -0.2f, -20.5f, 1.5f, 0.1f, -13.5f);

    // The terrace, 1.2 m up, with ramps west and east and stairs from the north.
    a.box("Terrace#s", kCobblestone, -8.0f, 0.0f, -8.0f, 8.0f, 1.2f, 8.0f);
    a.ramp_x("TerraceW", kDirt, -12.0f, -8.0f, 0.0f, 1.2f, -2.0f, 2.0f);
    a.ramp_x("TerraceE", kDirt, 8.0f, 12.0f, 1.2f, 0.0f, -2.0f, 2.0f);
    a.stairs_z("TerraceStairs#s", kCobblestone, 10.0f, 8.0f, 0.2f, 5, -2.0f, 2.0f);

    // The bonsai on the terrace.
    a.box("Planter#w", kImpenetrable, -1.5f, 1.2f, -1.5f, 1.5f, 2.0f, 1.5f);
    a.box("Trunk#p", kTree, -0.4f, 2.0f, -0.4f, 0.4f, 4.5f, 0.4f);
    a.box("Canopy#p", kLeaves, -3.0f, 3.5f, -3.0f, 3.0f, 5.5f, 3.0f);

    // The pavilion: a deck 2.4 m up with stairs from the west, a roof on four posts.
    a.box("PavilionDeck#s", kWood, 16.0f, 0.0f, 8.0f, 24.0f, 2.4f, 16.0f);
    a.stairs_x("PavilionStairs#s", kWood, 12.7f, 16.0f, 0.2f, 11, 10.0f, 14.0f);
    const std::size_t post_mesh = a.mesh("PavilionPost", crate(0.4f, 2.6f), kImpenetrable);
    const std::array<std::array<float, 2>, 4> posts = {{{16.2f, 8.2f}, {23.8f, 8.2f}, {16.2f, 15.8f}, {23.8f, 15.8f}}};
    for (std::size_t i = 0; i < posts.size(); ++i) {
        a.node("PavilionPost_" + std::to_string(i) + "#w", post_mesh, posts[i][0], 2.4f, posts[i][1], kImpenetrable);
    }
    a.box("PavilionRoof#w", kWood, 15.5f, 5.0f, 7.5f, 24.5f, 5.3f, 16.5f);

    // The gatehouse: wooden walls before the west yard with a gate in the middle.
    a.box("Gatehouse_N#w", kWood, -20.0f, 0.0f, 2.0f, -19.7f, 3.0f, 12.0f);
    a.box("Gatehouse_S#w", kWood, -20.0f, 0.0f, -12.0f, -19.7f, 3.0f, -2.0f);

    // Paper screens on the north lawn (sight passes, players and shots are stopped or slowed).
    a.box("Screen_W#w", kScreen, -10.0f, 0.0f, 14.0f, -4.0f, 2.2f, 14.1f);
    a.box("Screen_E#w", kScreen, 4.0f, 0.0f, 14.0f, 10.0f, 2.2f, 14.1f);

    // Bamboo hedges on the south lawn.
    a.box("Hedge_W#p", kLeaves, -16.0f, 0.0f, -11.0f, -12.0f, 2.5f, -10.4f);
    a.box("Hedge_E#p", kLeaves, 12.0f, 0.0f, -11.0f, 16.0f, 2.5f, -10.4f);

    // Stone lanterns for cover (one shared mesh).
    const std::size_t lantern_mesh = a.mesh("Lantern", crate(1.0f, 1.4f), kCobblestone);
    const std::array<std::array<float, 2>, 8> lanterns = {{
        {-14.0f, 6.0f}, {-14.0f, -6.0f}, {14.0f, 4.0f}, {14.0f, -6.0f},
        {-10.0f, 19.0f}, {10.0f, 20.0f}, {-20.0f, -18.0f}, {20.0f, -18.0f},
    }};
    for (std::size_t i = 0; i < lanterns.size(); ++i) {
        a.node("Lantern_" + std::to_string(i) + "#c", lantern_mesh, lanterns[i][0], 0.0f, lanterns[i][1], kCobblestone);
    }

    // The ledge on the west wall, 4.5 m up, and the rope beside it.
    a.box("Ledge#s", kConcrete, -28.0f, 0.0f, 14.0f, -25.0f, 4.5f, 22.0f);
    a.rope("Ledge", -24.2f, 18.0f, 0.2f, 5.0f, -26.4f, 18.0f);
}

// ---------------------------------------------------------------------------
// Scene lists.

json area(std::array<double, 3> p0, std::array<double, 3> p1, std::array<double, 2> yaw) {
    return {{"spawn", {{"area", {p0, p1}}, {"yaw", yaw}}}};
}

json setup(const std::string& id, json attacker, json defender, double freeze, double time_limit) {
    return {{"id", id},
            {"sides", {{"attacker", std::move(attacker)}, {"defender", std::move(defender)}}},
            {"freezeSeconds", freeze},
            {"timeLimit", time_limit}};
}

// Smokes stand off the walk ground's 4 m grid lines: a floor cast from a
// point exactly on a collision node's bound does not enter that node.
json smoke(const char* agent, double x, double y, double z, double delay) {
    json s = {{"agent", agent}, {"x", x}, {"y", y}, {"z", z}};
    if (delay != 0.0) s["delay"] = delay;
    return s;
}

json scene_file(const std::string& map, std::uint64_t revision, json setups) {
    return {{"map", map}, {"revision", revision}, {"setups", std::move(setups)}};
}

json atrium_scenes() {
    const json west_hall = area({-29, 0, -3}, {-25, 0, 3}, kFacePlusX);
    const json east_hall = area({25, 0, -3}, {29, 0, 3}, kFaceMinusX);
    const json west_north = area({-29, 0, 10}, {-25, 0, 16}, kFacePlusX);
    const json east_north = area({25, 0, 10}, {29, 0, 16}, kFaceMinusX);
    const json west_south = area({-29, 0, -16}, {-25, 0, -10}, kFacePlusX);
    const json east_south = area({25, 0, -16}, {29, 0, -10}, kFaceMinusX);

    json setups = json::array();
    setups.push_back(setup("atrium-halls", west_hall, east_hall, 3, 40));
    setups.push_back(setup("atrium-north-lane", west_north, east_north, 3, 40));
    setups.push_back(setup("atrium-south-lane", west_south, east_south, 3, 40));
    json flank = setup("atrium-north-flank", west_hall, east_north, 3, 45);
    flank["playerSide"] = "attacker";
    setups.push_back(std::move(flank));
    json dais = setup("atrium-dais", area({-1.5, 1.6, -1.5}, {1.5, 1.6, 1.5}, kFacePlusX), east_hall, 4, 40);
    dais["playerSide"] = "defender";
    setups.push_back(std::move(dais));
    setups.push_back(setup("atrium-balcony", west_north,
                           area({-5, 4, 17.2}, {5, 4, 19.2}, {0.4, 1.8}), 4, 45));
    setups.push_back(setup("atrium-glass", area({-6, 0, 9}, {-3, 0, 13}, kFacePlusX),
                           area({3, 0, 9}, {6, 0, 13}, kFaceMinusX), 3, 30));
    setups.push_back(setup("atrium-bamboo", area({-6, 0, -15}, {-3, 0, -11}, kFacePlusX),
                           area({3, 0, -15}, {6, 0, -11}, kFaceMinusX), 3, 30));
    json smoked = setup("atrium-smoked-halls", west_hall, east_hall, 4, 45);
    smoked["smokes"] = {smoke("shade", -6, 1, 0, 0), smoke("sulfur", 7, 1, 2, 4)};
    smoked["weight"] = 0.5;
    setups.push_back(std::move(smoked));
    setups.push_back(setup("atrium-mid-lane", area({-20, 0, -2}, {-17, 0, 2}, kFacePlusX),
                           area({17, 0, -2}, {20, 0, 2}, kFaceMinusX), 3, 40));
    return scene_file("atrium", 1, std::move(setups));
}

json atrium_drafts() {
    json setups = json::array();
    // An authored box area: fitting flattens it onto the hall floor.
    setups.push_back(setup("atrium-draft-doorways", area({-17, 0, 7}, {-15, 0.5, 9}, kFacePlusX),
                           area({15, 0, -9}, {17, 0.5, -7}, kFaceMinusX), 3, 35));
    json smoked = setup("atrium-draft-smoked-north-lane", area({-29, 0, 10}, {-25, 0, 16}, kFacePlusX),
                        area({25, 0, 10}, {29, 0, 16}, kFaceMinusX), 4, 45);
    smoked["smokes"] = {smoke("thistle", 1, 1, 7, 2), smoke("gale", -8.5, 1, 13.5, 2)};
    setups.push_back(std::move(smoked));
    return scene_file("atrium", 0, std::move(setups));
}

json bonsai_scenes() {
    const json west_yard = area({-26, 0, -4}, {-22, 0, 4}, kFacePlusX);
    const json east_yard = area({22, 0, -4}, {26, 0, 4}, kFaceMinusX);
    const json deck = area({17, 2.4, 9}, {23, 2.4, 15}, kFaceMinusX);
    const json west_lawn = area({-20, 0, 16}, {-16, 0, 20}, kFacePlusX);
    const json east_lawn = area({16, 0, 18}, {20, 0, 22}, kFaceMinusX);
    const json west_south = area({-18, 0, -17}, {-15, 0, -13}, kFacePlusX);
    const json east_south = area({15, 0, -17}, {18, 0, -13}, kFaceMinusX);

    json setups = json::array();
    setups.push_back(setup("bonsai-yards", west_yard, east_yard, 3, 40));
    setups.push_back(setup("bonsai-terrace", area({-6, 1.2, -6}, {-3, 1.2, -3}, kFacePlusX), deck, 4, 40));
    json pavilion = setup("bonsai-pavilion", west_yard, deck, 3, 45);
    pavilion["playerSide"] = "attacker";
    setups.push_back(std::move(pavilion));
    setups.push_back(setup("bonsai-ledge", area({-27.4, 4.5, 15}, {-25.6, 4.5, 21}, kFacePlusX), east_yard, 4, 45));
    setups.push_back(setup("bonsai-north-lawn", west_lawn, east_lawn, 3, 40));
    setups.push_back(setup("bonsai-south-lawn", west_south, east_south, 3, 40));
    json bridge = setup("bonsai-bridge", area({-0.6, 0.1, -19}, {0.6, 0.1, -15}, kFacePlusX),
                        area({16, 0, -22}, {20, 0, -20.5}, kFaceMinusX), 3, 35);
    bridge["playerSide"] = "defender";
    setups.push_back(std::move(bridge));
    setups.push_back(setup("bonsai-screens", area({-8, 0, 16}, {-5, 0, 19}, kFaceMinusZ),
                           area({-8, 0, 9}, {-5, 0, 12}, kFacePlusZ), 3, 30));
    json smoked = setup("bonsai-smoked-yards", west_yard, east_yard, 4, 45);
    smoked["smokes"] = {smoke("gale", -10, 1, 0, 0), smoke("shade", 0, 2.5, -6, 3)};
    smoked["weight"] = 2;
    setups.push_back(std::move(smoked));
    return scene_file("bonsai", 1, std::move(setups));
}

json bonsai_drafts() {
    json setups = json::array();
    setups.push_back(setup("bonsai-draft-terrace-north", area({2, 1.2, 4}, {6, 1.2, 6.5}, kFaceMinusZ),
                           area({-3, 0, 16}, {3, 0, 19}, kFaceMinusZ), 3, 35));
    json smoked = setup("bonsai-draft-smoked-lawns", area({-20, 0, 16}, {-16, 0, 20}, kFacePlusX),
                        area({15, 0, -17}, {18, 0, -13}, kFaceMinusX), 4, 45);
    smoked["smokes"] = {smoke("sulfur", 1, 1.5, 10.5, 1)};
    setups.push_back(std::move(smoked));
    return scene_file("bonsai", 0, std::move(setups));
}

// A spawn scenario document: scene.doc.playerSpawn with the feet position and yaw.
json spawn_document(const std::string& map, int index, double x, double y, double z, double yaw) {
    return {{"scene",
             {{"doc",
               {{"name", map + " spawn " + std::to_string(index)},
                {"playerSpawn", {{"position", {{"x", x}, {"y", y}, {"z", z}}}, {"yaw", yaw}}}}}}}};
}

struct SampleMap {
    std::string name;
    void (*build)(Arena&);
    json (*scenes)();
    json (*drafts)();
    std::array<std::array<double, 4>, 2> spawns;  // x, y, z, yaw
};

const std::vector<SampleMap>& sample_maps() {
    static const std::vector<SampleMap> maps = {
        {"atrium", build_atrium, atrium_scenes, atrium_drafts,
         {{{-27.0, 0.0, 0.0, -kPi / 2}, {27.0, 0.0, 0.0, kPi / 2}}}},
        {"bonsai", build_bonsai, bonsai_scenes, bonsai_drafts,
         {{{-24.0, 0.0, 0.0, -kPi / 2}, {24.0, 0.0, 0.0, kPi / 2}}}},
    };
    return maps;
}

// Whether a value prints on one line: scalars, and arrays without objects.
bool inline_value(const json& value) {
    if (value.is_object()) return false;
    if (!value.is_array()) return true;
    for (const json& element : value) {
        if (!inline_value(element)) return false;
    }
    return true;
}

void print(std::string& out, const json& value, int depth) {
    if (value.is_array() && inline_value(value)) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) out += ", ";
            print(out, value[i], depth);
        }
        out += ']';
        return;
    }
    if (!value.is_array() && !value.is_object()) {
        out += value.dump();
        return;
    }
    const std::string indent(static_cast<std::size_t>(2 * (depth + 1)), ' ');
    out += value.is_object() ? "{\n" : "[\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out += indent;
        if (value.is_object()) out += json(it.key()).dump() + ": ";
        print(out, it.value(), depth + 1);
    }
    out += '\n' + std::string(static_cast<std::size_t>(2 * depth), ' ') + (value.is_object() ? '}' : ']');
}

// Documents people read and diff: objects one member a line with a
// two-space indent, arrays of numbers on one line, a final line break.
std::string pretty(const json& document) {
    std::string out;
    print(out, document, 0);
    return out + "\n";
}

}  // namespace

std::vector<std::string> sample_map_names() {
    std::vector<std::string> names;
    for (const SampleMap& map : sample_maps()) names.push_back(map.name);
    return names;
}

SampleMapPaths sample_map_paths(const std::string& map) {
    const std::filesystem::path folder = map;
    SampleMapPaths paths;
    for (const char* suffix : {".collision.json", ".glb", ".ropes.json", ".surfaces.json"}) {
        paths.terrain.push_back(folder / (map + suffix));
    }
    for (const char* suffix : {"-spawn-0.json", "-spawn-1.json"}) {
        paths.spawns.push_back(folder / "scenarios" / (map + suffix));
    }
    return paths;
}

std::vector<std::filesystem::path> write_sample_content(const std::filesystem::path& root) {
    const std::filesystem::path maps_folder = std::filesystem::path("assets-local") / "server-maps";
    const std::filesystem::path duels_folder = std::filesystem::path("data") / "duels";
    std::filesystem::create_directories(root / duels_folder);

    std::vector<std::filesystem::path> written;
    for (const SampleMap& map : sample_maps()) {
        const SampleMapPaths paths = sample_map_paths(map.name);
        const std::filesystem::path folder = root / maps_folder / map.name;
        std::filesystem::create_directories(folder / "scenarios");

        Arena arena(map.name);
        map.build(arena);
        arena.write(folder);
        for (const auto& path : paths.terrain) written.push_back(maps_folder / path);

        for (int i = 0; i < 2; ++i) {
            const auto& [x, y, z, yaw] = map.spawns[static_cast<std::size_t>(i)];
            const std::filesystem::path path = maps_folder / paths.spawns[static_cast<std::size_t>(i)];
            write_file(root / path, pretty(spawn_document(map.name, i, x, y, z, yaw)));
            written.push_back(path);
        }

        const std::filesystem::path scenes = duels_folder / (map.name + ".json");
        write_file(root / scenes, pretty(map.scenes()));
        written.push_back(scenes);
        const std::filesystem::path drafts = duels_folder / (map.name + ".draft.json");
        write_file(root / drafts, pretty(map.drafts()));
        written.push_back(drafts);
    }
    return written;
}

}  // namespace qz::mapgen
