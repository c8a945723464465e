#include <algorithm>
#include <cstring>

#include "net/wire/src/profiles/profile_codec.h"
#include "net/wire/wire_move_batch.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_writer.h"

namespace qz::net {
namespace {

constexpr std::size_t kBatchHeadSize = 19;
constexpr std::size_t kFrameFixedSize = 11;
constexpr std::size_t kShotHeadSize = 10;
constexpr std::size_t kRewindExtraSize = 18;

// Maximum name length for the action's trailer; 0 when the action has none.
std::size_t trailer_max(std::uint8_t action) {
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

bool decode(WireReader& in, WireMoveBatch& batch) {
    std::uint64_t newest = 0;
    if (in.remaining() < kBatchHeadSize) {
        return false;
    }
    in.u64(batch.event_ack);
    in.u8(batch.action);
    in.u8(batch.count);
    in.u64(newest);
    in.u8(batch.has_profile);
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
        frame.tick = newest - i;
        in.u32(frame.buttons);
        in.i8(frame.move_x);
        in.i8(frame.move_y);
        in.u16(frame.yaw);
        in.i16(frame.pitch);
        in.u8(frame.shot_count);
        if (frame.move_x == -128 || frame.move_y == -128 || frame.shot_count > kFrameMaxShots) {
            return false;
        }
        for (std::size_t j = 0; j < frame.shot_count; ++j) {
            WireShotRewind& rewind = batch.rewinds[kFrameMaxShots * i + j];
            std::uint64_t shot_tick = 0;
            if (!in.u16(frame.shot_codes[j]) || !in.u64(shot_tick)) {
                return false;
            }
            if (shot_tick == kNoRewindTick) {
                continue;
            }
            if (in.remaining() < kRewindExtraSize) {
                return false;
            }
            rewind.shot_tick = shot_tick;
            in.u16(rewind.fraction);
            in.u64(rewind.newer_sequence);
            in.u64(rewind.older_sequence);
            rewind.present = 1;
        }
    }
    const std::size_t max = trailer_max(batch.action);
    if (max == kMapNameMax && !read_trailer(in, max, batch.map_name, batch.map_name_length)) {
        return false;
    }
    if (max == kChoiceNameMax && !read_trailer(in, max, batch.choice_name, batch.choice_name_length)) {
        return false;
    }
    return in.remaining() == 0;
}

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
    if (batch.action == kActionMapChange && batch.map_name_length == 0) return false;
    if ((batch.action == kActionWeaponChoice || batch.action == kActionArmorChoice) && batch.choice_name_length == 0) {
        return false;
    }
    return true;
}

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

namespace {

// The batch's bytes, in the order the decoder reads them; `b` is encodable.
void write_batch(WireWriter& w, const WireMoveBatch& b) {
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

std::uint64_t wire_encode_move_batch_into(const WireMoveBatch* batch, std::uint8_t* buffer,
                                          std::uint64_t capacity) noexcept {
    if (batch == nullptr || buffer == nullptr || !encodable(*batch)) {
        return 0;
    }
    const std::size_t size = encoded_size(*batch);
    if (size > capacity) {
        return 0;
    }
    WireWriter w(buffer, size);
    write_batch(w, *batch);
    return w.size();
}

}  // namespace qz::net
