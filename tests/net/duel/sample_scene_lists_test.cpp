// Every committed scene list of the sample maps validates against its map:
// each setup is accepted, and the lists load the way the map cache loads them.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json_file.h"
#include "net/duel/duel_scene_lists.h"
#include "tests/support/loaded_map.h"
#include "tools/mapgen/sample_maps.h"

namespace qz::net {
namespace {

// The root is fixed at compile time, and both the scene lists and the map assets are looked up
// below it.
const std::filesystem::path kSource = QZ_SOURCE_DIR;
const std::filesystem::path kDuels = kSource / "data" / "duels";

// The parameter is a map name. GoogleTest builds a new fixture for each test, so the report lists
// start empty; the callbacks fill them, and an empty list afterwards means nothing was reported.
class SampleSceneListsTest : public ::testing::TestWithParam<std::string> {
protected:
    static MovementMap load(const std::string& map) {
        const auto paths = mapgen::sample_map_paths(map);
        return test::load_map(kSource / "assets-local" / "server-maps" / paths.terrain[0]);
    }

    std::vector<std::pair<std::string, std::string>> scene_reports_;
    std::vector<std::string> file_reports_;
    const qz::sim::MovementRules rules_ = qz::sim::embedded_movement_rules();
};

TEST_P(SampleSceneListsTest, EverySetupOfTheMainAndDraftListsIsAccepted) {
    const std::string map_name = GetParam();
    const MovementMap map = load(map_name);
    // The views are copied into owned strings, so the reports can still be read after the callback
    // has returned.
    const auto scene_reporter = [this](std::string_view id, std::string_view text) {
        scene_reports_.emplace_back(id, text);
    };

    for (const char* suffix : {".json", ".draft.json"}) {
        SCOPED_TRACE(map_name + suffix);
        const nlohmann::json doc = read_json_file(kDuels / (map_name + suffix));
        const DuelSceneList list = scene_list_from_json(doc, map_name, map, rules_, scene_reporter);
        EXPECT_EQ(scene_reports_, (std::vector<std::pair<std::string, std::string>>{}));
        // Comparing the counts catches a setup that was dropped without any report.
        EXPECT_EQ(list.scenes.size(), doc.at("setups").size());
        for (const DuelScene& scene : list.scenes) {
            SCOPED_TRACE(scene.id);
            EXPECT_FALSE(scene.attacker.candidates.empty());
            EXPECT_FALSE(scene.defender.candidates.empty());
            // Every side has somewhere near it to see the other side from.
            EXPECT_FALSE(scene.attacker.sight_point == qz::sim::Vec3{});
            // A default Vec3 stands for a point that was not set, so a sight point lying exactly
            // at the origin would fail as well.
            EXPECT_FALSE(scene.defender.sight_point == qz::sim::Vec3{});
        }
        // A failed EXPECT does not end the loop, so without this the main list's reports would
        // also be counted against the draft list.
        scene_reports_.clear();
    }
}

TEST_P(SampleSceneListsTest, TheMainListLoadsWithAtLeastEightScenes) {
    const std::string map_name = GetParam();
    const MovementMap map = load(map_name);
    const auto lists = load_scene_lists(
        kDuels, map_name, false, map, rules_,
        [this](std::string_view id, std::string_view text) { scene_reports_.emplace_back(id, text); },
        [this](std::string_view text) { file_reports_.emplace_back(text); });
    EXPECT_TRUE(scene_reports_.empty());
    EXPECT_TRUE(file_reports_.empty());
    // ASSERT ends the test here on null, because the next lines dereference the pointer.
    ASSERT_NE(lists->current, nullptr);
    EXPECT_GE(lists->current->scenes.size(), 8u);
    EXPECT_GE(lists->current->revision, 1u);
}

// The map name becomes the test's suffix, so it must be unique and hold only ASCII letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Maps, SampleSceneListsTest, ::testing::ValuesIn(mapgen::sample_map_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace qz::net
