// The duel room's round state machine: the phase-change table, the phase
// part of a tick, round start (deck, sides, spawns, smokes, hint points),
// round end, reset and close.

#include <algorithm>
#include <cmath>
#include <string>

#include "common/log.h"
#include "net/duel/duel_room.h"
#include "net/duel/scene_text.h"
#include "net/duel/room_values.h"

namespace qz::net {

namespace {

// At 11,520 ticks for 90 s the room runs 128 ticks a second, so kDeathTicks is about 1.2 s and the
// two 256-tick result times are 2 s each.
constexpr std::uint64_t kMapChangeTimeoutTicks = 11'520;  // 90 s
constexpr std::uint64_t kDeathTicks = 154;
constexpr std::uint64_t kResultAfterKillTicks = 256;
constexpr std::uint64_t kResultAfterSkipTicks = 256;
constexpr int kSpawnAttempts = 32;
constexpr double kSpawnFloorTolerance = 0.16;
constexpr double kCeilingStart = 0.3;
constexpr double kHintRadius = 4.5;

constexpr std::uint32_t bit(DuelPhase phase) { return 1u << static_cast<unsigned>(phase); }

// Row p: the phases p may change to.
constexpr std::array<std::uint32_t, kDuelPhaseCount> kPhaseChanges = {
    bit(DuelPhase::Loading) | bit(DuelPhase::Freeze) | bit(DuelPhase::Complete),  // waiting
    bit(DuelPhase::Waiting) | bit(DuelPhase::Freeze) | bit(DuelPhase::Complete),  // loading
    bit(DuelPhase::Waiting) | bit(DuelPhase::Fight) | bit(DuelPhase::Result) | bit(DuelPhase::Paused) |
        bit(DuelPhase::Complete),  // freeze
    bit(DuelPhase::Waiting) | bit(DuelPhase::Death) | bit(DuelPhase::Result) | bit(DuelPhase::Paused) |
        bit(DuelPhase::Complete),  // fight
    bit(DuelPhase::Waiting) | bit(DuelPhase::Result) | bit(DuelPhase::Paused) | bit(DuelPhase::Complete),  // death
    bit(DuelPhase::Waiting) | bit(DuelPhase::Loading) | bit(DuelPhase::Freeze) | bit(DuelPhase::Complete),  // result
    bit(DuelPhase::Waiting) | bit(DuelPhase::Freeze) | bit(DuelPhase::Fight) | bit(DuelPhase::Death) |
        bit(DuelPhase::Complete),  // paused
    0,                             // complete
};

std::uint16_t hundredths_u16(double value) { return wire_hundredths(value); }

}  // namespace

// Both numbers are checked before use, since a bad row would read past the table and a bad column
// could shift too far. No row holds its own bit, so a change to the phase already in force is
// refused too.
bool duel_phase_change_allowed(DuelPhase from, DuelPhase to) {
    const auto row = static_cast<std::size_t>(from);
    const auto column = static_cast<unsigned>(to);
    if (row >= kPhaseChanges.size() || column >= kDuelPhaseCount) return false;
    return (kPhaseChanges[row] & (1u << column)) != 0;
}

// Changes the phase and nothing else: deadlines and masks are left to the caller. A refused change
// leaves the state untouched, and reset() and close() rely on that false to stop early.
bool DuelRoom::enter(DuelPhase phase) {
    if (!duel_phase_change_allowed(state_.phase, phase)) return false;
    state_.phase = phase;
    return true;
}

// Runs one step for both seats: the guards come first, then the phase whose deadline has passed,
// then duel_seats() for the players themselves. Branches that return early skip duel_seats(), so
// nobody acts in a tick that starts a round, waits for a map or stays paused.
std::array<PlayerState, 2> DuelRoom::tick(std::uint64_t now, const std::array<SeatInput, 2>& inputs) {
    now_ = now;
    inputs_ = inputs;
    shot_taken_ = {0, 0};
    events_.clear();
    // Events queued by actions since the last tick go out first in this one. The queue is emptied
    // right after the copy so that none is sent twice.
    events_.insert(events_.end(), action_events_.begin(), action_events_.end());
    action_events_.clear();
    queued_hits_[0].clear();
    queued_hits_[1].clear();
    // Taken before anything moves in this tick, so later steps can still see where each body was.
    for (std::size_t seat = 0; seat < 2; ++seat) {
        const PlayerState& state = states_[seat];
        bodies_before_[seat] = BodyBefore{state.player_id, state.movement.position, state.movement.crouch};
    }

    if (practice_) {
        practice_seats();
        return states_;
    }

    // A player id of 0 marks an empty seat. A duel past waiting can't go on without both players
    // and is closed, while a waiting room just keeps waiting; either way the empty seat's old
    // state is wiped.
    if (inputs_[0].player_id == 0 || inputs_[1].player_id == 0) {
        if (state_.phase != DuelPhase::Waiting) close(0);
        for (std::size_t seat = 0; seat < 2; ++seat) {
            if (inputs_[seat].player_id == 0) states_[seat] = PlayerState{};
        }
        return states_;
    }
    if (state_.phase == DuelPhase::Complete) return states_;
    // duel_players_ stays zero until the first round starts, so during the first map load a seat
    // may still change hands without closing the room.
    if (state_.phase != DuelPhase::Waiting && duel_players_[0] != 0 &&
        (inputs_[0].player_id != duel_players_[0] || inputs_[1].player_id != duel_players_[1])) {
        close(0);  // another player took a seat of the running duel
        return states_;
    }
    // A kill at tick 1000 shows death until 1154 and the result until 1256, because end_round()
    // stored both ends. There is no return here, so a result end that has also passed is handled
    // further down in this same tick.
    if (state_.phase == DuelPhase::Death && state_.deadline <= now_) {
        enter(DuelPhase::Result);
        state_.deadline = state_.result_end_tick;
    }
    if (state_.phase == DuelPhase::Waiting) {
        // reset() can bring a room back here after its last round; closing it then keeps a
        // finished duel from starting again.
        if (duel_over_) {
            close(0);
        } else if (pending_map_name_.empty() && !state_.map.empty()) {
            // Round 1 waits in the loading phase until both players confirm
            // the room's own map.
            pending_map_name_ = state_.map;
            begin_map_change();
            // The room's own map is already loaded, so it becomes the pending map at once and only
            // the confirmations are left to wait for.
            pending_map_ = map_;
        } else if (pending_map_name_.empty()) {
            start_round();
        } else {
            begin_map_change();
        }
        return states_;
    }
    // The end of a result is where the duel branches: close when the last round is done, play on
    // when no map is pending, or else change the map first.
    if (state_.phase == DuelPhase::Result && state_.deadline <= now_) {
        if (duel_over_) {
            close(0);
        } else if (pending_map_name_.empty()) {
            start_round();
        } else {
            begin_map_change();
        }
        return states_;
    }
    if (state_.phase == DuelPhase::Loading) {
        step_map_change();
        return states_;
    }
    if (state_.phase == DuelPhase::Paused) {
        // A deadline of 0 is a pause with no countdown running, which ticks alone never end.
        // Otherwise the deadline is the tick at which play resumes, and the code below goes on in
        // the restored phase.
        if (state_.deadline == 0 || now_ < state_.deadline) return states_;
        resume_from_pause();
    }
    const bool live = state_.phase == DuelPhase::Freeze || state_.phase == DuelPhase::Fight;
    // Two players must both ask for the skip (bits 1 and 2, so 3), while in a solo room the bit of
    // seat 0 is enough.
    if (live && (state_.skip_mask == 3 || (solo_ && (state_.skip_mask & 1) != 0))) {
        end_round(0, DuelEndReason::Skipped);
        return states_;
    }
    // Checked before the timeout, so a fight entered in this tick gets its own deadline first and
    // isn't measured against the freeze's. An explicit fight time in timing_ overrides the limit
    // of the scene.
    if (state_.phase == DuelPhase::Freeze && now_ >= state_.deadline) {
        enter(DuelPhase::Fight);
        fight_start_tick_ = now_;
        state_.deadline = now_ + (timing_.fight ? *timing_.fight : scene_.time_limit_ticks);
    }
    // A timeout has no winner. duel_seats() still runs afterwards, so it must cope with a phase
    // that has just become result.
    if (state_.phase == DuelPhase::Fight && state_.deadline <= now_) end_round(0, DuelEndReason::Timeout);
    duel_seats();
    return states_;
}

// Shifts every running timer by the length of the pause, so that play sees no gap. Paused at 1000
// and resumed at 1500, d is 500 and a smoke due at 1200 now starts at 1700.
void DuelRoom::resume_from_pause() {
    // The pause tick came with an action; it is never later than the tick
    // that ends the countdown, but a wrapped shift would ruin every timer.
    const std::uint64_t d = now_ >= pause_start_tick_ ? now_ - pause_start_tick_ : 0;
    // The deadline held the countdown during the pause, so it is rebuilt from the ticks that were
    // left instead of being shifted.
    state_.deadline = paused_remaining_ + now_;
    // Zero means unset for these ticks. Shifting it would turn a kill or a fight start that never
    // happened into a real one.
    if (state_.kill_tick != 0) state_.kill_tick += d;
    if (state_.result_end_tick != 0) state_.result_end_tick += d;
    if (fight_start_tick_ != 0) fight_start_tick_ += d;
    for (auto& sight : first_sight_tick_) {
        if (sight) *sight += d;
    }
    for (std::size_t i = 0; i < smokes_.size(); ++i) {
        smokes_[i].start_tick += d;
        // state_.smokes is the 32-bit view of smokes_ in the same order, and both must move
        // together or clients would show the smoke at the wrong time.
        if (i < state_.smokes.size()) state_.smokes[i].start_tick = static_cast<std::uint32_t>(smokes_[i].start_tick);
    }
    // Only freeze, fight and death may change to paused, and the paused row lets exactly these
    // three back in, so this change is allowed whenever the pause was entered through enter().
    enter(phase_before_pause_);
    state_.paused = 0;
}

// Writes the result first, then the score, then moves to the next phase. The winner is the seat
// number plus one, and 0 stands for no winner, which leaves the score alone.
void DuelRoom::end_round(std::uint8_t winner, DuelEndReason reason) {
    DuelResult& result = state_.last_result;
    result = DuelResult{};
    result.round = state_.round;
    result.setup = scene_index_;
    result.winner = winner;
    result.reason = reason;
    result.scene = scene_.id;
    // Counted from the start of the fight, not of the round; a round skipped during the freeze has
    // no fight start and lasts 0.
    result.duration = fight_start_tick_ != 0 ? static_cast<std::uint32_t>(now_ - fight_start_tick_) : 0;
    result.map = state_.map;
    result.mapGeneration = state_.map_generation;
    for (std::size_t seat = 0; seat < 2; ++seat) {
        result.damage[seat] = hundredths_u16(damage_dealt_[seat]);
        // -1 tells a seat without a measured reaction from one with a reaction of 0.
        result.reaction[seat] = reaction_[seat] ? *reaction_[seat] : -1;
    }
    result.shots = shot_stats_;

    state_.skip_mask = 0;
    if (winner == 1 || winner == 2) state_.score[winner - 1U] += 1;
    // Only sets a flag, so the last result is still shown in full before tick() closes the room. A
    // round limit of 0 means the duel has no limit.
    if (state_.round_limit != 0 && state_.round_limit <= state_.round) duel_over_ = true;

    switch (reason) {
        case DuelEndReason::Elimination:
            enter(DuelPhase::Death);
            state_.kill_tick = now_;
            state_.result_end_tick = now_ + kResultAfterKillTicks;
            state_.deadline = now_ + kDeathTicks;
            break;
        case DuelEndReason::Timeout:
        case DuelEndReason::Skipped:
            enter(DuelPhase::Result);
            state_.result_end_tick = now_ + (reason == DuelEndReason::Skipped ? kResultAfterSkipTicks
                                                                               : rules_->result_ticks);
            state_.deadline = state_.result_end_tick;
            break;
        // No phase change here: reset() and close() abandon a round and then enter waiting or
        // complete themselves.
        case DuelEndReason::Abandoned:
            break;
    }
}

// Records a round that was cut short, at most once: nothing happens before round 1 or when
// last_result already holds the current round.
void DuelRoom::abort_round(std::uint64_t t) {
    if (state_.round == 0 || state_.last_result.round >= state_.round) return;
    // A paused round ends at the tick the pause began. With the fight started at 1000, paused at
    // 1600 and closed at 5000, the duration is 600. Otherwise max() keeps the clock from running
    // back, which is why tick() may pass 0.
    now_ = state_.phase == DuelPhase::Paused ? pause_start_tick_ : std::max(t, now_);
    end_round(0, DuelEndReason::Abandoned);
}

void DuelRoom::reset(std::uint64_t now) {
    // A practice room has no round to abort and stays in its fight phase:
    // it would never take a hit again outside it.
    if (practice_) return;
    // Must come before the phase change, since abort_round() looks at the phase to tell whether
    // the round was paused.
    abort_round(now);
    // Refused when the room is already waiting or complete, and then the fields below keep their
    // values. Round number and score are kept in either case.
    if (!enter(DuelPhase::Waiting)) return;
    clear_map_change();
    state_.deadline = 0;
    duel_players_ = {0, 0};
    state_.paused = 0;
    state_.skip_mask = 0;
}

// Ends the room for good, as no phase follows complete. A second call changes nothing: the round
// is already recorded and enter() refuses.
void DuelRoom::close(std::uint64_t now) {
    abort_round(now);
    if (!enter(DuelPhase::Complete)) return;
    clear_map_change();
    state_.deadline = 0;
    state_.paused = 0;
    state_.skip_mask = 0;
}

// Expects pending_map_name_ to be set and the room to be in waiting or result, the two phases that
// may change to loading.
void DuelRoom::begin_map_change() {
    enter(DuelPhase::Loading);
    state_.next_map = pending_map_name_;
    state_.map_changes += 1;
    state_.result_end_tick = 0;
    state_.deadline = now_ + kMapChangeTimeoutTicks;
}

void DuelRoom::clear_map_change() {
    pending_map_name_.clear();
    state_.next_map.clear();
    pending_map_.reset();
    ready_mask_ = 0;
}

// Joins two 32-bit draws into 53 bits, b giving the upper 32 and a the lower 21, so the value is
// at least 0 and below 1. The draws are separate statements because their order inside one
// expression wouldn't be fixed.
double DuelRoom::uniform_real() {
    const std::uint64_t a = rng_();
    const std::uint64_t b = rng_();
    return static_cast<double>(b * 2097152ULL + (a >> 11)) * 0x1p-53;
}

double DuelRoom::uniform_between(double p, double q) { return p + (q - p) * uniform_real(); }

std::size_t DuelRoom::uniform_index(std::size_t count) {
    // Rejection keeps every index equally likely; count is far below 2^32.
    const std::uint64_t n = count;
    // The largest multiple of n up to 2^32. For n = 3 it is 4294967295, so the single draw
    // 4294967295 is thrown away and each index keeps the same number of draws. A count of 0 would
    // divide by zero, so callers check for empty lists first.
    const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % n);
    for (;;) {
        const std::uint64_t draw = rng_();
        if (draw < limit) return static_cast<std::size_t>(draw % n);
    }
}

