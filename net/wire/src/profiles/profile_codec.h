#pragma once
// Library-internal profile codec shared by the move batch and event codecs.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "net/wire/wire_profile.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_writer.h"

namespace qz::net {

// Writes the wire form; each string is taken as min(length, 48) bytes. The
// writer is a WireWriter or any with its u8 and bytes (the move batch
// encoder's unchecked one into a buffer sized first).
template <class Writer>
void write_profile(Writer& out, const WireProfile& profile) {
    for (const WireProfileString& s : profile.strings) {
        const std::size_t n = std::min<std::size_t>(s.length, kProfileStringMax);
        out.u8(static_cast<std::uint8_t>(n));
        out.bytes(s.bytes, n);
    }
}

// Size of write_profile's output.
std::size_t profile_wire_size(const WireProfile& profile);

// Reads a profile into `profile`. On failure returns false; the reader may
// have moved and `profile` may be partly written, so callers read into
// scratch and rewind (the codecs that embed it refuse the whole message).
bool read_profile(WireReader& in, WireProfile& profile);

}  // namespace qz::net
