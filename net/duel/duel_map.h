#pragma once
// What a duel room holds of the map it plays on (DuelMap), how it asks for
// another map during a map change (DuelMapLoader, the map cache's
// find_duel_map) and how it learns which maps a "random" map change may pick
// (PlayableMaps, the content manifest's playable maps).
//
// MapLoading is the signal a loader throws while the map it was asked for is
// still loading: an empty record, deliberately not derived from
// std::exception, so that a handler for standard exceptions lets it pass.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/duel/duel_scene_lists.h"
#include "sim/collision/movement_map.h"

namespace qz::net {

struct DuelMap {
    std::shared_ptr<const MovementMap> map;
    std::shared_ptr<DuelSceneLists> scenes;  // null for a practice room's map
};

// Thrown by a DuelMapLoader while the map's load is running or starting.
struct MapLoading {};

// The map's DuelMap when it is loaded with a current scene list; nothing
// when it cannot be had; throws MapLoading while it loads. Called on the
// tick thread, once per tick of a map change until it answers.
using DuelMapLoader = std::function<std::optional<DuelMap>(std::string_view map)>;

// The maps a "random" map change may choose from, in the manifest's order.
// An empty function stands for no maps.
using PlayableMaps = std::function<std::vector<std::string>()>;

}  // namespace qz::net
