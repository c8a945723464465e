/*
 * Checks how one map's scene list is chosen from its main, draft and cache files, and what becomes
 * of unusable ones. Tests write JSON into a temporary folder, call the fixture's load(), then look
 * at the holder's current list and at the collected reports, one set for rejected setups and one
 * for unusable files. Id prefixes such as main-0 or cache-0 tell which file a list came from.
 * Reports add up across the loads of a test. The closing tests call the install step and the JSON
 * validation directly.
 */
#include "net/duel/duel_scene_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loaded_map.h"
#include "tests/support/temp_dir.h"

namespace qz::net {
namespace {

using nlohmann::json;

// `count` setups that pass on the test map, ids prefix-0, prefix-1, ...
json scene_file(std::uint64_t revision, int count, const std::string& prefix) {
    json setups = json::array();
    for (int i = 0; i < count; ++i) {
        // Setups lie half a unit apart along z: setup 0 at -14, setup 5 at -11.5.
        const double z = -14.0 + 0.5 * i;
        // An area is two corner points. Here they share one z, so each side gets a line one unit
        // long along x.
        setups.push_back({{"id", prefix + "-" + std::to_string(i)},
                          {"sides",
                           {{"attacker", {{"spawn", {{"area", {{20, 0, z}, {21, 0, z}}}, {"yaw", {-1, 1}}}}}},
                            {"defender", {{"spawn", {{"area", {{30, 0, z}, {31, 0, z}}}, {"yaw", {-1, 1}}}}}}}},
                          {"freezeSeconds", 3},
                          {"timeLimit", 40}});
    }
    return {{"map", "atrium"}, {"revision", revision}, {"setups", setups}};
}

json broken_setups(std::uint64_t revision) {
    json file = scene_file(revision, 3, "broken");
    // Zero is outside the supported range, so each setup is rejected by itself while the file
    // stays readable. The loop needs the reference, or it would change copies.
    for (json& setup : file["setups"]) setup["timeLimit"] = 0;
    return file;
}

class SceneListsTest : public ::testing::Test {
protected:
    void write(const std::string& name, const json& doc) const { dir_.write(name, doc.dump()); }
    std::shared_ptr<DuelSceneLists> load(bool drafts = false) {
        // The callbacks store owned strings, because the text behind a view need not outlive the
        // call.
        return load_scene_lists(
            dir_.path(), "atrium", drafts, map_, rules_,
            [this](std::string_view id, std::string_view text) { scene_reports_.emplace_back(id, text); },
            [this](std::string_view text) { file_reports_.emplace_back(text); });
    }
    // The first scene id of the current list, or "" without one.
    static std::string current_first(const DuelSceneLists& lists) {
        // front() needs a held list to have scenes; the install test below shows that empty lists
        // are refused. The id is returned by value, so it outlives a temporary holder from
        // *load().
        return lists.current == nullptr ? "" : lists.current->scenes.front().id;
    }

