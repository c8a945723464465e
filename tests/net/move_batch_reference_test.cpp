// The move batch binding and its wire encoder against the forms they had
// before the decode stopped clearing and copying whole records and the
// encoder wrote without a checked writer, kept here literally: the same
// decoded batches, reader positions, bytes and errors on random, edited and
// cut inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/move_batch.h"
#include "net/wire/message_kind.h"
#include "net/wire/src/profiles/profile_codec.h"
#include "net/wire/wire_move_batch.h"
#include "net/wire/wire_writer.h"

namespace qz::net {
namespace {
namespace reference {

// net/move_batch.cpp as it was.
template <std::size_t N>
std::string take_name(const char (&bytes)[N], std::uint8_t length) {
    // The length byte bounds the text and no terminator is looked for. A length above the array is
    // cut to it: 200 over a 32-byte array gives 32 characters.
    return std::string(bytes, std::min<std::size_t>(length, N));
}

// Decodes from all that remains in the reader and moves it by the bytes used. A refusal returns
// nullopt before the reader is touched, which expect_same_decode checks through data and
// remaining.
std::optional<MoveBatch> decode_move_batch(ByteReader& reader) {
    WireMoveBatch wire;
    std::uint64_t consumed = 0;
    if (!wire_decode_move_batch(WireSlice{reader.data, reader.remaining}, &wire, &consumed)) {
        return std::nullopt;
    }
    // Starts from default members. Frames past the count, codes past a shot count and rewinds not
    // present keep those defaults, and expect_identical compares them too.
    MoveBatch batch;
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
            // Rewinds lie flat, four to a frame: shot 1 of frame 2 is entry 9.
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
    // A name is taken only for the action that carries it; with other actions the string stays
    // empty.
    if (wire.action == kActionMapChange) {
        batch.map_name = take_name(wire.map_name, wire.map_name_length);
    }
    if (wire.action == kActionWeaponChoice || wire.action == kActionArmorChoice) {
        batch.choice_name = take_name(wire.choice_name, wire.choice_name_length);
    }
    // Done last, with the count the wire decoder reported, so bytes after the batch stay in the
    // reader for the next read.
    reader.advance(consumed);
    return batch;
}

// Turns a batch into the flat wire record, throwing on the first rule broken. The order of the
// checks is part of the behaviour, since the tests compare error texts: count, then map name, then
// choice name, then the shot counts of the frames.
WireMoveBatch batch_to_wire(const MoveBatch& batch) {
    if (batch.count == 0 || batch.count > kMoveBatchMaxFrames) {
        throw std::invalid_argument("Invalid move batch count");
    }
    WireMoveBatch wire;
    // Flags and lengths that are not set below must read as 0: no profile, no rewind, no name.
    std::memset(&wire, 0, sizeof wire);
    wire.count = batch.count;
    wire.event_ack = batch.event_ack;
    wire.action = batch.action;
    if (batch.profile) {
        wire.has_profile = 1;
        wire.profile = profile_to_wire(*batch.profile);
    }
    // The name is checked and copied only for this action; a leftover name of a bad size does no
    // harm with another one. The size check must come before the copy, which has no bound of its
    // own.
    if (batch.action == kActionMapChange) {
        if (batch.map_name.empty() || batch.map_name.size() > kMapNameMax) {
            throw std::invalid_argument("Invalid map change");
        }
        std::memcpy(wire.map_name, batch.map_name.data(), batch.map_name.size());
        wire.map_name_length = static_cast<std::uint8_t>(batch.map_name.size());
    }
    if (batch.action == kActionWeaponChoice || batch.action == kActionArmorChoice) {
        if (batch.choice_name.empty() || batch.choice_name.size() > kChoiceNameMax) {
            // Weapon and armor choices share this text, and the tests compare it letter for
            // letter.
            throw std::invalid_argument("Invalid weapon choice");
        }
        std::memcpy(wire.choice_name, batch.choice_name.data(), batch.choice_name.size());
        wire.choice_name_length = static_cast<std::uint8_t>(batch.choice_name.size());
    }
    for (std::size_t i = 0; i < batch.count; ++i) {
        const InputFrame& in = batch.frames[i];
        // Only frames that are sent are checked, so a bad shot count past batch.count is accepted.
        // The check also keeps the shot loop below inside the four codes and rewinds of the frame.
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
                // The closing 1 is the present flag; entries skipped here keep the 0 from the
                // memset.
                wire.rewinds[4 * i + j] = WireShotRewind{r->shot_tick, r->fraction, r->newer_sequence,
                                                         r->older_sequence, 1};
            }
        }
    }
    return wire;
}

// The wire encoder's checks, size and checked writes as they were.
constexpr std::size_t kBatchHeadSize = 19;
// Buttons 4, two axes 2, yaw 2, pitch 2 and shot count 1 make 11 bytes. The head's 19 are the
// event ack 8, action 1, count 1, newest tick 8 and profile flag 1.
constexpr std::size_t kFrameFixedSize = 11;
// A 2-byte shot code and an 8-byte rewind tick. The tick is sent even without a rewind, as
// kNoRewindTick, so it belongs to this part.
constexpr std::size_t kShotHeadSize = 10;
// Fraction 2 and two sequences of 8 each; the rewind tick is already counted in kShotHeadSize.
constexpr std::size_t kRewindExtraSize = 18;

// The result is both a limit and a mark of which name follows: encoded_size and write_batch
// compare it with the two maxima. That works only while kMapNameMax and kChoiceNameMax differ and
// neither is 0.
std::size_t trailer_max(std::uint8_t action) {
    if (action == kActionMapChange) return kMapNameMax;
    if (action == kActionWeaponChoice || action == kActionArmorChoice) return kChoiceNameMax;
    return 0;
}

bool encodable(const WireMoveBatch& batch) {
    // The count is tested first, so count - 1u cannot wrap and the loop below stays inside the
    // frames. Only the newest tick is sent and older frames count down from it, so four frames
    // need a first tick of at least 3.
    if (batch.count == 0 || batch.count > kMoveBatchMaxFrames || batch.action >= kMoveActionCount ||
        batch.frames[0].tick < batch.count - 1u || batch.has_profile > 1) {
        return false;
    }
    for (std::size_t i = 0; i < batch.count; ++i) {
        const WireFrame& frame = batch.frames[i];
        // Axes run from -127 to 127, the same reach both ways, so -128 is refused although it fits
        // the byte.
        if (frame.shot_count > kFrameMaxShots || frame.move_x == -128 || frame.move_y == -128) {
            return false;
        }
        for (std::size_t j = 0; j < frame.shot_count; ++j) {
            const WireShotRewind& rewind = batch.rewinds[kFrameMaxShots * i + j];
            // A present rewind with this tick would look like an absent one on the wire, and the
            // 18 bytes after it would be misread as the next fields.
            if (rewind.present != 0 && rewind.shot_tick == kNoRewindTick) {
                return false;
            }
        }
    }
    // Only an empty name is refused here. A length above the maximum passes, and is clipped alike
    // in encoded_size and write_batch.
    if (batch.action == kActionMapChange && batch.map_name_length == 0) return false;
    if ((batch.action == kActionWeaponChoice || batch.action == kActionArmorChoice) && batch.choice_name_length == 0) {
        return false;
    }
    return true;
}

// Must count exactly what write_batch writes, as the writer is created with this size. One frame
// with one rewound shot, no profile and no name takes 19 + 11 + 10 + 18 = 58 bytes; without the
// rewind it takes 40.
std::size_t encoded_size(const WireMoveBatch& batch) {
    std::size_t size = kBatchHeadSize + (batch.has_profile == 1 ? profile_wire_size(batch.profile) : 0);
    for (std::size_t i = 0; i < batch.count; ++i) {
        size += kFrameFixedSize;
        for (std::size_t j = 0; j < batch.frames[i].shot_count; ++j) {
            size += kShotHeadSize + (batch.rewinds[kFrameMaxShots * i + j].present != 0 ? kRewindExtraSize : 0);
        }
    }
    const std::size_t max = trailer_max(batch.action);
    // The 1 is the length byte before the name.
    if (max == kMapNameMax) size += 1 + std::min<std::size_t>(batch.map_name_length, kMapNameMax);
    if (max == kChoiceNameMax) size += 1 + std::min<std::size_t>(batch.choice_name_length, kChoiceNameMax);
    return size;
}

// Writes the fields in wire order and checks nothing itself: encodable must have passed first, or
// the loops could run past the frames and shots.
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
            // Any nonzero flag counts as present, here and in encoded_size. The flag itself is not
            // sent; the tick that follows the code tells the two cases apart.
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
        // The clipped length is sent, not the one in the record, so the byte matches the
        // characters that follow.
        w.u8(static_cast<std::uint8_t>(n));
        w.bytes(b.map_name, n);
    } else if (max == kChoiceNameMax) {
        const std::size_t n = std::min<std::size_t>(b.choice_name_length, kChoiceNameMax);
        w.u8(static_cast<std::uint8_t>(n));
        w.bytes(b.choice_name, n);
    }
}

