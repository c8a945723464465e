/*
 * Loads maps on a background task and builds rooms that share them. Requests go through load,
 * which collects a finished task, looks the map up, and otherwise starts a load and throws
 * MapLoading so that the caller asks again. poll_scenes, called repeatedly, does the same for
 * scene lists, one refresh at a time. The tasks never touch loaded_: they hand results back
 * through futures, and share the rejected scenes and the output streams under mutexes.
 */
#include "server/map_cache.h"

#include <exception>
#include <iostream>
#include <random>
#include <stdexcept>
#include <utility>

#include "net/duel/duel_room.h"
#include "net/duel/scene_text.h"
#include "server/map_content.h"

namespace qz::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxLoadedMapsLimit = 10;

// A wait of zero seconds polls without blocking. The valid() test comes first because waiting on
// an empty future is undefined.
template <typename T>
bool is_ready(const std::future<T>& task) {
    return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The round limit text after the loadout: digits only, with the value 50,
// 100 or 200. Leading zeros are dropped before comparing, so no value can
// overflow.
std::optional<std::uint16_t> round_limit_of(std::string_view digits) {
    // An empty tail, as in "duels-raider-", is refused rather than read as no limit. "0100" counts
    // as 100, while "+100" fails on its sign.
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits == "50") return 50;
    if (digits == "100") return 100;
    if (digits == "200") return 200;
    return std::nullopt;
}

bool file_exists(const std::filesystem::path& path) {
    // The throwing form: an error other than "not found" fails the load.
    return std::filesystem::exists(path);
}

}  // namespace

RoomMode parse_room_mode(std::string_view mode) {
    RoomMode result;
    // "duel" is a practice mode; one letter more, "duels", is a real duel with the default
    // loadout.
    if (mode == "pvp" || mode == "duel") {
        result.kind = RoomMode::Kind::practice;
        return result;
    }
    if (mode == "duels") {
        result.kind = RoomMode::Kind::duel;
        result.loadout = "raider";
        return result;
    }
    constexpr std::string_view kDuelsPrefix = "duels-";
    constexpr std::string_view kRandomPrefix = "random-";
    if (!mode.starts_with(kDuelsPrefix)) return result;
    const std::string_view rest = mode.substr(kDuelsPrefix.size());
    // The dash inside "random-" must not be taken for the one before the round limit. For
    // "duels-random-rifle-100" the search starts at 7 and finds the dash at 12, giving loadout
    // "random-rifle" and limit 100. Searching from 0 would leave "rifle-100" as the limit and
    // refuse the mode.
    const std::size_t search_from = rest.starts_with(kRandomPrefix) ? kRandomPrefix.size() : 0;
    const std::size_t dash = rest.find('-', search_from);
    // Without a tail round_limit stays empty, and create falls back to the ruleset's scene_limit.
    if (dash == std::string_view::npos) {
        result.kind = RoomMode::Kind::duel;
        result.loadout = std::string(rest);
        return result;
    }
    const std::optional<std::uint16_t> limit = round_limit_of(rest.substr(dash + 1));
    if (!limit) return result;
    result.kind = RoomMode::Kind::duel;
    result.loadout = std::string(rest.substr(0, dash));
    result.round_limit = limit;
    return result;
}

MapCache::MapCache(std::filesystem::path collision_root, bool download_content, std::uint64_t max_loaded_maps,
                   bool drafts_allowed, std::string duel_scene_url, std::filesystem::path duels_folder,
                   std::filesystem::path rulesets_folder, MapCacheSeams seams)
    : collision_root_(std::move(collision_root)),
      download_content_(download_content),
      max_loaded_maps_(max_loaded_maps),
      drafts_allowed_(drafts_allowed),
      duel_scene_url_(std::move(duel_scene_url)),
      duels_folder_(std::move(duels_folder)),
      rulesets_folder_(std::move(rulesets_folder)),
      movement_rules_(sim::embedded_movement_rules()),
      seams_(std::move(seams)),
      manifest_(seams_.manifest) {
    // A limit of 0 would keep create from ever loading a map: load would see a full cache with
    // nothing to evict and throw MapBusy.
    if (max_loaded_maps_ < 1 || max_loaded_maps_ > kMaxLoadedMapsLimit) {
        throw std::invalid_argument("maxLoadedMaps must be 1 to 10");
    }
    if (!duel_scene_url_.empty() && !is_scene_directory_url(duel_scene_url_)) {
        throw std::invalid_argument("duelSceneUrl must be an https URL with a host and only URL characters");
    }
}

