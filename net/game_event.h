#pragma once
// Reliable game events: what happens in a room that a client must not miss.
// Each carries a per-room sequence, its start tick, an optional end tick, the
// room generation it belongs to, and one of nine bodies whose variant index is
// the event type on the wire.

#include <cstdint>
#include <string>
#include <variant>

#include "net/player_profile.h"
#include "net/wire/wire_event.h"

namespace qz::net {

// Event points travel as three f32; the room's doubles are converted on making.
struct EventVec3 {
    float x = 0;
    float y = 0;
    float z = 0;

    bool operator==(const EventVec3&) const = default;
};

struct ShotEvent {
    std::uint32_t shot_id = 0;       // never 0; shared by the shot's shot and damage events
    std::uint8_t shooter_seat = 0;   // 0 or 1
    std::uint8_t weapon_slot = 0;    // slot + 1: 1 primary, 2 secondary, 3 melee
    EventVec3 origin;                // trace origin
    EventVec3 direction;             // unit trace direction
    EventVec3 impact_point;
    EventVec3 normal;                // surface normal
    std::uint8_t surface_class = 0;  // 0 to 7
    bool has_impact = false;
    bool follow_up = false;          // a further surface impact of the same pellet

    bool operator==(const ShotEvent&) const = default;
};

struct DamageEvent {
    std::uint32_t shot_id = 0;
    std::uint8_t attacker_seat = 0;
    std::uint8_t victim_seat = 0;    // 1 - attacker
    std::uint8_t hit_zone = 0;       // 0 head, 1 body, 2 legs
    std::uint16_t damage = 0;        // damage dealt x 100
    std::uint16_t armor_damage = 0;  // part of it absorbed by armor x 100, not above damage
    EventVec3 hit_point;             // on the victim
    EventVec3 origin;                // of the trace that hit

    bool operator==(const DamageEvent&) const = default;
};

struct KillEvent {
    std::uint8_t killer_seat = 0;
    std::uint8_t victim_seat = 0;    // 1 - killer
    std::uint16_t health = 0;        // killer's health x 100 after the tick's hits
    std::uint16_t armor = 0;         // killer's armor x 100
    bool headshot = false;
    std::string weapon_id;           // of the killer's current slot; 32 bytes on the wire
    std::string profile_string;      // killer's profile string for that slot; 32 bytes on the wire

    bool operator==(const KillEvent&) const = default;
};

struct PhaseEvent {
    std::uint8_t phase = 0;  // duel phase, 0 to 7
    bool operator==(const PhaseEvent&) const = default;
};

struct PauseEvent {
    std::uint8_t paused = 0;  // 0 or 1
    bool operator==(const PauseEvent&) const = default;
};

struct SkipEvent {
    std::uint8_t skip_mask = 0;  // bit per seat
    bool operator==(const SkipEvent&) const = default;
};

struct FlagEvent {
    std::uint8_t flagged_mask = 0;  // bit per seat
    std::string scene_id;           // 64 bytes on the wire
    bool operator==(const FlagEvent&) const = default;
};

struct CueEvent {
    std::uint8_t seat = 0;
    std::uint8_t cue_kind = 0;  // 0 jump, 1 landing, 2 reload started, 3 equip, 4 footstep
    EventVec3 position;         // the seat's feet
    bool operator==(const CueEvent&) const = default;
};

struct ProfileEvent {
    std::uint8_t seat = 0;
    PlayerProfile profile;
    bool operator==(const ProfileEvent&) const = default;
};

using GameEventBody = std::variant<ShotEvent, DamageEvent, KillEvent, PhaseEvent, PauseEvent, SkipEvent, FlagEvent,
                                   CueEvent, ProfileEvent>;

struct GameEvent {
    std::uint64_t sequence = 0;    // per room, from 1
    std::uint64_t start_tick = 0;
    std::uint64_t end_tick = 0;    // 0 = none
    std::uint32_t generation = 0;  // the room's simulation generation when made
    GameEventBody body;

    bool operator==(const GameEvent&) const = default;
};

// Converts the body into `out`'s type and body (the head fields are left for
// the caller); strings are cut to 32 (kill), 64 (scene id) and 48 (profile)
// bytes. Returns false when the receiver would refuse the body (a seat of 2 or
// more, a victim that is not the other seat, armor above damage, a non-finite
// point, an out-of-range enumeration): whoever makes events should drop such a
// body rather than queue it, since the snapshot encoder holds back every event
// from the first such one on.
bool event_to_wire(const GameEventBody& body, WireEvent& out);

// The event a decoded boundary record holds (strings min(length, array size)).
// Precondition: out.type below 9, as every decoded record has.
GameEvent event_from_wire(const WireEvent& event);

}  // namespace qz::net
