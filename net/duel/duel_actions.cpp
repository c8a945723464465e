// The duel room's player actions (map confirmation, pause and resume, skip,
// scene flags, map change, close, weapon and armor choice), the delivery of
// scene flags, the loading phase of a map change and a seat's armor.
//
// Every action arrives from a client: each checks its seat, its echo, the
// phase and its text before it changes anything, and none can throw.

#include <algorithm>

#include "net/duel/duel_room.h"

namespace qz::net {

namespace {

constexpr std::uint64_t kResumeCountdownTicks = 384;
constexpr std::size_t kMaxMapNameLength = 32;

enum Action : std::uint8_t {
    kReady = 1,
    kPause = 2,
    kResume = 3,
    kSkip = 4,
    kFlagOther = 5,
    kFlagStuckSpawn = 6,
    kFlagSeenAtSpawn = 7,
    kFlagUnfairAngle = 8,
    kFlagOtherToo = 9,
    kGiveUpWaiting = 10,
    kChangeMap = 11,
    kClose = 12,
    kChooseWeapon = 13,
    kChooseArmor = 14,
};

DuelFlagReason flag_reason(std::uint8_t action) {
    switch (action) {
        case kFlagStuckSpawn: return DuelFlagReason::StuckSpawn;
        case kFlagSeenAtSpawn: return DuelFlagReason::SeenAtSpawn;
        case kFlagUnfairAngle: return DuelFlagReason::UnfairAngle;
        default: return DuelFlagReason::Other;
    }
}

}  // namespace

bool is_duel_weapon_choice(std::string_view id) {
    return std::find(kDuelWeaponChoices.begin(), kDuelWeaponChoices.end(), id) != kDuelWeaponChoices.end();
}

bool valid_duel_map_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxMapNameLength) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool DuelRoom::weapon_known(std::string_view id) const {
    // Equipping an id the weapon table lacks, or moving with one the
    // movement rules give no run speed, would throw inside the tick.
    const auto& weapons = rules_->weapons.data->weapons;
    return weapons.find(id) != weapons.end() &&
           movement_rules_.weapon_run_speeds.find(id) != movement_rules_.weapon_run_speeds.end();
}

void DuelRoom::player_action(std::size_t seat, std::uint8_t action, const DuelState& echo, std::uint64_t now,
                             std::string_view text) {
    if (seat > 1) return;
    const auto bit = static_cast<std::uint8_t>(1U << seat);
    const DuelPhase phase = state_.phase;
    struct ActionScope {
        bool& flag;
        explicit ActionScope(bool& f) : flag(f) { flag = true; }
        ~ActionScope() { flag = false; }
    } scope(in_action_);

    const bool this_map_change = phase == DuelPhase::Loading && echo.phase == DuelPhase::Loading &&
                                 echo.map_changes == state_.map_changes;
    if (this_map_change) {
        if (action == kReady) ready_mask_ |= bit;
        if (action == kGiveUpWaiting) state_.deadline = now;  // the change gives up at the next tick
    }
    const bool this_round = echo.round == state_.round && echo.map_generation == state_.map_generation;
    if (action == kClose) {
        if (seat == 0 && (this_round || this_map_change) && phase != DuelPhase::Complete &&
            phase != DuelPhase::Waiting) {
            close(now);
        }
        return;
    }
    if (echo.round == 0 || !this_round) return;

    switch (action) {
        case kSkip:
            if (phase == DuelPhase::Freeze || phase == DuelPhase::Fight) state_.skip_mask |= bit;
            return;
        case kFlagOther:
        case kFlagStuckSpawn:
        case kFlagSeenAtSpawn:
        case kFlagUnfairAngle:
        case kFlagOtherToo:
            if (((state_.flagged_mask | state_.flag_failed_mask) & bit) == 0 &&
                (phase == DuelPhase::Freeze || phase == DuelPhase::Fight || phase == DuelPhase::Death ||
                 phase == DuelPhase::Result)) {
                state_.flagged_mask |= bit;
                flags_.push_back(DuelFlag{static_cast<std::uint8_t>(seat), flag_reason(action), state_.round,
                                          state_.map_generation, now, scene_.id});
            }
            return;
        case kChangeMap:
            if (seat == 0) change_map(text);
            return;
        case kPause:
            if (seat == 0 && (phase == DuelPhase::Freeze || phase == DuelPhase::Fight || phase == DuelPhase::Death)) {
                phase_before_pause_ = phase;
                pause_start_tick_ = now;
                paused_remaining_ = state_.deadline > now ? state_.deadline - now : 0;
                enter(DuelPhase::Paused);
                state_.paused = 1;
                state_.deadline = 0;
            }
            return;
        case kResume:
            if (seat == 0 && phase == DuelPhase::Paused && state_.deadline == 0) {
                state_.deadline = now + kResumeCountdownTicks;
            }
            return;
        case kChooseWeapon:
        case kChooseArmor: {
            const bool live = phase == DuelPhase::Freeze || phase == DuelPhase::Fight || phase == DuelPhase::Death ||
                              phase == DuelPhase::Result || phase == DuelPhase::Paused;
            if (!live || !(health_[seat] > 0)) return;
            if (action == kChooseWeapon) {
                choose_weapon(seat, text);
            } else {
                choose_armor(seat, text);
            }
            return;
        }
        default:
            return;  // 0 and values above 14 do nothing
    }
}

