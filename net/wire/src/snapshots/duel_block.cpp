#include "net/wire/src/snapshots/duel_block.h"

#include <algorithm>
#include <cstring>

#include "net/wire/src/snapshots/fixed_writer.h"

namespace qz::net::snapshots {
namespace {

constexpr std::size_t kSmokeWireSize = 17;

std::uint8_t flag(std::uint8_t value) { return value != 0 ? 1 : 0; }

void cut(std::uint8_t& length, std::size_t max) {
    length = static_cast<std::uint8_t>(std::min<std::size_t>(length, max));
}

void write_text(FixedWriter& out, const char* text, std::uint8_t length) {
    out.u8(length);
    out.bytes(text, length);
}

void write_shots(FixedWriter& out, const WireShotStats& shots) {
    out.u8(shots.fired);
    out.u8(shots.hit);
    out.u8(shots.counterStrafe);
    for (std::uint16_t hits : shots.zoneHits) out.u16(hits);
}

bool read_flag(WireReader& in, std::uint8_t& out) { return in.u8(out) && out <= 1; }

bool read_mask(WireReader& in, std::uint8_t& out) { return in.u8(out) && out < 4; }

bool read_text(WireReader& in, char* text, std::uint8_t& length, std::size_t max) {
    return in.prefixed_text(text, length, max);
}

bool read_shots(WireReader& in, WireShotStats& shots) {
    return read_flag(in, shots.fired) && read_flag(in, shots.hit) && read_flag(in, shots.counterStrafe) &&
           in.u16(shots.zoneHits[0]) && in.u16(shots.zoneHits[1]) && in.u16(shots.zoneHits[2]);
}

}  // namespace

bool duel_enumerations_valid(const WireDuelState& duel) { return duel.phase < 8 && duel.last_result.reason < 4; }

bool normalize_duel(WireDuelState& duel) {
    if (!duel_enumerations_valid(duel)) return false;
    WireDuelResult& result = duel.last_result;
    cut(result.scene_length, kDuelSceneMax);
    cut(result.map_length, kDuelMapMax);
    cut(duel.map_length, kDuelMapMax);
    cut(duel.next_map_length, kDuelMapMax);
    cut(duel.own_weapon_length, kDuelWeaponMax);
    cut(duel.opponent_weapon_length, kDuelWeaponMax);
    cut(duel.smoke_count, kDuelSmokesMax);

    duel.viewer_seat = flag(duel.viewer_seat);
    duel.viewer_attacker = flag(duel.viewer_attacker);
    if (result.round > duel.round) result.round = duel.round;
    if (result.winner >= 3) result.winner = 0;
    for (WireShotStats& shots : result.shots) {
        shots.fired = flag(shots.fired);
        shots.hit = flag(shots.hit);
        shots.counterStrafe = flag(shots.counterStrafe);
    }
    duel.paused = flag(duel.paused);
    duel.skip_mask &= 3;
    duel.flagged_mask &= 3;
    duel.flag_failed_mask &= 3;
    duel.free_weapon_choice = flag(duel.free_weapon_choice);
    for (std::uint8_t& zone : duel.kill_zone) {
        if (zone > 2) zone = 1;
    }
    return true;
}

std::size_t write_duel_block(const WireDuelState& duel, std::uint8_t* buffer) {
    const WireDuelResult& result = duel.last_result;
    FixedWriter out(buffer);
    out.u8(duel.phase);
    out.u32(duel.round);
    out.u64(duel.deadline);
    out.u8(duel.viewer_seat);
    out.u8(duel.viewer_attacker);
    out.i32(duel.sight_point_mm[0]);
    out.i32(duel.sight_point_mm[1]);
    out.i32(duel.hint_point_mm[0]);
    out.i32(duel.hint_point_mm[1]);
    out.u32(duel.score[0]);
    out.u32(duel.score[1]);
    out.u32(result.round);
    out.u16(result.setup);
    out.u8(result.winner);
    out.u16(result.damage[0]);
    out.u16(result.damage[1]);
    out.i32(result.reaction[0]);
    out.i32(result.reaction[1]);
    out.u32(result.duration);
    write_shots(out, result.shots[0]);
    write_shots(out, result.shots[1]);
    out.u8(duel.paused);
    out.u8(duel.skip_mask);
    out.u8(duel.flagged_mask);
    out.u8(duel.flag_failed_mask);
    out.u8(result.reason);
    write_text(out, result.scene, result.scene_length);
    write_text(out, result.map, result.map_length);
    out.u32(result.mapGeneration);
    out.u32(duel.map_generation);
    out.u32(duel.map_changes);
    out.u16(duel.round_limit);
    out.u64(duel.kill_tick);
    out.u64(duel.result_end_tick);
    write_text(out, duel.map, duel.map_length);
    write_text(out, duel.next_map, duel.next_map_length);
    write_text(out, duel.own_weapon, duel.own_weapon_length);
    out.u8(duel.free_weapon_choice);
    write_text(out, duel.opponent_weapon, duel.opponent_weapon_length);
    for (int seat = 0; seat < 2; ++seat) {
        out.u8(duel.kill_zone[seat]);
        out.u8(duel.kill_damage[seat]);
        out.i8(duel.kill_bearing[seat]);
    }
    out.u8(duel.smoke_count);
    for (std::size_t i = 0; i < duel.smoke_count; ++i) {
        const WireSmokeView& smoke = duel.smokes[i];
        out.u8(smoke.agent);
        out.i32(smoke.x);
        out.i32(smoke.y);
        out.i32(smoke.z);
        out.u32(smoke.start_tick);
    }
    return out.size();
}

bool read_duel_block(WireReader& in, WireDuelState& duel) {
    std::memset(&duel, 0, sizeof duel);
    WireDuelResult& result = duel.last_result;
    const bool fixed_part =
        in.u8(duel.phase) && duel.phase < 8 && in.u32(duel.round) && in.u64(duel.deadline) &&
        read_flag(in, duel.viewer_seat) && read_flag(in, duel.viewer_attacker) &&
        in.i32(duel.sight_point_mm[0]) && in.i32(duel.sight_point_mm[1]) && in.i32(duel.hint_point_mm[0]) &&
        in.i32(duel.hint_point_mm[1]) && in.u32(duel.score[0]) && in.u32(duel.score[1]) &&
        in.u32(result.round) && result.round <= duel.round && in.u16(result.setup) && in.u8(result.winner) &&
        result.winner < 3 && in.u16(result.damage[0]) && in.u16(result.damage[1]) &&
        in.i32(result.reaction[0]) && in.i32(result.reaction[1]) && in.u32(result.duration) &&
        read_shots(in, result.shots[0]) && read_shots(in, result.shots[1]) && read_flag(in, duel.paused) &&
        read_mask(in, duel.skip_mask) && read_mask(in, duel.flagged_mask) && read_mask(in, duel.flag_failed_mask) &&
        in.u8(result.reason) && result.reason < 4;
    if (!fixed_part) return false;

    const bool variable_part =
        read_text(in, result.scene, result.scene_length, kDuelSceneMax) &&
        read_text(in, result.map, result.map_length, kDuelMapMax) && in.u32(result.mapGeneration) &&
        in.u32(duel.map_generation) && in.u32(duel.map_changes) && in.u16(duel.round_limit) &&
        in.u64(duel.kill_tick) && in.u64(duel.result_end_tick) &&
        read_text(in, duel.map, duel.map_length, kDuelMapMax) &&
        read_text(in, duel.next_map, duel.next_map_length, kDuelMapMax) &&
        read_text(in, duel.own_weapon, duel.own_weapon_length, kDuelWeaponMax) &&
        read_flag(in, duel.free_weapon_choice) &&
        read_text(in, duel.opponent_weapon, duel.opponent_weapon_length, kDuelWeaponMax);
    if (!variable_part) return false;

    for (int seat = 0; seat < 2; ++seat) {
        if (!in.u8(duel.kill_zone[seat]) || duel.kill_zone[seat] > 2 || !in.u8(duel.kill_damage[seat]) ||
            !in.i8(duel.kill_bearing[seat])) {
            return false;
        }
    }
    if (!in.u8(duel.smoke_count) || duel.smoke_count > kDuelSmokesMax ||
        in.remaining() < duel.smoke_count * kSmokeWireSize) {
        return false;
    }
    for (std::size_t i = 0; i < duel.smoke_count; ++i) {
        WireSmokeView& smoke = duel.smokes[i];
        if (!in.u8(smoke.agent) || !in.i32(smoke.x) || !in.i32(smoke.y) || !in.i32(smoke.z) ||
            !in.u32(smoke.start_tick)) {
            return false;
        }
    }
    return true;
}

}  // namespace qz::net::snapshots
