#pragma once
// MapCache: the server's only source of rooms and of loaded maps.
//
// A request for a map that is not loaded starts its load on a background
// task (download missing content when downloading is on, verify every file
// against the content manifest, build the MovementMap with its spawns and
// projectile collision, load the local duel scene lists, fetch the remote
// one) and is answered with MapLoading; the caller asks again later. At most
// one load runs at a time, and a finished load becomes visible at the next
// request of any map. The cache keeps at most maxLoadedMaps maps and, to make
// room, evicts the first map in name order that no room holds; the evicted
// map is freed on the load task. Once a map is loaded, create builds the room
// a mode asks for. With a scene URL set, the loaded maps' scene lists are
// refreshed from it about once a minute (poll_scenes, scene_refresh.h).
//
// Every operation runs on the tick thread (prepare_arena before the tick loop
// starts); only the load and refresh tasks run elsewhere, and the tick thread
// never waits for them (except prepare_arena and the wait_* calls). The
// DuelRules are built on the first room creation (again on the next when that
// fails) and shared read-only by every room.
//
// Rooms hold the cache's movement rules and, in duel rooms, a map loader that
// calls back into the cache: destroy every room before the cache. The
// destructor waits for a running load or refresh task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/duel/duel_map.h"
#include "net/duel/duel_rules.h"
#include "net/duel/duel_scene.h"
#include "net/duel/duel_scene_lists.h"
#include "net/duel/map_signals.h"
#include "net/duel/room_simulation.h"
#include "server/arena_settings.h"
#include "server/content_download.h"
#include "server/content_manifest.h"
#include "server/scene_refresh.h"
#include "sim/collision/movement_map.h"
#include "sim/movement/movement_rules.h"

namespace qz::server {

// A duel scene that a local scene file offered and the checks refused.
struct RejectedScene {
    std::string map;
    std::string id;      // as the scene checks report it (printable, at most 64 bytes and "...")
    std::string reason;  // the checks' text

    friend bool operator==(const RejectedScene&, const RejectedScene&) = default;
};

// What a room mode asks for (parse_room_mode).
struct RoomMode {
    enum class Kind { none, practice, duel };
    Kind kind = Kind::none;
    std::string loadout;                       // duel: the loadout name
    std::optional<std::uint16_t> round_limit;  // duel: 50, 100 or 200; none = the rules' scene_limit
};

// Reads a room mode, exactly and case-sensitively: "pvp" and "duel" are
// practice; "duels" is a duel with the loadout "raider"; "duels-" + L a duel
// with loadout L; "duels-" + L + "-" + N one with round limit N, where N is
// decimal digits only with the value 50, 100 or 200 (leading zeros allowed).
// The dash that ends L is searched after a leading "random-", so "random-" +
// name is one loadout. A bad N, or any other text, gives Kind::none. The
// loadout itself is not checked here (an empty or unknown one is refused
// when the room is made). Safe for any input.
RoomMode parse_room_mode(std::string_view mode);

// Where a map cache finds what the shipping server builds in. The server
// passes none of these; tests point them at their own manifest, content
// server, clock and streams. Nothing a peer or an operator sends reaches them.
struct MapCacheSeams {
    // The content manifest document; null = the built-in one.
    std::shared_ptr<const nlohmann::json> manifest;
    // Where missing content files come from; none = builtin_content_source().
    std::optional<ContentSource> content;
    // The scene-list downloader (scene_refresh.h); empty = curl_download.
    SceneDownloader scene_downloader;
    // The monotonic clock of the refresh schedule; empty = steady_clock::now.
    // Called on the tick thread and on the load task.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Operator lines and warnings; null = std::cout and std::cerr. Written
    // under the cache's output lock, one whole line at a time.
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    // Called first thing on each load task (after the evicted map is freed)
    // with the map's name.
    std::function<void(std::string_view map)> on_load_start;
};

class MapCache {
public:
    struct Loaded {
        std::shared_ptr<const net::MovementMap> map;
        std::shared_ptr<net::DuelSceneLists> scenes;  // always present; may hold no list
        std::chrono::steady_clock::time_point next_refresh;
    };

