#pragma once
// The signals the map cache throws while it answers a request for a room or
// a map: MapLoading (duel_map.h: the map is loading, or another load runs;
// ask again later), MapBusy (the cache is full and every loaded map is in
// use) and NoPlayableScenes (a duel mode on a map without a current scene
// list with scenes).
//
// Empty records, thrown as values and caught by type, and deliberately not
// derived from std::exception: a handler for standard exceptions lets them
// pass to the caller that answers them (the lobby, a duel room's map change).

#include "net/duel/duel_map.h"

namespace qz::net {

struct MapBusy {};

struct NoPlayableScenes {};

}  // namespace qz::net
