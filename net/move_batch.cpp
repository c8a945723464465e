#include "net/move_batch.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "net/wire/wire_move_batch.h"

namespace qz::net {
namespace {

template <std::size_t N>
std::string take_name(const char (&bytes)[N], std::uint8_t length) {
    return std::string(bytes, std::min<std::size_t>(length, N));
}

}  // namespace

std::optional<MoveBatch> decode_move_batch(ByteReader& reader) {
    // The one result record, built in place: every return hands out this
    // object, so it is neither moved nor copied on the way out.
    std::optional<MoveBatch> result;
    // Left uncleared: the sparse decode writes every part read below.
    WireMoveBatch wire;
    std::uint64_t consumed = 0;
    if (!wire_decode_move_batch_sparse(WireSlice{reader.data, reader.remaining}, &wire, &consumed)) {
        return result;
    }
    MoveBatch& batch = result.emplace();
    batch.count = wire.count;
    for (std::size_t i = 0; i < wire.count; ++i) {
        const WireFrame& in = wire.frames[i];
        InputFrame& out = batch.frames[i];
        out.input.tick = in.tick;
        out.input.buttons = in.buttons;
        out.input.move_x = in.move_x;
        out.input.move_y = in.move_y;
        out.input.yaw = in.yaw;
        out.input.pitch = in.pitch;
        out.shot_count = in.shot_count;
        for (std::size_t j = 0; j < in.shot_count; ++j) {
            out.shot_codes[j] = in.shot_codes[j];
            const WireShotRewind& r = wire.rewinds[4 * i + j];
            if (r.present != 0) {
                batch.rewinds[4 * i + j] = ShotRewind{r.shot_tick, r.fraction, r.newer_sequence, r.older_sequence};
            }
        }
    }
    batch.event_ack = wire.event_ack;
    batch.action = wire.action;
    if (wire.has_profile == 1) {
        batch.profile = profile_from_wire(wire.profile);
    }
    if (wire.action == kActionMapChange) {
        batch.map_name = take_name(wire.map_name, wire.map_name_length);
    }
    if (wire.action == kActionWeaponChoice || wire.action == kActionArmorChoice) {
        batch.choice_name = take_name(wire.choice_name, wire.choice_name_length);
    }
    reader.advance(consumed);
    return result;
}

namespace {

// The wire record of a batch, with the encoder's checks in their order.
WireMoveBatch batch_to_wire(const MoveBatch& batch) {
    if (batch.count == 0 || batch.count > kMoveBatchMaxFrames) {
        throw std::invalid_argument("Invalid move batch count");
    }
    // Not cleared: the encoder reads only the parts a batch uses (the
    // frames below count, their shots' codes and rewinds, the profile when
    // has_profile says so, the name its action takes), which are all written
    // here.
    WireMoveBatch wire;
    wire.count = batch.count;
    wire.event_ack = batch.event_ack;
    wire.action = batch.action;
    wire.has_profile = 0;
    if (batch.profile) {
        wire.has_profile = 1;
        wire.profile = profile_to_wire(*batch.profile);
    }
    if (batch.action == kActionMapChange) {
        if (batch.map_name.empty() || batch.map_name.size() > kMapNameMax) {
            throw std::invalid_argument("Invalid map change");
        }
        std::memcpy(wire.map_name, batch.map_name.data(), batch.map_name.size());
        wire.map_name_length = static_cast<std::uint8_t>(batch.map_name.size());
    }
    if (batch.action == kActionWeaponChoice || batch.action == kActionArmorChoice) {
        if (batch.choice_name.empty() || batch.choice_name.size() > kChoiceNameMax) {
            throw std::invalid_argument("Invalid weapon choice");
        }
        std::memcpy(wire.choice_name, batch.choice_name.data(), batch.choice_name.size());
        wire.choice_name_length = static_cast<std::uint8_t>(batch.choice_name.size());
    }
    for (std::size_t i = 0; i < batch.count; ++i) {
        const InputFrame& in = batch.frames[i];
        if (in.shot_count > kFrameMaxShots) {
            throw std::invalid_argument("Invalid shot count");
        }
        WireFrame& out = wire.frames[i];
        out.tick = in.input.tick;
        out.buttons = in.input.buttons;
        out.move_x = in.input.move_x;
        out.move_y = in.input.move_y;
        out.yaw = in.input.yaw;
        out.pitch = in.input.pitch;
        out.shot_count = in.shot_count;
        for (std::size_t j = 0; j < in.shot_count; ++j) {
            out.shot_codes[j] = in.shot_codes[j];
            if (const auto& r = batch.rewinds[4 * i + j]) {
                wire.rewinds[4 * i + j] = WireShotRewind{r->shot_tick, r->fraction, r->newer_sequence,
                                                         r->older_sequence, 1};
            } else {
                wire.rewinds[4 * i + j].present = 0;
            }
        }
    }
    return wire;
}

}  // namespace

Bytes encode_move_batch(const MoveBatch& batch) {
    const WireMoveBatch wire = batch_to_wire(batch);
    WireBytes encoded{};
    if (!wire_encode_move_batch(&wire, &encoded)) {
        throw std::invalid_argument("Invalid move batch");
    }
    return take_wire_bytes(encoded);
}

ByteView encode_move_batch(const MoveBatch& batch, std::span<std::uint8_t> out) {
    const WireMoveBatch wire = batch_to_wire(batch);
    const std::uint64_t size = wire_encode_move_batch_into(&wire, out.data(), out.size());
    if (size == 0) {
        // Only on the way to an error: tell a refused record from a short buffer.
        WireBytes probe{};
        if (!wire_encode_move_batch(&wire, &probe)) throw std::invalid_argument("Invalid move batch");
        wire_free_bytes(probe);
        throw std::length_error("Move batch exceeds its buffer");
    }
    return ByteView(out.data(), static_cast<std::size_t>(size));
}

}  // namespace qz::net
