#pragma once
// Library-internal codec of the event block inside a snapshot payload:
//   u64 base sequence, u8 count (0 to 6), then the entries; entry i has the
//   sequence base + 1 + i, which is not written.
// Entry: u64 start tick, u32 generation, u8 duration, u8 type, body.

#include <cstddef>
#include <cstdint>

#include "net/wire/wire_event.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_writer.h"

namespace qz::net {

inline constexpr std::size_t kEventBlockHeadSize = 9;
inline constexpr std::size_t kEventEntryHeadSize = 14;

// The entry's size on the wire (head and body) as the encoder writes it.
// Precondition: event.type is below 9.
std::size_t event_entry_size(const WireEvent& event);

// Writes the block for `base`: takes the events in order while fewer than 6
// are written and the budget is not 0, and stops at the first event whose
// sequence is not base + 1 + written, that the decoder would refuse
// (wire_event_encodable), or whose entry no longer fits in the budget.
// Returns the number of entries written; never fails.
std::size_t write_event_block(WireWriter& out, std::uint64_t base, const WireEvent* events, std::size_t count,
                              std::size_t budget, std::uint64_t snapshot_tick, std::uint32_t snapshot_generation);

// Reads a block with every rule checked against the snapshot's tick and
// generation. On failure returns false; the reader may have moved and `out`
// may be partly written (the snapshot that carries it is refused whole).
// Safe for untrusted input.
bool read_event_block(WireReader& in, std::uint64_t snapshot_tick, std::uint32_t snapshot_generation,
                      WireEventBlock& out);

}  // namespace qz::net