void DuelRoom::change_map(std::string_view text) {
    if (text != "random") {
        request_map(text);
        return;
    }
    if (state_.phase == DuelPhase::Loading || state_.phase == DuelPhase::Complete || !pending_map_name_.empty()) {
        return;
    }
    if (!playable_maps_) return;
    std::vector<std::string> candidates = playable_maps_();
    std::erase(candidates, state_.map);
    if (!candidates.empty()) request_map(candidates[uniform_index(candidates.size())]);
}

// A choice made once the fight has begun is kept for the seat's next round
// rather than equipped at once: equipping hands out full magazines (and
// armor its full amount) on the spot, so flipping between two choices would
// refill a seat mid-fight without reloading. In the freeze phase no shot can
// be fired yet, and a choice applies at once.
void DuelRoom::choose_weapon(std::size_t seat, std::string_view text) {
    const auto random = rules_->random_loadouts.find(loadout_);
    if (random != rules_->random_loadouts.end() &&
        std::find(random->second.begin(), random->second.end(), text) == random->second.end()) {
        return;
    }
    if (!is_duel_weapon_choice(text) || !weapon_known(text)) return;
    reset_choices(seat);
    weapon_choice_[seat] = text;
    if (weapon_[seat] == text || state_.phase != DuelPhase::Freeze) return;
    weapon_[seat] = text;
    inventories_[seat].equip(text);
    apply_armor(seat, text);
    push_cue(seat, 3);
}

void DuelRoom::choose_armor(std::size_t seat, std::string_view text) {
    if (rules_->armor_kinds.find(text) == rules_->armor_kinds.end()) return;
    if (choice_owner_[seat] == inputs_[seat].player_id && armor_choice_[seat] == text) return;
    reset_choices(seat);
    armor_choice_[seat] = text;
    if (state_.phase != DuelPhase::Freeze) return;
    apply_armor(seat, weapon_[seat]);
    push_cue(seat, 3);
}

void DuelRoom::reset_choices(std::size_t seat) {
    if (choice_owner_[seat] != inputs_[seat].player_id) {
        weapon_choice_[seat].clear();
        armor_choice_[seat].clear();
    }
    choice_owner_[seat] = inputs_[seat].player_id;
}

void DuelRoom::apply_armor(std::size_t seat, std::string_view weapon_id) {
    last_damage_tick_[seat] = 0;  // regeneration waits for new damage
    if (!armor_choice_[seat].empty()) {
        const auto kind = rules_->armor_kinds.find(armor_choice_[seat]);
        if (kind != rules_->armor_kinds.end()) {
            armor_capacity_[seat] = armor_[seat] = kind->second.amount;
            armor_ratio_[seat] = kind->second.ratio;
            armor_regen_pool_[seat] = kind->second.regen_pool;
            return;
        }
    }
    const auto listed = rules_->loadout_armor.find(weapon_id);
    armor_capacity_[seat] = armor_[seat] = listed != rules_->loadout_armor.end() ? listed->second
                                                                                 : rules_->heavy_armor_amount;
    armor_ratio_[seat] = rules_->heavy_armor_ratio;
    armor_regen_pool_[seat] = 0;
}

bool DuelRoom::request_map(std::string_view map) {
    if (!map_loader_ || state_.phase == DuelPhase::Complete || state_.phase == DuelPhase::Loading) return false;
    if (!valid_duel_map_name(map) || map == state_.map) return false;
    pending_map_name_ = map;
    return true;
}

std::vector<DuelFlag> DuelRoom::take_flags() {
    std::vector<DuelFlag> out = std::move(flags_);
    flags_.clear();
    return out;
}

void DuelRoom::flag_failed(const DuelFlag& flag) {
    if (flag.seat > 1 || flag.round != state_.round || flag.map_generation != state_.map_generation) return;
    const auto bit = static_cast<std::uint8_t>(1U << flag.seat);
    state_.flagged_mask &= static_cast<std::uint8_t>(~bit);
    state_.flag_failed_mask |= bit;
}

void DuelRoom::step_map_change() {
    if (now_ < state_.deadline) {
        if (!pending_map_) {
            std::optional<DuelMap> loaded;
            if (map_loader_) {
                try {
                    loaded = map_loader_(state_.next_map);
                } catch (const MapLoading&) {
                    return;  // still loading: ask again next tick
                }
            }
            // Only a map with its collision and a current scene list can be played.
            if (loaded && loaded->map != nullptr && loaded->scenes != nullptr && loaded->scenes->current != nullptr &&
                !loaded->scenes->current->scenes.empty()) {
                pending_map_ = std::move(loaded);
            }
        }
        if (pending_map_) {
            if (ready_mask_ != 3) return;
            if (state_.next_map != state_.map) {
                map_ = std::move(*pending_map_);
                // The next map may stand where a freed one stood.
                for (SightMemo& memo : sight_memos_) memo.forget();
                state_.map = state_.next_map;
                state_.map_generation += 1;
                state_.last_result = DuelResult{};
                scene_list_.reset();
                deck_.clear();
                played_.clear();
            }
        }
    }
    clear_map_change();
    start_round();
}

}  // namespace qz::net
