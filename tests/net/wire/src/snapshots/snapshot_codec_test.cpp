// The snapshot payload at the library boundary: sizes, baseline and
// generation rules, mask limits, trailing bytes, every decoder check with its
// accepted twin, and the encoder's refusal to send what the decoder refuses.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "net/snapshot_wire.h"
#include "net/wire/src/snapshots/player_fields.h"
#include "net/wire/wire_snapshot.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

using Payload = std::vector<std::uint8_t>;

// Comes to 46: a 21-byte head, 9 bytes of event block ending in its count, and a 16-byte mask.
constexpr std::size_t kFieldsStart = kSnapshotHeadSize + 9 + kSnapshotMaskSize;  // with an empty event block

// A baseline store for the boundary's callback: one snapshot under one sequence.
struct OneBaseline {
    // 0 means that the store holds nothing, so fetch_one refuses whatever is asked for.
    std::uint64_t sequence = 0;
    WireSnapshot snapshot{};
    int calls = 0;
};

// Plays the part of the snapshot history on both sides. user must point to a OneBaseline; on a
// miss, out is left as the caller filled it.
bool fetch_one(void* user, std::uint64_t sequence, WireSnapshot* out) {
    auto* store = static_cast<OneBaseline*>(user);
    ++store->calls;
    if (store->sequence == 0 || sequence != store->sequence) return false;
    *out = store->snapshot;
    return true;
}

WireSnapshot default_wire() {
    WireSnapshot s;
    wire_default_snapshot(&s);
    return s;
}

// Copies the bytes and releases the library's buffer. A refused encode has no bytes and becomes an
// empty payload, which is what the tests look for.
Payload take(WireBytes bytes) {
    Payload out(bytes.data, bytes.data + bytes.size);
    wire_free_bytes(bytes);
    return out;
}

// Without a store no callback is passed, so the encoder has just the default snapshot to compare
// with. The same store can serve encode and decode, or be changed between the two to make the
// sides disagree.
Payload encode(const WireSnapshot& snapshot, std::uint64_t baseline_sequence = 0, OneBaseline* store = nullptr,
               std::uint64_t* events_written = nullptr, const std::vector<WireEvent>& events = {}) {
    return take(wire_encode_snapshot(&snapshot, baseline_sequence, store ? &fetch_one : nullptr, store, 0,
                                     events.data(), events.size(), events_written));
}

// Each accepted payload must also be consumed to its last byte, so every successful decode in
// these tests checks that too. Callers that don't need the result get a scratch record.
bool decode(const Payload& payload, WireSnapshot* out = nullptr, OneBaseline* store = nullptr,
            WireEventBlock* block = nullptr) {
    std::uint64_t consumed = 0;
    WireSnapshot scratch;
    const bool ok = wire_decode_snapshot(WireSlice{payload.data(), payload.size()}, store ? &fetch_one : nullptr,
                                         store, out ? out : &scratch, block, &consumed);
    if (ok) {
        EXPECT_EQ(consumed, payload.size());
    }
    return ok;
}

// memcpy is used because offsets such as 30 and 38 are not multiples of 8. The bytes are taken in
// host order, which matches the wire on a little-endian machine.
std::uint64_t read_u64(const Payload& p, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, p.data() + at, 8);
    return v;
}

void write_u64(Payload& p, std::size_t at, std::uint64_t v) { std::memcpy(p.data() + at, &v, 8); }

// Offset of field k of the first player sent, when every field before it is
// sent too.
std::size_t field_offset(std::size_t k) {
    // Field 0 starts at 46. It is the 8-byte player id, so field 1 starts at 54.
    std::size_t offset = kFieldsStart;
    for (std::size_t i = 0; i < k; ++i) offset += snapshots::kPlayerFields[i].width;
    return offset;
}

WireSnapshot worst_case_wire() { return snapshot_to_wire(test::SnapshotSampler::worst_case()); }