// Returns false without touching out when the record is null or breaks a rule. With a null out the
// record is still encoded and the bytes are freed, so the verdict is the same. Otherwise the
// caller owns the bytes and has to release them.
bool wire_encode_move_batch(const WireMoveBatch* batch, WireBytes* out) {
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

// Refusals come from two layers. batch_to_wire throws its own texts for the count, names and shot
// counts; what only encodable catches, such as an action out of range or an axis of -128, becomes
// "Invalid move batch".
Bytes encode_move_batch(const MoveBatch& batch) {
    const WireMoveBatch wire = batch_to_wire(batch);
    WireBytes encoded{};
    // The qualifier pins the call to the copy in this namespace; a plain name could also find the
    // encoder under test through its argument types.
    if (!reference::wire_encode_move_batch(&wire, &encoded)) {
        throw std::invalid_argument("Invalid move batch");
    }
    return take_wire_bytes(encoded);
}

}  // namespace reference

// Every member of both batches, the frames and rewinds past the used ones
// included.
void expect_identical(const MoveBatch& a, const MoveBatch& b) {
    // A failed ASSERT leaves only this function, so the caller's loop runs on and may report more
    // failures.
    ASSERT_EQ(a.count, b.count);
    // Runs over the whole array and not just count, which catches a decoder that leaves stale
    // values in unused frames.
    for (std::size_t i = 0; i < a.frames.size(); ++i) {
        const InputFrame& x = a.frames[i];
        const InputFrame& y = b.frames[i];
        ASSERT_EQ(x.input.tick, y.input.tick) << i;
        ASSERT_EQ(x.input.buttons, y.input.buttons) << i;
        ASSERT_EQ(x.input.move_x, y.input.move_x) << i;
        ASSERT_EQ(x.input.move_y, y.input.move_y) << i;
        ASSERT_EQ(x.input.yaw, y.input.yaw) << i;
        ASSERT_EQ(x.input.pitch, y.input.pitch) << i;
        ASSERT_EQ(x.shot_codes, y.shot_codes) << i;
        ASSERT_EQ(x.shot_count, y.shot_count) << i;
    }
    for (std::size_t k = 0; k < a.rewinds.size(); ++k) {
        ASSERT_EQ(a.rewinds[k].has_value(), b.rewinds[k].has_value()) << k;
        if (!a.rewinds[k]) continue;
        ASSERT_EQ(a.rewinds[k]->shot_tick, b.rewinds[k]->shot_tick);
        ASSERT_EQ(a.rewinds[k]->fraction, b.rewinds[k]->fraction);
        ASSERT_EQ(a.rewinds[k]->newer_sequence, b.rewinds[k]->newer_sequence);
        ASSERT_EQ(a.rewinds[k]->older_sequence, b.rewinds[k]->older_sequence);
    }
    ASSERT_EQ(a.event_ack, b.event_ack);
    ASSERT_EQ(a.action, b.action);
    ASSERT_EQ(a.profile, b.profile);
    ASSERT_EQ(a.map_name, b.map_name);
    ASSERT_EQ(a.choice_name, b.choice_name);
}

