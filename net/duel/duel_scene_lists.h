#pragma once
// A map's duel scene lists: the holder of the list that is current for a
// loaded map (shared by the map cache's entry and every room on the map),
// the loading of the local scene files of the duels folder, and the install
// rule that lets only a list with scenes and a strictly greater revision
// replace the current one, so an older or empty download never replaces
// what the rooms play.
//
// load_scene_lists and scene_list_from_json are load-time code for the map
// cache's background tasks: they read the collision and rules only and keep
// no state of their own; the reporters are called on the calling thread.
// install_newer_scene_list runs on the tick thread once the holder is
// shared (no lock guards the holder); lists are immutable once shared.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/duel/duel_scene.h"
#include "sim/collision/movement_map.h"
#include "sim/movement/movement_rules.h"

namespace qz::net {

struct DuelSceneLists {
    // Null until a list with scenes is installed; afterwards only replaced by
    // a list of greater revision, never emptied.
    std::shared_ptr<const DuelSceneList> current;
};

// Receives the error text of a scene file that could not be used (printable
// on one line, well-formed UTF-8).
using SceneFileReporter = std::function<void(std::string_view text)>;

// One document to a finished list: build_scene_list with the map's
// projectile collision as the solids when it holds any triangle (else
// none), then compute_sight_points. File-level errors propagate.
DuelSceneList scene_list_from_json(const nlohmann::json& doc, std::string_view map, const MovementMap& world,
                                   const qz::sim::MovementRules& rules, const SceneReporter& scene_reporter);

// Installs `candidate` when it is not null, has a scene, and no list is
// current or the current one's revision is smaller; returns whether it did.
bool install_newer_scene_list(DuelSceneLists& holder, std::shared_ptr<const DuelSceneList> candidate);

// The local lists of `map` in `duels_folder` (the server passes "data/duels"):
// first the main file <map>.json, or, when it does not exist and drafts are
// allowed, the draft file <map>.draft.json; then the cache file
// <map>.cache.json (the last downloaded list). Each that exists is read,
// built and offered under the install rule; a file that cannot be used
// (unreadable status or file, malformed JSON, a file-level scene error) is
// reported to `file_reporter` and the next one tried. Setups left out go to
// `scene_reporter`. Only an error while asking whether the main file exists
// throws (std::filesystem::filesystem_error). The holder may end without a list.
std::shared_ptr<DuelSceneLists> load_scene_lists(const std::filesystem::path& duels_folder, std::string_view map,
                                                 bool allow_drafts, const MovementMap& world,
                                                 const qz::sim::MovementRules& rules,
                                                 const SceneReporter& scene_reporter,
                                                 const SceneFileReporter& file_reporter);

}  // namespace qz::net