void DuelRoom::shuffle_deck() {
    // Fisher-Yates from the back: each place swaps with one at or before it, itself included,
    // which makes all orders equally likely.
    for (std::size_t i = deck_.size(); i > 1; --i) std::swap(deck_[i - 1], deck_[uniform_index(i)]);
}

// Brings the deck in line with the map's current scene list and refills it when it runs out.
// start_round() calls this before it takes a scene from the back.
void DuelRoom::sync_deck() {
    const std::shared_ptr<const DuelSceneList>& current = map_.scenes->current;
    // Compares pointers, not contents: a reloaded list counts as new even if its scenes are the
    // same. The shared pointer kept in scene_list_ holds the old list alive until then.
    if (current != nullptr && current != scene_list_) {
        auto listed = [&](const std::string& id) {
            return std::any_of(current->scenes.begin(), current->scenes.end(),
                               [&](const DuelScene& s) { return s.id == id; });
        };
        deck_.erase(std::remove_if(deck_.begin(), deck_.end(), [&](const std::string& id) { return !listed(id); }),
                    deck_.end());
        bool added = false;
        for (const DuelScene& s : current->scenes) {
            // Scenes already played since the last refill stay out, so a reload midway doesn't
            // bring them back early.
            if (played_.count(s.id) != 0 || std::find(deck_.begin(), deck_.end(), s.id) != deck_.end()) continue;
            deck_.push_back(s.id);
            added = true;
        }
        // Without new scenes the remaining order is kept.
        if (added) shuffle_deck();
        scene_list_ = current;
    }
    // Also reached when the merge above left nothing to play. Forgetting the played scenes here
    // starts a new pass through the whole list.
    if (deck_.empty() && scene_list_ != nullptr) {
        played_.clear();
        for (const DuelScene& s : scene_list_->scenes) deck_.push_back(s.id);
        shuffle_deck();
    }
    // The back is dealt next, so a fresh deck could repeat the scene just played. With B last
    // played, [C, A, B] becomes [B, A, C]; a deck of one has nothing to swap.
    if (deck_.size() >= 2 && deck_.back() == scene_.id) std::swap(deck_.front(), deck_.back());
}

