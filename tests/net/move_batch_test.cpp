/*
 * Exercises the move batch encoder and decoder by round trip, by expected error and by comparing
 * the encoder's two forms. A valid two-frame batch is the usual starting point: tests alter one
 * aspect of it, then either compare the decoded copy field by field or match the exception text.
 * The form that returns its own bytes serves as the reference for the form that writes into a
 * caller's buffer, checked over pseudo-random batches drawn from a fixed seed.
 */
#include "net/move_batch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qz::net {
namespace {

// A batch the encoder accepts, with yaw, pitch and both move axes of the newest frame at the ends
// of their ranges. The ticks must run 41, 40, because decoding rebuilds older ticks by counting
// down from the newest; a gap would break the comparison after a round trip.
MoveBatch sample() {
    MoveBatch batch;
    batch.count = 2;
    batch.frames[0].input = sim::PlayerInput{41, 0x00030001u, 127, -127, 65535, -32768};
    batch.frames[0].shot_count = 2;
    batch.frames[0].shot_codes = {11, 12, 0, 0};
    // Rewinds are indexed by 4 * frame + shot, so slot 1 belongs to frame 0's second shot. The
    // first shot has none, which covers both the present and the absent case.
    batch.rewinds[1] = ShotRewind{40, 0x1234, 500, 499};
    batch.frames[1].input = sim::PlayerInput{40, 4, 0, 0, 3, 4};
    batch.event_ack = 123456789;
    return batch;
}

// Compares only what is sent: frames below the count and shots below each frame's shot count.
// Leftover values in unused slots may differ without failing.
void expect_same(const MoveBatch& a, const MoveBatch& b) {
    ASSERT_EQ(a.count, b.count);
    for (std::size_t i = 0; i < a.count; ++i) {
        const auto& x = a.frames[i];
        const auto& y = b.frames[i];
        EXPECT_EQ(x.input.tick, y.input.tick);
        EXPECT_EQ(x.input.buttons, y.input.buttons);
        EXPECT_EQ(x.input.move_x, y.input.move_x);
        EXPECT_EQ(x.input.move_y, y.input.move_y);
        EXPECT_EQ(x.input.yaw, y.input.yaw);
        EXPECT_EQ(x.input.pitch, y.input.pitch);
        EXPECT_EQ(x.shot_count, y.shot_count);
        for (std::size_t j = 0; j < x.shot_count; ++j) {
            EXPECT_EQ(x.shot_codes[j], y.shot_codes[j]);
            const auto& r = a.rewinds[4 * i + j];
            const auto& s = b.rewinds[4 * i + j];
            // Must be fatal: with a mere EXPECT, a rewind present on one side only would lead to
            // dereferencing an empty optional below.
            ASSERT_EQ(r.has_value(), s.has_value());
            if (r) {
                EXPECT_EQ(r->shot_tick, s->shot_tick);
                EXPECT_EQ(r->fraction, s->fraction);
                EXPECT_EQ(r->newer_sequence, s->newer_sequence);
                EXPECT_EQ(r->older_sequence, s->older_sequence);
            }
        }
    }
    EXPECT_EQ(a.event_ack, b.event_ack);
    EXPECT_EQ(a.action, b.action);
    EXPECT_EQ(a.profile, b.profile);
    EXPECT_EQ(a.map_name, b.map_name);
    EXPECT_EQ(a.choice_name, b.choice_name);
}

MoveBatch round_trip(const MoveBatch& batch) {
    Bytes bytes = encode_move_batch(batch);
    bytes.push_back(0);  // a reader over more than the batch refuses it
    ByteReader longer(bytes);
    EXPECT_FALSE(decode_move_batch(longer));
    // A refused decode must leave the reader's position untouched, so the full length, extra byte
    // included, is still remaining.
    EXPECT_EQ(longer.remaining, bytes.size());
    bytes.pop_back();
    ByteReader reader(bytes);
    auto decoded = decode_move_batch(reader);
    EXPECT_TRUE(decoded);
    EXPECT_EQ(reader.remaining, 0u);
    // A failed decode has already been recorded above; returning a default batch lets the caller
    // go on without dereferencing an empty result.
    return decoded ? *decoded : MoveBatch{};
}

TEST(MoveBatchBindingTest, RoundTripWithShotsRewindsAndProfile) {
    MoveBatch batch = sample();
    batch.profile = PlayerProfile{{"a", "bb", "", std::string(60, 'z')}};
    MoveBatch decoded = round_trip(batch);
    // Encoding cuts a profile string to 48 characters instead of refusing it, so the 60-character
    // one is shortened in the expected batch before comparing.
    batch.profile->strings[3].resize(48);
    expect_same(batch, decoded);
}

TEST(MoveBatchBindingTest, NamesTravelOnlyWithTheirActions) {
    MoveBatch map = sample();
    map.action = 11;
    map.map_name = "random";
    map.choice_name = "ignored";
    MoveBatch decoded = round_trip(map);
    EXPECT_EQ(decoded.map_name, "random");
    EXPECT_EQ(decoded.choice_name, "");

    MoveBatch armor = sample();
    armor.action = 14;
    armor.choice_name = "heavy";
    armor.map_name = "ignored";
    decoded = round_trip(armor);
    EXPECT_EQ(decoded.choice_name, "heavy");
    EXPECT_EQ(decoded.map_name, "");
}

// Ticks 10, 7, 3 come back as 10, 9, 8: only the newest tick survives, and frame i gets newest -
// i.
TEST(MoveBatchBindingTest, OlderFrameTicksAreDerivedFromTheNewest) {
    MoveBatch batch;
    batch.count = 3;
    batch.frames[0].input.tick = 10;
    batch.frames[1].input.tick = 7;
    batch.frames[2].input.tick = 3;
    MoveBatch decoded = round_trip(batch);
    EXPECT_EQ(decoded.frames[0].input.tick, 10u);
    EXPECT_EQ(decoded.frames[1].input.tick, 9u);
    EXPECT_EQ(decoded.frames[2].input.tick, 8u);
}

struct ThrowCase {
    const char* name;
    // Turns a valid sample into one the encoder must refuse. A plain function pointer suffices
    // because the lambdas capture nothing.
    void (*spoil)(MoveBatch&);
    const char* text;
};

class MoveBatchEncodeErrorTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(MoveBatchEncodeErrorTest, RaisesItsText) {
    MoveBatch batch = sample();
    GetParam().spoil(batch);
    try {
        encode_move_batch(batch);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), GetParam().text);
    }
}

