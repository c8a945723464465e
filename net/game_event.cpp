/*
 * Converts event bodies to fixed-size wire records and rebuilds events from such records. Going
 * out, std::visit hands the body to the ToWire overload for its type, which fills the matching
 * member of the record's body, and the result is then tested under a neutral head. Coming in, a
 * switch on the type number picks the body to build. The variant index serves as the type number,
 * so the order of GameEventBody and the values of WireEventType must agree.
 */
#include "net/game_event.h"

#include <algorithm>
#include <cstring>


namespace qz::net {
namespace {

WireVec3 to_wire(const EventVec3& v) { return WireVec3{v.x, v.y, v.z}; }
EventVec3 from_wire(const WireVec3& v) { return EventVec3{v.x, v.y, v.z}; }

template <std::size_t N>
void copy_string(const std::string& text, char (&bytes)[N], std::uint8_t& length) {
    // A longer text is cut and no terminator is written: 40 bytes into a 32-byte array leave 32
    // bytes and length 32. Bytes after a shorter text stay zero because event_to_wire clears the
    // body first.
    const std::size_t n = std::min(text.size(), N);
    std::memcpy(bytes, text.data(), n);
    length = static_cast<std::uint8_t>(n);
}

template <std::size_t N>
std::string take_string(const char (&bytes)[N], std::uint8_t length) {
    // The length comes from the record, so it is capped at the array size: a length of 200 with a
    // 32-byte array reads 32 bytes.
    return std::string(bytes, std::min<std::size_t>(length, N));
}

// std::visit needs an overload for each alternative, so a body type added to the variant without
// one here does not compile.
struct ToWire {
    WireEvent& out;

    void operator()(const ShotEvent& e) const {
        WireShotEvent& b = out.body.shot;
        b.shot_id = e.shot_id;
        b.shooter_seat = e.shooter_seat;
        b.weapon_slot = e.weapon_slot;
        b.origin = to_wire(e.origin);
        b.direction = to_wire(e.direction);
        b.impact_point = to_wire(e.impact_point);
        b.normal = to_wire(e.normal);
        b.surface_class = e.surface_class;
        b.has_impact = e.has_impact ? 1 : 0;
        b.follow_up = e.follow_up ? 1 : 0;
    }
    void operator()(const DamageEvent& e) const {
        WireDamageEvent& b = out.body.damage;
        b.shot_id = e.shot_id;
        b.attacker_seat = e.attacker_seat;
        b.victim_seat = e.victim_seat;
        b.hit_zone = e.hit_zone;
        b.damage = e.damage;
        b.armor_damage = e.armor_damage;
        b.hit_point = to_wire(e.hit_point);
        b.origin = to_wire(e.origin);
    }
    void operator()(const KillEvent& e) const {
        WireKillEvent& b = out.body.kill;
        b.killer_seat = e.killer_seat;
        b.victim_seat = e.victim_seat;
        b.health = e.health;
        b.armor = e.armor;
        b.headshot = e.headshot ? 1 : 0;
        copy_string(e.weapon_id, b.weapon_id, b.weapon_id_length);
        copy_string(e.profile_string, b.profile_string, b.profile_string_length);
    }
    void operator()(const PhaseEvent& e) const { out.body.phase.phase = e.phase; }
    void operator()(const PauseEvent& e) const { out.body.pause.paused = e.paused; }
    void operator()(const SkipEvent& e) const { out.body.skip.skip_mask = e.skip_mask; }
    void operator()(const FlagEvent& e) const {
        out.body.flag.flagged_mask = e.flagged_mask;
        copy_string(e.scene_id, out.body.flag.scene_id, out.body.flag.scene_id_length);
    }
    void operator()(const CueEvent& e) const {
        out.body.cue.seat = e.seat;
        out.body.cue.cue_kind = e.cue_kind;
        out.body.cue.position = to_wire(e.position);
    }
    void operator()(const ProfileEvent& e) const {
        out.body.profile.seat = e.seat;
        out.body.profile.profile = profile_to_wire(e.profile);
    }
};

GameEventBody body_from_wire(const WireEvent& event) {
    switch (static_cast<WireEventType>(event.type)) {
        case WireEventType::Shot: {
            const WireShotEvent& b = event.body.shot;
            // Values are matched to fields by position, here and in the cases below, so reordering
            // two fields of the same type in an event struct would swap them without a compile
            // error.
            return ShotEvent{b.shot_id,          b.shooter_seat,          b.weapon_slot,
                             from_wire(b.origin), from_wire(b.direction), from_wire(b.impact_point),
                             from_wire(b.normal), b.surface_class,        b.has_impact != 0,
                             b.follow_up != 0};
        }
        case WireEventType::Damage: {
            const WireDamageEvent& b = event.body.damage;
            return DamageEvent{b.shot_id, b.attacker_seat, b.victim_seat, b.hit_zone, b.damage, b.armor_damage,
                               from_wire(b.hit_point), from_wire(b.origin)};
        }
        case WireEventType::Kill: {
            const WireKillEvent& b = event.body.kill;
            return KillEvent{b.killer_seat,
                             b.victim_seat,
                             b.health,
                             b.armor,
                             b.headshot != 0,
                             take_string(b.weapon_id, b.weapon_id_length),
                             take_string(b.profile_string, b.profile_string_length)};
        }
        case WireEventType::Phase: return PhaseEvent{event.body.phase.phase};
        case WireEventType::Pause: return PauseEvent{event.body.pause.paused};
        case WireEventType::Skip: return SkipEvent{event.body.skip.skip_mask};
        case WireEventType::Flag:
            return FlagEvent{event.body.flag.flagged_mask,
                             take_string(event.body.flag.scene_id, event.body.flag.scene_id_length)};
        case WireEventType::Cue:
            return CueEvent{event.body.cue.seat, event.body.cue.cue_kind, from_wire(event.body.cue.position)};
        case WireEventType::Profile:
            return ProfileEvent{event.body.profile.seat, profile_from_wire(event.body.profile.profile)};
    }
    return PhaseEvent{};
}

}  // namespace

bool event_to_wire(const GameEventBody& body, WireEvent& out) {
    // out may hold an earlier event; clearing the body keeps old bytes from remaining in string
    // tails or parts this event does not fill.
    std::memset(&out.body, 0, sizeof out.body);
    out.type = static_cast<std::uint8_t>(body.index());
    std::visit(ToWire{out}, body);
    // Judge the body alone: a head that passes every tick and duration rule.
    WireEvent probe = out;
    probe.start_tick = 0;
    probe.generation = 0;
    // Index 0 is a shot and 7 a cue: they get an end tick one past the start, the other types 0
    // for none.
    probe.end_tick = (out.type == 0 || out.type == 7) ? 1 : 0;
    // Only the copy had its head replaced; out keeps its own head, and its filled body, even when
    // this returns false.
    return wire_event_encodable(probe, 0, 0);
}

GameEvent event_from_wire(const WireEvent& event) {
    GameEvent out;
    out.sequence = event.sequence;
    out.start_tick = event.start_tick;
    out.end_tick = event.end_tick;
    out.generation = event.generation;
    out.body = body_from_wire(event);
    return out;
}

}  // namespace qz::net