MapCache::~MapCache() {
    // The tasks use the configuration, the movement rules, the mutexes and
    // the rejected scenes: none of them may go before the tasks have ended.
    if (load_task_.valid()) load_task_.wait();
    if (refresh_task_.valid()) refresh_task_.wait();
}

// run_load calls this on its task, so a replacement clock has to bear calls from another thread.
Clock::time_point MapCache::now() const { return seams_.clock ? seams_.clock() : Clock::now(); }

void MapCache::print_out(const std::string& line) const {
    // One mutex serves both streams, as the background tasks and the calling thread print through
    // the same two functions.
    const std::lock_guard lock(output_mutex_);
    std::ostream& out = seams_.out != nullptr ? *seams_.out : std::cout;
    out << line << '\n' << std::flush;
}

void MapCache::print_err(const std::string& line) const {
    const std::lock_guard lock(output_mutex_);
    std::ostream& err = seams_.err != nullptr ? *seams_.err : std::cerr;
    err << line << '\n' << std::flush;
}

std::vector<std::string> MapCache::playable_maps() const {
    return manifest_ ? server::playable_maps(*manifest_) : server::playable_maps();
}

// False also for a map whose load has ended but has not been collected; the next call of load
// moves it in.
bool MapCache::is_loaded(std::string_view map) const { return loaded_.find(map) != loaded_.end(); }

void MapCache::wait_for_load() const {
    if (load_task_.valid()) load_task_.wait();
}

void MapCache::wait_for_refresh() const {
    if (refresh_task_.valid()) refresh_task_.wait();
}

// Null means an unknown map, a failed load of this map, or no room even over the limit. The
// pointer leads into loaded_, so do not keep it across another load, which may evict the entry.
MapCache::Loaded* MapCache::load(std::string_view map, bool allow_over_limit) {
    std::optional<MapAssets> assets = manifest_ ? map_assets(*manifest_, map) : map_assets(map);
    if (!assets) return nullptr;

    if (is_ready(load_task_)) {
        // Moving the future out empties load_task_, so a failed load frees the slot just as a good
        // one does. This comes before the lookup so that a map that has just finished is found at
        // once.
        std::future<Loaded> finished = std::move(load_task_);
        try {
            Loaded loaded = finished.get();
            loaded_.emplace(pending_load_name_, std::move(loaded));
        } catch (const std::exception& error) {
            print_err("Map load failed for " + pending_load_name_ + ": " + net::printable_text(error.what()));
            // A caller asking for the failed map gets null once, and its next call starts a new
            // attempt. A caller asking for another map goes on to its own request.
            if (pending_load_name_ == map) return nullptr;
        } catch (...) {
            print_err("Map load failed for " + pending_load_name_ + ": unknown error");
            if (pending_load_name_ == map) return nullptr;
        }
    }

    if (const auto found = loaded_.find(map); found != loaded_.end()) return &found->second;
    if (load_task_.valid()) throw net::MapLoading{};

    std::optional<Loaded> evicted;
    // No load is pending at this point, so loaded_ alone gives the count. The first idle map in
    // iteration order is evicted, not the least recently used one.
    if (loaded_.size() >= max_loaded_maps_) {
        for (auto it = loaded_.begin(); it != loaded_.end(); ++it) {
            // Held by the cache alone: no room, duel room or refresh task uses it.
            if (it->second.map.use_count() == 1) {
                evicted = std::move(it->second);
                loaded_.erase(it);
                break;
            }
        }
        if (!evicted) {
            if (!allow_over_limit) throw net::MapBusy{};
            // Allows one map above the limit. With a limit of 3 and all 3 in use, a fourth may
            // load; once 4 are loaded and in use, the request gets null.
            if (loaded_.size() > max_loaded_maps_) return nullptr;
        }
    }

    pending_load_name_ = std::string(map);
    // The task captures this, which is why the destructor waits for it. The evicted entry moves
    // along so that its last reference is dropped over there.
    load_task_ = std::async(std::launch::async,
                            [this, assets = std::move(*assets), evicted = std::move(evicted),
                             name = pending_load_name_]() mutable {
                                return run_load(assets, std::move(evicted), name);
                            });
    throw net::MapLoading{};
}