    test::TempDir dir_;
    const MovementMap& map_ = test::shared_test_map();
    const qz::sim::MovementRules rules_ = qz::sim::embedded_movement_rules();
    std::vector<std::pair<std::string, std::string>> scene_reports_;
    std::vector<std::string> file_reports_;
};

TEST_F(SceneListsTest, TheMainFileWhenTheCacheIsNotNewer) {
    write("atrium.json", scene_file(2, 4, "main"));
    // An equal revision is not enough to replace the main file. The counts, 4 against 6, also show
    // that the lists are not merged.
    write("atrium.cache.json", scene_file(2, 6, "cache"));
    const auto lists = load();
    ASSERT_NE(lists->current, nullptr);
    EXPECT_EQ(lists->current->revision, 2u);
    EXPECT_EQ(lists->current->scenes.size(), 4u);
    EXPECT_EQ(current_first(*lists), "main-0");
    EXPECT_TRUE(scene_reports_.empty());
    EXPECT_TRUE(file_reports_.empty());
}

TEST_F(SceneListsTest, ANewerCacheReplacesTheMainFile) {
    write("atrium.json", scene_file(3, 2, "main"));
    write("atrium.cache.json", scene_file(5, 1, "cache"));
    EXPECT_EQ(current_first(*load()), "cache-0");
    // A newer cache whose every setup fails is never installed.
    write("atrium.cache.json", broken_setups(9));
    EXPECT_EQ(current_first(*load()), "main-0");
    // One report per broken setup, all from the second load, as the first had nothing to reject.
    EXPECT_EQ(scene_reports_.size(), 3u);
    EXPECT_TRUE(file_reports_.empty());
}

TEST_F(SceneListsTest, DraftsTakeTheMainFilesPlaceOnlyWhenAllowed) {
    write("atrium.draft.json", scene_file(0, 2, "draft"));
    EXPECT_EQ(current_first(*load(true)), "draft-0");
    EXPECT_EQ(load(false)->current, nullptr);
    // With drafts off nothing is held before this file counts, so even revision 0 is taken.
    write("atrium.cache.json", scene_file(0, 1, "cache"));
    EXPECT_EQ(current_first(*load(false)), "cache-0");
    // With a main file the draft is not read, drafts allowed or not.
    write("atrium.json", scene_file(0, 1, "main"));
    EXPECT_EQ(current_first(*load(true)), "main-0");
}

TEST_F(SceneListsTest, AnUnusableFileIsReportedAndTheOtherStillCounts) {
    dir_.write("atrium.json", "{\"map\": \"atrium\", \"setups\": [");
    write("atrium.cache.json", scene_file(1, 1, "cache"));
    const auto lists = load();
    EXPECT_EQ(current_first(*lists), "cache-0");
    ASSERT_EQ(file_reports_.size(), 1u);
    // rfind at position 0 tests for a prefix; the rest of the parser's message is left unchecked.
    EXPECT_EQ(file_reports_[0].rfind("[json.exception.parse_error.101]", 0), 0u) << file_reports_[0];

    file_reports_.clear();
    json other_map = scene_file(1, 1, "main");
    other_map["map"] = "bonsai";
    write("atrium.json", other_map);
    write("atrium.cache.json", {{"map", "atrium"}, {"revision", -1}, {"setups", json::array()}});
    EXPECT_EQ(load()->current, nullptr);
    EXPECT_EQ(file_reports_, (std::vector<std::string>{"Invalid duel setup file", "Invalid scene revision"}));

    // A folder in the main file's place cannot be read as JSON.
    file_reports_.clear();
    // The name must be free before a folder can take it. The cache file with revision -1 is still
    // there and accounts for the second report.
    std::filesystem::remove(dir_.path() / "atrium.json");
    std::filesystem::create_directory(dir_.path() / "atrium.json");
    EXPECT_EQ(load()->current, nullptr);
    ASSERT_EQ(file_reports_.size(), 2u);
    EXPECT_NE(file_reports_[0].find("Cannot open JSON file"), std::string::npos);
}

TEST_F(SceneListsTest, FailingToAskForTheMainFileFailsTheLoad) {
    // A link to itself: asking whether it exists fails with a loop error.
    std::filesystem::create_symlink("atrium.json", dir_.path() / "atrium.json");
    // Not knowing whether the main file exists differs from its absence: the error leaves the load
    // as an exception and does not become a file report.
    EXPECT_THROW(load(), std::filesystem::filesystem_error);
    // The same at the cache file is a report, and the main file still counts.
    std::filesystem::remove(dir_.path() / "atrium.json");
    write("atrium.json", scene_file(1, 1, "main"));
    // A relative target resolves from the link's own folder, so this link points to itself.
    std::filesystem::create_symlink("atrium.cache.json", dir_.path() / "atrium.cache.json");
    EXPECT_EQ(current_first(*load()), "main-0");
    EXPECT_EQ(file_reports_.size(), 1u);
}

TEST_F(SceneListsTest, NoFilesLeaveTheHolderEmpty) {
    const auto lists = load(true);
    // The holder exists even with nothing to put in it, and absent files are not reported.
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(lists->current, nullptr);
    EXPECT_TRUE(file_reports_.empty());
}

TEST_F(SceneListsTest, LoadsRunSideBySideOnOneSharedMap) {
    // Map loads and scene refreshes run on pool threads over the same
    // read-only map: nothing in the validation may be shared or cached.
    json file = scene_file(4, 6, "main");
    file["setups"].push_back(broken_setups(0)["setups"][0]);
    file["setups"][1]["sides"]["attacker"]["spawn"]["area"] = {{10, 0, -2.4}, {14, 0, 2.4}};  // shrunk
    write("atrium.json", file);
    // Copied, because the holder from load() may be gone after this statement. This
    // single-threaded result is what the threads are measured against.
    const DuelSceneList expected = *load()->current;
    ASSERT_EQ(expected.scenes.size(), 6u);

    constexpr int kThreads = 4;
    // Sized before the threads start, so each one writes only its own element and the outer
    // vectors never reallocate under them.
    std::vector<std::shared_ptr<DuelSceneLists>> results(kThreads);
    std::vector<std::vector<std::string>> reports(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads run; what is captured by reference
        // must live until the joins.
        threads.emplace_back([&, t] {
            results[t] = load_scene_lists(
                dir_.path(), "atrium", false, map_, rules_,
                [&, t](std::string_view id, std::string_view text) {
                    reports[t].push_back(std::string(id) + ": " + std::string(text));
                },
                [&, t](std::string_view text) { reports[t].emplace_back(text); });
        });
    }
    // Joining comes before the ASSERTs, since returning early with a joinable thread would
    // terminate the program.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_NE(results[t]->current, nullptr);
        const auto& scenes = results[t]->current->scenes;
        ASSERT_EQ(scenes.size(), expected.scenes.size());
        for (std::size_t i = 0; i < scenes.size(); ++i) {
            EXPECT_EQ(scenes[i].id, expected.scenes[i].id);
            EXPECT_EQ(scenes[i].attacker.min, expected.scenes[i].attacker.min);
            EXPECT_EQ(scenes[i].attacker.candidates, expected.scenes[i].attacker.candidates);
            EXPECT_EQ(scenes[i].attacker.sight_point, expected.scenes[i].attacker.sight_point);
            EXPECT_EQ(scenes[i].defender.sight_point, expected.scenes[i].defender.sight_point);
        }
        EXPECT_EQ(reports[t], (std::vector<std::string>{"broken-0: Duel value is outside its supported range"}));
    }
}

TEST(InstallNewerSceneListTest, OnlyANewerListWithScenes) {
    const auto list = [](std::uint64_t revision, std::size_t scenes) {
        auto l = std::make_shared<DuelSceneList>();
        l->revision = revision;
        l->scenes.resize(scenes);
        return std::shared_ptr<const DuelSceneList>(l);
    };
    DuelSceneLists holder;
    EXPECT_FALSE(install_newer_scene_list(holder, nullptr));
    EXPECT_EQ(holder.current, nullptr);
    EXPECT_FALSE(install_newer_scene_list(holder, list(5, 0)));
    EXPECT_EQ(holder.current, nullptr);
    // The first list with scenes, whatever its revision.
    const auto first = list(0, 1);
    EXPECT_TRUE(install_newer_scene_list(holder, first));
    // Compares pointers, so the holder must share this very list and not a copy.
    EXPECT_EQ(holder.current, first);
    EXPECT_FALSE(install_newer_scene_list(holder, list(0, 3)));   // not greater
    EXPECT_FALSE(install_newer_scene_list(holder, list(7, 0)));   // empty
    EXPECT_FALSE(install_newer_scene_list(holder, nullptr));
    EXPECT_EQ(holder.current, first);
    const auto newer = list(1, 2);
    // Revision 1 beats the held 0. The refused revision 7 left no trace, or 1 would count as
    // older.
    EXPECT_TRUE(install_newer_scene_list(holder, newer));
    EXPECT_EQ(holder.current, newer);
    EXPECT_FALSE(install_newer_scene_list(holder, list(0, 9)));   // older
    EXPECT_EQ(holder.current, newer);
}

TEST(SceneListFromJsonTest, UsesProjectileCollisionOnlyWhenTheMapHasSome) {
    const qz::sim::MovementRules rules = qz::sim::embedded_movement_rules();
    // An attacker inside the ignore-pawn unit: a ceiling with projectile collision only.
    json file = scene_file(0, 1, "unit");
    file["setups"][0]["sides"]["attacker"]["spawn"]["area"] = {{25.3, 0, 14.3}, {25.7, 0, 14.7}};
    std::vector<std::string> reports;
    const auto reporter = [&](std::string_view, std::string_view text) { reports.emplace_back(text); };

    const MovementMap& map = test::shared_test_map();
    // A file whose only setup is rejected gives an empty list, not an exception; the reason goes
    // to the reporter.
    EXPECT_TRUE(scene_list_from_json(file, "atrium", map, rules, reporter).scenes.empty());
    EXPECT_EQ(reports,
              (std::vector<std::string>{"Spawn rejected: attacker has a ceiling or solid mesh over its head"}));

    // Loaded separately because its collision is removed next, and the shared map must keep its
    // own.
    MovementMap without = test::load_test_map();
    without.projectile_bvh = qz::sim::ProjectileBvh{};
    const DuelSceneList list = scene_list_from_json(file, "atrium", without, rules, reporter);
    ASSERT_EQ(list.scenes.size(), 1u);
    // Sight points are computed: the two areas see each other, so they stay at the centres.
    EXPECT_EQ(list.scenes[0].attacker.sight_point, (qz::sim::Vec3{25.5, 0, 14.5}));
    // Centre of setup 0's default area: x from 30 to 31 gives 30.5, and z is -14 at both corners.
    EXPECT_EQ(list.scenes[0].defender.sight_point, (qz::sim::Vec3{30.5, 0, -14}));
}

}  // namespace
}  // namespace qz::net