void DuelRoom::schedule_smokes() {
    smokes_.clear();
    state_.smokes.clear();
    for (const DuelSmoke& smoke : scene_.smokes) {
        // The range check has to come first, as the agent number indexes the enabled table.
        if (smoke.agent >= kSmokeAgentCount || rules_->smokes.enabled[smoke.agent] == 0) continue;
        // Counted from the start of the round, so a delay runs through the freeze of round 1 as
        // well.
        const std::uint64_t start = now_ + static_cast<std::uint64_t>(seconds_to_ticks(smoke.delay_seconds));
        smokes_.push_back(ScheduledSmoke{smoke.agent, smoke.x, smoke.y, smoke.z, start});
        state_.smokes.push_back(SmokeView{smoke.agent, room::millimetres(smoke.x), room::millimetres(smoke.y),
                                          room::millimetres(smoke.z), static_cast<std::uint32_t>(start)});
    }
}

// Finds a place in three stages: up to 32 random points that must pass every test, then the area's
// listed candidates, then one more random point taken as it comes. A spawn is therefore always
// returned, even in a badly blocked area.
sim::MovementState DuelRoom::spawn_state(std::size_t seat, const sim::MovementState* other_spawn) {
    const DuelSpawnArea& area = seat == attacker_seat_ ? scene_.attacker : scene_.defender;
    const MovementMap& world = *map_.map;
    const sim::CapsuleParams& capsule = movement_rules_.capsule;
    const double r = capsule.radius;
    const double h = capsule.half_height;
    const bool has_solids = !world.projectile_bvh.triangles.empty();

    // Measures the distance between the core segments of two upright capsules. With r = 0.3 and h
    // = 0.9 the core is 1.2 long, so feet 1.5 apart in height leave a gap of 0.3 and still need
    // about 0.52 sideways. Seat 0 has no one to keep clear of.
    auto separated = [&](const sim::Vec3& feet) {
        if (other_spawn == nullptr) return true;
        const sim::Vec3& o = other_spawn->position;
        const double gap = std::max(0.0, std::abs(feet.y - o.y) - 2.0 * (h - r));
        return std::hypot(feet.x - o.x, feet.z - o.z, gap) >= 2.0 * r;
    };
    struct Settled {
        sim::Vec3 point;  // the random point
        sim::Vec3 feet;
        CapsuleMoveResult result;
    };
    auto settle = [&]() {
        Settled s;
        s.point.x = uniform_between(area.min.x, area.max.x);
        s.point.y = uniform_between(area.min.y, area.max.y);
        s.point.z = uniform_between(area.min.z, area.max.z);
        // The capsule is placed by its centre, h above the feet, and a move of zero length lets
        // the map settle it; the feet are then read back from the result.
        s.result = world.move_capsule({s.point.x, s.point.y + h, s.point.z}, sim::Vec3{}, capsule, true);
        s.feet = {s.result.center.x, s.result.center.y - h, s.result.center.z};
        return s;
    };

    sim::MovementState spawn;
    bool found = false;
    for (int attempt = 0; attempt < kSpawnAttempts && !found; ++attempt) {
        const Settled s = settle();
        // A point that settles more than 0.16 up or down landed on some other surface than the one
        // drawn, so it is dropped along with those in the air or against a wall.
        if (s.result.on_ground == 0 || s.result.contact != 0 || std::abs(s.feet.y - s.point.y) > kSpawnFloorTolerance) {
            continue;
        }
        // The standing capsule, lifted off the floor it stands on.
        if (world.capsule_overlaps({s.result.center.x, s.result.center.y + 0.01, s.result.center.z}, r - 0.01, h - r)) {
            continue;
        }
        // Looks straight up from 0.3 above the feet to the top of the standing capsule, at 2h, to
        // refuse places under geometry that is too low.
        if (has_solids && world.projectile_bvh.closest_hit({s.feet.x, s.feet.y + kCeilingStart, s.feet.z},
                                                           {0.0, 1.0, 0.0}, 2.0 * h - kCeilingStart)) {
            continue;
        }
        // Settling may have moved the capsule, so both the drawn point and the final feet are
        // tested.
        if (world.inside_kill_volume(s.point) || world.inside_kill_volume(s.feet)) continue;
        if (!separated(s.feet)) continue;
        spawn.position = s.feet;
        spawn.on_ground = 1;
        found = true;
    }
    if (!found && !area.candidates.empty()) {
        // Seat 1 keeps clear of seat 0 when any candidate allows it.
        std::size_t apart = 0;
        for (const sim::Vec3& c : area.candidates) apart += separated(c) ? 1 : 0;
        // The draw and the loop below count the same candidates, so pick always runs out on one of
        // them. With two of five apart and a pick of 1, the second of those two is taken. If none
        // is apart, all five count.
        std::size_t pick = uniform_index(apart != 0 ? apart : area.candidates.size());
        for (const sim::Vec3& c : area.candidates) {
            if (apart != 0 && !separated(c)) continue;
            if (pick-- == 0) {
                spawn.position = c;
                break;
            }
        }
        spawn.on_ground = 1;
        found = true;
    }
    if (!found) {
        const Settled s = settle();
        spawn.position = s.feet;
        spawn.on_ground = s.result.on_ground;
    }
    spawn.yaw = uniform_between(area.yaw_min, area.yaw_max);
    return spawn;
}