TEST(SnapshotPayload, SnapshotEqualToItsBaselineIsFortySixBytes) {
    const Payload payload = encode(default_wire());
    ASSERT_EQ(payload.size(), 46u);
    EXPECT_EQ(read_u64(payload, 8), 0u);        // baseline sequence
    EXPECT_EQ(payload[21 + 8], 0u);              // event count
    EXPECT_EQ(read_u64(payload, 30), 0u);        // mask low
    EXPECT_EQ(read_u64(payload, 38), 0u);        // mask high
    WireSnapshot decoded;
    ASSERT_TRUE(decode(payload, &decoded));
    EXPECT_EQ(decoded.duel_present, 0);
    // This default is not zero, so the decoder must start from the default player and not from
    // cleared memory when no field is sent.
    EXPECT_EQ(decoded.players[1].rope_ticks, 0x1000000u);
}

TEST(SnapshotPayload, WorstCaseFillsTheDeltaAndLeavesRoomForEventsWithinTheLimit) {
    const WireSnapshot worst = worst_case_wire();
    // Shot events need 70 bytes, phase events 15: with 873 delta bytes the
    // budget is 947 - 30 - 873 = 44, so two phase events and no shot fit.
    std::vector<WireEvent> events(3);
    // Clearing the whole record first gives the unused parts of the event a known value.
    for (std::size_t i = 0; i < events.size(); ++i) {
        std::memset(&events[i], 0, sizeof(WireEvent));
        events[i].sequence = i + 1;
        events[i].start_tick = worst.tick;
        events[i].generation = worst.generation;
        events[i].type = static_cast<std::uint8_t>(WireEventType::Phase);
        events[i].body.phase.phase = 2;
    }
    std::uint64_t written = 99;
    const Payload payload = encode(worst, 0, nullptr, &written, events);
    // Two events take 30 of the 44 bytes left; a third would bring that to 45, one byte too many.
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(payload.size(), kSnapshotHeadSize + 9 + 2 * 15 + kSnapshotDeltaMax);
    EXPECT_LE(payload.size(), kSnapshotPayloadWithEventsMax);
    // The two events push the mask back by 30 bytes. Two players of 40 fields need 80 bits: all 64
    // of the low word and 16 of the high one.
    EXPECT_EQ(read_u64(payload, 30 + 30), ~std::uint64_t{0});
    EXPECT_EQ(read_u64(payload, 38 + 30), 0xFFFFu);
    WireEventBlock block;
    ASSERT_TRUE(decode(payload, nullptr, nullptr, &block));
    EXPECT_EQ(block.count, 2);
}

// A null snapshot gives no buffer and resets the written count from 5 to 0. A duel enumeration out
// of range makes the encoder refuse the whole snapshot, unlike the fields that SnapshotEncoderMend
// shows being mended.
TEST(SnapshotPayload, NullSnapshotAndImpossibleDuelEnumerationsGiveEmptyResults) {
    std::uint64_t written = 5;
    const WireBytes none = wire_encode_snapshot(nullptr, 0, nullptr, nullptr, 0, nullptr, 0, &written);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.capacity, 0u);
    EXPECT_EQ(written, 0u);

    WireSnapshot bad = worst_case_wire();
    bad.duel.phase = 8;
    EXPECT_TRUE(encode(bad).empty());
    // 7 is the highest phase accepted. It is restored here so that the next refusal comes from the
    // reason alone.
    bad.duel.phase = 7;
    EXPECT_FALSE(encode(bad).empty());
    bad.duel.last_result.reason = 4;
    EXPECT_TRUE(encode(bad).empty());
    // An absent duel state is not looked at: only duel_present == 1 is present.
    bad.duel_present = 2;
    // The reason is still 4 here, yet encoding works because the duel state is skipped.
    const Payload absent = encode(bad);
    ASSERT_FALSE(absent.empty());
    WireSnapshot decoded;
    ASSERT_TRUE(decode(absent, &decoded));
    EXPECT_EQ(decoded.duel_present, 0);
}

