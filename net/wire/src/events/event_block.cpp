/*
 * Writes and reads the run of events that a snapshot payload carries. The writer takes events in
 * sequence order, tests each against the snapshot's tick and generation and the rules of its type,
 * measures it, and emits it while it fits the byte budget. The reader applies matching rules as it
 * goes and rebuilds what the wire leaves out: sequences from the base, end ticks from a one-byte
 * duration. The type byte selects the body layout in four parallel switches, for checking,
 * writing, reading and sizing, so a change to one body has to be made in all four.
 */
#include "net/wire/src/events/event_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "net/wire/src/profiles/profile_codec.h"

namespace qz::net {
namespace {

// In ticks, and tested the same way when writing and reading. It must stay below 255, where
// encoded_duration saturates, or an event of 300 ticks would pass as one of 255.
constexpr std::uint64_t kMaxTimedDuration = 32;

bool finite(const WireVec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Types that must carry a duration of 1 to kMaxTimedDuration; the other types must carry 0.
bool timed_type(std::uint8_t type) {
    return type == static_cast<std::uint8_t>(WireEventType::Shot) || type == static_cast<std::uint8_t>(WireEventType::Cue);
}

// Bounds a stated text length by its array. Sizing and writing both go through here, so an
// oversized length shortens the text in both and they still agree.
std::size_t cut(std::uint8_t length, std::size_t max) { return std::min<std::size_t>(length, max); }

// The duration byte the encoder writes: none (0) without an end tick, else the
// distance to the end tick with an end before the start counting as none.
std::uint8_t encoded_duration(const WireEvent& event) {
    if (event.end_tick == 0 || event.end_tick < event.start_tick) {
        return 0;
    }
    // Saturating keeps a long distance recognisable as too long: 260 becomes 255 and is refused,
    // where a plain narrowing would wrap it to 4 and let it through.
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(event.end_tick - event.start_tick, 255));
}

// Bit 0 is the impact and bit 1 the follow-up. A follow-up sets both, since the reader refuses a
// lone bit 1, so it arrives with has_impact set whatever the sender's field held.
std::uint8_t impact_flags(const WireShotEvent& shot) {
    if (shot.follow_up != 0) return 3;
    return shot.has_impact != 0 ? 1 : 0;
}

// The sending side's copy of the range rules in read_body. Fields that write_body normalizes
// itself, such as the headshot and impact flags and the text lengths, are not tested here.
bool body_encodable(const WireEvent& event) {
    switch (static_cast<WireEventType>(event.type)) {
        case WireEventType::Shot: {
            const WireShotEvent& b = event.body.shot;
            return b.shot_id != 0 && b.shooter_seat < 2 && b.weapon_slot >= 1 && b.weapon_slot <= 3 &&
                   finite(b.origin) && finite(b.direction) && finite(b.impact_point) && finite(b.normal) &&
                   b.surface_class <= 7;
        }
        case WireEventType::Damage: {
            const WireDamageEvent& b = event.body.damage;
            // The attacker's seat is bounded first, so 1 - attacker_seat is 0 or 1 and the victim
            // has to be the other seat.
            return b.shot_id != 0 && b.attacker_seat <= 1 && b.victim_seat == 1 - b.attacker_seat &&
                   b.hit_zone <= 2 && b.armor_damage <= b.damage && finite(b.hit_point) && finite(b.origin);
        }
        case WireEventType::Kill: {
            const WireKillEvent& b = event.body.kill;
            return b.killer_seat <= 1 && b.victim_seat == 1 - b.killer_seat;
        }
        case WireEventType::Phase: return event.body.phase.phase < 8;
        case WireEventType::Pause: return event.body.pause.paused < 2;
        case WireEventType::Skip: return event.body.skip.skip_mask <= 3;
        case WireEventType::Flag: return event.body.flag.flagged_mask <= 3;
        case WireEventType::Cue: {
            const WireCueEvent& b = event.body.cue;
            return b.seat < 2 && b.cue_kind <= 4 && finite(b.position);
        }
        case WireEventType::Profile: return event.body.profile.seat < 2;
    }
    return false;
}

void write_vec3(WireWriter& out, const WireVec3& v) {
    out.f32(v.x);
    out.f32(v.y);
    out.f32(v.z);
}

bool read_vec3(WireReader& in, WireVec3& v) { return in.finite_f32(v.x) && in.finite_f32(v.y) && in.finite_f32(v.z); }

// One length byte, then that many characters with no terminator; the prefix is the shortened
// length, so it matches the bytes that follow.
void write_string(WireWriter& out, const char* bytes, std::uint8_t length, std::size_t max) {
    const std::size_t n = cut(length, max);
    out.u8(static_cast<std::uint8_t>(n));
    out.bytes(bytes, n);
}

// Field order and widths here are the wire format: read_body must consume the same sequence and
// body_size must add up to the same total. Expects an event that passed wire_event_encodable.
void write_body(WireWriter& out, const WireEvent& event) {
    switch (static_cast<WireEventType>(event.type)) {
        case WireEventType::Shot: {
            const WireShotEvent& b = event.body.shot;
            out.u32(b.shot_id);
            out.u8(b.shooter_seat);
            out.u8(b.weapon_slot);
            write_vec3(out, b.origin);
            write_vec3(out, b.direction);
            write_vec3(out, b.impact_point);
            write_vec3(out, b.normal);
            out.u8(b.surface_class);
            out.u8(impact_flags(b));
            return;
        }
        case WireEventType::Damage: {
            const WireDamageEvent& b = event.body.damage;
            out.u32(b.shot_id);
            out.u8(b.attacker_seat);
            out.u8(b.victim_seat);
            out.u8(b.hit_zone);
            out.u16(b.damage);
            out.u16(b.armor_damage);
            write_vec3(out, b.hit_point);
            write_vec3(out, b.origin);
            return;
        }
        case WireEventType::Kill: {
            const WireKillEvent& b = event.body.kill;
            out.u8(b.killer_seat);
            out.u8(b.victim_seat);
            out.u16(b.health);
            out.u16(b.armor);
            // Any non-zero value is folded to 1, because the reader refuses a byte of 2 or more.
            out.u8(b.headshot != 0 ? 1 : 0);
            write_string(out, b.weapon_id, b.weapon_id_length, kKillStringMax);
            write_string(out, b.profile_string, b.profile_string_length, kKillStringMax);
            return;
        }
        case WireEventType::Phase: out.u8(event.body.phase.phase); return;
        case WireEventType::Pause: out.u8(event.body.pause.paused); return;
        case WireEventType::Skip: out.u8(event.body.skip.skip_mask); return;
        case WireEventType::Flag:
            out.u8(event.body.flag.flagged_mask);
            write_string(out, event.body.flag.scene_id, event.body.flag.scene_id_length, kSceneIdMax);
            return;
        case WireEventType::Cue:
            out.u8(event.body.cue.seat);
            out.u8(event.body.cue.cue_kind);
            write_vec3(out, event.body.cue.position);
            return;
        case WireEventType::Profile:
            out.u8(event.body.profile.seat);
            write_profile(out, event.body.profile.profile);
            return;
    }
}

// Relies on event.type being set and checked by the caller. Each field is tested in the same
// condition that reads it, so a short or invalid body stops at once and leaves the event partly
// filled.
bool read_body(WireReader& in, WireEvent& event) {
    switch (static_cast<WireEventType>(event.type)) {
        case WireEventType::Shot: {
            WireShotEvent& b = event.body.shot;
            std::uint8_t flags = 0;
            if (!in.u32(b.shot_id) || b.shot_id == 0 || !in.u8(b.shooter_seat) || b.shooter_seat >= 2 ||
                !in.u8(b.weapon_slot) || b.weapon_slot < 1 || b.weapon_slot > 3 || !read_vec3(in, b.origin) ||
                !read_vec3(in, b.direction) || !read_vec3(in, b.impact_point) || !read_vec3(in, b.normal) ||
                !in.u8(b.surface_class) || b.surface_class > 7 || !in.u8(flags) ||
                (flags != 0 && flags != 1 && flags != 3)) {
                return false;
            }
            // Accepted flags are 0, 1 and 3: 1 gives an impact alone, 3 gives an impact and a
            // follow-up.
            b.has_impact = flags & 1;
            b.follow_up = (flags >> 1) & 1;
            return true;
        }
        case WireEventType::Damage: {
            WireDamageEvent& b = event.body.damage;
            // The order of the operands is the wire order, and the later comparisons need the
            // earlier reads: the victim is checked against the attacker's seat, the armor damage
            // against the damage.
            return in.u32(b.shot_id) && b.shot_id != 0 && in.u8(b.attacker_seat) && b.attacker_seat <= 1 &&
                   in.u8(b.victim_seat) && b.victim_seat == 1 - b.attacker_seat && in.u8(b.hit_zone) &&
                   b.hit_zone <= 2 && in.u16(b.damage) && in.u16(b.armor_damage) && b.armor_damage <= b.damage &&
                   read_vec3(in, b.hit_point) && read_vec3(in, b.origin);
        }
        case WireEventType::Kill: {
            WireKillEvent& b = event.body.kill;
            return in.u8(b.killer_seat) && b.killer_seat <= 1 && in.u8(b.victim_seat) &&
                   b.victim_seat == 1 - b.killer_seat && in.u16(b.health) && in.u16(b.armor) && in.u8(b.headshot) &&
                   b.headshot < 2 && in.prefixed_text(b.weapon_id, b.weapon_id_length, kKillStringMax) &&
                   in.prefixed_text(b.profile_string, b.profile_string_length, kKillStringMax);
        }
        case WireEventType::Phase: return in.u8(event.body.phase.phase) && event.body.phase.phase < 8;
        case WireEventType::Pause: return in.u8(event.body.pause.paused) && event.body.pause.paused < 2;
        case WireEventType::Skip: return in.u8(event.body.skip.skip_mask) && event.body.skip.skip_mask <= 3;
        case WireEventType::Flag: {
            WireFlagEvent& b = event.body.flag;
            return in.u8(b.flagged_mask) && b.flagged_mask <= 3 &&
                   in.prefixed_text(b.scene_id, b.scene_id_length, kSceneIdMax);
        }
        case WireEventType::Cue: {
            WireCueEvent& b = event.body.cue;
            return in.u8(b.seat) && b.seat < 2 && in.u8(b.cue_kind) && b.cue_kind <= 4 && read_vec3(in, b.position);
        }
        case WireEventType::Profile:
            return in.u8(event.body.profile.seat) && event.body.profile.seat < 2 &&
                   read_profile(in, event.body.profile.profile);
    }
    return false;
}

// Must equal what write_body emits for the same event, since the block's budget is charged from
// this figure and not from the bytes actually written.
std::size_t body_size(const WireEvent& event) {
    switch (static_cast<WireEventType>(event.type)) {
        // 4 for the shot id, 2 for seat and slot, 4 vectors of 12, then surface class and flags: 4
        // + 2 + 48 + 2.
        case WireEventType::Shot: return 56;
        // 4 for the shot id, 3 single bytes, 2 damages of 2 bytes and 2 vectors of 12: 4 + 3 + 4 +
        // 24.
        case WireEventType::Damage: return 35;
        // The fixed 9 are two seats, two 16-bit values, the headshot byte and the two length
        // prefixes.
        case WireEventType::Kill:
            return 9 + cut(event.body.kill.weapon_id_length, kKillStringMax) +
                   cut(event.body.kill.profile_string_length, kKillStringMax);
        case WireEventType::Phase:
        case WireEventType::Pause:
        case WireEventType::Skip: return 1;
        case WireEventType::Flag: return 2 + cut(event.body.flag.scene_id_length, kSceneIdMax);
        case WireEventType::Cue: return 14;
        case WireEventType::Profile: return 1 + profile_wire_size(event.body.profile.profile);
    }
    return 0;
}

}  // namespace

// Applies the entry checks of read_event_block before anything is written. The type is bounded
// first, as the later steps switch on it.
bool wire_event_encodable(const WireEvent& event, std::uint64_t snapshot_tick,
                          std::uint32_t snapshot_generation) noexcept {
    if (event.type >= kEventTypeCount || event.start_tick > snapshot_tick ||
        event.generation > snapshot_generation) {
        return false;
    }
    const std::uint8_t duration = encoded_duration(event);
    // A Shot from tick 100 to 132 has duration 32 and passes; ending at 133 it is refused, as it
    // is with no end tick. A Kill from 100 to 120 is refused for having a duration at all.
    if (timed_type(event.type) ? (duration == 0 || duration > kMaxTimedDuration) : duration != 0) {
        return false;
    }
    return body_encodable(event);
}

std::size_t event_entry_size(const WireEvent& event) { return kEventEntryHeadSize + body_size(event); }

std::size_t write_event_block(WireWriter& out, std::uint64_t base, const WireEvent* events, std::size_t count,
                              std::size_t budget, std::uint64_t snapshot_tick, std::uint32_t snapshot_generation) {
    out.u64(base);
    // The number of entries is known only after the loop, so a placeholder is written here and its
    // position kept for patch_u8.
    const std::size_t count_at = out.size();
    out.u8(0);
    std::size_t written = 0;
    std::size_t left = budget;
    for (std::size_t i = 0; events != nullptr && i < count && written < kEventBlockMaxEntries && left != 0; ++i) {
        const WireEvent& event = events[i];
        // Sequences are implicit (base + 1 + i), so a gap ends the block. An
        // event the decoder would refuse ends it too: sending it would make the
        // receiver drop the whole snapshot, every tick, until it expires.
        if (event.sequence != base + 1 + written ||
            !wire_event_encodable(event, snapshot_tick, snapshot_generation)) {
            break;
        }
        // Measured before the first byte goes out, because an entry is written whole or not at
        // all.
        const std::size_t size = event_entry_size(event);
        // A Shot entry takes 14 + 56 = 70 bytes, so with a budget of 100 a second one does not fit
        // in the remaining 30. A smaller event behind it is not tried, as it would break the run
        // of sequences.
        if (size > left) {
            break;
        }
        out.u64(event.start_tick);
        out.u32(event.generation);
        out.u8(encoded_duration(event));
        out.u8(event.type);
        write_body(out, event);
        left -= size;
        ++written;
    }
    out.patch_u8(count_at, static_cast<std::uint8_t>(written));
    return written;
}

bool read_event_block(WireReader& in, std::uint64_t snapshot_tick, std::uint32_t snapshot_generation,
                      WireEventBlock& out) {
    std::uint64_t base = 0;
    std::uint8_t count = 0;
    // The count is bounded before it indexes out.events. The last sequence is base + count, so the
    // final test keeps the numbering from wrapping past the 64-bit maximum.
    if (!in.u64(base) || !in.u8(count) || count > kEventBlockMaxEntries || base > UINT64_MAX - count) {
        return false;
    }
    out.base_sequence = base;
    out.count = count;
    for (std::uint8_t i = 0; i < count; ++i) {
        WireEvent& event = out.events[i];
        // Clears what this event's body will not set, including the unused ends of text arrays, so
        // nothing from an earlier use of `out` shows through.
        std::memset(&event, 0, sizeof event);
        std::uint8_t duration = 0;
        if (!in.u64(event.start_tick) || !in.u32(event.generation) || !in.u8(duration) || !in.u8(event.type)) {
            return false;
        }
        // The third test keeps start_tick + duration from overflowing below; the type has to be in
        // range before timed_type and read_body use it.
        if (event.start_tick > snapshot_tick || event.generation > snapshot_generation ||
            event.start_tick > UINT64_MAX - duration || event.type >= kEventTypeCount) {
            return false;
        }
        if (timed_type(event.type) ? (duration == 0 || duration > kMaxTimedDuration) : duration != 0) {
            return false;
        }
        if (!read_body(in, event)) {
            return false;
        }
        event.sequence = base + 1 + i;
        // A start of 100 with duration 20 ends at 120. Duration 0 becomes end tick 0, the same "no
        // end" value that encoded_duration recognises.
        event.end_tick = duration == 0 ? 0 : event.start_tick + duration;
    }
    return true;
}

}  // namespace qz::net
