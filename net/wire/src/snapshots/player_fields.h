#pragma once
// Library-internal: the table of the 40 delta-coded fields of a WirePlayer
// and the two walks over it. Field k of seat s owns bit 40 x s + k of the
// change mask; a changed field travels in its wire width, little-endian.

#include <cstddef>
#include <cstdint>

#include "net/wire/wire_reader.h"
#include "net/wire/wire_snapshot.h"

namespace qz::net::snapshots {

enum class FieldKind : std::uint8_t {
    Unsigned,  // any bit pattern; compared bitwise
    Flag,      // u8 that must be 0 or 1; compared bitwise
    Signed,    // any bit pattern; compared bitwise (range tests run on the whole player)
    Float,     // f64 that must be finite; compared as numbers
};

struct PlayerField {
    std::size_t offset;  // inside WirePlayer
    std::uint8_t width;  // bytes on the wire and in the record
    FieldKind kind;
};

extern const PlayerField kPlayerFields[kSnapshotPlayerFields];

// The default player: id 0, on the ground, no tagging slow (-1), no rope
// (-1), rope ticks 2^24, everything else 0.
WirePlayer default_wire_player();

// Whether the field differs from the baseline's: numerically for floats (so
// -0.0 equals 0.0 and a NaN always differs), bitwise for everything else.
bool field_changed(const PlayerField& field, const WirePlayer& current, const WirePlayer& baseline);

// The packed form of a player in which a baseline keeps it: the 40 fields
// in field order, each in its wire width (kSnapshotPlayerWireMax bytes),
// exactly as a delta with every field changed would carry them.
void pack_player(const WirePlayer& player, std::uint8_t* out);

// The packed default player (kSnapshotPlayerWireMax bytes).
const std::uint8_t* default_packed_player();

// Appends the changed fields of `current` against the packed `baseline` to
// `out` and sets their bits in mask (bit `first_bit` + field number, with
// `first_bit` 0 or 40). Returns the bytes written; `out` must have room for
// kSnapshotPlayerWireMax bytes.
std::size_t write_player_delta(const WirePlayer& current, const std::uint8_t* baseline, unsigned first_bit,
                               std::uint64_t mask[2], std::uint8_t* out);

// Reads the fields whose bits are set over `player` (which holds the
// baseline) with every per-field check, then the whole-player checks:
// tag_kind -1..2, weapon_slot at most 3, and the empty-seat rule (id 0 means
// the default player in all 40 fields, floats compared as numbers).
// Safe for untrusted input.
bool read_player_delta(WireReader& in, const std::uint64_t mask[2], unsigned first_bit, WirePlayer& player);

// Replaces whatever the decoder would refuse by its nearest accepted form:
// non-finite floats by 0, flags other than 0 by 1, a tagging kind outside
// -1..2 by -1, a weapon slot above 3 by 0, and an empty seat that is not the
// default player by the default player.
void sanitize_player(WirePlayer& player);

// The decoder's whole-player checks on their own.
bool player_acceptable(const WirePlayer& player);

}  // namespace qz::net::snapshots
