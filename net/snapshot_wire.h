#pragma once
// Conversions between the server's ServerSnapshot and the wire library's
// boundary record WireSnapshot.
//
// snapshot_to_wire: strings are cut to their arrays (bytes, not characters),
// the smoke list to its first 6 entries, the rope index to its low 16 bits.
// snapshot_from_wire: strings are taken as min(length, array size) bytes, at
// most 6 smokes, the rope index sign-extended; the movement fields the wire
// does not carry (contact and its normal) come back 0. Neither fails.

#include "net/server_snapshot.h"
#include "net/wire/wire_snapshot.h"

namespace qz::net {

WireSnapshot snapshot_to_wire(const ServerSnapshot& snapshot);

ServerSnapshot snapshot_from_wire(const WireSnapshot& wire);

// The same conversions into existing records, for callers that reuse them
// (the from-wire form reuses the duel state's string and list capacity).
void snapshot_to_wire(const ServerSnapshot& snapshot, WireSnapshot& out);
void snapshot_from_wire(const WireSnapshot& wire, ServerSnapshot& out);

// snapshot_to_wire for a record that only the encoder reads (as
// wire_encode_snapshot_in_place allows): the same members, without clearing
// the record first, so its padding, the text bytes past their lengths, the
// smokes past the count and, without a duel state, the whole duel state keep
// whatever they held.
void snapshot_members_to_wire(const ServerSnapshot& snapshot, WireSnapshot& out);

}  // namespace qz::net
