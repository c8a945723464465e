#pragma once
// Library-internal: the duel block of a snapshot payload, the whole
// WireDuelState in the block's own field order (129 to 439 bytes). It is
// never delta-coded and, when present, ends the payload.

#include <cstddef>
#include <cstdint>

#include "net/wire/wire_reader.h"
#include "net/wire/wire_snapshot.h"

namespace qz::net::snapshots {

// Brings a duel state into the form the block carries: string lengths cut to
// their arrays, at most 6 smokes, and every value the decoder would refuse
// in its nearest accepted form (flags to 0/1, masks to their seat bits, a
// winner above 2 to 0, a kill zone above 2 to the body, a last-result round
// above the current round to that round). Refuses (false) a phase of 8 or
// more and an end reason of 4 or more, which have no meaning to fall back on.
bool normalize_duel(WireDuelState& duel);

// Whether normalize_duel would accept the state: a phase below 8 and an end
// reason below 4.
bool duel_enumerations_valid(const WireDuelState& duel);

// Writes the block of a normalized duel state; `out` must have room for
// kDuelBlockMax bytes. Returns the bytes written.
std::size_t write_duel_block(const WireDuelState& duel, std::uint8_t* out);

// Reads one block with every check into `duel` (zeroed first, so unused
// string bytes are 0). The caller refuses bytes left after it.
// Safe for untrusted input.
bool read_duel_block(WireReader& in, WireDuelState& duel);

}  // namespace qz::net::snapshots
