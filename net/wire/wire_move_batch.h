#pragma once
// A client's move batch on the wire: one to four consecutive input ticks,
// newest first, each with up to four shots that may carry a rewind reference,
// plus the event acknowledgement, one player action with its text and an
// optional new profile.

#include <cstddef>
#include <cstdint>

#include "net/wire/wire_bytes.h"
#include "net/wire/wire_profile.h"

namespace qz::net {

inline constexpr std::size_t kMoveBatchMaxFrames = 4;
inline constexpr std::size_t kFrameMaxShots = 4;
inline constexpr std::uint8_t kMoveActionCount = 15;  // actions 0 to 14
inline constexpr std::uint8_t kActionMapChange = 11;
inline constexpr std::uint8_t kActionWeaponChoice = 13;
inline constexpr std::uint8_t kActionArmorChoice = 14;
inline constexpr std::size_t kMapNameMax = 32;
inline constexpr std::size_t kChoiceNameMax = 24;
inline constexpr std::uint64_t kNoRewindTick = ~std::uint64_t{0};
inline constexpr std::size_t kMoveBatchMinSize = 30;
inline constexpr std::size_t kMoveBatchMaxSize = 740;

struct WireFrame {
    std::uint64_t tick;
    std::uint32_t buttons;
    std::int8_t move_x;
    std::int8_t move_y;
    std::uint16_t yaw;
    std::int16_t pitch;
    std::uint16_t shot_codes[kFrameMaxShots];
    std::uint8_t shot_count;
};

struct WireShotRewind {
    std::uint64_t shot_tick;
    std::uint16_t fraction;  // of a tick, in 1/65536
    std::uint64_t newer_sequence;
    std::uint64_t older_sequence;
    std::uint8_t present;
};

struct WireMoveBatch {
    WireFrame frames[kMoveBatchMaxFrames];  // frame 0 newest
    std::uint8_t count;
    WireShotRewind rewinds[kMoveBatchMaxFrames * kFrameMaxShots];  // shot j of frame i at 4 i + j
    std::uint64_t event_ack;
    std::uint8_t action;
    std::uint8_t has_profile;
    WireProfile profile;
    char map_name[kMapNameMax];
    std::uint8_t map_name_length;
    char choice_name[kChoiceNameMax];
    std::uint8_t choice_name_length;
};

// Decodes exactly one batch: the whole slice, nothing may follow. On success
// writes the record (frame ticks derived from the newest one, unused slots 0)
// and the bytes consumed through the pointers that are not null.
// Safe for untrusted input.
bool wire_decode_move_batch(WireSlice bytes, WireMoveBatch* batch, std::uint64_t* consumed) noexcept;

// The same verdict and bytes consumed as wire_decode_move_batch, for a
// reader that takes only what the batch uses, without clearing or copying
// the whole record: writes straight into *batch (when not null) as it reads,
// also on a refusal (after which the record means nothing), and only count,
// event_ack, action, has_profile, frames 0 to count - 1 (tick, the fixed
// fields, shot_count and the first shot_count codes), the rewind of each of
// their shots (present 0 or 1, the rest only when 1), the profile when
// has_profile is 1 and the name the action takes. Every other byte keeps
// what it held. Safe for untrusted input.
bool wire_decode_move_batch_sparse(WireSlice bytes, WireMoveBatch* batch, std::uint64_t* consumed) noexcept;

// Encodes the record (only frame 0's tick is sent). Refuses (false, *out
// untouched) a null record and whatever the decoder would refuse or read
// differently: a count of 0 or above 4, an action above 14, newest tick below
// count - 1, has profile above 1, a shot count above 4, a move axis of -128, a
// present rewind whose shot tick is all ones, and for actions 11, 13 and 14 an
// empty name. Strings are taken as min(length, array size) bytes.
bool wire_encode_move_batch(const WireMoveBatch* batch, WireBytes* out) noexcept;

// The same bytes written into the caller's `buffer` of `capacity` bytes,
// allocating nothing: returns their count, or 0 (the buffer as it was) for a
// refused record, a null buffer or a capacity below the encoded size.
std::uint64_t wire_encode_move_batch_into(const WireMoveBatch* batch, std::uint8_t* buffer,
                                          std::uint64_t capacity) noexcept;

}  // namespace qz::net