TEST(SnapshotPayload, BaselineOfAnotherGenerationIsNotUsedAndIsRefusedWhenNamed) {
    WireSnapshot current = worst_case_wire();
    current.generation = 4;
    OneBaseline store{7, current};
    store.snapshot.generation = 3;
    // The store does hold sequence 7, but under generation 3 while the current snapshot has 4. The
    // encoder therefore names baseline 0, and the payload can be decoded without the store's
    // snapshot.
    const Payload fallback = encode(current, 7, &store);
    EXPECT_EQ(read_u64(fallback, 8), 0u);
    ASSERT_TRUE(decode(fallback, nullptr, &store));

    store.snapshot.generation = 4;
    const Payload delta = encode(current, 7, &store);
    EXPECT_EQ(read_u64(delta, 8), 7u);
    // The players match the baseline and add nothing to the 46 bytes. The duel block is not
    // compared field by field, so its 439 bytes bring the total to 485.
    EXPECT_EQ(delta.size(), 46u + 439u) << "nothing changed but the duel block rides whole";
    EXPECT_TRUE(decode(delta, nullptr, &store));
    store.snapshot.generation = 3;  // the receiver holds it under another generation
    EXPECT_FALSE(decode(delta, nullptr, &store));
    store.sequence = 0;  // or does not hold it at all
    EXPECT_FALSE(decode(delta, nullptr, &store));
}

TEST(SnapshotPayload, BaselineThatDoesNotConvertFallsBackToTheDefault) {
    const WireSnapshot current = worst_case_wire();
    OneBaseline store{3, current};
    // The current snapshot is fine; it is the stored one, with phase 9, that cannot be converted.
    // The encoder must then name baseline 0 instead of failing.
    store.snapshot.duel.phase = 9;
    EXPECT_EQ(read_u64(encode(current, 3, &store), 8), 0u);
}

TEST(SnapshotPayload, DecoderNamingABaselineWithoutCallbackRefuses) {
    Payload payload = encode(default_wire());
    // Overwrites the baseline sequence at offset 8. The payload is otherwise unchanged, so the
    // same bytes decode once a store can supply sequence 7.
    write_u64(payload, 8, 7);
    EXPECT_FALSE(decode(payload));
    OneBaseline store{7, default_wire()};
    EXPECT_TRUE(decode(payload, nullptr, &store));
}

TEST(SnapshotPayload, CallbackGetsTheDefaultPrefilled) {
    struct Probe {
        bool saw_default = false;
    } probe;
    // A lambda without captures converts to the plain function pointer that the encoder takes, so
    // the result has to travel through the user pointer.
    const auto callback = [](void* user, std::uint64_t, WireSnapshot* out) {
        static_cast<Probe*>(user)->saw_default =
            out->tick == 0 && out->generation == 0 && out->pod == 0 && out->duel_present == 0 &&
            out->players[0].player_id == 0 && out->players[0].on_ground == 1 && out->players[0].tag_kind == -1 &&
            out->players[1].rope == -1 && out->players[1].rope_ticks == 0x1000000u && out->players[1].yaw == 0.0;
        // Reports a miss after looking at out: the defaults must be there before the callback
        // writes anything.
        return false;
    };
    const WireSnapshot current = default_wire();
    const WireBytes bytes = wire_encode_snapshot(&current, 9, callback, &probe, 0, nullptr, 0, nullptr);
    EXPECT_TRUE(probe.saw_default);
    // This result did not go through take, so it is released here.
    wire_free_bytes(bytes);
}

