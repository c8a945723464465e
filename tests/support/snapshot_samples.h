/*
 * A seeded generator feeds every random sample, so a result depends on the seed and on all draws
 * made before it; adding, removing or reordering a draw changes every later sample. Whole
 * snapshots are put together from random players and an optional duel, and can then be stepped
 * forward in place to imitate a stream of ticks. The two fixed snapshots use no randomness, and
 * the typical one is cut down from the largest. Cue events are built separately, from the caller's
 * numbers alone.
 */
#pragma once
// Deterministic sample snapshots for the snapshot codec's tests, fuzz
// targets and benchmarks: random valid snapshots, random edits of them (the
// shape of consecutive ticks), and the largest and a typical snapshot.
// Header-only so that the fuzz and benchmark programs can use it too.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "net/game_event.h"
#include "net/server_snapshot.h"

namespace qz::test {

class SnapshotSampler {
public:
    explicit SnapshotSampler(std::uint64_t seed) : rng_(seed) {}

    // Hands out the sampler's own generator, not a copy: a draw made through it shifts all samples
    // that follow.
    std::mt19937_64& rng() { return rng_; }

    // The result lies in 0 to n - 1. For n == 0 it returns 0 without a draw, which also avoids a
    // division by zero.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    // Uses one draw, whatever the percentage: 0 is never true and 100 always is, since the draw
    // lies in 0 to 99.
    bool chance(unsigned percent) { return below(100) < percent; }

    // Finite values with the awkward ones well represented: signed zeros,
    // subnormals, huge magnitudes and ordinary game-sized numbers.
    double finite_double() {
        // Cases 0 to 4 come up one time in eight each; the values 5, 6 and 7 share the default, so
        // ordinary numbers make up three eighths.
        switch (below(8)) {
            case 0: return 0.0;
            case 1: return -0.0;
            // The factor runs from 1 to 1000, so the product stays subnormal and is never zero.
            case 2: return std::numeric_limits<double>::denorm_min() * static_cast<double>(below(1000) + 1);
            case 3: return (chance(50) ? -1.0 : 1.0) * 1e300;
            // The shift leaves 52 bits, which a double holds exactly and which stay positive as a
            // signed integer. Scaled by 1e-6, the values run from 0 to about 4.5e9.
            case 4: return static_cast<double>(static_cast<std::int64_t>(rng_() >> 12)) * 1e-6;
            default: return std::uniform_real_distribution<double>(-500.0, 500.0)(rng_);
        }
    }

    // The length may be 0 and may reach `max_length` itself, hence the + 1. Any byte value can
    // occur, zero included, so the text has to be handled by its length and need not be valid
    // UTF-8.
    std::string text(std::size_t max_length) {
        std::string s(below(max_length + 1), '\0');
        for (char& c : s) c = static_cast<char>(below(256));
        return s;
    }