void expect_same_decode(const std::vector<std::uint8_t>& bytes) {
    // Both readers view the same vector, so their data pointers can be compared directly
    // afterwards.
    ByteReader old_reader(bytes);
    ByteReader new_reader(bytes);
    const std::optional<MoveBatch> expected = reference::decode_move_batch(old_reader);
    const std::optional<MoveBatch> decoded = decode_move_batch(new_reader);
    ASSERT_EQ(decoded.has_value(), expected.has_value());
    ASSERT_EQ(new_reader.remaining, old_reader.remaining);
    ASSERT_EQ(new_reader.data, old_reader.data);
    if (expected) expect_identical(*decoded, *expected);
}

// What an encoding call gives: its bytes, or the error's type and text.
struct Outcome {
    std::vector<std::uint8_t> bytes;
    // Empty exactly when the call succeeded, since each caught error adds its type as a prefix.
    // The encoding test relies on that to skip refused batches.
    std::string error;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Runs one encoding and turns the two expected exceptions into text, so that results and refusals
// compare with one ==. Other exception types pass through and fail the test.
template <class Encode>
Outcome outcome_of(Encode&& encode) {
    Outcome out;
    try {
        out.bytes = encode();
    } catch (const std::invalid_argument& error) {
        out.error = std::string("invalid_argument: ") + error.what();
    } catch (const std::length_error& error) {
        out.error = std::string("length_error: ") + error.what();
    }
    return out;
}

// Batches of every shape, the refused ones among them: counts outside 1..4,
// actions past 14, axes of -128, shot counts past 4 in sent and unsent
// frames, empty, full and too long names, all-ones rewind ticks, newest ticks
// below count - 1, with and without profiles (strings up to past 48 bytes).
MoveBatch random_batch(std::mt19937_64& rng, bool adversarial) {
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    // True about once in twelve calls when adversarial. Otherwise it is false, so each field drawn
    // with it stays within its rule.
    auto rare = [&] { return adversarial && pick(12) == 0; };
    MoveBatch batch;
    batch.count = static_cast<std::uint8_t>(rare() ? pick(7) : 1 + pick(4));
    // The usual value is at least 3, enough for four frames. The rare one is 0 to 2, which is
    // refused only when the count asks for more ticks below it.
    const std::uint64_t newest = rare() ? pick(3) : 3 + pick(1'000'000);
    for (std::size_t i = 0; i < batch.frames.size(); ++i) {
        InputFrame& frame = batch.frames[i];
        // Stops at 0 instead of wrapping: a newest tick of 1 gives 1, 0, 0, 0.
        frame.input.tick = newest >= i ? newest - i : 0;
        frame.input.buttons = static_cast<std::uint32_t>(rng());
        // pick(255) - 127 covers -127 to 127 and so leaves out the refused -128.
        frame.input.move_x = static_cast<std::int8_t>(rare() ? -128 : static_cast<int>(pick(255)) - 127);
        frame.input.move_y = static_cast<std::int8_t>(rare() ? -128 : static_cast<int>(pick(255)) - 127);
        frame.input.yaw = static_cast<std::uint16_t>(rng());
        frame.input.pitch = static_cast<std::int16_t>(rng());
        frame.shot_count = static_cast<std::uint8_t>(rare() ? 5 + pick(250) : pick(5));
        for (std::size_t j = 0; j < frame.shot_codes.size(); ++j) {
            frame.shot_codes[j] = static_cast<std::uint16_t>(rng());
            // Drawn for all four shots whatever the shot count is, so encoders also meet rewinds
            // they must leave out.
            if (pick(2) == 0) {
                // The shift clears the top bit, so an ordinary tick cannot be the all-ones mark.
                const std::uint64_t tick = rare() ? kNoRewindTick : rng() >> 1;
                batch.rewinds[4 * i + j] = ShotRewind{tick, static_cast<std::uint16_t>(rng()), rng(), rng()};
            }
        }
    }
    batch.event_ack = rng();
    batch.action = static_cast<std::uint8_t>(rare() ? 15 + pick(241) : pick(15));
    const auto name = [&](std::size_t max, char c) {
        // One adversarial name in four has 0 to max + 2 characters, empty and too long included;
        // the others have 1 to max.
        const std::size_t size = adversarial && pick(4) == 0 ? pick(max + 3) : 1 + pick(max);
        return std::string(size, c);
    };
    // These action numbers have to agree with the kAction constants that need a name. The decode
    // tests encode non-adversarial batches with no catch around them, so a missing name would
    // throw there.
    if (batch.action == 11 || rare()) batch.map_name = name(32, 'm');
    if (batch.action == 13 || batch.action == 14 || rare()) batch.choice_name = name(24, 'w');
    if (pick(3) == 0) {
        PlayerProfile profile;
        for (std::string& text : profile.strings) text = std::string(pick(adversarial ? 60 : 49), 'p');
        batch.profile = profile;
    }
    return batch;
}

TEST(MoveBatchReferenceTest, EncodingsAndErrorsMatchTheReference) {
    std::mt19937_64 rng(0xBA7C);
    std::array<std::uint8_t, kWireMaxDatagram> buffer{};
    for (int i = 0; i < 6'000; ++i) {
        // Even rounds give batches that encode, odd ones may break a rule.
        const MoveBatch batch = random_batch(rng, i % 2 == 1);
        // The reference's outcome is the yardstick for both forms under test: the one that returns
        // its own bytes and the one that writes into a given buffer.
        const Outcome expected = outcome_of([&] { return reference::encode_move_batch(batch); });
        ASSERT_EQ(outcome_of([&] { return encode_move_batch(batch); }), expected) << i;
        ASSERT_EQ(outcome_of([&] {
                      const ByteView view = encode_move_batch(batch, buffer);
                      return std::vector<std::uint8_t>(view.begin(), view.end());
                  }),
                  expected)
            << i;
        // A refused batch has no size to build the two tight buffers from.
        if (!expected.error.empty()) continue;
        // A buffer one byte short refuses with the length error and writes
        // nothing; an exact one takes the batch.
        std::vector<std::uint8_t> exact(expected.bytes.size(), 0xAB);
        const ByteView view = encode_move_batch(batch, exact);
        ASSERT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), expected.bytes);
        // The size cannot be 0 here, as the head and one frame already take 30 bytes. The 0xAB
        // fill makes a stray write visible.
        std::vector<std::uint8_t> short_by_one(expected.bytes.size() - 1, 0xAB);
        ASSERT_EQ(outcome_of([&] {
                      encode_move_batch(batch, short_by_one);
                      return std::vector<std::uint8_t>{};
                  }).error,
                  "length_error: Move batch exceeds its buffer");
        ASSERT_EQ(short_by_one, std::vector<std::uint8_t>(expected.bytes.size() - 1, 0xAB));
    }
}

