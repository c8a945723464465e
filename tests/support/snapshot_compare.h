/*
 * Two predicates return a GoogleTest assertion result, so a failed check explains itself. The
 * snapshot comparison tests tick, generation and pod, then hands each seat to the player
 * comparison, and looks at the duel last. It stops at the first mismatch, while the player
 * comparison gathers every differing field before it answers.
 */
#pragma once
// Comparison of snapshots as a receiver sees them: the replicated fields
// only (floats as numbers, so -0.0 equals 0.0), the duel state whole.

#include <gtest/gtest.h>

#include <sstream>

#include "net/server_snapshot.h"

namespace qz::test {

// The collected text is also the verdict: an empty `diff` means equal. The fields are listed by
// hand, so a newly replicated field must get its own line here, or a difference in it passes
// unnoticed. A NaN never equals itself and is therefore reported even when both sides hold one.
inline ::testing::AssertionResult same_replicated_player(const net::PlayerState& a, const net::PlayerState& b) {
    const sim::MovementState& m = a.movement;
    const sim::MovementState& n = b.movement;
    const net::WeaponWireState& v = a.weapon;
    const net::WeaponWireState& w = b.weapon;
    std::ostringstream diff;
// Writes into the `diff` of the enclosing function. The unary plus promotes 8-bit integers to int,
// so that they print as numbers and not as characters: `on_ground` 1 against 0 gives " on_ground:
// 1 vs 0;".
#define QZ_SAME(x, y, name) \
    if (!((x) == (y))) diff << " " << name << ": " << +(x) << " vs " << +(y) << ";"
    QZ_SAME(a.player_id, b.player_id, "player_id");
    QZ_SAME(m.position.x, n.position.x, "position.x");
    QZ_SAME(m.position.y, n.position.y, "position.y");
    QZ_SAME(m.position.z, n.position.z, "position.z");
    QZ_SAME(m.velocity.x, n.velocity.x, "velocity.x");
    QZ_SAME(m.velocity.y, n.velocity.y, "velocity.y");
    QZ_SAME(m.velocity.z, n.velocity.z, "velocity.z");
    QZ_SAME(m.yaw, n.yaw, "yaw");
    QZ_SAME(m.pitch, n.pitch, "pitch");
    QZ_SAME(m.crouch, n.crouch, "crouch");
    QZ_SAME(m.on_ground, n.on_ground, "on_ground");
    QZ_SAME(m.still_ticks, n.still_ticks, "still_ticks");
    QZ_SAME(m.jump_start_y, n.jump_start_y, "jump_start_y");
    QZ_SAME(m.apex_y, n.apex_y, "apex_y");
    QZ_SAME(m.since_landing, n.since_landing, "since_landing");
    QZ_SAME(m.land_slow, n.land_slow, "land_slow");
    QZ_SAME(m.tag_kind, n.tag_kind, "tag_kind");
    QZ_SAME(m.tag_time, n.tag_time, "tag_time");
    QZ_SAME(m.in_kill_volume, n.in_kill_volume, "in_kill_volume");
    QZ_SAME(m.rope, n.rope, "rope");
    QZ_SAME(m.rope_distance, n.rope_distance, "rope_distance");
    QZ_SAME(m.rope_ticks, n.rope_ticks, "rope_ticks");
    QZ_SAME(m.rope_offset.x, n.rope_offset.x, "rope_offset.x");
    QZ_SAME(m.rope_offset.y, n.rope_offset.y, "rope_offset.y");
    QZ_SAME(m.rope_offset.z, n.rope_offset.z, "rope_offset.z");
    QZ_SAME(m.rope_speed, n.rope_speed, "rope_speed");
    QZ_SAME(m.rope_offset_speed, n.rope_offset_speed, "rope_offset_speed");
    QZ_SAME(v.spread_state, w.spread_state, "spread_state");
    QZ_SAME(v.weapon_slot, w.weapon_slot, "weapon_slot");
    QZ_SAME(v.zoom_level, w.zoom_level, "zoom_level");
    QZ_SAME(v.burst_left, w.burst_left, "burst_left");
    QZ_SAME(v.ammo, w.ammo, "ammo");
    QZ_SAME(v.zoom_blend, w.zoom_blend, "zoom_blend");
    QZ_SAME(v.reload_ticks, w.reload_ticks, "reload_ticks");
    QZ_SAME(v.ready_ticks, w.ready_ticks, "ready_ticks");
    QZ_SAME(v.zoom_lock_ticks, w.zoom_lock_ticks, "zoom_lock_ticks");
    QZ_SAME(v.health, w.health, "health");
    QZ_SAME(v.armor, w.armor, "armor");
    QZ_SAME(v.slot_ammo, w.slot_ammo, "slot_ammo");
    QZ_SAME(v.shot_age, w.shot_age, "shot_age");
#undef QZ_SAME
    if (diff.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "players differ:" << diff.str();
}

inline ::testing::AssertionResult same_snapshot(const net::ServerSnapshot& a, const net::ServerSnapshot& b) {
    if (a.tick != b.tick) return ::testing::AssertionFailure() << "tick " << a.tick << " vs " << b.tick;
    if (a.generation != b.generation) return ::testing::AssertionFailure() << "generation differs";
    if (a.pod != b.pod) return ::testing::AssertionFailure() << "pod differs";
    for (int seat = 0; seat < 2; ++seat) {
        ::testing::AssertionResult players = same_replicated_player(a.players[seat], b.players[seat]);
        // Appends the seat to the field list already in the result, so the message tells which of
        // the two players differs.
        if (!players) return players << " (seat " << seat << ")";
    }
    // Presence is compared first, so the next line dereferences either both duels or neither; two
    // absent duels count as equal.
    if (a.duel.has_value() != b.duel.has_value()) return ::testing::AssertionFailure() << "duel presence differs";
    if (a.duel.has_value() && !(*a.duel == *b.duel)) return ::testing::AssertionFailure() << "duel states differ";
    return ::testing::AssertionSuccess();
}

}  // namespace qz::test
