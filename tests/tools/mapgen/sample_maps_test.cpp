// The committed sample content is exactly what the generator writes, and it
// loads the way the server loads it.

#include "tools/mapgen/sample_maps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "common/json_file.h"
#include "net/duel/spawn_area.h"
#include "sim/movement/movement_rules.h"
#include "sim/movement/player_step.h"
#include "tests/support/loaded_map.h"
#include "tests/support/temp_dir.h"

namespace qz::mapgen {
namespace {

// Must stay above kMaps, which is built from it: constants in one file are initialised in the
// order they are written.
const std::filesystem::path kSource = QZ_SOURCE_DIR;
const std::filesystem::path kMaps = kSource / "assets-local" / "server-maps";

// Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string,
// so callers check that it exists before they compare.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Checks both directions: what the generator writes is in the source tree unchanged, and the maps'
// folders hold nothing beyond it. The returned paths are relative, so one path finds the fresh
// copy under the temporary folder and the committed one under kSource.
TEST(SampleContentTest, TheCommittedFilesAreWhatTheGeneratorWrites) {
    const test::TempDir dir;
    const auto written = write_sample_content(dir.path());
    // An empty list would let the loop below pass without comparing anything.
    ASSERT_FALSE(written.empty());
    for (const auto& path : written) {
        ASSERT_TRUE(std::filesystem::is_regular_file(kSource / path)) << path << " is not committed";
        // Compared inside EXPECT_TRUE so that a mismatch prints the message and not the contents
        // of two binary files.
        EXPECT_TRUE(read_bytes(dir.path() / path) == read_bytes(kSource / path))
            << path << " differs from the generator's output; run build/release/write_sample_content";
    }

    // Nothing else lies in the maps' folders (a content manifest would list it).
    std::set<std::filesystem::path> expected(written.begin(), written.end());
    for (const std::string& map : sample_map_names()) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(kMaps / map)) {
            if (!entry.is_regular_file()) continue;
            // Made relative to kSource, the form the generator's list uses; an absolute path would
            // never be found in the set.
            EXPECT_TRUE(expected.count(std::filesystem::relative(entry.path(), kSource)) == 1)
                << entry.path() << " is not generated";
        }
    }
}

TEST(SampleContentTest, EachMapIsSmallAndListsItsFilesInManifestOrder) {
    EXPECT_EQ(sample_map_names(), (std::vector<std::string>{"atrium", "bonsai"}));
    for (const std::string& map : sample_map_names()) {
        const SampleMapPaths paths = sample_map_paths(map);
        // An assertion that stops the test, because the lines after it index all four entries.
        ASSERT_EQ(paths.terrain.size(), 4u);
        EXPECT_EQ(paths.terrain[0], std::filesystem::path(map) / (map + ".collision.json"));
        EXPECT_EQ(paths.terrain[1], std::filesystem::path(map) / (map + ".glb"));
        EXPECT_EQ(paths.terrain[2], std::filesystem::path(map) / (map + ".ropes.json"));
        EXPECT_EQ(paths.terrain[3], std::filesystem::path(map) / (map + ".surfaces.json"));
        ASSERT_EQ(paths.spawns.size(), 2u);
        std::uintmax_t total = 0;
        for (const auto& list : {paths.terrain, paths.spawns}) {
            for (const auto& path : list) total += std::filesystem::file_size(kMaps / path);
        }
        // The limit is 524,288 bytes for a map's four terrain files and two spawn documents
        // together.
        EXPECT_LT(total, 512u * 1024u) << map;
    }
}

