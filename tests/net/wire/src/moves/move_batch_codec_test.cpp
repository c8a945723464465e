/*
 * Checks the move batch codec from both ends: payloads written by hand test the decoder, and
 * random records test that decoding undoes encoding. A payload is a 19-byte head, an optional
 * profile of four strings, one to four frames each followed by its own shots, and a name that only
 * some actions carry. Payload appends these parts in the order of the calls and checks nothing, so
 * a test must follow the wire order itself and can break a rule on purpose. Decoding has to use up
 * all the bytes, and a refusal leaves the caller's record and byte count untouched.
 */
#include "net/wire/wire_move_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/wire/wire_writer.h"

namespace qz::net {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Builds payloads by hand, field by field, so the decoder is checked against
// the layout rather than against its own encoder.
struct Payload {
    // 64 is a starting size and not a limit: the largest payload built here has 740 bytes.
    WireWriter w{64};

    // Writes 8 + 1 + 1 + 8 + 1 = 19 bytes. newest is the tick of the first frame; the frames
    // themselves carry none.
    Payload& head(std::uint64_t ack, std::uint8_t action, std::uint8_t count, std::uint64_t newest,
                  std::uint8_t has_profile) {
        w.u64(ack);
        w.u8(action);
        w.u8(count);
        w.u64(newest);
        w.u8(has_profile);
        return *this;
    }
    // Writes 11 bytes. shots is just the announced number: the caller has to append that many
    // shots right after this frame and before the next.
    Payload& frame(std::uint8_t shots, std::int8_t x = 10, std::int8_t y = -10) {
        w.u32(0x00010005);
        w.i8(x);
        w.i8(y);
        w.u16(1234);
        w.i16(-321);
        w.u8(shots);
        return *this;
    }
    // A shot without rewind takes 10 bytes. kNoRewindTick stands in place of the tick and tells
    // the decoder that no fraction and no sequences follow.
    Payload& shot_plain(std::uint16_t code) {
        w.u16(code);
        w.u64(kNoRewindTick);
        return *this;
    }
    // A shot with rewind takes 2 + 8 + 2 + 8 + 8 = 28 bytes. tick must not be kNoRewindTick, or
    // the decoder would take the last 18 bytes for the next part of the payload.
    Payload& shot_rewind(std::uint16_t code, std::uint64_t tick) {
        w.u16(code);
        w.u64(tick);
        w.u16(0x8000);
        w.u64(900);
        w.u64(899);
        return *this;
    }
    // Serves the profile strings as well as the name after the frames, since both are a length
    // byte followed by that many bytes, without a terminator.
    Payload& name(std::uint8_t length, char fill = 'n') {
        w.u8(length);
        for (int i = 0; i < length; ++i) w.u8(static_cast<std::uint8_t>(fill));
        return *this;
    }
    Payload& byte(std::uint8_t b) {
        w.u8(b);
        return *this;
    }
    // Copies the bytes out, so a chain may start from a temporary Payload that is gone at the end
    // of the expression.
    ByteVector bytes() const { return ByteVector(w.data(), w.data() + w.size()); }
};

// batch may be null when a test wants only the verdict. On success the decoder must also report
// the full size as consumed.
bool decode(const ByteVector& bytes, WireMoveBatch* batch = nullptr) {
    std::uint64_t consumed = 0;
    bool ok = wire_decode_move_batch(WireSlice{bytes.data(), bytes.size()}, batch, &consumed);
    if (ok) {
        EXPECT_EQ(consumed, bytes.size());
    }
    return ok;
}

TEST(MoveBatchDecodeTest, SmallestBatchIsThirtyBytes) {
    // 19 bytes of head and one frame of 11 make 30, with no profile, no shots and an action that
    // needs no name.
    ByteVector b = Payload().head(0, 0, 1, 0, 0).frame(0).bytes();
    ASSERT_EQ(b.size(), kMoveBatchMinSize);
    WireMoveBatch batch;
    ASSERT_TRUE(decode(b, &batch));
    EXPECT_EQ(batch.count, 1);
    EXPECT_EQ(batch.frames[0].buttons, 0x00010005u);
    EXPECT_EQ(batch.frames[0].move_x, 10);
    EXPECT_EQ(batch.frames[0].move_y, -10);
    EXPECT_EQ(batch.frames[0].yaw, 1234);
    EXPECT_EQ(batch.frames[0].pitch, -321);
}

// The newest tick alone is on the wire, and each further frame is one tick older. From newest 3
// the four frames get 3, 2, 1 and 0; from newest 2 the last would need -1, so newest must be at
// least count - 1.
TEST(MoveBatchDecodeTest, FrameTicksCountDownFromTheNewest) {
    Payload p;
    p.head(0, 0, 4, 3, 0);
    for (int i = 0; i < 4; ++i) p.frame(0);
    WireMoveBatch batch;
    ASSERT_TRUE(decode(p.bytes(), &batch));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(batch.frames[i].tick, 3u - i);
    Payload q;
    q.head(0, 0, 4, 2, 0);
    for (int i = 0; i < 4; ++i) q.frame(0);
    EXPECT_FALSE(decode(q.bytes()));
}

TEST(MoveBatchDecodeTest, ShotsWithAndWithoutRewind) {
    ByteVector plain = Payload().head(0, 0, 1, 50, 0).frame(1).shot_plain(7).bytes();
    ByteVector rewound = Payload().head(0, 0, 1, 50, 0).frame(1).shot_rewind(7, 49).bytes();
    EXPECT_EQ(plain.size(), 30u + 10);
    EXPECT_EQ(rewound.size(), 30u + 28);
    WireMoveBatch batch;
    ASSERT_TRUE(decode(plain, &batch));
    EXPECT_EQ(batch.frames[0].shot_codes[0], 7);
    EXPECT_EQ(batch.rewinds[0].present, 0);
    ASSERT_TRUE(decode(rewound, &batch));
    EXPECT_EQ(batch.rewinds[0].present, 1);
    EXPECT_EQ(batch.rewinds[0].shot_tick, 49u);
    EXPECT_EQ(batch.rewinds[0].fraction, 0x8000);
    EXPECT_EQ(batch.rewinds[0].newer_sequence, 900u);
    EXPECT_EQ(batch.rewinds[0].older_sequence, 899u);
    // batch was never initialised, so a 0 in an unused slot must have been written by the decoder.
    EXPECT_EQ(batch.frames[0].shot_codes[1], 0);
}

// Every part is at its maximum: 19 bytes of head, 4 * 49 = 196 of profile, 4 * (11 + 4 * 28) = 492
// of frames with shots, and 33 for the map name, 740 together.
TEST(MoveBatchDecodeTest, LargestBatchIsSevenHundredFortyBytes) {
    Payload p;
    p.head(1, 11, 4, 100, 1);
    for (int s = 0; s < 4; ++s) p.name(48, 'p');
    for (int i = 0; i < 4; ++i) {
        p.frame(4);
        for (int j = 0; j < 4; ++j) p.shot_rewind(static_cast<std::uint16_t>(i * 4 + j), 90);
    }
    p.name(32, 'm');
    ByteVector bytes = p.bytes();
    ASSERT_EQ(bytes.size(), kMoveBatchMaxSize);
    WireMoveBatch batch;
    ASSERT_TRUE(decode(bytes, &batch));
    // Rewinds lie in one flat array with four places per frame, so shot 3 of frame 3 is at 4 * 3 +
    // 3 = 15.
    EXPECT_EQ(batch.rewinds[15].present, 1);
    EXPECT_EQ(batch.frames[3].shot_codes[3], 15);
    EXPECT_EQ(batch.map_name_length, 32);
    EXPECT_EQ(batch.profile.strings[3].length, 48);
}

struct RefusalCase {
    const char* name;
    ByteVector refused;
    ByteVector accepted;  // its twin one step inside the edge
};

class MoveBatchRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MoveBatchRefusalTest, RefusedWhileItsTwinIsAccepted) {
    const RefusalCase& c = GetParam();
    WireMoveBatch untouched;
    // The pattern covers padding bytes too, and the copy below is made with memcpy to keep them,
    // because the memcmp over the whole record would also see a difference there.
    std::memset(&untouched, 0x5A, sizeof untouched);
    WireMoveBatch batch;
    std::memcpy(&batch, &untouched, sizeof batch);
    std::uint64_t consumed = 77;
    EXPECT_FALSE(wire_decode_move_batch(WireSlice{c.refused.data(), c.refused.size()}, &batch, &consumed));
    EXPECT_EQ(std::memcmp(&batch, &untouched, sizeof batch), 0) << "a refusal writes nothing";
    EXPECT_EQ(consumed, 77u);
    EXPECT_TRUE(decode(c.accepted));
}