// The order matters: the scene comes first because freeze, smokes and spawns read it, the side
// before the spawns, and the weapons before armor and inventory. inputs_ must already hold both
// players.
void DuelRoom::start_round() {
    sync_deck();
    if (deck_.empty() || scene_list_ == nullptr) {
        // Unreachable while the map's scene list keeps its scenes; without a
        // scene there is no round to play.
        close(now_);
        return;
    }
    const std::size_t deck_before = deck_.size();
    const std::string id = deck_.back();
    const auto& scenes = scene_list_->scenes;
    const auto found = std::find_if(scenes.begin(), scenes.end(), [&](const DuelScene& s) { return s.id == id; });
    // A copy, so the round keeps its scene even if the list is replaced while it runs.
    scene_ = *found;  // every deck id comes from scene_list_
    scene_index_ = static_cast<std::uint16_t>(found - scenes.begin());
    played_.insert(id);
    deck_.pop_back();

    log_message(1, "Duel round scene=" + printable_prefix(scene_.id, kMaxSceneIdBytes) +
                       " deck=" + std::to_string(deck_before) + "/" + std::to_string(scenes.size()));

    // A scene may fix the side. Otherwise state_.round is still the number of rounds before this
    // one: round 1 draws a side, round 2 swaps it, round 3 draws again, so such a pair gives each
    // seat both sides.
    if (scene_.player_side) {
        attacker_seat_ = *scene_.player_side ? 0 : 1;
    } else if (state_.round % 2 == 1) {
        attacker_seat_ = 1 - attacker_seat_;
    } else {
        attacker_seat_ = rng_() & 1U;
    }

    state_.round += 1;
    enter(DuelPhase::Freeze);
    const std::uint64_t freeze = timing_.freeze ? *timing_.freeze : scene_.freeze_ticks;
    // Only round 1 has a real freeze. Later rounds get a deadline of now_, so the next tick
    // already starts the fight.
    state_.deadline = now_ + (state_.round == 1 ? freeze : 0);
    state_.result_end_tick = 0;
    state_.kill_tick = 0;
    state_.kill_zone = {1, 1};
    state_.kill_damage = {0, 0};
    state_.kill_bearing = {0, 0};

    schedule_smokes();

    state_.flag_failed_mask = 0;
    state_.skip_mask = 0;
    state_.flagged_mask = 0;
    fight_start_tick_ = 0;
    first_sight_tick_ = {};
    for (SightMemo& memo : sight_memos_) memo.forget();
    reaction_ = {};
    damage_dealt_ = {0.0, 0.0};
    footstep_time_ = {0.0, 0.0};
    shot_stats_ = {};
    velocity_before_move_ = {};
    for (std::size_t seat = 0; seat < 2; ++seat) set_health(seat, rules_->player_health);

    for (std::size_t seat = 0; seat < 2; ++seat) {
        set_agent(seat, static_cast<std::uint8_t>(abilities_[seat].agent));
        // A choice belongs to the player who made it, not to the seat, so a newcomer doesn't
        // inherit the weapon or armor of the player before.
        if (choice_owner_[seat] != inputs_[seat].player_id) {
            weapon_choice_[seat].clear();
            armor_choice_[seat].clear();
        }
    }

    if (free_choice_) {
        state_.free_weapon_choice = 1;
        state_.own_weapon = "raider";
    } else {
        state_.free_weapon_choice = 0;
        state_.own_weapon = loadout_;
        // The loadout may name a group of weapons instead of one weapon. The draw is made once, so
        // both seats get the same weapon unless they chose their own.
        const auto random = rules_->random_loadouts.find(loadout_);
        if (random != rules_->random_loadouts.end() && !random->second.empty()) {
            state_.own_weapon = random->second[uniform_index(random->second.size())];
        }
    }
    for (std::size_t seat = 0; seat < 2; ++seat) {
        weapon_[seat] = !weapon_choice_[seat].empty() ? weapon_choice_[seat] : state_.own_weapon;
        apply_armor(seat, weapon_[seat]);
    }

    for (std::size_t seat = 0; seat < 2; ++seat) {
        states_[seat] = PlayerState{};
        states_[seat].player_id = inputs_[seat].player_id;
        // Seat 0 is placed first, and seat 1 is then kept clear of that spawn.
        states_[seat].movement = spawn_state(seat, seat == 1 ? &states_[0].movement : nullptr);
        duel_players_[seat] = inputs_[seat].player_id;
        const bool changed = inventories_[seat].equip_for_round(weapon_[seat]);
        if (changed || state_.round == 1) push_cue(seat, 3);
    }

    for (std::size_t k = 0; k < 2; ++k) {
        const sim::Vec3& around = states_[1 - k].movement.position;
        // Each seat's hint lies within 4.5 of the other seat's spawn. The square root spreads
        // points evenly over the disc: a draw of 0.25 gives 2.25, the radius that holds a quarter
        // of the area. Without it they would crowd the centre.
        const double r = std::sqrt(uniform_real()) * kHintRadius;
        const double a = uniform_real() * room::kTwoPi;
        hint_points_[k] = {room::millimetres(std::cos(a) * r + around.x),
                           room::millimetres(std::sin(a) * r + around.z)};
    }
}

}  // namespace qz::net