TEST(MoveBatchReferenceTest, WireEncoderMatchesTheReferenceOnRawRecords) {
    std::mt19937_64 rng(0x3C0D);
    std::array<std::uint8_t, kWireMaxDatagram> buffer{};
    for (int i = 0; i < 20'000; ++i) {
        WireMoveBatch raw;
        // Random bytes throughout, then fields pulled into range often
        // enough that most records encode.
        auto* bytes = reinterpret_cast<std::uint8_t*>(&raw);
        // Covers padding and unused entries too, so an encoder that let them reach the output
        // would differ from the reference.
        for (std::size_t k = 0; k < sizeof raw; ++k) bytes[k] = static_cast<std::uint8_t>(rng());
        // One record in eight stays fully random and is mostly refused, which tests that both
        // encoders agree on the verdict.
        if (rng() % 8 != 0) {
            raw.count = static_cast<std::uint8_t>(1 + rng() % 4);
            raw.action = static_cast<std::uint8_t>(rng() % 15);
            raw.has_profile = static_cast<std::uint8_t>(rng() % 2);
            // Only the first frame's tick is set. The others stay random, and the encoder must
            // ignore them.
            raw.frames[0].tick = rng() >> 2;
            for (WireFrame& frame : raw.frames) {
                frame.shot_count = static_cast<std::uint8_t>(rng() % 5);
                if (frame.move_x == -128) frame.move_x = 0;
                if (frame.move_y == -128) frame.move_y = 0;
            }
            // 2 is drawn as well as 1, because any nonzero flag means a rewind is present.
            for (WireShotRewind& rewind : raw.rewinds) rewind.present = static_cast<std::uint8_t>(rng() % 3);
            // Only a zero length is repaired. Larger ones up to 255 stay, so the clipping of names
            // is compared as well.
            if (raw.map_name_length == 0) raw.map_name_length = 1;
            if (raw.choice_name_length == 0) raw.choice_name_length = 1;
        }
        WireBytes expected{};
        const bool accepted = reference::wire_encode_move_batch(&raw, &expected);
        WireBytes encoded{};
        ASSERT_EQ(wire_encode_move_batch(&raw, &encoded), accepted) << i;
        const std::uint64_t size = wire_encode_move_batch_into(&raw, buffer.data(), buffer.size());
        if (!accepted) {
            // The encoder that writes into a buffer reports a refusal as size 0. The reference
            // sets expected only on success, so there is nothing of its to free on this path.
            ASSERT_EQ(size, 0u);
            continue;
        }
        ASSERT_EQ(encoded.size, expected.size);
        ASSERT_EQ(std::memcmp(encoded.data, expected.data, expected.size), 0) << i;
        ASSERT_EQ(size, expected.size);
        ASSERT_EQ(std::memcmp(buffer.data(), expected.data, expected.size), 0) << i;
        // One byte too few gives 0 as well, so a short buffer and a refused record look the same
        // to the caller.
        ASSERT_EQ(wire_encode_move_batch_into(&raw, buffer.data(), expected.size - 1), 0u);
        wire_free_bytes(encoded);
        wire_free_bytes(expected);
    }
}