TEST_P(MoveBatchEncodeErrorTest, TheBufferFormRaisesTheSameText) {
    MoveBatch batch = sample();
    GetParam().spoil(batch);
    std::array<std::uint8_t, 1'024> buffer{};
    try {
        encode_move_batch(batch, buffer);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), GetParam().text);
    }
}

// Two cases pin the order of checks by breaking two rules at once: a bad count is reported before
// the empty map name, and an empty choice name before a bad shot count. The sample leaves both
// names empty, so setting the action alone triggers the name errors. Tick 0 with two frames fails
// because the older frame would need a tick below zero.
INSTANTIATE_TEST_SUITE_P(
    Checks, MoveBatchEncodeErrorTest,
    ::testing::Values(
        ThrowCase{"count_0", [](MoveBatch& b) { b.count = 0; }, "Invalid move batch count"},
        ThrowCase{"count_5_before_names", [](MoveBatch& b) { b.count = 5; b.action = 11; }, "Invalid move batch count"},
        ThrowCase{"map_empty", [](MoveBatch& b) { b.action = 11; }, "Invalid map change"},
        ThrowCase{"map_33", [](MoveBatch& b) { b.action = 11; b.map_name = std::string(33, 'm'); },
                  "Invalid map change"},
        ThrowCase{"weapon_25", [](MoveBatch& b) { b.action = 13; b.choice_name = std::string(25, 'w'); },
                  "Invalid weapon choice"},
        ThrowCase{"armor_empty_before_shots", [](MoveBatch& b) { b.action = 14; b.frames[0].shot_count = 5; },
                  "Invalid weapon choice"},
        ThrowCase{"shot_count_5", [](MoveBatch& b) { b.frames[1].shot_count = 5; }, "Invalid shot count"},
        ThrowCase{"action_15", [](MoveBatch& b) { b.action = 15; }, "Invalid move batch"},
        ThrowCase{"axis_minus_128", [](MoveBatch& b) { b.frames[0].input.move_y = -128; }, "Invalid move batch"},
        ThrowCase{"newest_tick_0_of_2", [](MoveBatch& b) { b.frames[0].input.tick = 0; }, "Invalid move batch"},
        ThrowCase{"rewind_all_ones", [](MoveBatch& b) { b.rewinds[0] = ShotRewind{~0ull, 0, 0, 0}; },
                  "Invalid move batch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MoveBatchBindingTest, ShotCountOfAnUnsentFrameIsNotChecked) {
    MoveBatch batch = sample();
    batch.count = 1;
    // With a count of 1 this frame is not encoded, so its 9 shots, beyond the limit of four, must
    // not raise an error.
    batch.frames[1].shot_count = 9;
    EXPECT_NO_THROW(encode_move_batch(batch));
}

// Random batches of every shape the encoder takes: each frame's shots with
// and without rewinds, an action with or without its name, a profile now
// and then.
MoveBatch random_batch(std::mt19937_64& rng) {
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    MoveBatch batch;
    batch.count = static_cast<std::uint8_t>(1 + pick(4));
    // Starting at count - 1 keeps newest - i from wrapping below zero: four frames with a draw of
    // 0 get ticks 3, 2, 1, 0.
    const std::uint64_t newest = batch.count - 1 + pick(1'000'000);
    for (std::size_t i = 0; i < batch.count; ++i) {
        InputFrame& frame = batch.frames[i];
        frame.input.tick = newest - i;
        frame.input.buttons = static_cast<std::uint32_t>(rng());
        // The draw is unsigned, so it becomes an int before the subtraction. 0..254 maps to
        // -127..127, leaving out -128, which the encoder refuses.
        frame.input.move_x = static_cast<std::int8_t>(static_cast<int>(pick(255)) - 127);
        frame.input.move_y = static_cast<std::int8_t>(static_cast<int>(pick(255)) - 127);
        frame.input.yaw = static_cast<std::uint16_t>(rng());
        frame.input.pitch = static_cast<std::int16_t>(rng());
        frame.shot_count = static_cast<std::uint8_t>(pick(5));
        for (std::size_t j = 0; j < frame.shot_count; ++j) {
            frame.shot_codes[j] = static_cast<std::uint16_t>(rng());
            if (pick(2) == 0) {
                // The shift clears the top bit, so the shot tick can't be the all-ones value that
                // the encoder rejects.
                batch.rewinds[4 * i + j] = ShotRewind{rng() >> 1, static_cast<std::uint16_t>(rng()), rng(), rng()};
            }
        }
    }
    batch.event_ack = rng();
    // Gives 0..14, as 15 is refused. The name lengths below likewise stop at the accepted limits,
    // 32 for a map and 24 for a choice, and start at 1 because an empty name is an error.
    batch.action = static_cast<std::uint8_t>(pick(15));
    if (batch.action == 11) batch.map_name = std::string(1 + pick(32), 'm');
    if (batch.action == 13 || batch.action == 14) batch.choice_name = std::string(1 + pick(24), 'w');
    if (pick(3) == 0) {
        PlayerProfile profile;
        for (std::string& text : profile.strings) text = std::string(pick(49), 'p');
        batch.profile = profile;
    }
    return batch;
}

TEST(MoveBatchBindingTest, TheBufferFormWritesTheSameBytes) {
    std::mt19937_64 rng(0x5EED);
    // Reused without clearing, so a byte the encoder skipped would show up as a stale one from an
    // earlier batch.
    std::array<std::uint8_t, 1'024> buffer{};
    for (int i = 0; i < 2'000; ++i) {
        const MoveBatch batch = random_batch(rng);
        const Bytes bytes = encode_move_batch(batch);
        const ByteView view = encode_move_batch(batch, buffer);
        ASSERT_EQ(view.data(), buffer.data());
        ASSERT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), bytes) << i;
    }
}

TEST(MoveBatchBindingTest, TheBufferFormRefusesAShortBuffer) {
    const Bytes bytes = encode_move_batch(sample());
    // A buffer of exactly the encoded size must be enough; one byte less must throw. The nonzero
    // fill makes a partial write visible in the final comparison.
    std::vector<std::uint8_t> exact(bytes.size(), 0xAB);
    const ByteView view = encode_move_batch(sample(), exact);
    EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), bytes);
    std::vector<std::uint8_t> short_by_one(bytes.size() - 1, 0xAB);
    try {
        encode_move_batch(sample(), short_by_one);
        ADD_FAILURE() << "no error";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "Move batch exceeds its buffer");
    }
    // Nothing was written.
    EXPECT_EQ(short_by_one, std::vector<std::uint8_t>(bytes.size() - 1, 0xAB));
}

}  // namespace
}  // namespace qz::net
