#pragma once
// Library-internal profile codec shared by the move batch and event codecs.

#include <cstdint>

#include "net/wire/wire_profile.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_writer.h"

namespace qz::net {

// Writes the wire form; each string is taken as min(length, 48) bytes.
void write_profile(WireWriter& out, const WireProfile& profile);

// Size of write_profile's output.
std::size_t profile_wire_size(const WireProfile& profile);

// Reads a profile into `profile`. On failure returns false; the reader may
// have moved and `profile` may be partly written, so callers read into
// scratch and rewind (the codecs that embed it refuse the whole message).
bool read_profile(WireReader& in, WireProfile& profile);

}  // namespace qz::net
