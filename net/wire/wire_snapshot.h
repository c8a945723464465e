#pragma once
// Boundary records and operations of the snapshot codec: the replicated
// player (WirePlayer, the 40 delta-coded fields), the duel state
// (WireDuelState, sent whole), the snapshot itself (WireSnapshot), the
// baseline callback, and the encoder and decoder of the snapshot payload:
//
//   u64 tick, u64 baseline sequence, u32 generation, u8 pod,
//   event block (u64 base, u8 count, entries),
//   u128 change mask (low word first; bit 40 x seat + field),
//   changed fields of seat 0 then seat 1 in field order,
//   the duel block when present (it ends the payload).
//
// Plain records without pointers; zero them before filling. Strings are
// fixed arrays with a length; readers take min(length, array size) bytes.

#include <cstddef>
#include <cstdint>

#include "net/wire/wire_bytes.h"
#include "net/wire/wire_event.h"

namespace qz::net {

inline constexpr std::size_t kSnapshotPlayerFields = 40;
inline constexpr std::size_t kSnapshotPlayerWireMax = 209;
inline constexpr std::size_t kSnapshotHeadSize = 21;
inline constexpr std::size_t kSnapshotMaskSize = 16;
inline constexpr std::size_t kDuelSceneMax = 64;
inline constexpr std::size_t kDuelMapMax = 32;
inline constexpr std::size_t kDuelWeaponMax = 24;
inline constexpr std::size_t kDuelSmokesMax = 6;
inline constexpr std::size_t kDuelBlockMin = 129;
inline constexpr std::size_t kDuelBlockMax = 439;
// The mask, both players with every field and the largest duel block.
inline constexpr std::size_t kSnapshotDeltaMax = kSnapshotMaskSize + 2 * kSnapshotPlayerWireMax + kDuelBlockMax;
// A payload that carries events never exceeds this.
inline constexpr std::size_t kSnapshotPayloadWithEventsMax = 947;
// Nor does any payload: without events it is at most the head, an empty
// event block and the largest delta part.
inline constexpr std::size_t kSnapshotPayloadMax = kSnapshotPayloadWithEventsMax;
static_assert(kSnapshotHeadSize + 9 + kSnapshotDeltaMax <= kSnapshotPayloadMax);

// The 40 replicated fields of one player, in wire (and change-mask bit) order.
struct WirePlayer {
    std::uint64_t player_id;   // 0 = empty seat
    double position_x;
    double position_y;
    double position_z;
    double velocity_x;
    double velocity_y;
    double velocity_z;
    double yaw;
    double pitch;
    double crouch;
    std::uint8_t on_ground;    // 0 or 1
    std::uint64_t still_ticks;
    double jump_start_y;
    double apex_y;
    double since_landing;
    double landing_slow;
    std::int8_t tag_kind;      // -1, 0, 1 or 2
    double tag_time;
    std::uint8_t in_kill_volume;  // 0 or 1
    std::int16_t rope;         // low 16 bits of the rope index
    double rope_distance;
    std::uint32_t rope_ticks;
    double rope_offset_x;
    double rope_offset_y;
    double rope_offset_z;
    double rope_speed;
    double rope_convergence;
    std::uint8_t spread_state;
    std::uint8_t weapon_slot;  // at most 3
    std::uint8_t zoom_level;
    std::uint8_t burst_left;
    std::uint16_t ammo;
    std::uint16_t zoom_blend;
    std::uint16_t reload_ticks;
    std::uint16_t ready_ticks;
    std::uint16_t zoom_lock_ticks;
    std::uint16_t health;
    std::uint16_t armor;
    std::uint32_t slot_ammo;
    std::uint16_t shot_age;
};

struct WireShotStats {
    std::uint8_t fired;          // 0 or 1
    std::uint8_t hit;            // 0 or 1
    std::uint8_t counterStrafe;  // 0 or 1
    std::uint16_t zoneHits[3];
};

struct WireDuelResult {
    std::uint32_t round;
    std::uint16_t setup;
    std::uint8_t winner;         // below 3
    std::uint16_t damage[2];
    std::int32_t reaction[2];
    std::uint32_t duration;
    std::uint8_t reason;         // below 4
    char scene[kDuelSceneMax];
    std::uint8_t scene_length;
    WireShotStats shots[2];
    char map[kDuelMapMax];
    std::uint8_t map_length;
    std::uint32_t mapGeneration;
};

struct WireSmokeView {
    std::uint8_t agent;
    std::int32_t x;
    std::int32_t y;
    std::int32_t z;
    std::uint32_t start_tick;
};

// The duel state in its declared order (the duel block on the wire has an
// order of its own).
struct WireDuelState {
    std::uint8_t phase;          // below 8
    std::uint32_t round;
    std::uint64_t deadline;
    std::uint8_t viewer_seat;
    std::uint8_t viewer_attacker;
    std::int32_t sight_point_mm[2];
    std::int32_t hint_point_mm[2];
    std::uint32_t score[2];
    WireDuelResult last_result;
    std::uint8_t paused;
    std::uint8_t skip_mask;
    std::uint8_t flagged_mask;
    std::uint32_t map_generation;
    std::uint32_t map_changes;
    std::uint16_t round_limit;
    std::uint64_t kill_tick;
    std::uint64_t result_end_tick;
    char map[kDuelMapMax];
    std::uint8_t map_length;
    char next_map[kDuelMapMax];
    std::uint8_t next_map_length;
    char own_weapon[kDuelWeaponMax];
    std::uint8_t own_weapon_length;
    std::uint8_t flag_failed_mask;
    std::uint8_t free_weapon_choice;
    char opponent_weapon[kDuelWeaponMax];
    std::uint8_t opponent_weapon_length;
    std::uint8_t kill_zone[2];
    std::uint8_t kill_damage[2];
    std::int8_t kill_bearing[2];
    std::uint8_t smoke_count;    // readers take at most 6
    WireSmokeView smokes[kDuelSmokesMax];
};

struct WireSnapshot {
    std::uint64_t tick;
    WirePlayer players[2];
    std::uint8_t duel_present;   // 1 = present; any other value = absent
    WireDuelState duel;
    std::uint32_t generation;
    std::uint8_t pod;            // 0 or 1
};

// What coding a later snapshot against this one needs of it, in less than
// half the room of a WireSnapshot: a sender keeps one per sent snapshot in
// place of the whole record. Plain record; copy freely; its bytes are the
// library's own (made only by wire_make_baseline).
struct WireBaseline {
    std::uint8_t players[2][kSnapshotPlayerWireMax];  // both players as the encoder sends them, packed
    std::uint32_t generation;
    std::uint8_t usable;  // 0: the snapshot would not serve (its duel state does not convert)
};

// The duel block a decoded record's duel state was read from, kept beside the
// record by a receiver that decodes into the same record again
// (wire_decode_snapshot_over). Plain record; zero it for a record that holds
// nothing decoded; its bytes are the library's own.
struct WireDuelImage {
    std::uint8_t bytes[kDuelBlockMax];  // the first `size` are the block
    std::uint16_t size;                 // 0: the record holds no duel state read from a block
};

// Asks the caller for the snapshot stored under `sequence`. The library fills
// *out with the default snapshot before the call; the callback overwrites it
// and returns true, or returns false when it holds no such snapshot.
using BaselineFetch = bool (*)(void* user, std::uint64_t sequence, WireSnapshot* out);

// Fills *out with the default snapshot: tick 0, two default players (on the
// ground, no tagging slow, no rope, rope ticks 2^24), no duel state,
// generation 0, pod 0.
void wire_default_snapshot(WireSnapshot* out) noexcept;

// Encodes `snapshot` as a delta against the snapshot stored under
// `baseline_sequence` (fetched through `fetch`), or against the default
// snapshot when the sequence is 0, no callback is given, the callback finds
// nothing or the baseline is of another generation; the header names the
// baseline actually used. Events follow `event_base`, consecutively, while
// they fit (at most 6). Writes the number of events sent to *events_written.
// Returns an empty WireBytes only for a null snapshot or a present duel state
// with a phase of 8 or more or an end reason of 4 or more. Values the decoder
// would refuse (non-finite floats, out-of-range flags, an empty seat that is
// not the default player) are sent in their nearest accepted form instead.
WireBytes wire_encode_snapshot(const WireSnapshot* snapshot, std::uint64_t baseline_sequence, BaselineFetch fetch,
                               void* user, std::uint64_t event_base, const WireEvent* events,
                               std::uint64_t event_count, std::uint64_t* events_written) noexcept;

// Makes the baseline form of `snapshot` into *out (skipped when null): coding
// against it gives the bytes that coding against the snapshot itself
// (through a callback) gives. A null snapshot gives a baseline that is never
// used.
void wire_make_baseline(const WireSnapshot* snapshot, WireBaseline* out) noexcept;

// The `usable` flag wire_make_baseline gives `snapshot`, without packing its
// players: 1 unless the snapshot is null or its present duel state does not
// convert.
std::uint8_t wire_baseline_usable(const WireSnapshot* snapshot) noexcept;

// The payload wire_encode_snapshot gives, coded against `baseline` in its
// prepared form instead of one fetched through a callback (used when
// `baseline_sequence` is not 0, the baseline not null, usable and of the
// snapshot's generation), and written into the caller's buffer of `capacity`
// bytes (kSnapshotPayloadMax always suffice); allocates nothing. Returns the
// payload's length, or 0 (with *events_written 0) where wire_encode_snapshot
// returns empty and when the buffer is too small for the payload with its
// full event budget. When `made` is not null it receives what
// wire_make_baseline makes of the snapshot (also when the encoding fails),
// for a sender that keeps the snapshot as a baseline right after sending it.
std::uint64_t wire_encode_snapshot_into(const WireSnapshot* snapshot, std::uint64_t baseline_sequence,
                                        const WireBaseline* baseline, std::uint64_t event_base,
                                        const WireEvent* events, std::uint64_t event_count,
                                        std::uint64_t* events_written, std::uint8_t* out, std::uint64_t capacity,
                                        WireBaseline* made = nullptr) noexcept;

// wire_encode_snapshot_into over a record the caller gives up: its players
// are sanitized and its duel state normalized where they lie rather than in
// a copy, so afterwards *snapshot holds what was sent (a present duel state
// that refuses is left part-normalized). The same payload, *events_written
// and `made`, which may be the very `baseline` (a ring's slot that the new
// snapshot replaces): it is written only once the baseline has been read.
// Members the encoder does not read (padding, text bytes past their lengths,
// smokes past the count) may be left unset.
std::uint64_t wire_encode_snapshot_in_place(WireSnapshot* snapshot, std::uint64_t baseline_sequence,
                                            const WireBaseline* baseline, std::uint64_t event_base,
                                            const WireEvent* events, std::uint64_t event_count,
                                            std::uint64_t* events_written, std::uint8_t* out,
                                            std::uint64_t capacity, WireBaseline* made = nullptr) noexcept;

// Decodes one whole snapshot payload; every rule is checked and any failure
// refuses the payload (false, nothing written). A payload that names a
// baseline needs the callback to hold it with the same generation. On success
// writes the snapshot, the event block and the bytes consumed (all of them)
// through the pointers that are not null. Safe for untrusted input.
bool wire_decode_snapshot(WireSlice payload, BaselineFetch fetch, void* user, WireSnapshot* snapshot,
                          WireEventBlock* events, std::uint64_t* consumed) noexcept;

// wire_decode_snapshot into a record that this function last wrote, with
// *image as that call left it (a zeroed image for any other record): the same
// verdict and, on success, the same *snapshot, event block and bytes
// consumed. A duel block whose bytes are the image's is not read again, since
// the record already holds what reading it gives. On success *image holds
// the payload's duel block (a size of 0 without one); on failure neither
// record is written. `snapshot` and `image` must not be null (false
// otherwise). Safe for untrusted input.
bool wire_decode_snapshot_over(WireSlice payload, BaselineFetch fetch, void* user, WireSnapshot* snapshot,
                               WireDuelImage* image, WireEventBlock* events, std::uint64_t* consumed) noexcept;

}  // namespace qz::net
