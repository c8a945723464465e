/*
 * Copies snapshots field by field between the room's records and the flat records of the wire
 * library. Strings become byte arrays with a length, the smoke list an array with a count,
 * enumerations bytes, and the optional duel a presence flag. Fields named alike in both forms go
 * through templates that serve both directions; the rest is converted in paired to_wire and
 * from_wire functions, which have to change together. Reading fills an existing record, so that
 * its string and list storage can be used again.
 */
#include "net/snapshot_wire.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qz::net {
namespace {

// Cuts the text to the array's N bytes and adds no terminator, so length alone says where it ends:
// with N of 32, a 40-byte name keeps its first 32 bytes. Bytes past the length are not written. N
// must stay at 255 or below, or the length would not fit its byte.
template <std::size_t N>
void text_to_wire(const std::string& text, char (&bytes)[N], std::uint8_t& length) {
    const std::size_t size = std::min(text.size(), N);
    if (size != 0) std::memcpy(bytes, text.data(), size);
    length = static_cast<std::uint8_t>(size);
}

// A reused record mostly holds the same text already (map and weapon names
// change rarely): compared first, it is assigned only when it differs.
template <std::size_t N>
void text_from_wire(const char (&bytes)[N], std::uint8_t length, std::string& text) {
    // Capped before any read, since a length above N would run past the end of the array.
    const std::size_t size = std::min<std::size_t>(length, N);
    if (text.size() == size && (size == 0 || std::memcmp(text.data(), bytes, size) == 0)) return;
    text.assign(bytes, size);
}

// The fields that a player's movement and weapon state and its wire form
// name alike, copied by plain assignment; the same in either direction.
template <typename From, typename To>
void copy_alike_movement_fields(const From& in, To& out) {
    out.yaw = in.yaw;
    out.pitch = in.pitch;
    out.crouch = in.crouch;
    out.on_ground = in.on_ground;
    out.still_ticks = in.still_ticks;
    out.jump_start_y = in.jump_start_y;
    out.apex_y = in.apex_y;
    out.since_landing = in.since_landing;
    out.tag_kind = in.tag_kind;
    out.tag_time = in.tag_time;
    out.in_kill_volume = in.in_kill_volume;
    out.rope_distance = in.rope_distance;
    out.rope_speed = in.rope_speed;
}

// The weapon counterpart of the template above. Because one body is compiled for both directions,
// each pair of fields must be assignable both ways, including slot_ammo, which is assigned whole.
template <typename From, typename To>
void copy_alike_weapon_fields(const From& in, To& out) {
    out.spread_state = in.spread_state;
    out.weapon_slot = in.weapon_slot;
    out.zoom_level = in.zoom_level;
    out.burst_left = in.burst_left;
    out.ammo = in.ammo;
    out.zoom_blend = in.zoom_blend;
    out.reload_ticks = in.reload_ticks;
    out.ready_ticks = in.ready_ticks;
    out.zoom_lock_ticks = in.zoom_lock_ticks;
    out.health = in.health;
    out.armor = in.armor;
    out.slot_ammo = in.slot_ammo;
    out.shot_age = in.shot_age;
}

// Spells out the fields whose names or types differ, and player_from_wire has to mirror each of
// them. The movement state's contact and contact_normal are not sent.
void player_to_wire(const PlayerState& player, WirePlayer& out) {
    const sim::MovementState& m = player.movement;
    out.player_id = player.player_id;
    out.position_x = m.position.x;
    out.position_y = m.position.y;
    out.position_z = m.position.z;
    out.velocity_x = m.velocity.x;
    out.velocity_y = m.velocity.y;
    out.velocity_z = m.velocity.z;
    copy_alike_movement_fields(m, out);
    out.landing_slow = m.land_slow;
    // Only the low 16 bits of the rope index travel; the receiver sign-extends.
    out.rope = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(m.rope) & 0xFFFFu));
    // The cast wraps negative values and the cast back in player_from_wire restores them: -1
    // travels as 4,294,967,295 and returns as -1.
    out.rope_ticks = static_cast<std::uint32_t>(m.rope_ticks);
    out.rope_offset_x = m.rope_offset.x;
    out.rope_offset_y = m.rope_offset.y;
    out.rope_offset_z = m.rope_offset.z;
    out.rope_convergence = m.rope_offset_speed;
    copy_alike_weapon_fields(player.weapon, out);
}

// Writes every member of `out`, so a reused record needs no clearing first;
// the assertion asks for this to be checked when the records grow.
static_assert(sizeof(PlayerState) == 264 && sizeof(sim::MovementState) == 224 && sizeof(WeaponWireState) == 28,
              "player_from_wire must write every member of the player records");