MapCache::Loaded MapCache::run_load(const MapAssets& assets, std::optional<Loaded> evicted, const std::string& map) {
    // Freeing a map's trees and triangle lists takes time: here, not on the tick thread.
    evicted.reset();
    if (seams_.on_load_start) seams_.on_load_start(map);
    const Clock::time_point start = Clock::now();

    // Worked out before the content is read, because load_map_content takes it as an argument. A
    // single possible source of scenes is enough; a draft file counts only when drafts are
    // allowed.
    const bool can_have_scenes = !duel_scene_url_.empty() || file_exists(scene_cache_path(duels_folder_, map)) ||
                                 file_exists(duels_folder_ / (map + ".json")) ||
                                 (drafts_allowed_ && file_exists(duels_folder_ / (map + ".draft.json")));

    // Downloads come before load_map_content, which reads from the same root. An exception here or
    // further down is stored in the future and surfaces in load.
    if (download_content_) {
        const ContentSource source = seams_.content ? *seams_.content : builtin_content_source();
        for (const MapAsset& asset : assets.terrain) download_map_asset(collision_root_, asset, source);
        for (const MapAsset& asset : assets.spawns) download_map_asset(collision_root_, asset, source);
    }

    auto movement_map = std::make_shared<net::MovementMap>(load_map_content(collision_root_, assets, can_have_scenes));

    std::vector<RejectedScene> rejected;
    std::shared_ptr<net::DuelSceneLists> scenes = net::load_scene_lists(
        duels_folder_, map, drafts_allowed_, *movement_map, movement_rules_,
        [&](std::string_view id, std::string_view reason) {
            std::string line = "Skipped Duel scene " + map + "/";
            line += id;
            line += ": ";
            line += reason;
            print_err(line);
            // Rows gather in a local list, so the mutex is not held while scenes are being loaded.
            rejected.push_back({map, std::string(id), std::string(reason)});
        },
        [&](std::string_view message) {
            std::string line = "Duel scene load failed for " + map + ": ";
            line += message;
            print_err(line);
        });

    {
        const std::lock_guard lock(mutex_);
        // Replaces this map's earlier rows, so that loading it again after an eviction does not
        // list its rejected scenes twice.
        std::erase_if(rejected_, [&](const RejectedScene& row) { return row.map == map; });
        rejected_.insert(rejected_.end(), rejected.begin(), rejected.end());
    }

    // Revision 0 stands for having no local list. The entry has not been handed out yet, so
    // installing a list here cannot disturb a room.
    const std::uint64_t revision = scenes->current ? scenes->current->revision : 0;
    net::install_newer_scene_list(
        *scenes, fetch_scene_list(duel_scene_url_, duels_folder_, map, *movement_map, movement_rules_, revision,
                                  seams_.scene_downloader, [this](std::string_view line) { print_err(std::string(line)); }));

    // Measured with the real clock, downloads included. The refresh time below uses now() instead,
    // since poll_scenes compares it with that clock.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    print_out("Loaded collision for " + map + " in " + std::to_string(elapsed) + " ms (" +
              std::to_string(movement_map->triangle_count()) + " triangles)");
    return {std::move(movement_map), std::move(scenes), now() + kSceneRefreshInterval};
}

std::shared_ptr<const net::DuelRules> MapCache::duel_rules() {
    // If the constructor throws, the pointer stays empty and the next call tries again. Once
    // built, the same rules serve all later rooms.
    if (!duel_rules_) duel_rules_ = std::make_shared<const net::DuelRules>(rulesets_folder_, movement_rules_);
    return duel_rules_;
}

std::unique_ptr<net::RoomSimulation> MapCache::create(std::string_view map, std::string_view mode) {
    // Outside any try block, so MapLoading and MapBusy reach the caller. The map comes before the
    // mode: even an unusable mode can start a load.
    Loaded* entry = load(map, false);
    if (entry == nullptr) return nullptr;
    const RoomMode wanted = parse_room_mode(mode);
    // A duel mode with a bad round-limit tail still builds the rules first.
    const bool duel_mode = mode == "duels" || mode.starts_with("duels-");
    if (wanted.kind == RoomMode::Kind::none && !duel_mode) return nullptr;

    std::shared_ptr<const net::DuelRules> rules;
    try {
        rules = duel_rules();
    } catch (const net::RulesetMissing&) {
        throw;
    } catch (const std::exception& error) {
        print_err("Duel room load failed: " + net::printable_text(error.what()));
        return nullptr;
    }
    if (wanted.kind == RoomMode::Kind::none) return nullptr;

    // Practice rooms return before the scene check below, so they work on maps without scenes.
    if (wanted.kind == RoomMode::Kind::practice) {
        try {
            return net::make_practice_room(entry->map, movement_rules_, std::move(rules));
        } catch (const std::exception& error) {
            print_err("Duel room load failed: " + net::printable_text(error.what()));
            return nullptr;
        }
    }

    // Read now, because rules is moved into the room further down.
    const std::uint16_t round_limit = wanted.round_limit.value_or(rules->scene_limit);
    if (entry->scenes->current == nullptr || entry->scenes->current->scenes.empty()) throw net::NoPlayableScenes{};
    // Every new duel room brings a fresh remote list.
    if (!duel_scene_url_.empty()) entry->next_refresh = now();
    try {
        const std::uint32_t seed = std::random_device{}();
        // The callbacks capture this, so the cache must outlive its duel rooms. The room's share
        // of entry->map raises the use count above 1 and so protects the map from eviction.
        return net::make_duel_room(
            net::DuelMap{entry->map, entry->scenes}, movement_rules_, std::move(rules), seed, wanted.loadout, map,
            [this](std::string_view name) { return find_duel_map(name); }, round_limit,
            [this] { return playable_maps(); });
    } catch (const net::RulesetMissing&) {
        throw;
    } catch (const std::exception& error) {
        print_err("Duel room load failed: " + net::printable_text(error.what()));
        return nullptr;
    }
}