TEST(SnapshotPayload, NegativeZeroAgainstZeroIsNotSent) {
    WireSnapshot base = default_wire();
    // Gives the seat an occupant. With id 0 it would be sent as the default player and the values
    // set below would be ignored.
    base.players[0].player_id = 5;
    OneBaseline store{1, base};
    WireSnapshot current = base;
    // -0.0 == 0.0 holds although their bytes differ, so the size of 46 shows that fields are
    // compared as numbers.
    current.players[0].position_x = -0.0;
    current.players[0].velocity_z = -0.0;
    EXPECT_EQ(encode(current, 1, &store).size(), 46u);
    // The smallest positive double still differs from zero, so there is no tolerance: the field is
    // sent and adds its 8 bytes.
    current.players[0].position_x = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(encode(current, 1, &store).size(), 46u + 8u);
    // An empty seat's stray value is not sent either: the seat goes out as
    // the default player.
    current.players[1].position_x = 1.0;
    EXPECT_EQ(encode(current, 1, &store).size(), 46u + 8u);
}

TEST(SnapshotPayload, MaskHighWordLimit) {
    // Seat 1 keeps its id; its fields 24..39 (rope_offset_z to shot_age,
    // bits 64..79) change.
    WireSnapshot base = default_wire();
    // Both sides carry the same id, so seat 1 counts as occupied while its id bit, 40, stays
    // clear.
    base.players[1].player_id = 5;
    WireSnapshot current = base;
    WirePlayer& p = current.players[1];
    p.rope_offset_z = 1;
    p.rope_speed = 1;
    p.rope_convergence = 1;
    p.spread_state = 1;
    p.weapon_slot = 1;
    p.zoom_level = 1;
    p.burst_left = 1;
    p.ammo = 1;
    p.zoom_blend = 1;
    p.reload_ticks = 1;
    p.ready_ticks = 1;
    p.zoom_lock_ticks = 1;
    p.health = 1;
    p.armor = 1;
    p.slot_ammo = 1;
    p.shot_age = 1;
    OneBaseline store{1, base};
    Payload payload = encode(current, 1, &store);
    ASSERT_EQ(read_u64(payload, 30), 0u);
    // Seat 1 starts at bit 40, so its field 24 is bit 64, the lowest of the high word. Sixteen
    // changed fields fill bits 0 to 15 there.
    ASSERT_EQ(read_u64(payload, 38), 0xFFFFu);
    WireSnapshot decoded;
    ASSERT_TRUE(decode(payload, &decoded, &store));
    EXPECT_EQ(decoded.players[1].shot_age, 1);
    EXPECT_EQ(decoded.players[1].rope_offset_z, 1.0);

    Payload short_one = payload;
    short_one.pop_back();
    EXPECT_FALSE(decode(short_one, nullptr, &store)) << "0xFFFF needs the fields of bits 64..79";
    // This is bit 80 of the mask, the first one past the two players' 40 fields each.
    write_u64(payload, 38, 0x10000);
    EXPECT_FALSE(decode(payload, nullptr, &store));
}

TEST(SnapshotPayload, TrailingBytesAreRefused) {
    Payload without_duel = encode(default_wire());
    without_duel.push_back(0);
    EXPECT_FALSE(decode(without_duel)) << "one byte after the players is a duel block too short to read";

    Payload with_duel = encode(worst_case_wire());
    ASSERT_TRUE(decode(with_duel));
    with_duel.push_back(0);
    EXPECT_FALSE(decode(with_duel));
}

TEST(SnapshotPayload, EveryPrefixIsRefusedButTheOneEndingBeforeTheDuelBlock) {
    test::SnapshotSampler sampler(11);
    for (int round = 0; round < 20; ++round) {
        ServerSnapshot snapshot = sampler.snapshot();
        // Even rounds are given a duel state, so the prefix that ends before the duel block is
        // sure to occur.
        if (round % 2 == 0) snapshot.duel = sampler.duel();
        const WireSnapshot wire = snapshot_to_wire(snapshot);
        const Payload full = encode(wire);
        WireSnapshot no_duel = wire;
        no_duel.duel_present = 0;
        // Encoding the same players without the duel tells where the duel block would begin. If
        // the sample has no duel this equals the full size, and no shorter cut may be accepted.
        const std::size_t players_end = encode(no_duel).size();
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            // A fresh allocation of exactly the prefix, so that the sanitizer
            // sees any read past its end.
            const Payload prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_EQ(decode(prefix), cut == players_end) << "cut at " << cut << " of " << full.size();
        }
    }
}

