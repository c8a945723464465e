#pragma once
// Boundary records of the reliable game events that ride in snapshots: one
// WireEvent per event (a head, a type and the body of that type) and the
// WireEventBlock a decoded snapshot carries.

#include <cstddef>
#include <cstdint>

#include "net/wire/wire_profile.h"

namespace qz::net {

inline constexpr std::size_t kEventBlockMaxEntries = 6;
inline constexpr std::size_t kKillStringMax = 32;
inline constexpr std::size_t kSceneIdMax = 64;
inline constexpr std::uint8_t kEventTypeCount = 9;

enum class WireEventType : std::uint8_t {
    Shot = 0,
    Damage = 1,
    Kill = 2,
    Phase = 3,
    Pause = 4,
    Skip = 5,
    Flag = 6,
    Cue = 7,
    Profile = 8,
};

struct WireVec3 {
    float x;
    float y;
    float z;
};

struct WireShotEvent {
    std::uint32_t shot_id;        // never 0
    std::uint8_t shooter_seat;    // 0 or 1
    std::uint8_t weapon_slot;     // slot + 1: 1 primary, 2 secondary, 3 melee
    WireVec3 origin;
    WireVec3 direction;
    WireVec3 impact_point;
    WireVec3 normal;
    std::uint8_t surface_class;   // 0 to 7
    std::uint8_t has_impact;      // bool
    std::uint8_t follow_up;       // bool: a further surface impact of the same pellet
};

struct WireDamageEvent {
    std::uint32_t shot_id;        // never 0
    std::uint8_t attacker_seat;   // 0 or 1
    std::uint8_t victim_seat;     // 1 - attacker
    std::uint8_t hit_zone;        // 0 head, 1 body, 2 legs
    std::uint16_t damage;         // hundredths
    std::uint16_t armor_damage;   // hundredths, not above damage
    WireVec3 hit_point;
    WireVec3 origin;
};

struct WireKillEvent {
    std::uint8_t killer_seat;     // 0 or 1
    std::uint8_t victim_seat;     // 1 - killer
    std::uint16_t health;         // killer's, hundredths
    std::uint16_t armor;          // killer's, hundredths
    std::uint8_t headshot;        // bool
    char weapon_id[kKillStringMax];
    std::uint8_t weapon_id_length;
    char profile_string[kKillStringMax];
    std::uint8_t profile_string_length;
};

struct WirePhaseEvent {
    std::uint8_t phase;           // 0 to 7
};

struct WirePauseEvent {
    std::uint8_t paused;          // 0 or 1
};

struct WireSkipEvent {
    std::uint8_t skip_mask;       // bit per seat
};

struct WireFlagEvent {
    std::uint8_t flagged_mask;    // bit per seat
    char scene_id[kSceneIdMax];
    std::uint8_t scene_id_length;
};

struct WireCueEvent {
    std::uint8_t seat;            // 0 or 1
    std::uint8_t cue_kind;        // 0 jump, 1 landing, 2 reload started, 3 equip, 4 footstep
    WireVec3 position;
};

struct WireProfileEvent {
    std::uint8_t seat;            // 0 or 1
    WireProfile profile;
};

struct WireEvent {
    std::uint64_t sequence;
    std::uint64_t start_tick;
    std::uint64_t end_tick;       // 0 = none
    std::uint32_t generation;
    std::uint8_t type;            // WireEventType; selects the body member
    union {
        WireShotEvent shot;
        WireDamageEvent damage;
        WireKillEvent kill;
        WirePhaseEvent phase;
        WirePauseEvent pause;
        WireSkipEvent skip;
        WireFlagEvent flag;
        WireCueEvent cue;
        WireProfileEvent profile;
    } body;
};

struct WireEventBlock {
    std::uint64_t base_sequence;
    std::uint8_t count;           // 0 to 6
    WireEvent events[kEventBlockMaxEntries];
};

// True when the decoder of a snapshot with this tick and generation would
// accept the event's entry as the encoder writes it: type and every body rule,
// finite floats, start tick and generation not after the snapshot's, and a
// duration the type allows (1 to 32 ticks for shots and cues, none otherwise).
bool wire_event_encodable(const WireEvent& event, std::uint64_t snapshot_tick, std::uint32_t snapshot_generation) noexcept;

}  // namespace qz::net