    // A valid player: an empty seat is exactly the default player.
    net::PlayerState player() {
        net::PlayerState p;
        // One player in ten is an empty seat. It must return before any field is set, because an
        // empty seat may carry no other data.
        if (chance(10)) return p;
        // Setting the lowest bit keeps the id from being 0, which `advance` takes as the mark of
        // an empty seat.
        p.player_id = rng_() | 1;
        sim::MovementState& m = p.movement;
        // Draws inside braces run from left to right by the language's rules, so x, y and z get
        // the same values on each run with one seed. Function arguments would not give that
        // guarantee.
        m.position = {finite_double(), finite_double(), finite_double()};
        m.velocity = {finite_double(), finite_double(), finite_double()};
        m.yaw = finite_double();
        m.pitch = finite_double();
        m.crouch = finite_double();
        m.on_ground = static_cast<std::uint8_t>(below(2));
        m.still_ticks = rng_();
        m.jump_start_y = finite_double();
        m.apex_y = finite_double();
        m.since_landing = finite_double();
        m.land_slow = finite_double();
        // Yields -1 to 2; the subtraction is done in int because the draw is unsigned.
        m.tag_kind = static_cast<std::int8_t>(static_cast<int>(below(4)) - 1);
        m.tag_time = finite_double();
        m.in_kill_volume = static_cast<std::uint8_t>(below(2));
        // Covers exactly the signed 16-bit range, -32,768 to 32,767, although the field is 32 bits
        // wide.
        m.rope = static_cast<std::int32_t>(below(65'536)) - 32'768;
        m.rope_distance = finite_double();
        m.rope_speed = finite_double();
        m.rope_offset = {finite_double(), finite_double(), finite_double()};
        m.rope_offset_speed = finite_double();
        // Keeps the low 32 bits of the draw and reads them as signed, so negative values occur
        // too.
        m.rope_ticks = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng_()));
        net::WeaponWireState& w = p.weapon;
        w.spread_state = static_cast<std::uint8_t>(rng_());
        w.weapon_slot = static_cast<std::uint8_t>(below(4));
        w.zoom_level = static_cast<std::uint8_t>(rng_());
        w.burst_left = static_cast<std::uint8_t>(rng_());
        w.ammo = static_cast<std::uint16_t>(rng_());
        w.zoom_blend = static_cast<std::uint16_t>(rng_());
        w.reload_ticks = static_cast<std::uint16_t>(rng_());
        w.ready_ticks = static_cast<std::uint16_t>(rng_());
        w.zoom_lock_ticks = static_cast<std::uint16_t>(rng_());
        w.health = static_cast<std::uint16_t>(rng_());
        w.armor = static_cast<std::uint16_t>(rng_());
        w.slot_ammo = static_cast<std::uint32_t>(rng_());
        w.shot_age = static_cast<std::uint16_t>(rng_());
        return p;
    }

    // A valid duel state whose strings and smoke list fit the wire.
    net::DuelState duel() {
        net::DuelState d;
        d.phase = static_cast<net::DuelPhase>(below(8));
        d.round = static_cast<std::uint32_t>(rng_());
        d.deadline = rng_();
        d.viewer_seat = static_cast<std::uint8_t>(below(2));
        d.viewer_attacker = static_cast<std::uint8_t>(below(2));
        d.sight_point_mm = {static_cast<std::int32_t>(rng_()), static_cast<std::int32_t>(rng_())};
        d.hint_point_mm = {static_cast<std::int32_t>(rng_()), static_cast<std::int32_t>(rng_())};
        d.score = {static_cast<std::uint32_t>(rng_()), static_cast<std::uint32_t>(rng_())};
        net::DuelResult& r = d.last_result;
        // The last result's round never exceeds the current one. The sum is made in 64 bits: with
        // round 0xFFFFFFFF a 32-bit + 1 would wrap to 0, and `below` would then return only 0.
        r.round = static_cast<std::uint32_t>(below(static_cast<std::uint64_t>(d.round) + 1));
        r.setup = static_cast<std::uint16_t>(rng_());
        r.winner = static_cast<std::uint8_t>(below(3));
        r.damage = {static_cast<std::uint16_t>(rng_()), static_cast<std::uint16_t>(rng_())};
        r.reaction = {static_cast<std::int32_t>(rng_()), static_cast<std::int32_t>(rng_())};
        r.duration = static_cast<std::uint32_t>(rng_());
        r.reason = static_cast<net::DuelEndReason>(below(4));
        // This and the other length limits below (64, 32 and 24) are the lengths that `worst_case`
        // fills completely; change them together.
        r.scene = text(64);
        for (net::ShotStats& s : r.shots) {
            s.fired = chance(50);
            s.hit = chance(50);
            s.counterStrafe = chance(50);
            s.zoneHits = {static_cast<std::uint16_t>(rng_()), static_cast<std::uint16_t>(rng_()),
                          static_cast<std::uint16_t>(rng_())};
        }
        r.map = text(32);
        r.mapGeneration = static_cast<std::uint32_t>(rng_());
        d.paused = static_cast<std::uint8_t>(below(2));
        // Masks of two bits, so 0 to 3.
        d.skip_mask = static_cast<std::uint8_t>(below(4));
        d.flagged_mask = static_cast<std::uint8_t>(below(4));
        d.map_generation = static_cast<std::uint32_t>(rng_());
        d.map_changes = static_cast<std::uint32_t>(rng_());
        d.round_limit = static_cast<std::uint16_t>(rng_());
        d.kill_tick = rng_();
        d.result_end_tick = rng_();
        d.map = text(32);
        d.next_map = text(32);
        d.own_weapon = text(24);
        d.flag_failed_mask = static_cast<std::uint8_t>(below(4));
        d.free_weapon_choice = static_cast<std::uint8_t>(below(2));
        d.opponent_weapon = text(24);
        for (int seat = 0; seat < 2; ++seat) {
            d.kill_zone[seat] = static_cast<std::uint8_t>(below(3));
            d.kill_damage[seat] = static_cast<std::uint8_t>(rng_());
            d.kill_bearing[seat] = static_cast<std::int8_t>(rng_());
        }
        // Zero to six smokes; six is also the number in `worst_case`.
        d.smokes.resize(below(7));
        for (net::SmokeView& s : d.smokes) {
            s = net::SmokeView{static_cast<std::uint8_t>(rng_()), static_cast<std::int32_t>(rng_()),
                               static_cast<std::int32_t>(rng_()), static_cast<std::int32_t>(rng_()),
                               static_cast<std::uint32_t>(rng_())};
        }
        return d;
    }