TEST(MoveBatchReferenceTest, DecodesMatchTheReferenceOnEditedCutAndRandomBytes) {
    std::mt19937_64 rng(0xDEC0);
    for (int i = 0; i < 3'000; ++i) {
        // Non-adversarial, because the encoding in the next line is not guarded and a refusal
        // would throw.
        const MoveBatch batch = random_batch(rng, false);
        const Bytes valid = reference::encode_move_batch(batch);
        std::vector<std::uint8_t> bytes(valid.begin(), valid.end());
        expect_same_decode(bytes);
        // Every prefix and one byte more.
        if (i % 10 == 0) {
            // Runs from no bytes to one short of the whole, so the input ends once inside each
            // field. A decode pair per byte adds up, hence only every tenth batch.
            for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
                expect_same_decode(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut));
            }
            std::vector<std::uint8_t> longer = bytes;
            // The extra byte must have the same effect on both decoders, whether on the verdict or
            // on what remains in the reader.
            longer.push_back(static_cast<std::uint8_t>(rng()));
            expect_same_decode(longer);
        }
        // One to three bytes edited (counts, flags, lengths and ticks among
        // them), some to the values at the edges of their rules.
        for (int edit = 0; edit < 8; ++edit) {
            std::vector<std::uint8_t> edited = bytes;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                // The same place may be drawn twice, so an edited copy can differ in fewer bytes
                // than edits says.
                const std::size_t at = rng() % edited.size();
                const std::uint8_t values[] = {0, 1, 4, 5, 14, 15, 0x80, 0xFF, static_cast<std::uint8_t>(rng())};
                edited[at] = values[rng() % std::size(values)];
            }
            expect_same_decode(edited);
        }
    }
    for (int i = 0; i < 3'000; ++i) {
        std::vector<std::uint8_t> junk(rng() % 800);
        for (std::uint8_t& b : junk) b = static_cast<std::uint8_t>(rng());
        // The count follows the 8-byte event ack and the action, so it is byte 9. With 1 there,
        // more of the junk gets past the count check and into the frames. Junk shorter than ten
        // bytes has its last byte set instead.
        if (!junk.empty() && rng() % 2 == 0) junk[std::min<std::size_t>(junk.size() - 1, 9)] = 1;  // a count of 1
        expect_same_decode(junk);
    }
}