// Writes three empty strings and a last one whose announced length can differ from the bytes
// present. With 5 and 4 the string swallows the first byte of the frame, which then ends one byte
// short. 49 and 49 is complete and fails on the limit of 48 alone.
ByteVector with_profile(std::uint8_t last_length, std::size_t present) {
    Payload p;
    p.head(0, 0, 1, 0, 1).name(0).name(0).name(0);
    p.byte(last_length);
    for (std::size_t i = 0; i < present; ++i) p.byte('x');
    p.frame(0);
    return p.bytes();
}

// action_15 has 12 as its twin because 13 and 14 would also need a name after the frames. Axes run
// from -127 to 127, so -128 is refused although it fits the byte. Map names take 1 to 32 bytes and
// the names for actions 13 and 14 take 1 to 24. Action 12 carries no name, so one more byte after
// its frame is refused as trailing data.
INSTANTIATE_TEST_SUITE_P(
    Rules, MoveBatchRefusalTest,
    ::testing::Values(
        RefusalCase{"action_15", Payload().head(0, 15, 1, 0, 0).frame(0).bytes(),
                    Payload().head(0, 12, 1, 0, 0).frame(0).bytes()},
        RefusalCase{"count_0", Payload().head(0, 0, 0, 0, 0).frame(0).bytes(),
                    Payload().head(0, 0, 1, 0, 0).frame(0).bytes()},
        RefusalCase{"count_5", Payload().head(0, 0, 5, 9, 0).frame(0).frame(0).frame(0).frame(0).frame(0).bytes(),
                    Payload().head(0, 0, 4, 9, 0).frame(0).frame(0).frame(0).frame(0).bytes()},
        RefusalCase{"newest_below_count", Payload().head(0, 0, 2, 0, 0).frame(0).frame(0).bytes(),
                    Payload().head(0, 0, 2, 1, 0).frame(0).frame(0).bytes()},
        RefusalCase{"has_profile_2", Payload().head(0, 0, 1, 0, 2).frame(0).bytes(),
                    Payload().head(0, 0, 1, 0, 1).byte(0).byte(0).byte(0).byte(0).frame(0).bytes()},
        RefusalCase{"broken_profile", with_profile(5, 4), with_profile(4, 4)},
        RefusalCase{"profile_length_49", with_profile(49, 49), with_profile(48, 48)},
        RefusalCase{"axis_x_minus_128", Payload().head(0, 0, 1, 0, 0).frame(0, -128, 0).bytes(),
                    Payload().head(0, 0, 1, 0, 0).frame(0, -127, 0).bytes()},
        RefusalCase{"axis_y_minus_128", Payload().head(0, 0, 1, 0, 0).frame(0, 0, -128).bytes(),
                    Payload().head(0, 0, 1, 0, 0).frame(0, 0, -127).bytes()},
        RefusalCase{"shot_count_5",
                    Payload().head(0, 0, 1, 0, 0).frame(5).shot_plain(1).shot_plain(2).shot_plain(3).shot_plain(4)
                        .shot_plain(5).bytes(),
                    Payload().head(0, 0, 1, 0, 0).frame(4).shot_plain(1).shot_plain(2).shot_plain(3).shot_plain(4)
                        .bytes()},
        RefusalCase{"missing_frame", Payload().head(0, 0, 2, 5, 0).frame(0).bytes(),
                    Payload().head(0, 0, 2, 5, 0).frame(0).frame(0).bytes()},
        RefusalCase{"short_rewind", [] {
                        ByteVector b = Payload().head(0, 0, 1, 0, 0).frame(1).shot_rewind(1, 3).bytes();
                        // Cuts the last byte of the older sequence, so the shot has 27 of its 28
                        // bytes.
                        b.pop_back();
                        return b;
                    }(),
                    Payload().head(0, 0, 1, 0, 0).frame(1).shot_rewind(1, 3).bytes()},
        RefusalCase{"trailing_byte", Payload().head(0, 12, 1, 0, 0).frame(0).byte(0).bytes(),
                    Payload().head(0, 12, 1, 0, 0).frame(0).bytes()},
        RefusalCase{"map_change_without_trailer", Payload().head(0, 11, 1, 0, 0).frame(0).bytes(),
                    Payload().head(0, 11, 1, 0, 0).frame(0).name(1).bytes()},
        RefusalCase{"map_name_empty", Payload().head(0, 11, 1, 0, 0).frame(0).name(0).bytes(),
                    Payload().head(0, 11, 1, 0, 0).frame(0).name(1).bytes()},
        RefusalCase{"map_name_33", Payload().head(0, 11, 1, 0, 0).frame(0).name(33).bytes(),
                    Payload().head(0, 11, 1, 0, 0).frame(0).name(32).bytes()},
        RefusalCase{"map_name_cut_short",
                    [] {
                        ByteVector b = Payload().head(0, 11, 1, 0, 0).frame(0).name(5).bytes();
                        // Leaves a length byte of 5 with four bytes behind it.
                        b.pop_back();
                        return b;
                    }(),
                    Payload().head(0, 11, 1, 0, 0).frame(0).name(5).bytes()},
        RefusalCase{"weapon_choice_25", Payload().head(0, 13, 1, 0, 0).frame(0).name(25).bytes(),
                    Payload().head(0, 13, 1, 0, 0).frame(0).name(24).bytes()},
        RefusalCase{"armor_choice_empty", Payload().head(0, 14, 1, 0, 0).frame(0).name(0).bytes(),
                    Payload().head(0, 14, 1, 0, 0).frame(0).name(1).bytes()},
        RefusalCase{"weapon_choice_missing", Payload().head(0, 13, 1, 0, 0).frame(0).bytes(),
                    Payload().head(0, 13, 1, 0, 0).frame(0).name(3).bytes()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MoveBatchDecodeTest, EveryPrefixIsRefused) {
    Payload p;
    // The payload has each kind of part: a profile with an empty string in it, two frames, shots
    // with and without rewind, and a name at the end. The loop over its 124 bytes therefore cuts
    // inside all of them and at their borders.
    p.head(3, 13, 2, 10, 1).name(2).name(0).name(1).name(3);
    p.frame(2).shot_plain(1).shot_rewind(2, 8).frame(1).shot_rewind(3, 7).name(6);
    ByteVector bytes = p.bytes();
    ASSERT_TRUE(decode(bytes));
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        ByteVector prefix(bytes.begin(), bytes.begin() + n);
        EXPECT_FALSE(decode(prefix)) << n;
    }
}

WireMoveBatch random_batch(std::mt19937& rng) {
    WireMoveBatch b;
    // Unused frames, shots and strings have to be 0, because expect_same compares slots past the
    // counts as well and the decoder leaves 0 there.
    std::memset(&b, 0, sizeof b);
    b.count = static_cast<std::uint8_t>(1 + rng() % 4);
    b.action = static_cast<std::uint8_t>(rng() % 15);
    b.event_ack = (std::uint64_t{rng()} << 32) | rng();
    // Adding count - 1 keeps the oldest frame from falling below tick 0. The frames then go down
    // by exactly one, since the decoder rebuilds their ticks that way.
    b.frames[0].tick = b.count - 1 + rng() % 100000;
    for (std::size_t i = 0; i < b.count; ++i) {
        WireFrame& f = b.frames[i];
        f.tick = b.frames[0].tick - i;
        f.buttons = rng();
        // rng() % 255 gives 0 to 254, so the axis runs from -127 to 127 and misses the refused
        // -128.
        f.move_x = static_cast<std::int8_t>(-127 + static_cast<int>(rng() % 255));
        f.move_y = static_cast<std::int8_t>(-127 + static_cast<int>(rng() % 255));
        f.yaw = static_cast<std::uint16_t>(rng());
        f.pitch = static_cast<std::int16_t>(rng());
        f.shot_count = static_cast<std::uint8_t>(rng() % 5);
        for (std::size_t j = 0; j < f.shot_count; ++j) {
            f.shot_codes[j] = static_cast<std::uint16_t>(rng());
            if (rng() % 2) {
                // The tick stays below 100000 and so clear of kNoRewindTick, with which the shot
                // would read back as having no rewind.
                b.rewinds[4 * i + j] = WireShotRewind{rng() % 100000, static_cast<std::uint16_t>(rng()), rng(), rng(), 1};
            }
        }
    }
    b.has_profile = rng() % 2;
    if (b.has_profile) {
        for (auto& s : b.profile.strings) {
            s.length = static_cast<std::uint8_t>(rng() % 49);
            for (std::size_t j = 0; j < s.length; ++j) s.bytes[j] = static_cast<char>(rng());
        }
    }
    if (b.action == kActionMapChange) {
        // Adding 1 keeps the length between 1 and 32, as an empty name is refused for this action;
        // the choice names below do the same up to 24.
        b.map_name_length = static_cast<std::uint8_t>(1 + rng() % 32);
        for (std::size_t j = 0; j < b.map_name_length; ++j) b.map_name[j] = static_cast<char>(rng());
    }
    if (b.action == kActionWeaponChoice || b.action == kActionArmorChoice) {
        b.choice_name_length = static_cast<std::uint8_t>(1 + rng() % 24);
        for (std::size_t j = 0; j < b.choice_name_length; ++j) b.choice_name[j] = static_cast<char>(rng());
    }
    return b;
}

// The encoder hands over a buffer that the caller must return through wire_free_bytes, so the
// bytes are copied first and the tests need not care about ownership.
ByteVector encode(const WireMoveBatch& batch) {
    WireBytes bytes{};
    EXPECT_TRUE(wire_encode_move_batch(&batch, &bytes));
    EXPECT_EQ(bytes.capacity, bytes.size) << "built in a buffer of exactly its size";
    ByteVector out(bytes.data, bytes.data + bytes.size);
    wire_free_bytes(bytes);
    return out;
}

// Field by field: struct copies need not keep padding bytes.
void expect_same(const WireMoveBatch& a, const WireMoveBatch& b) {
    ASSERT_EQ(a.count, b.count);
    for (std::size_t i = 0; i < kMoveBatchMaxFrames; ++i) {
        const WireFrame& x = a.frames[i];
        const WireFrame& y = b.frames[i];
        EXPECT_EQ(x.tick, y.tick);
        EXPECT_EQ(x.buttons, y.buttons);
        EXPECT_EQ(x.move_x, y.move_x);
        EXPECT_EQ(x.move_y, y.move_y);
        EXPECT_EQ(x.yaw, y.yaw);
        EXPECT_EQ(x.pitch, y.pitch);
        EXPECT_EQ(x.shot_count, y.shot_count);
        for (std::size_t j = 0; j < kFrameMaxShots; ++j) {
            EXPECT_EQ(x.shot_codes[j], y.shot_codes[j]);
            const WireShotRewind& r = a.rewinds[4 * i + j];
            const WireShotRewind& s = b.rewinds[4 * i + j];
            EXPECT_EQ(r.present, s.present);
            EXPECT_EQ(r.shot_tick, s.shot_tick);
            EXPECT_EQ(r.fraction, s.fraction);
            EXPECT_EQ(r.newer_sequence, s.newer_sequence);
            EXPECT_EQ(r.older_sequence, s.older_sequence);
        }
    }
    EXPECT_EQ(a.event_ack, b.event_ack);
    EXPECT_EQ(a.action, b.action);
    EXPECT_EQ(a.has_profile, b.has_profile);
    for (std::size_t k = 0; k < kProfileStrings; ++k) {
        EXPECT_EQ(std::string(a.profile.strings[k].bytes, a.profile.strings[k].length),
                  std::string(b.profile.strings[k].bytes, b.profile.strings[k].length));
    }
    EXPECT_EQ(std::string(a.map_name, a.map_name_length), std::string(b.map_name, b.map_name_length));
    EXPECT_EQ(std::string(a.choice_name, a.choice_name_length), std::string(b.choice_name, b.choice_name_length));
}

TEST(MoveBatchCodecTest, RandomBatchesRoundTripExactly) {
    std::mt19937 rng(99);
    for (int round = 0; round < 1000; ++round) {
        WireMoveBatch b = random_batch(rng);
        ByteVector bytes = encode(b);
        ASSERT_GE(bytes.size(), kMoveBatchMinSize);
        ASSERT_LE(bytes.size(), kMoveBatchMaxSize);
        WireMoveBatch decoded;
        ASSERT_TRUE(decode(bytes, &decoded));
        expect_same(decoded, b);
        // The decoded record must encode to the same bytes again, so decoding has lost nothing
        // that the encoder uses.
        ASSERT_EQ(encode(decoded), bytes) << round;
    }
}

// The encoder accepts ticks 10, 7 and 3, but the gaps are lost and the decoder counts 10, 9, 8. A
// caller whose ticks matter has to pass consecutive frames.
TEST(MoveBatchCodecTest, OnlyTheNewestTickIsSent) {
    WireMoveBatch b;
    std::memset(&b, 0, sizeof b);
    b.count = 3;
    b.frames[0].tick = 10;
    b.frames[1].tick = 7;
    b.frames[2].tick = 3;
    WireMoveBatch decoded;
    ASSERT_TRUE(decode(encode(b), &decoded));
    EXPECT_EQ(decoded.frames[0].tick, 10u);
    EXPECT_EQ(decoded.frames[1].tick, 9u);
    EXPECT_EQ(decoded.frames[2].tick, 8u);
}

// Mend: the encoder refuses every record that its decoder would refuse or
// read back differently.
struct EncodeRefusal {
    const char* name;
    void (*spoil)(WireMoveBatch&);
};

class MoveBatchEncodeRefusalTest : public ::testing::TestWithParam<EncodeRefusal> {};

TEST_P(MoveBatchEncodeRefusalTest, Refused) {
    WireMoveBatch b;
    std::memset(&b, 0, sizeof b);
    // The record starts out valid, which the encode and decode below confirm, so a later refusal
    // comes from the spoiled field. Frame 0 has one shot so that rewinds[0] is in use, and two
    // frames make a newest tick of 0 too low.
    b.count = 2;
    b.frames[0].tick = 5;
    b.frames[0].shot_count = 1;
    ByteVector ok = encode(b);
    ASSERT_TRUE(decode(ok));
    GetParam().spoil(b);
    WireBytes out{};
    EXPECT_FALSE(wire_encode_move_batch(&b, &out));
    // A refusal hands out no buffer, so there is nothing to free here.
    EXPECT_EQ(out.data, nullptr);
}

// Two spoilers change frames[1], which shows that the checks reach past the first frame.
// rewind_all_ones claims a rewind but gives it the tick that means none, so it would read back as
// absent. Actions 11 and 14 fail because the name lengths are still 0 from the memset.
INSTANTIATE_TEST_SUITE_P(
    Rules, MoveBatchEncodeRefusalTest,
    ::testing::Values(EncodeRefusal{"count_0", [](WireMoveBatch& b) { b.count = 0; }},
                      EncodeRefusal{"count_5", [](WireMoveBatch& b) { b.count = 5; }},
                      EncodeRefusal{"action_15", [](WireMoveBatch& b) { b.action = 15; }},
                      EncodeRefusal{"newest_below_count", [](WireMoveBatch& b) { b.frames[0].tick = 0; }},
                      EncodeRefusal{"has_profile_2", [](WireMoveBatch& b) { b.has_profile = 2; }},
                      EncodeRefusal{"shot_count_5", [](WireMoveBatch& b) { b.frames[1].shot_count = 5; }},
                      EncodeRefusal{"axis_minus_128", [](WireMoveBatch& b) { b.frames[1].move_x = -128; }},
                      EncodeRefusal{"rewind_all_ones",
                                    [](WireMoveBatch& b) { b.rewinds[0] = WireShotRewind{kNoRewindTick, 0, 0, 0, 1}; }},
                      EncodeRefusal{"map_change_without_name", [](WireMoveBatch& b) { b.action = 11; }},
                      EncodeRefusal{"choice_without_name", [](WireMoveBatch& b) { b.action = 14; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MoveBatchCodecTest, NullRecordIsRefused) {
    WireBytes out{};
    EXPECT_FALSE(wire_encode_move_batch(nullptr, &out));
}

}  // namespace
}  // namespace qz::net