TEST(SampleContentTest, EachMapLoadsWithItsFeaturesAndStandingSpawns) {
    const auto capsule = qz::sim::embedded_movement_rules().capsule;
    for (const std::string& map_name : sample_map_names()) {
        SCOPED_TRACE(map_name);
        const SampleMapPaths paths = sample_map_paths(map_name);
        // The first terrain path is the collision sidecar, the one file the loader is given by
        // name.
        const qz::net::MovementMap map = test::load_map(kMaps / paths.terrain[0]);
        EXPECT_EQ(map.ropes.size(), 1u);
        EXPECT_FALSE(map.kill_volumes.empty());
        EXPECT_NE(map.step_surfaces, nullptr);
        EXPECT_GT(map.projectile_bvh.triangles.size(), 1000u);
        // Sight-through (class 1 and 2), penetrable (3 to 6) and impenetrable (7) surfaces.
        std::set<int> classes;
        for (const auto& t : map.projectile_bvh.triangles) classes.insert(t.surface_class);
        // These classes must each occur at least once; 4 and 6 may be absent, as two penetrable
        // classes are enough here.
        for (const int c : {1, 2, 3, 5, 7}) EXPECT_EQ(classes.count(c), 1u) << c;

        // Each spawn document's point is a floor point the capsule stands on.
        for (const auto& spawn : paths.spawns) {
            // The chain of at() calls throws on a missing key, so a document of another shape
            // fails the test.
            const nlohmann::json doc = qz::read_json_file(kMaps / spawn);
            const auto& position = doc.at("scene").at("doc").at("playerSpawn").at("position");
            qz::net::DuelSpawnArea at;
            at.min = {position.at("x").get<double>(), position.at("y").get<double>(), position.at("z").get<double>()};
            // Equal corners shrink the area to the single spawn point, so the check applies to
            // exactly that spot.
            at.max = at.min;
            EXPECT_TRUE(qz::net::check_spawn_area(at, map, capsule, &map.projectile_bvh).valid()) << spawn;
            EXPECT_TRUE(doc.at("scene").at("doc").at("playerSpawn").at("yaw").is_number());
        }
    }
}

// Plays the whole climb through step_player: attach, climb until the rope lets go, then settle.
// The rope's three points are its foot, its top and its end over the ledge, and the horizontal
// direction from top to end is taken as the way to the ledge.
TEST(SampleContentTest, EachRopeCarriesAPlayerOntoItsLedge) {
    const auto rules = qz::sim::embedded_movement_rules();
    qz::sim::MoveModifiers modifiers;
    modifiers.run_speed = 6.75;
    for (const std::string& map_name : sample_map_names()) {
        SCOPED_TRACE(map_name);
        const qz::net::MovementMap map = test::load_map(kMaps / sample_map_paths(map_name).terrain[0]);
        ASSERT_EQ(map.ropes.size(), 1u);
        const qz::sim::Rope& rope = map.ropes[0];
        ASSERT_EQ(rope.points.size(), 3u);
        const qz::sim::Vec3 foot = rope.points[0];
        const qz::sim::Vec3 top = rope.points[1];
        const qz::sim::Vec3 over = rope.points[2];
        const double dx = over.x - top.x;
        const double dz = over.z - top.z;
        // Divides the direction below, so the end must not lie straight above or below the top.
        const double reach = std::hypot(dx, dz);

        // Stand a metre before the rope facing the ledge, take it, climb.
        qz::sim::MovementState s;
        // One metre back from the foot, on the side away from the ledge, with the feet at y 0.
        s.position = {foot.x - dx / reach, 0.0, foot.z - dz / reach};
        qz::sim::DecodedInput input;
        // With the ledge towards +x (dx 3, dz 0) the yaw is -pi/2, and (-sin yaw, -cos yaw) gives
        // (1, 0), straight at it.
        input.yaw = std::atan2(-dx, -dz);  // forward is (-sin yaw, -cos yaw)
        input.use = 1;
        qz::sim::step_player(rules, s, input, map, modifiers);
        // s.rope is an index into map.ropes, and -1 means no rope, so 0 is the map's single rope.
        // A single step with use pressed has to be enough to attach.
        ASSERT_EQ(s.rope, 0);
        input.use = 0;
        input.forward = 1.0;
        // Stops on the tick the rope is released. 384 ticks are 3 s at 128 a second; a player
        // still attached by then fails the next assertion.
        for (int tick = 0; tick < 384 && s.rope == 0; ++tick) qz::sim::step_player(rules, s, input, map, modifiers);
        ASSERT_EQ(s.rope, -1);  // let go at the end
        input.forward = 0.0;
        // One second without input, so that the player can land and come to rest before the
        // position is judged.
        for (int tick = 0; tick < 128; ++tick) qz::sim::step_player(rules, s, input, map, modifiers);
        EXPECT_TRUE(s.on_ground);
        // The 1 m allowance lets the ledge lie somewhat below the rope's top.
        EXPECT_GT(s.position.y, top.y - 1.0);  // standing on the ledge, not back on the ground
        EXPECT_LT(std::hypot(s.position.x - over.x, s.position.z - over.z), 3.0);  // slid on from its end
    }
}

}  // namespace
}  // namespace qz::mapgen