    net::ServerSnapshot snapshot() {
        net::ServerSnapshot s;
        s.tick = rng_();
        s.players = {player(), player()};
        if (chance(60)) s.duel = duel();
        s.generation = static_cast<std::uint32_t>(below(4));
        s.pod = static_cast<std::uint8_t>(below(2));
        return s;
    }

    // The next tick of a snapshot: a few movement and weapon fields change,
    // occasionally a whole player or the duel state.
    void advance(net::ServerSnapshot& s) {
        // The tick is unsigned, so a sample that starts at the largest value wraps to 0.
        s.tick += 1;
        for (net::PlayerState& p : s.players) {
            if (p.player_id == 0) {
                // `player()` may itself return an empty seat, so an empty seat is filled in about
                // 4.5% of steps, not 5%.
                if (chance(5)) p = player();
                continue;
            }
            // A replacement is empty one time in ten, which is how a player leaves a seat.
            if (chance(3)) {
                p = player();
                continue;
            }
            sim::MovementState& m = p.movement;
            // On a huge coordinate such as 1e300 the small step is lost in rounding, so the field
            // can stay unchanged even when this branch is taken.
            if (chance(70)) m.position.x += 0.03;
            if (chance(70)) m.position.z -= 0.02;
            if (chance(30)) m.velocity.y = finite_double();
            if (chance(50)) m.yaw = finite_double();
            if (chance(20)) m.on_ground = static_cast<std::uint8_t>(m.on_ground ^ 1);
            if (chance(20)) m.still_ticks += 1;
            if (chance(10)) m.tag_kind = static_cast<std::int8_t>(static_cast<int>(below(4)) - 1);
            if (chance(10)) p.weapon.ammo = static_cast<std::uint16_t>(rng_());
            if (chance(10)) p.weapon.shot_age = static_cast<std::uint16_t>(rng_());
        }
        // One step in twenty adds or removes the duel. Otherwise an existing duel moves its
        // deadline in a fifth of the remaining steps, about 19% overall; without a duel that
        // second draw is not made.
        if (chance(5)) {
            if (s.duel.has_value()) s.duel.reset();
            else s.duel = duel();
        } else if (s.duel.has_value() && chance(20)) {
            s.duel->deadline += 1;
        }
    }