// One byte (or word) patched into a valid payload: the refused value and its
// accepted twin one step inside the rule.
struct Patch {
    const char* name;
    std::size_t offset;  // into the payload; see the fixture below
    // Both values are patched in as their first width bytes, the low ones on a little-endian host.
    // For a signed byte 0xFF therefore means -1 and 0xFE means -2.
    std::uint64_t refused;
    std::uint64_t accepted;
    std::size_t width;
};

class SnapshotDecoderRule : public ::testing::TestWithParam<Patch> {
protected:
    // Seat 0 sends all 40 fields, seat 1 is an unchanged empty seat, and the
    // worst-case duel block (every string at its longest, six smokes) ends
    // the payload.
    static Payload fixture() {
        WireSnapshot s = worst_case_wire();
        // Seat 1 equals the default and so sends no fields. That puts the duel block directly
        // behind seat 0, where kDuel expects it.
        s.players[1] = default_wire().players[1];
        return encode(s);
    }
};

constexpr std::size_t kDuel = kFieldsStart + kSnapshotPlayerWireMax;

TEST_P(SnapshotDecoderRule, RefusesTheValueAndAcceptsItsTwin) {
    const Patch patch = GetParam();
    Payload payload = fixture();
    ASSERT_TRUE(decode(payload));
    // The offsets in the table hold for this exact layout alone: a shorter string in the duel
    // block would move everything after it.
    ASSERT_EQ(payload.size(), kDuel + kDuelBlockMax);
    // Both values go into the same payload in turn, so nothing but the patched field can explain
    // the different answers.
    std::memcpy(payload.data() + patch.offset, &patch.accepted, patch.width);
    EXPECT_TRUE(decode(payload)) << patch.name << " = accepted twin";
    std::memcpy(payload.data() + patch.offset, &patch.refused, patch.width);
    EXPECT_FALSE(decode(payload)) << patch.name << " = refused value";
}

// IEEE 754 doubles with all exponent bits set are infinite if the fraction is zero and NaN
// otherwise; the largest finite value is the bit pattern just below infinity. Setting bit 63 makes
// a value negative.
constexpr std::uint64_t kInfinityBits = 0x7FF0000000000000ull;
constexpr std::uint64_t kNanBits = 0x7FF8000000000001ull;
constexpr std::uint64_t kMaxFiniteBits = 0x7FEFFFFFFFFFFFFFull;