void player_from_wire(const WirePlayer& in, PlayerState& out) {
    sim::MovementState& m = out.movement;
    out.player_id = in.player_id;
    m.position = {in.position_x, in.position_y, in.position_z};
    m.velocity = {in.velocity_x, in.velocity_y, in.velocity_z};
    copy_alike_movement_fields(in, m);
    m.land_slow = in.landing_slow;
    // An index survives the trip only between -32,768 and 32,767: -1 travels as 0xFFFF and returns
    // as -1, while 70,000 would return as 4,464.
    m.rope = in.rope;  // sign-extends
    m.rope_ticks = static_cast<std::int32_t>(in.rope_ticks);
    m.rope_offset = {in.rope_offset_x, in.rope_offset_y, in.rope_offset_z};
    m.rope_offset_speed = in.rope_convergence;
    // The wire has no contact data, so both fields are reset; otherwise a reused record would keep
    // the contact of an earlier snapshot.
    m.contact = 0;
    m.contact_normal = {};
    copy_alike_weapon_fields(in, out.weapon);
}

// Flags travel as exactly 0 or 1, while shots_from_wire takes any nonzero byte as true.
void shots_to_wire(const ShotStats& in, WireShotStats& out) {
    out.fired = in.fired ? 1 : 0;
    out.hit = in.hit ? 1 : 0;
    out.counterStrafe = in.counterStrafe ? 1 : 0;
    for (int zone = 0; zone < 3; ++zone) out.zoneHits[zone] = in.zoneHits[zone];
}

void shots_from_wire(const WireShotStats& in, ShotStats& out) {
    out.fired = in.fired != 0;
    out.hit = in.hit != 0;
    out.counterStrafe = in.counterStrafe != 0;
    for (int zone = 0; zone < 3; ++zone) out.zoneHits[zone] = in.zoneHits[zone];
}

// The fields that a duel state and its wire form name alike, copied by plain
// assignment; the same in either direction.
template <typename From, typename To>
void copy_alike_result_fields(const From& in, To& out) {
    out.round = in.round;
    out.setup = in.setup;
    out.winner = in.winner;
    for (int seat = 0; seat < 2; ++seat) {
        out.damage[seat] = in.damage[seat];
        out.reaction[seat] = in.reaction[seat];
    }
    out.duration = in.duration;
    out.mapGeneration = in.mapGeneration;
}

// Leaves out the phase, the end reason, the shot statistics, the texts and the smokes, which
// duel_to_wire and duel_from_wire convert themselves. A new duel field that is added neither here
// nor in both of those would be lost without an error.
template <typename From, typename To>
void copy_alike_duel_fields(const From& in, To& out) {
    out.round = in.round;
    out.deadline = in.deadline;
    out.viewer_seat = in.viewer_seat;
    out.viewer_attacker = in.viewer_attacker;
    for (int i = 0; i < 2; ++i) {
        out.sight_point_mm[i] = in.sight_point_mm[i];
        out.hint_point_mm[i] = in.hint_point_mm[i];
        out.score[i] = in.score[i];
    }
    copy_alike_result_fields(in.last_result, out.last_result);
    out.paused = in.paused;
    out.skip_mask = in.skip_mask;
    out.flagged_mask = in.flagged_mask;
    out.map_generation = in.map_generation;
    out.map_changes = in.map_changes;
    out.round_limit = in.round_limit;
    out.kill_tick = in.kill_tick;
    out.result_end_tick = in.result_end_tick;
    out.flag_failed_mask = in.flag_failed_mask;
    out.free_weapon_choice = in.free_weapon_choice;
    for (int seat = 0; seat < 2; ++seat) {
        out.kill_zone[seat] = in.kill_zone[seat];
        out.kill_damage[seat] = in.kill_damage[seat];
        out.kill_bearing[seat] = in.kill_bearing[seat];
    }
}

// The phase and the end reason are cast to bytes with no range check at this step.
void duel_to_wire(const DuelState& in, WireDuelState& out) {
    out.phase = static_cast<std::uint8_t>(in.phase);
    copy_alike_duel_fields(in, out);
    const DuelResult& result = in.last_result;
    WireDuelResult& wire_result = out.last_result;
    for (int seat = 0; seat < 2; ++seat) shots_to_wire(result.shots[seat], wire_result.shots[seat]);
    wire_result.reason = static_cast<std::uint8_t>(result.reason);
    text_to_wire(result.scene, wire_result.scene, wire_result.scene_length);
    text_to_wire(result.map, wire_result.map, wire_result.map_length);
    text_to_wire(in.map, out.map, out.map_length);
    text_to_wire(in.next_map, out.next_map, out.next_map_length);
    text_to_wire(in.own_weapon, out.own_weapon, out.own_weapon_length);
    text_to_wire(in.opponent_weapon, out.opponent_weapon, out.opponent_weapon_length);
    // Smokes beyond the limit are dropped from the end of the list. Entries from smoke_count on
    // are not written, so a reader must stop at the count.
    const std::size_t smokes = std::min(in.smokes.size(), kDuelSmokesMax);
    out.smoke_count = static_cast<std::uint8_t>(smokes);
    for (std::size_t i = 0; i < smokes; ++i) {
        const SmokeView& smoke = in.smokes[i];
        out.smokes[i] = WireSmokeView{smoke.agent, smoke.x, smoke.y, smoke.z, smoke.start_tick};
    }
}

