#pragma once
// A client's batch of one to four input ticks (newest first) with its shots,
// their rewind references, the event acknowledgement, one player action and an
// optional new profile; and the two bindings of its codec.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "net/byte_reader.h"
#include "net/byte_string.h"
#include "net/player_profile.h"
#include "sim/movement/movement_state.h"

namespace qz::net {

// One input tick with up to four shot requests; only the first shot_count
// codes are meaningful.
struct InputFrame {
    sim::PlayerInput input;
    std::array<std::uint16_t, 4> shot_codes{};
    std::uint8_t shot_count = 0;
};

// Where a shot's client saw the world: between the newer and older snapshot,
// at a fraction (1/65536) of a tick.
struct ShotRewind {
    std::uint64_t shot_tick = 0;
    std::uint16_t fraction = 0;
    std::uint64_t newer_sequence = 0;
    std::uint64_t older_sequence = 0;
};

struct MoveBatch {
    std::array<InputFrame, 4> frames{};               // frame 0 newest
    std::uint8_t count = 1;                           // 1 to 4
    std::array<std::optional<ShotRewind>, 16> rewinds{};  // shot j of frame i at 4 i + j
    std::uint64_t event_ack = 0;
    std::uint8_t action = 0;                          // 0 none .. 14; 11 map change, 13 weapon, 14 armor
    std::optional<PlayerProfile> profile;
    std::string map_name;                             // action 11: a map name or "random"
    std::string choice_name;                          // actions 13, 14: weapon id or armor kind name
};

// Server side: decodes the reader's remaining bytes as exactly one batch and
// advances past it; nothing on failure (the reader does not move). Never
// throws on any input and allocates only for the names and profile strings.
std::optional<MoveBatch> decode_move_batch(ByteReader& reader);

// Client side: the batch's payload. Throws std::invalid_argument, in this
// order of checks: "Invalid move batch count", "Invalid map change", "Invalid
// weapon choice", "Invalid shot count", and "Invalid move batch" for anything
// else the receiver would refuse (an action above 14, a move axis of -128, a
// newest tick below count - 1, a rewind with an all-ones shot tick).
Bytes encode_move_batch(const MoveBatch& batch);

// The same payload written into `out`, allocating nothing; the view points
// into `out`. Throws the same errors for the same batches, and
// std::length_error "Move batch exceeds its buffer" when the payload does not
// fit (a buffer of kWireMaxDatagram bytes holds any batch a datagram can carry).
ByteView encode_move_batch(const MoveBatch& batch, std::span<std::uint8_t> out);

}  // namespace qz::net
