/*
 * Encodes and decodes a batch of input frames, newest first, with an optional profile, optional
 * rewind data per shot and a name that some actions append. Encoding makes three passes over the
 * same structure: encodable tests counts and ranges, encoded_size adds up the bytes, and
 * write_batch emits them without further checks, so the three must agree on the layout. Decoding
 * checks the length of each fixed run once, loads its fields by offset and accepts the message
 * only if nothing is left over. Both directions come in two forms that differ in how the
 * destination memory is provided.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "net/wire/src/profiles/profile_codec.h"
#include "net/wire/src/snapshots/fixed_writer.h"
#include "net/wire/wire_move_batch.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_writer.h"

namespace qz::net {
namespace {

// Runs of fields are loaded as they lie, which is the wire's little-endian
// order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the move batch decoder assumes a little-endian host");

// Event ack 8, action 1, count 1, newest tick 8, profile flag 1.
constexpr std::size_t kBatchHeadSize = 19;
// Buttons 4, two move axes of 1, yaw 2, pitch 2, shot count 1.
constexpr std::size_t kFrameFixedSize = 11;
// Shot code 2 and shot tick 8; the tick is present even for a shot without a rewind.
constexpr std::size_t kShotHeadSize = 10;
// Fraction 2 and two sequences of 8, present only when the shot tick is not the no-rewind marker.
constexpr std::size_t kRewindExtraSize = 18;

// Maximum name length for the action's trailer; 0 when the action has none.
std::size_t trailer_max(std::uint8_t action) {
    // Callers recognise the kind of trailer by comparing this result with the two maxima, so
    // kMapNameMax and kChoiceNameMax must differ from each other and from 0.
    if (action == kActionMapChange) return kMapNameMax;
    if (action == kActionWeaponChoice || action == kActionArmorChoice) return kChoiceNameMax;
    return 0;
}

// A trailer name is never empty.
bool read_trailer(WireReader& in, std::size_t max, char* name, std::uint8_t& length) {
    std::uint8_t n = 0;
    if (!in.prefixed_text(name, n, max) || n == 0) return false;
    length = n;
    return true;
}

// A field of a run whose length was checked once, as it lies on the wire
// (little-endian, as the host is).
template <class T>
T load(const std::uint8_t* at) {
    // Copying through memcpy matters because wire fields sit at arbitrary offsets, where a cast
    // pointer could be misaligned.
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Fills the batch in place and may leave it partly written on failure. Fields the message does not
// carry are left as they were, so the caller decides whether to clear the record first.
bool decode(WireReader& in, WireMoveBatch& batch) {
    if (in.remaining() < kBatchHeadSize) {
        return false;
    }
    const std::uint8_t* head = in.position();
    batch.event_ack = load<std::uint64_t>(head);
    batch.action = head[8];
    batch.count = head[9];
    const auto newest = load<std::uint64_t>(head + 10);
    batch.has_profile = head[18];
    in.skip(kBatchHeadSize);
    // The count is known to be non-zero before 1 is taken from it. The tick test keeps newest - i
    // from wrapping: newest 10 with 3 frames gives ticks 10, 9 and 8, while newest 1 with 3 frames
    // is refused.
    if (batch.action >= kMoveActionCount || batch.count == 0 || batch.count > kMoveBatchMaxFrames ||
        newest < batch.count - 1u || batch.has_profile > 1) {
        return false;
    }
    if (batch.has_profile == 1 && !read_profile(in, batch.profile)) {
        return false;
    }
    for (std::size_t i = 0; i < batch.count; ++i) {
        WireFrame& frame = batch.frames[i];
        if (in.remaining() < kFrameFixedSize) {
            return false;
        }
        const std::uint8_t* fixed = in.position();
        frame.tick = newest - i;
        frame.buttons = load<std::uint32_t>(fixed);
        frame.move_x = static_cast<std::int8_t>(fixed[4]);
        frame.move_y = static_cast<std::int8_t>(fixed[5]);
        frame.yaw = load<std::uint16_t>(fixed + 6);
        frame.pitch = load<std::int16_t>(fixed + 8);
        frame.shot_count = fixed[10];
        in.skip(kFrameFixedSize);
        // Axes run from -127 to 127, so negating one still fits in 8 bits. The shot count must be
        // bounded before the loop below indexes with it.
        if (frame.move_x == -128 || frame.move_y == -128 || frame.shot_count > kFrameMaxShots) {
            return false;
        }
        for (std::size_t j = 0; j < frame.shot_count; ++j) {
            // Rewinds use a fixed stride of kFrameMaxShots per frame, so frame 1 starts at index
            // kFrameMaxShots even if frame 0 had no shots.
            WireShotRewind& rewind = batch.rewinds[kFrameMaxShots * i + j];
            if (in.remaining() < kShotHeadSize) {
                return false;
            }
            const std::uint8_t* shot = in.position();
            frame.shot_codes[j] = load<std::uint16_t>(shot);
            const auto shot_tick = load<std::uint64_t>(shot + 2);
            in.skip(kShotHeadSize);
            // The marker ends the shot after 10 bytes; any other tick means 18 more follow. The
            // skip above has already moved the cursor to the next shot or frame.
            if (shot_tick == kNoRewindTick) {
                rewind.present = 0;  // already 0 in a cleared record; the sparse decode relies on it
                continue;
            }
            if (in.remaining() < kRewindExtraSize) {
                return false;
            }
            const std::uint8_t* extra = in.position();
            rewind.shot_tick = shot_tick;
            rewind.fraction = load<std::uint16_t>(extra);
            rewind.newer_sequence = load<std::uint64_t>(extra + 2);
            rewind.older_sequence = load<std::uint64_t>(extra + 10);
            rewind.present = 1;
            in.skip(kRewindExtraSize);
        }
    }
    const std::size_t max = trailer_max(batch.action);
    if (max == kMapNameMax && !read_trailer(in, max, batch.map_name, batch.map_name_length)) {
        return false;
    }
    if (max == kChoiceNameMax && !read_trailer(in, max, batch.choice_name, batch.choice_name_length)) {
        return false;
    }
    // Extra bytes after the last field refuse the message, so a successful decode has consumed the
    // whole slice.
    return in.remaining() == 0;
}

// Must run before encoded_size and write_batch, which trust count and shot_count as array bounds.
// The ticks of the older frames are not looked at: the wire holds just the first, and the decoder
// derives the rest by counting down.
bool encodable(const WireMoveBatch& batch) {
    if (batch.count == 0 || batch.count > kMoveBatchMaxFrames || batch.action >= kMoveActionCount ||
        batch.frames[0].tick < batch.count - 1u || batch.has_profile > 1) {
        return false;
    }
    for (std::size_t i = 0; i < batch.count; ++i) {
        const WireFrame& frame = batch.frames[i];
        if (frame.shot_count > kFrameMaxShots || frame.move_x == -128 || frame.move_y == -128) {
            return false;
        }
        for (std::size_t j = 0; j < frame.shot_count; ++j) {
            const WireShotRewind& rewind = batch.rewinds[kFrameMaxShots * i + j];
            // The all-ones shot tick marks "no rewind" on the wire, so such a
            // rewind would arrive as a shot without one.
            if (rewind.present != 0 && rewind.shot_tick == kNoRewindTick) {
                return false;
            }
        }
    }
    // read_trailer refuses an empty name, so an action with a trailer needs one here.
    if (batch.action == kActionMapChange && batch.map_name_length == 0) return false;
    if ((batch.action == kActionWeaponChoice || batch.action == kActionArmorChoice) && batch.choice_name_length == 0) {
        return false;
    }
    return true;
}

// One frame without shots, profile or trailer takes 19 + 11 = 30 bytes; a shot with a rewind adds
// 10 + 18, making 58.
std::size_t encoded_size(const WireMoveBatch& batch) {
    std::size_t size = kBatchHeadSize + (batch.has_profile == 1 ? profile_wire_size(batch.profile) : 0);
    for (std::size_t i = 0; i < batch.count; ++i) {
        size += kFrameFixedSize;
        for (std::size_t j = 0; j < batch.frames[i].shot_count; ++j) {
            size += kShotHeadSize + (batch.rewinds[kFrameMaxShots * i + j].present != 0 ? kRewindExtraSize : 0);
        }
    }
    const std::size_t max = trailer_max(batch.action);
    if (max == kMapNameMax) size += 1 + std::min<std::size_t>(batch.map_name_length, kMapNameMax);
    if (max == kChoiceNameMax) size += 1 + std::min<std::size_t>(batch.choice_name_length, kChoiceNameMax);
    return size;
}

}  // namespace

// Decodes into a cleared local record and copies it out at the end, so a refused message leaves
// *batch and *consumed untouched and absent fields arrive as zero.
bool wire_decode_move_batch(WireSlice bytes, WireMoveBatch* batch, std::uint64_t* consumed) noexcept {
    WireReader in(bytes);
    WireMoveBatch decoded;
    std::memset(&decoded, 0, sizeof decoded);
    if (!decode(in, decoded)) {
        return false;
    }
    if (batch != nullptr) *batch = decoded;
    if (consumed != nullptr) *consumed = in.consumed();
    return true;
}

// Decodes straight into the caller's record without clearing or copying it. Go by count,
// shot_count, present, has_profile and action to know what was filled: the rest keeps its old
// contents, and after a failure the record may be partly overwritten.
bool wire_decode_move_batch_sparse(WireSlice bytes, WireMoveBatch* batch, std::uint64_t* consumed) noexcept {
    WireReader in(bytes);
    WireMoveBatch local;
    if (!decode(in, batch != nullptr ? *batch : local)) {
        return false;
    }
    if (consumed != nullptr) *consumed = in.consumed();
    return true;
}

namespace {

// The batch's bytes, in the order the decoder reads them; `b` is encodable
// and the writer has room for encoded_size(b) bytes: a WireWriter that
// reserved them, or the unchecked writer into a caller's buffer that holds
// them.
template <class Writer>
void write_batch(Writer& w, const WireMoveBatch& b) {
    w.u64(b.event_ack);
    w.u8(b.action);
    w.u8(b.count);
    w.u64(b.frames[0].tick);
    w.u8(b.has_profile);
    if (b.has_profile == 1) {
        write_profile(w, b.profile);
    }
    for (std::size_t i = 0; i < b.count; ++i) {
        const WireFrame& frame = b.frames[i];
        w.u32(frame.buttons);
        w.i8(frame.move_x);
        w.i8(frame.move_y);
        w.u16(frame.yaw);
        w.i16(frame.pitch);
        w.u8(frame.shot_count);
        for (std::size_t j = 0; j < frame.shot_count; ++j) {
            const WireShotRewind& rewind = b.rewinds[kFrameMaxShots * i + j];
            w.u16(frame.shot_codes[j]);
            if (rewind.present != 0) {
                w.u64(rewind.shot_tick);
                w.u16(rewind.fraction);
                w.u64(rewind.newer_sequence);
                w.u64(rewind.older_sequence);
            } else {
                // Stands in the place of the shot tick, so the decoder can tell from that one
                // field whether the rewind fields follow.
                w.u64(kNoRewindTick);
            }
        }
    }
    const std::size_t max = trailer_max(b.action);
    if (max == kMapNameMax) {
        const std::size_t n = std::min<std::size_t>(b.map_name_length, kMapNameMax);
        w.u8(static_cast<std::uint8_t>(n));
        w.bytes(b.map_name, n);
    } else if (max == kChoiceNameMax) {
        const std::size_t n = std::min<std::size_t>(b.choice_name_length, kChoiceNameMax);
        w.u8(static_cast<std::uint8_t>(n));
        w.bytes(b.choice_name, n);
    }
}

}  // namespace

// On success the allocated bytes pass to the caller through *out; with a null `out` they are freed
// here and the result still reports that the batch could be encoded.
bool wire_encode_move_batch(const WireMoveBatch* batch, WireBytes* out) noexcept {
    if (batch == nullptr || !encodable(*batch)) {
        return false;
    }
    WireWriter w(encoded_size(*batch));
    write_batch(w, *batch);
    WireBytes encoded = w.release();
    if (out != nullptr) {
        *out = encoded;
    } else {
        wire_free_bytes(encoded);
    }
    return true;
}

// Returns the number of bytes written, or 0 for a refusal. The two cannot be confused, since the
// smallest batch takes 30 bytes.
std::uint64_t wire_encode_move_batch_into(const WireMoveBatch* batch, std::uint8_t* buffer,
                                          std::uint64_t capacity) noexcept {
    if (batch == nullptr || buffer == nullptr || !encodable(*batch)) {
        return 0;
    }
    const std::size_t size = encoded_size(*batch);
    // This is the one check against the buffer's end: the writer below receives a pointer and no
    // capacity.
    if (size > capacity) {
        return 0;
    }
    snapshots::FixedWriter w(buffer);
    write_batch(w, *batch);
    return w.size();
}

}  // namespace qz::net
