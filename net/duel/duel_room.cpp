// The duel room's construction, its two factories and the small operations.
// The round machine is in duel_round.cpp, the seats in duel_seat.cpp, shots
// and damage in duel_shots.cpp, actions and map changes in duel_actions.cpp.

#include "net/duel/duel_room.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "net/prefetch.h"

namespace qz::net {

namespace {

// Events of one tick: a 16-pellet shot by each seat with a few follow-up
// impacts, damage and cues stay well inside this, so the list never grows
// in a steady tick.
constexpr std::size_t kEventReserve = 128;
constexpr std::size_t kHitReserve = 64;
// Scheduled smokes plus both seats' live Nimbus smokes.
constexpr std::size_t kSightSmokeReserve = 12;

bool usable_loadout(const DuelRules& rules, std::string_view loadout) {
    if (loadout == "any") return true;
    if (rules.loadout_armor.find(loadout) != rules.loadout_armor.end()) return true;
    const auto random = rules.random_loadouts.find(loadout);
    return random != rules.random_loadouts.end() && !random->second.empty();
}

}  // namespace

std::unique_ptr<RoomSimulation> make_duel_room(DuelMap map, const sim::MovementRules& movement_rules,
                                               std::shared_ptr<const DuelRules> rules, std::uint32_t seed,
                                               std::string_view loadout, std::string_view map_name,
                                               DuelMapLoader loader, std::uint16_t round_limit,
                                               PlayableMaps playable_maps) {
    if (map.map == nullptr || rules == nullptr || map.scenes == nullptr || map.scenes->current == nullptr) {
        throw std::invalid_argument("Duel rooms require a map, rules and setups");
    }
    if (!usable_loadout(*rules, loadout)) throw std::invalid_argument("Unknown Duel loadout");
    return std::make_unique<DuelRoom>(std::move(map), movement_rules, std::move(rules), seed, loadout, map_name,
                                      std::move(loader), round_limit, false, std::move(playable_maps));
}

std::unique_ptr<RoomSimulation> make_practice_room(std::shared_ptr<const MovementMap> map,
                                                   const sim::MovementRules& movement_rules,
                                                   std::shared_ptr<const DuelRules> rules) {
    return std::make_unique<DuelRoom>(DuelMap{std::move(map), nullptr}, movement_rules, std::move(rules), 0,
                                      "raider", "", DuelMapLoader{}, 0, true, PlayableMaps{});
}

DuelRoom::DuelRoom(DuelMap map, const sim::MovementRules& movement_rules, std::shared_ptr<const DuelRules> rules,
                   std::uint32_t seed, std::string_view loadout, std::string_view map_name, DuelMapLoader loader,
                   std::uint16_t round_limit, bool practice, PlayableMaps playable_maps)
    // The saved copies are built before `rules` moves into rules_ below.
    : saved_inventories_{WeaponInventory(rules->weapons, rules->loadout),
                         WeaponInventory(rules->weapons, rules->loadout)},
      map_(std::move(map)),
      movement_rules_(movement_rules),
      rules_(std::move(rules)),
      map_loader_(std::move(loader)),
      rng_(seed),
      loadout_(loadout),
      free_choice_(loadout == "any"),
      practice_(practice),
      inventories_{WeaponInventory(rules_->weapons, rules_->loadout),
                   WeaponInventory(rules_->weapons, rules_->loadout)},
      playable_maps_(std::move(playable_maps)) {
    const std::string round_weapon = free_choice_ ? std::string("raider") : loadout_;
    weapon_ = {round_weapon, round_weapon};
    state_.map = std::string(map_name);
    state_.map_generation = 1;
    state_.round_limit = round_limit;
    state_.free_weapon_choice = free_choice_ ? 1 : 0;
    state_.phase = practice_ ? DuelPhase::Fight : DuelPhase::Waiting;

    events_.reserve(kEventReserve);
    for (auto& hits : queued_hits_) hits.reserve(kHitReserve);
    sight_smokes_.reserve(kSightSmokeReserve);
    action_events_.reserve(8);
    smokes_.reserve(kMaxSceneSmokes);
    state_.smokes.reserve(kMaxSceneSmokes);
}

const DuelState* DuelRoom::duel_state() { return practice_ ? nullptr : &state_; }

std::size_t DuelRoom::object_size() { return sizeof(DuelRoom); }

bool DuelRoom::is_complete() { return state_.phase == DuelPhase::Complete; }

void DuelRoom::prefetch() const {
    // What a fight tick reads or writes of the record, by member ranges in
    // declaration order: the table pointer and the ability seats' heads;
    // the keys, flags, map and rules; the lines of the scene's two sight
    // points; the weapons, states, duel state, inputs and inventories; the
    // vitals, queues and sight records. Left out: the saved inventories, the
    // round-start and action members, the generator and the profiles, which
    // a fight tick reads none of, and each inventory's alternate-fire
    // channel, which only a weapon with an alternate pattern updates.
    prefetch_read(this, kCacheLineBytes);
    for (const sim::AbilityState& ability : abilities_) prefetch_read(&ability, kCacheLineBytes);
    prefetch_read(&ability_keys_, bytes_between(&ability_keys_, &map_loader_));
    prefetch_read(&scene_.attacker.sight_point, sizeof scene_.attacker.sight_point);
    prefetch_read(&scene_.defender.sight_point, sizeof scene_.defender.sight_point);
    const sim::WeaponState& first = inventories_[0].state;
    const sim::WeaponState& second = inventories_[1].state;
    prefetch_write(&weapon_, bytes_between(&weapon_, &first.alt_channel));
    prefetch_write(&first.aim_recoil, bytes_between(&first.aim_recoil, &second.alt_channel));
    prefetch_write(&second.aim_recoil, bytes_between(&second.aim_recoil, &profiles_));
    prefetch_write(&health_, bytes_between(&health_, &playable_maps_));
}

const sim::ProjectileBvh* DuelRoom::projectile_bvh() {
    return map_.map != nullptr ? &map_.map->projectile_bvh : nullptr;
}

std::uint32_t DuelRoom::round() { return state_.round; }

bool DuelRoom::set_round_timing(const RoundTiming& timing) {
    if (practice_) return !timing.freeze && !timing.fight;
    timing_ = timing;
    return true;
}

void DuelRoom::set_solo(bool solo) { solo_ = solo; }

std::string_view DuelRoom::scene_id() { return scene_.id; }

void DuelRoom::set_profile(std::size_t seat, const PlayerProfile& profile) {
    if (seat > 1) return;
    profiles_[seat] = profile;
}

std::uint8_t DuelRoom::ability_keys(std::size_t seat) { return seat > 1 ? 0 : ability_keys_[seat]; }

std::span<const GameEventBody> DuelRoom::events() { return events_; }

}  // namespace qz::net