// Duel offsets count each string as one length byte plus its full room: the scene at 85 takes 1 +
// 64 bytes, so the next length is at 150. Some rules span fields: id 0 is refused because the
// seat's other fields are not the default, and a smoke count of 5 leaves the sixth smoke as
// trailing bytes.
INSTANTIATE_TEST_SUITE_P(
    Rules, SnapshotDecoderRule,
    ::testing::Values(
        Patch{"pod", 20, 2, 1, 1},
        Patch{"event count", 29, 7, 0, 1},
        Patch{"position_x infinite", field_offset(1), kInfinityBits, kMaxFiniteBits, 8},
        Patch{"yaw NaN", field_offset(7), kNanBits, 0, 8},
        Patch{"rope_convergence -infinite", field_offset(26), kInfinityBits | (1ull << 63), 1ull << 63, 8},
        Patch{"on_ground", field_offset(10), 2, 1, 1},
        Patch{"in_kill_volume", field_offset(18), 2, 0, 1},
        Patch{"tag_kind above", field_offset(16), 3, 2, 1},
        Patch{"tag_kind below", field_offset(16), 0xFE, 0xFF, 1},
        Patch{"weapon_slot", field_offset(28), 4, 3, 1},
        Patch{"empty seat with a moving player", field_offset(0), 0, 1, 8},
        Patch{"phase", kDuel + 0, 8, 7, 1},
        Patch{"viewer_seat", kDuel + 13, 2, 1, 1},
        Patch{"viewer_attacker", kDuel + 14, 2, 1, 1},
        Patch{"last_result round above round", kDuel + 39, 6, 5, 4},
        Patch{"winner", kDuel + 45, 3, 2, 1},
        Patch{"seat 0 fired", kDuel + 62, 2, 1, 1},
        Patch{"seat 0 hit", kDuel + 63, 2, 1, 1},
        Patch{"seat 1 counterStrafe", kDuel + 73, 2, 1, 1},
        Patch{"paused", kDuel + 80, 2, 1, 1},
        Patch{"skip_mask", kDuel + 81, 4, 3, 1},
        Patch{"flagged_mask", kDuel + 82, 4, 3, 1},
        Patch{"flag_failed_mask", kDuel + 83, 4, 3, 1},
        Patch{"end reason", kDuel + 84, 4, 3, 1},
        Patch{"scene length", kDuel + 85, 65, 64, 1},
        Patch{"last_result map length", kDuel + 150, 33, 32, 1},
        Patch{"map length", kDuel + 213, 33, 32, 1},
        Patch{"next_map length", kDuel + 246, 33, 32, 1},
        Patch{"own_weapon length", kDuel + 279, 25, 24, 1},
        Patch{"free_weapon_choice", kDuel + 304, 2, 1, 1},
        Patch{"opponent_weapon length", kDuel + 305, 25, 24, 1},
        Patch{"seat 0 kill_zone", kDuel + 330, 3, 2, 1},
        Patch{"seat 1 kill_zone", kDuel + 333, 3, 0, 1},
        Patch{"smoke count above 6", kDuel + 336, 7, 6, 1},
        Patch{"smoke count below the smokes that follow", kDuel + 336, 5, 6, 1}),
    [](const ::testing::TestParamInfo<Patch>& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            // Test names may hold letters, digits and underscores, so "position_x infinite"
            // becomes "position_x_infinite". The cast is needed because isalnum is undefined for
            // negative char values.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(SnapshotPayload, EmptySeatRuleAppliesToFieldsSentForSeatOne) {
    // Seat 1 is empty (id 0) and a tag_kind of 0 is sent for it.
    Payload payload = encode(default_wire());
    // Seat 1's bits start at 40 and tag_kind is field 16, so this is bit 56.
    const std::uint64_t mask_low = std::uint64_t{1} << (40 + 16);
    write_u64(payload, 30, mask_low);
    // With one bit set, the single byte behind the mask is the whole field data.
    payload.push_back(0x00);  // tag_kind 0
    EXPECT_FALSE(decode(payload));
    payload.back() = 0xFF;  // tag_kind -1: the default, accepted
    EXPECT_TRUE(decode(payload));
}

// The encoder sends the nearest value the decoder accepts instead of a value
// the decoder would refuse in every snapshot.
struct Sanitized {
    // spoil puts a bad value into a valid snapshot and check looks at the decoded result. Both are
    // plain function pointers, so the lambdas in the table cannot capture anything.
    const char* name;
    void (*spoil)(WireSnapshot&);
    bool (*check)(const WireSnapshot&);
};

class SnapshotEncoderMend : public ::testing::TestWithParam<Sanitized> {};

TEST_P(SnapshotEncoderMend, SendsWhatTheDecoderAccepts) {
    WireSnapshot snapshot = worst_case_wire();
    GetParam().spoil(snapshot);
    // Against the default baseline and against a baseline that holds the
    // same spoiled value.
    OneBaseline store{2, snapshot};
    // 0 selects the default baseline and 2 the stored one. In the second pass the decoder is
    // handed the spoiled record as well, and the result must still hold the mended value.
    for (std::uint64_t baseline : {0u, 2u}) {
        const Payload payload = encode(snapshot, baseline, &store);
        ASSERT_FALSE(payload.empty());
        WireSnapshot decoded;
        ASSERT_TRUE(decode(payload, &decoded, &store)) << GetParam().name << ", baseline " << baseline;
        EXPECT_TRUE(GetParam().check(decoded)) << GetParam().name << ", baseline " << baseline;
    }
}

// What a bad value turns into depends on the field: a non-finite number becomes 0, a tag_kind out
// of range becomes -1, a flag above 1 becomes 1, and a last round ahead of the current one is
// lowered to it. An empty seat is replaced by the default player as a whole.
INSTANTIATE_TEST_SUITE_P(
    Mends, SnapshotEncoderMend,
    ::testing::Values(
        Sanitized{"nan_yaw", [](WireSnapshot& s) { s.players[0].yaw = std::nan(""); },
                  [](const WireSnapshot& s) { return s.players[0].yaw == 0.0; }},
        Sanitized{"infinite_position",
                  [](WireSnapshot& s) { s.players[1].position_y = -std::numeric_limits<double>::infinity(); },
                  [](const WireSnapshot& s) { return s.players[1].position_y == 0.0; }},
        Sanitized{"on_ground_2", [](WireSnapshot& s) { s.players[0].on_ground = 2; },
                  [](const WireSnapshot& s) { return s.players[0].on_ground == 1; }},
        Sanitized{"tag_kind_5", [](WireSnapshot& s) { s.players[0].tag_kind = 5; },
                  [](const WireSnapshot& s) { return s.players[0].tag_kind == -1; }},
        Sanitized{"weapon_slot_4", [](WireSnapshot& s) { s.players[1].weapon_slot = 4; },
                  [](const WireSnapshot& s) { return s.players[1].weapon_slot == 0; }},
        Sanitized{"empty_seat_not_default", [](WireSnapshot& s) { s.players[1].player_id = 0; },
                  [](const WireSnapshot& s) {
                      // Acceptable with id 0 means the default in every field.
                      return s.players[1].player_id == 0 && snapshots::player_acceptable(s.players[1]) &&
                             s.players[1].rope_ticks == 0x1000000u;
                  }},
        Sanitized{"pod_2", [](WireSnapshot& s) { s.pod = 2; }, [](const WireSnapshot& s) { return s.pod == 1; }},
        Sanitized{"viewer_seat_3", [](WireSnapshot& s) { s.duel.viewer_seat = 3; },
                  [](const WireSnapshot& s) { return s.duel.viewer_seat == 1; }},
        Sanitized{"masks_above_seats",
                  [](WireSnapshot& s) {
                      s.duel.skip_mask = 6;
                      s.duel.flagged_mask = 0xFF;
                      s.duel.flag_failed_mask = 4;
                  },
                  [](const WireSnapshot& s) {
                      // Two seats use the two lowest bits and the rest are dropped: 6 is binary
                      // 110 and leaves 2, 0xFF leaves 3, and 4 leaves 0.
                      return s.duel.skip_mask == 2 && s.duel.flagged_mask == 3 && s.duel.flag_failed_mask == 0;
                  }},
        Sanitized{"winner_3", [](WireSnapshot& s) { s.duel.last_result.winner = 3; },
                  [](const WireSnapshot& s) { return s.duel.last_result.winner == 0; }},
        Sanitized{"last_round_ahead", [](WireSnapshot& s) { s.duel.last_result.round = s.duel.round + 1; },
                  [](const WireSnapshot& s) { return s.duel.last_result.round == s.duel.round; }},
        Sanitized{"kill_zone_9", [](WireSnapshot& s) { s.duel.kill_zone[1] = 9; },
                  [](const WireSnapshot& s) { return s.duel.kill_zone[1] == 1; }},
        Sanitized{"flags_above_one",
                  [](WireSnapshot& s) {
                      s.duel.paused = 7;
                      s.duel.free_weapon_choice = 2;
                      s.duel.viewer_attacker = 9;
                      s.duel.last_result.shots[1].hit = 4;
                  },
                  [](const WireSnapshot& s) {
                      return s.duel.paused == 1 && s.duel.free_weapon_choice == 1 && s.duel.viewer_attacker == 1 &&
                             s.duel.last_result.shots[1].hit == 1;
                  }},
        Sanitized{"lengths_beyond_arrays",
                  [](WireSnapshot& s) {
                      // Each count exceeds its array and must be cut to the array's size before
                      // anything is copied: 200 to 32, 65 to 64 and 9 to 6.
                      s.duel.map_length = 200;
                      s.duel.last_result.scene_length = 65;
                      s.duel.smoke_count = 9;
                  },
                  [](const WireSnapshot& s) {
                      return s.duel.map_length == 32 && s.duel.last_result.scene_length == 64 &&
                             s.duel.smoke_count == 6;
                  }}),
    [](const ::testing::TestParamInfo<Sanitized>& info) { return std::string(info.param.name); });

TEST(SnapshotPayload, DecodedRecordHasZeroedStringTailsAndAbsentDuelZeroed) {
    WireSnapshot s = worst_case_wire();
    // Shortens the length but leaves the longer text in the source array, so the encoder has to go
    // by the length.
    s.duel.map_length = 3;
    WireSnapshot decoded;
    // Filling the record with a nonzero byte first shows that the zeros checked below were written
    // by the decoder and were not there by chance.
    std::memset(&decoded, 0xAB, sizeof decoded);
    ASSERT_TRUE(decode(encode(s), &decoded));
    EXPECT_EQ(decoded.duel.map_length, 3);
    // Index 3 is the first byte behind the shortened string.
    EXPECT_EQ(decoded.duel.map[3], 0);
    s.duel_present = 0;
    std::memset(&decoded, 0xAB, sizeof decoded);
    ASSERT_TRUE(decode(encode(s), &decoded));
    EXPECT_EQ(decoded.duel.phase, 0);
    EXPECT_EQ(decoded.duel.map_length, 0);
}

TEST(SnapshotPayload, RefusalWritesNothing) {
    Payload payload = encode(worst_case_wire());
    // The extra byte comes last, after a complete snapshot with its duel block. The decoder can
    // thus find the fault at the very end and must still have written nothing to the outputs.
    payload.push_back(1);
    WireSnapshot out;
    std::memset(&out, 0x5A, sizeof out);
    WireEventBlock block;
    std::memset(&block, 0x5A, sizeof block);
    std::uint64_t consumed = 12345;
    EXPECT_FALSE(wire_decode_snapshot(WireSlice{payload.data(), payload.size()}, nullptr, nullptr, &out, &block,
                                      &consumed));
    EXPECT_EQ(consumed, 12345u);
    // The tick is eight bytes of the 0x5A filler.
    EXPECT_EQ(out.tick, 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(block.count, 0x5A);
}

TEST(SnapshotPayload, NullSliceAndNullOutputsAreSafe) {
    // A null pointer is refused even though the slice claims 100 bytes, so the size alone does not
    // lead to a read.
    EXPECT_FALSE(wire_decode_snapshot(WireSlice{nullptr, 100}, nullptr, nullptr, nullptr, nullptr, nullptr));
    const Payload payload = encode(default_wire());
    // Each output is optional: with all of them null, the call just tells whether the payload is
    // valid.
    EXPECT_TRUE(wire_decode_snapshot(WireSlice{payload.data(), payload.size()}, nullptr, nullptr, nullptr, nullptr,
                                     nullptr));
}

}  // namespace
}  // namespace qz::net