std::optional<net::DuelMap> MapCache::find_duel_map(std::string_view map) {
    // Running rooms come here through their callback, so they may go over the limit to change
    // maps. MapLoading passes through, and the room has to ask again.
    const Loaded* entry = load(map, true);
    if (entry == nullptr || entry->scenes->current == nullptr) return std::nullopt;
    return net::DuelMap{entry->map, entry->scenes};
}

void MapCache::prepare_arena(const ArenaSettings& arena) {
    if (drafts_allowed_) throw std::runtime_error("Arena servers cannot use draft scenes");
    try {
        // The result is dropped: a null comes back from create and is reported there.
        load(arena.map, false);
    } catch (const net::MapLoading&) {
        // The one place the server waits for a load: before the sockets open.
        wait_for_load();
    }
    std::unique_ptr<net::RoomSimulation> room;
    try {
        // This calls load again, which collects the load just waited for. The room is a trial,
        // destroyed on return; what remains is the loaded map.
        room = create(arena.map, arena.mode);
    } catch (const net::NoPlayableScenes&) {
        throw std::runtime_error("No approved playable arena scenes for " + arena.map);
    }
    if (room == nullptr) throw std::runtime_error("Arena needs playable approved scenes and map content for " + arena.map);
}

bool MapCache::request_scene_refresh(std::string_view map) {
    if (duel_scene_url_.empty()) return false;
    const auto found = loaded_.find(map);
    if (found == loaded_.end()) return false;
    // Only marks the map as due. True means that poll_scenes will pick it up, not that a new list
    // has arrived.
    found->second.next_refresh = now();
    return true;
}

std::vector<RejectedScene> MapCache::rejected_scenes() const {
    // Returns a copy under the lock, because a load task may be replacing rows at the same time.
    const std::lock_guard lock(mutex_);
    return rejected_;
}

void MapCache::poll_scenes() {
    if (duel_scene_url_.empty()) return;
    if (refresh_task_.valid()) {
        if (!is_ready(refresh_task_)) return;
        // Emptying the slot first lets later refreshes go on even when this one failed.
        std::future<std::shared_ptr<const net::DuelSceneList>> finished = std::move(refresh_task_);
        try {
            std::shared_ptr<const net::DuelSceneList> list = finished.get();
            // Looked up by name again, as the map may have been evicted between the end of the
            // refresh and this call. Rooms share the lists object, so they see the newer list too.
            if (const auto found = loaded_.find(refresh_name_); found != loaded_.end()) {
                net::install_newer_scene_list(*found->second.scenes, std::move(list));
            }
        } catch (const std::exception& error) {
            print_err("Duel scene refresh failed: " + net::printable_text(error.what()));
        }
    }

    auto due = loaded_.end();
    for (auto it = loaded_.begin(); it != loaded_.end(); ++it) {
        // Strictly earlier: on equal times the first in name order stays.
        if (due == loaded_.end() || it->second.next_refresh < due->second.next_refresh) due = it;
    }
    if (due == loaded_.end()) return;
    const Clock::time_point at = now();
    if (due->second.next_refresh > at) return;

    refresh_name_ = due->first;
    // Set before the task starts, so a failed refresh waits a full interval instead of being
    // retried on the next poll.
    due->second.next_refresh = at + kSceneRefreshInterval;
    const std::uint64_t revision = due->second.scenes->current ? due->second.scenes->current->revision : 0;
    // The copied map pointer keeps the map from eviction while the fetch is using it.
    refresh_task_ = std::async(std::launch::async, [this, map = due->second.map, name = refresh_name_, revision]() mutable {
        auto list = fetch_scene_list(duel_scene_url_, duels_folder_, name, *map, movement_rules_, revision,
                                     seams_.scene_downloader, [this](std::string_view line) { print_err(std::string(line)); });
        // A finished refresh that waits to be collected must not keep its map from eviction.
        map.reset();
        return list;
    });
}

}  // namespace qz::server