    // Every field of both players differs from the default and the duel
    // block has every string at its longest and six smokes: the largest
    // payload a snapshot can make.
    static net::ServerSnapshot worst_case() {
        net::ServerSnapshot s;
        s.tick = 123'456;
        s.generation = 3;
        for (int seat = 0; seat < 2; ++seat) {
            net::PlayerState& p = s.players[seat];
            p.player_id = 1000 + static_cast<std::uint64_t>(seat);
            sim::MovementState& m = p.movement;
            m.position = {1.5, 2.5, 3.5};
            m.velocity = {0.25, -0.5, 0.75};
            m.yaw = 1.0;
            m.pitch = -0.1;
            m.crouch = 0.5;
            m.on_ground = 0;
            m.still_ticks = 7;
            m.jump_start_y = 1.0;
            m.apex_y = 2.0;
            m.since_landing = 0.125;
            m.land_slow = 0.3;
            m.tag_kind = 1;
            m.tag_time = 0.2;
            m.in_kill_volume = 1;
            m.rope = 2;
            m.rope_distance = 4.0;
            m.rope_speed = 1.0;
            m.rope_offset = {0.1, 0.2, 0.3};
            m.rope_offset_speed = 0.4;
            m.rope_ticks = 9;
            net::WeaponWireState& w = p.weapon;
            // The values are matched to the members by position, so a member inserted or moved in
            // the struct would shift them.
            w = net::WeaponWireState{1, 2, 1, 2, 25, 30'000, 100, 12, 3, 10'000, 5'000, 0x00020C19u, 200};
        }
        net::DuelState d;
        d.phase = net::DuelPhase::Fight;
        d.round = 5;
        d.deadline = 99'999;
        // One below the current round, in keeping with the limit that `duel()` observes.
        d.last_result.round = 4;
        d.last_result.scene = std::string(64, 's');
        d.last_result.map = std::string(32, 'm');
        d.map = std::string(32, 'a');
        d.next_map = std::string(32, 'b');
        d.own_weapon = std::string(24, 'c');
        d.opponent_weapon = std::string(24, 'd');
        // Each smoke gets different numbers, so a mixed-up order shows: the last one, i = 5, holds
        // 5000, 0, -5000 and 505.
        for (int i = 0; i < 6; ++i) d.smokes.push_back({3, i * 1000, 0, -i * 1000, 500u + static_cast<unsigned>(i)});
        s.duel = d;
        return s;
    }

    // A duel in progress as a seat usually sees it: both players present,
    // short map and weapon names, no smokes.
    static net::ServerSnapshot typical() {
        // Starting from the largest snapshot guarantees that the duel is present for the
        // dereference below. Whatever is not overwritten here, such as round 5 and the players'
        // positions, follows any change made to `worst_case`.
        net::ServerSnapshot s = worst_case();
        net::DuelState& d = *s.duel;
        d.last_result.scene = "a-long-01";
        d.last_result.map = "atrium";
        d.map = "atrium";
        d.next_map.clear();
        d.own_weapon = "raider";
        d.opponent_weapon = "mastiff";
        d.smokes.clear();
        for (net::PlayerState& p : s.players) {
            p.movement.on_ground = 1;
            p.movement.tag_kind = -1;
            p.movement.in_kill_volume = 0;
            p.movement.rope = -1;
            p.movement.rope_ticks = sim::kRopeTicksFresh;
            p.movement.rope_distance = 0;
            p.movement.rope_speed = 0;
            p.movement.rope_offset = {};
            p.movement.rope_offset_speed = 0;
        }
        return s;
    }

private:
    std::mt19937_64 rng_;
};

// `count` cue events of the given tick and generation, numbered on from
// `base`: an event block for the encoder to carry.
inline std::vector<net::GameEvent> cue_events(std::uint64_t tick, std::uint32_t generation, std::uint64_t base,
                                              std::size_t count) {
    std::vector<net::GameEvent> events;
    for (std::size_t i = 0; i < count; ++i) {
        net::GameEvent& e = events.emplace_back();
        // `base` is the number before the first event: base 10 and count 3 give 11, 12 and 13. A
        // count of 0 gives an empty block.
        e.sequence = base + 1 + i;
        e.start_tick = tick;
        e.end_tick = tick + 4;
        e.generation = generation;
        e.body = net::CueEvent{static_cast<std::uint8_t>(i % 2), 1, {1.0f, 2.0f, 3.0f}};
    }
    return events;
}

}  // namespace qz::test
