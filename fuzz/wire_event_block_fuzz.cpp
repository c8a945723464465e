// Fuzzes the game event block decoder. The first 12 bytes give the snapshot's
// tick and generation, the rest is the block. An accepted block re-encodes to
// exactly the bytes it consumed and decodes again. The rest is also taken as
// raw event records: every entry the encoder writes, the decoder must accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/wire/src/events/event_block.h"

using namespace qz::net;

namespace {

void check_raw_events(const std::uint8_t* data, std::size_t size, std::uint64_t tick, std::uint32_t generation) {
    WireEvent events[kEventBlockMaxEntries];
    std::memset(events, 0, sizeof events);
    std::memcpy(events, data, size < sizeof events ? size : sizeof events);
    // Consecutive sequences, so that the contents decide what is written.
    for (std::size_t i = 0; i < kEventBlockMaxEntries; ++i) events[i].sequence = 1 + i;
    WireWriter out(64);
    const std::size_t written = write_event_block(out, 0, events, kEventBlockMaxEntries, 917, tick, generation);
    WireReader in(out.data(), out.size());
    WireEventBlock block;
    if (!read_event_block(in, tick, generation, block) || block.count != written || in.remaining() != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    std::uint64_t tick = 0;
    std::uint32_t generation = 0;
    std::memcpy(&tick, data, 8);
    std::memcpy(&generation, data + 8, 4);
    check_raw_events(data + 12, size - 12, tick, generation);
    WireReader in(data + 12, size - 12);
    WireEventBlock block;
    if (!read_event_block(in, tick, generation, block)) return 0;
    if (block.count > kEventBlockMaxEntries) std::abort();
    const std::size_t consumed = in.consumed();
    WireWriter out(consumed);
    const std::size_t written =
        write_event_block(out, block.base_sequence, block.events, block.count, 4096, tick, generation);
    if (written != block.count || out.size() != consumed || std::memcmp(out.data(), data + 12, consumed) != 0) {
        std::abort();
    }
    WireReader again(out.data(), out.size());
    WireEventBlock twice;
    if (!read_event_block(again, tick, generation, twice) || twice.count != block.count || again.remaining() != 0) {
        std::abort();
    }
    return 0;
}