// The sparse decode gives the full decode's verdict and consumed bytes, and
// the same values in every part it writes, over a record full of junk.
TEST(MoveBatchReferenceTest, SparseWireDecodeMatchesTheFullOneInWhatItWrites) {
    std::mt19937_64 rng(0x5A45);
    for (int i = 0; i < 4'000; ++i) {
        const Bytes valid = reference::encode_move_batch(random_batch(rng, false));
        std::vector<std::uint8_t> bytes(valid.begin(), valid.end());
        // Odd rounds replace one byte, and the cut below leaves 0 to size - 1 bytes, so refusals
        // are compared as well as valid batches.
        if (i % 2 == 1) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        if (i % 7 == 3) bytes.resize(rng() % bytes.size());
        WireMoveBatch full;
        std::uint64_t full_consumed = 0;
        const bool accepted = wire_decode_move_batch(WireSlice{bytes.data(), bytes.size()}, &full, &full_consumed);
        WireMoveBatch sparse;
        // The sparse decode does not promise to clear what it skips. Junk in the record makes a
        // field it should have written stand out, and it is why the checks below read only the
        // parts in use.
        std::memset(&sparse, static_cast<int>(rng() & 0xFF), sizeof sparse);
        std::uint64_t sparse_consumed = 0;
        ASSERT_EQ(wire_decode_move_batch_sparse(WireSlice{bytes.data(), bytes.size()}, &sparse, &sparse_consumed),
                  accepted);
        // With no record and no counter to fill, the call is a plain check and must give the same
        // verdict.
        ASSERT_EQ(wire_decode_move_batch_sparse(WireSlice{bytes.data(), bytes.size()}, nullptr, nullptr), accepted);
        if (!accepted) continue;
        ASSERT_EQ(sparse_consumed, full_consumed);
        ASSERT_EQ(sparse.count, full.count);
        ASSERT_EQ(sparse.event_ack, full.event_ack);
        ASSERT_EQ(sparse.action, full.action);
        ASSERT_EQ(sparse.has_profile, full.has_profile);
        // Frames past the count may still hold the junk and are not compared.
        for (std::size_t f = 0; f < full.count; ++f) {
            const WireFrame& a = sparse.frames[f];
            const WireFrame& b = full.frames[f];
            ASSERT_EQ(a.tick, b.tick);
            ASSERT_EQ(a.buttons, b.buttons);
            ASSERT_EQ(a.move_x, b.move_x);
            ASSERT_EQ(a.move_y, b.move_y);
            ASSERT_EQ(a.yaw, b.yaw);
            ASSERT_EQ(a.pitch, b.pitch);
            ASSERT_EQ(a.shot_count, b.shot_count);
            for (std::size_t j = 0; j < b.shot_count; ++j) {
                ASSERT_EQ(a.shot_codes[j], b.shot_codes[j]);
                const WireShotRewind& r = sparse.rewinds[4 * f + j];
                const WireShotRewind& s = full.rewinds[4 * f + j];
                ASSERT_EQ(r.present, s.present);
                // For an absent rewind only the flag is compared; its other fields may be left as
                // they were.
                if (s.present == 0) continue;
                ASSERT_EQ(r.shot_tick, s.shot_tick);
                ASSERT_EQ(r.fraction, s.fraction);
                ASSERT_EQ(r.newer_sequence, s.newer_sequence);
                ASSERT_EQ(r.older_sequence, s.older_sequence);
            }
        }
        if (full.has_profile == 1) {
            for (std::size_t k = 0; k < kProfileStrings; ++k) {
                // The whole string entry is compared, unused bytes after the text included, so the
                // sparse decode has to write those too.
                ASSERT_EQ(std::memcmp(&sparse.profile.strings[k], &full.profile.strings[k],
                                      sizeof full.profile.strings[k]),
                          0);
            }
        }
        // A name and its length count only with the action that carries them; otherwise the sparse
        // record may keep its junk there. Of the name, just the bytes within its length are
        // compared.
        if (full.action == kActionMapChange) {
            ASSERT_EQ(sparse.map_name_length, full.map_name_length);
            ASSERT_EQ(std::memcmp(sparse.map_name, full.map_name, full.map_name_length), 0);
        }
        if (full.action == kActionWeaponChoice || full.action == kActionArmorChoice) {
            ASSERT_EQ(sparse.choice_name_length, full.choice_name_length);
            ASSERT_EQ(std::memcmp(sparse.choice_name, full.choice_name, full.choice_name_length), 0);
        }
    }
}

}  // namespace
}  // namespace qz::net