    // Stores the configuration and builds the movement rules; no maps, no
    // duel rules and no tasks yet. `max_loaded_maps` must be 1 to 10 and a
    // non-empty `duel_scene_url` a scene directory URL without its trailing
    // "/" (is_scene_directory_url), else std::invalid_argument.
    MapCache(std::filesystem::path collision_root, bool download_content, std::uint64_t max_loaded_maps,
             bool drafts_allowed, std::string duel_scene_url, std::filesystem::path duels_folder = "data/duels",
             std::filesystem::path rulesets_folder = "data/rulesets", MapCacheSeams seams = {});
    ~MapCache();
    MapCache(const MapCache&) = delete;
    MapCache& operator=(const MapCache&) = delete;

    // The room for a lobby's or the arena's create request: a practice room
    // ("pvp", "duel") or a duel room on the map's scene list (parse_room_mode),
    // or null for no room: a map the manifest does not list, a map whose load
    // has just failed (its "Map load failed for " line is written), a mode
    // that asks for nothing, and rules or a room that cannot be made (written
    // as "Duel room load failed: " + text). The mode is looked at only once
    // the map is loaded. A duel mode makes the map's scene refresh due now
    // when a scene URL is set.
    // Throws MapLoading (the map loads, or another load runs), MapBusy (the
    // cache is full and every map is in use), NoPlayableScenes (a duel mode
    // on a map without a current scene list) and RulesetMissing.
    std::unique_ptr<net::RoomSimulation> create(std::string_view map, std::string_view mode);

    // The map loader of duel rooms: the map's {map, scenes} when it is loaded
    // and has a current scene list, else none. May take the cache one map
    // over its limit (a duel room's map change), never further. Throws
    // MapLoading while the map (or another) loads.
    std::optional<net::DuelMap> find_duel_map(std::string_view map);

    // Start-up check of the arena's map and room mode; leaves the map loaded.
    // Waits for the map's load. Throws std::runtime_error "Arena servers
    // cannot use draft scenes" (before loading anything), "No approved
    // playable arena scenes for " + map, "Arena needs playable approved
    // scenes and map content for " + map; other exceptions pass.
    void prepare_arena(const ArenaSettings& arena);

    // With a scene URL set and the map loaded, makes the map's scene refresh
    // due now and returns true; otherwise false (and starts nothing).
    bool request_scene_refresh(std::string_view map);

    // A copy of the rejected scenes of the maps' latest loads, by map in the
    // order of their loads, each map's in the order reported.
    std::vector<RejectedScene> rejected_scenes() const;

    // Once per tick: collects a finished scene refresh and installs its list
    // when it is newer, then starts the refresh of the loaded map that is due
    // first (ties in name order) when no refresh runs.
    void poll_scenes();

    // The maps a "random" map change picks from: the manifest's playable maps.
    std::vector<std::string> playable_maps() const;

    // Whether the map is among the loaded maps (a finished load counts only
    // once a request collected it).
    bool is_loaded(std::string_view map) const;

    // Block until the running load or refresh task, if any, has finished
    // (start-up and tests; the tick loop never calls them).
    void wait_for_load() const;
    void wait_for_refresh() const;

    const sim::MovementRules& movement_rules() const { return movement_rules_; }

private:
    Loaded* load(std::string_view map, bool allow_over_limit);
    Loaded run_load(const MapAssets& assets, std::optional<Loaded> evicted, const std::string& map);
    std::shared_ptr<const net::DuelRules> duel_rules();
    std::chrono::steady_clock::time_point now() const;
    void print_out(const std::string& line) const;
    void print_err(const std::string& line) const;

    std::filesystem::path collision_root_;
    bool download_content_;
    std::uint64_t max_loaded_maps_;
    bool drafts_allowed_;
    std::string duel_scene_url_;
    std::filesystem::path duels_folder_;
    std::filesystem::path rulesets_folder_;
    sim::MovementRules movement_rules_;
    MapCacheSeams seams_;
    std::shared_ptr<const nlohmann::json> manifest_;
    std::map<std::string, Loaded, std::less<>> loaded_;
    std::shared_ptr<const net::DuelRules> duel_rules_;
    std::string pending_load_name_;
    std::future<Loaded> load_task_;
    std::future<std::shared_ptr<const net::DuelSceneList>> refresh_task_;
    std::string refresh_name_;
    mutable std::mutex mutex_;  // guards rejected_
    std::vector<RejectedScene> rejected_;
    mutable std::mutex output_mutex_;  // keeps the tasks' lines whole
};

}  // namespace qz::server
