/*
 * Builds a map's scene lists from disk and decides which one becomes current. load_scene_lists
 * offers one authored file first and the cache file second; each goes through scene_list_from_json
 * and then install_newer_scene_list, so the cache wins only with a greater revision or when the
 * authored file gave no list. A file that fails leaves the holder as it was.
 */
#include "net/duel/duel_scene_lists.h"

#include <exception>
#include <string>

#include "common/json_file.h"
#include "net/duel/line_of_sight.h"
#include "net/duel/scene_text.h"

namespace qz::net {

DuelSceneList scene_list_from_json(const nlohmann::json& doc, std::string_view map, const MovementMap& world,
                                   const qz::sim::MovementRules& rules, const SceneReporter& scene_reporter) {
    const qz::sim::ProjectileBvh* solids = world.projectile_bvh.triangles.empty() ? nullptr : &world.projectile_bvh;
    DuelSceneList list = build_scene_list(doc, map, world, solids, rules, scene_reporter);
    // Runs after the build, so only accepted scenes get sight points.
    compute_sight_points(list.scenes, world, rules);
    return list;
}

bool install_newer_scene_list(DuelSceneLists& holder, std::shared_ptr<const DuelSceneList> candidate) {
    if (candidate == nullptr || candidate->scenes.empty()) return false;
    // A tie keeps the current list: against revision 3, another 3 is refused and a 4 installed.
    if (holder.current != nullptr && holder.current->revision >= candidate->revision) return false;
    holder.current = std::move(candidate);
    return true;
}

std::shared_ptr<DuelSceneLists> load_scene_lists(const std::filesystem::path& duels_folder, std::string_view map,
                                                 bool allow_drafts, const MovementMap& world,
                                                 const qz::sim::MovementRules& rules,
                                                 const SceneReporter& scene_reporter,
                                                 const SceneFileReporter& file_reporter) {
    auto holder = std::make_shared<DuelSceneLists>();
    const std::string name(map);
    const std::filesystem::path main_file = duels_folder / (name + ".json");
    const std::filesystem::path draft_file = duels_folder / (name + ".draft.json");
    const std::filesystem::path cache_file = duels_folder / (name + ".cache.json");

    // The throwing form: a failure other than "not found" fails the map load.
    const bool has_main = std::filesystem::exists(main_file);
    // The choice rests on existence alone: a main file that exists but cannot be used does not
    // bring in the draft.
    const std::filesystem::path first = has_main || !allow_drafts ? main_file : draft_file;

    for (const std::filesystem::path& file : {first, cache_file}) {
        try {
            // Asked inside the try block, so a status error is reported and the loop goes on.
            if (!std::filesystem::exists(std::filesystem::status(file))) continue;
            auto list = std::make_shared<const DuelSceneList>(
                scene_list_from_json(read_json_file(file), map, world, rules, scene_reporter));
            install_newer_scene_list(*holder, std::move(list));
        } catch (const std::exception& error) {
            if (file_reporter) file_reporter(printable_text(error.what()));
        }
    }
    return holder;
}

}  // namespace qz::net