// The target may still hold an earlier duel, so each member has to be written here or in the
// shared template; one left out would go on showing the earlier value.
void duel_from_wire(const WireDuelState& in, DuelState& out) {
    out.phase = static_cast<DuelPhase>(in.phase);
    copy_alike_duel_fields(in, out);
    const WireDuelResult& wire_result = in.last_result;
    DuelResult& result = out.last_result;
    for (int seat = 0; seat < 2; ++seat) shots_from_wire(wire_result.shots[seat], result.shots[seat]);
    result.reason = static_cast<DuelEndReason>(wire_result.reason);
    text_from_wire(wire_result.scene, wire_result.scene_length, result.scene);
    text_from_wire(wire_result.map, wire_result.map_length, result.map);
    text_from_wire(in.map, in.map_length, out.map);
    text_from_wire(in.next_map, in.next_map_length, out.next_map);
    text_from_wire(in.own_weapon, in.own_weapon_length, out.own_weapon);
    text_from_wire(in.opponent_weapon, in.opponent_weapon_length, out.opponent_weapon);
    const std::size_t smokes = std::min<std::size_t>(in.smoke_count, kDuelSmokesMax);
    // Shrinking keeps the list's storage, and the loop rewrites each entry that remains: going
    // from three smokes to one leaves just entry 0, with its new values.
    out.smokes.resize(smokes);
    for (std::size_t i = 0; i < smokes; ++i) {
        const WireSmokeView& smoke = in.smokes[i];
        out.smokes[i] = SmokeView{smoke.agent, smoke.x, smoke.y, smoke.z, smoke.start_tick};
    }
}

}  // namespace

void snapshot_to_wire(const ServerSnapshot& snapshot, WireSnapshot& out) {
    // Zeroes what the member copy leaves alone: text bytes past each length, smokes past the
    // count, and the whole duel record when the snapshot has none. This is valid only while
    // WireSnapshot is a plain record with no member that owns memory.
    std::memset(&out, 0, sizeof out);
    snapshot_members_to_wire(snapshot, out);
}

// Without a duel this sets duel_present to 0 and does not touch out.duel, so in a record that was
// not cleared those fields must not be read. Callers that need every field set use
// snapshot_to_wire.
void snapshot_members_to_wire(const ServerSnapshot& snapshot, WireSnapshot& out) {
    out.tick = snapshot.tick;
    out.generation = snapshot.generation;
    out.pod = snapshot.pod;
    player_to_wire(snapshot.players[0], out.players[0]);
    player_to_wire(snapshot.players[1], out.players[1]);
    out.duel_present = snapshot.duel.has_value() ? 1 : 0;
    if (snapshot.duel.has_value()) duel_to_wire(*snapshot.duel, out.duel);
}

WireSnapshot snapshot_to_wire(const ServerSnapshot& snapshot) {
    // Needs no initializer, because the two-argument form zeroes the record before filling it.
    WireSnapshot out;
    snapshot_to_wire(snapshot, out);
    return out;
}

void snapshot_from_wire(const WireSnapshot& wire, ServerSnapshot& out) {
    out.tick = wire.tick;
    out.generation = wire.generation;
    out.pod = wire.pod;
    player_from_wire(wire.players[0], out.players[0]);
    player_from_wire(wire.players[1], out.players[1]);
    if (wire.duel_present != 0) {
        // Every field is overwritten below; a held state only lends its
        // string and list capacity.
        if (!out.duel.has_value()) out.duel.emplace();
        duel_from_wire(wire.duel, *out.duel);
    } else {
        // Destroys the held duel state along with its string and list storage, so the next
        // snapshot that has a duel starts from a new one.
        out.duel.reset();
    }
}

ServerSnapshot snapshot_from_wire(const WireSnapshot& wire) {
    // A new record each time, so no storage is reused; the two-argument form is the one for
    // decoding repeatedly into the same snapshot.
    ServerSnapshot out;
    snapshot_from_wire(wire, out);
    return out;
}

}  // namespace qz::net
