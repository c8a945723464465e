/*
 * Checks that events survive the trip through write_event_block and read_event_block, and that
 * both ends refuse values outside their limits. Test events start in head, pass through encode
 * into a byte vector and come back through decode, which also insists that no byte is left over.
 * Values that the encoder would hold back or correct reach the decoder by patching bytes of a
 * valid block or by writing a block by hand. Both directions share the snapshot's kTick and
 * kGeneration, and an event newer than either is refused.
 */
#include "net/wire/src/events/event_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace qz::net {
namespace {

// Tick of the snapshot that the events travel with; both sides refuse an event that starts after
// it. head places events at 990, ten ticks earlier, so a test can push either tick across the
// edge.
constexpr std::uint64_t kTick = 1000;
// An event may carry this generation or a lower one: the encoder refuses 6, and a reader told that
// the snapshot has 4 refuses an event of 5.
constexpr std::uint32_t kGeneration = 5;

// Builds an event with a zeroed body, which is already valid for phase, pause, skip, flag, cue and
// profile events. Shots need an id and a slot, damage needs an id and two different seats, and
// kills need two different seats, all filled in by the caller.
WireEvent head(std::uint64_t sequence, WireEventType type) {
    WireEvent e;
    std::memset(&e, 0, sizeof e);
    e.sequence = sequence;
    e.start_tick = kTick - 10;
    e.generation = kGeneration;
    e.type = static_cast<std::uint8_t>(type);
    // Shots and cues last 1 to 32 ticks, so they get the longest duration allowed, from 990 to
    // 1022; the end may lie after the snapshot tick. The other types have no duration and keep
    // end_tick at 0.
    if (type == WireEventType::Shot || type == WireEventType::Cue) e.end_tick = e.start_tick + 32;
    return e;
}

// Fills the fields for which 0 would be refused, shot_id and weapon_slot, and puts surface_class
// at its highest allowed value, 7. Encoded, the entry takes 70 bytes: 14 of head and 56 of body.
WireEvent shot(std::uint64_t sequence) {
    WireEvent e = head(sequence, WireEventType::Shot);
    e.body.shot.shot_id = 77;
    e.body.shot.shooter_seat = 1;
    e.body.shot.weapon_slot = 2;
    e.body.shot.direction = WireVec3{0, 0, 1};
    e.body.shot.surface_class = 7;
    e.body.shot.has_impact = 1;
    return e;
}

// Makes an entry of 15 bytes, 14 of head and 1 of body, so its offsets are easy to patch. value
// may be 0 to 7; 8 is refused by both sides.
WireEvent phase(std::uint64_t sequence, std::uint8_t value = 3) {
    WireEvent e = head(sequence, WireEventType::Phase);
    e.body.phase.phase = value;
    return e;
}

// Keeps the block's bytes beside the number of events the encoder took, since an event that is
// held back shows in that number and not as an error.
struct Encoded {
    std::vector<std::uint8_t> bytes;
    std::size_t written;
};

// Runs the encoder against the fixed snapshot tick and generation. budget limits the entries
// alone, not the 9-byte block head; the default of 1000 has room for six shots, 6 * 70 = 420
// bytes. The bytes are copied because the writer ends with this function.
Encoded encode(std::uint64_t base, const std::vector<WireEvent>& events, std::size_t budget = 1000) {
    WireWriter out(64);
    std::size_t written = write_event_block(out, base, events.data(), events.size(), budget, kTick, kGeneration);
    return Encoded{std::vector<std::uint8_t>(out.data(), out.data() + out.size()), written};
}

// Succeeds only if the reader accepts the block and also uses it up. Without the test on
// remaining, a reader that stopped too early would pass as correct.
bool decode(const std::vector<std::uint8_t>& bytes, WireEventBlock& block) {
    WireReader in(bytes.data(), bytes.size());
    return read_event_block(in, kTick, kGeneration, block) && in.remaining() == 0;
}

// With base 10 the first event must be 11. A list that starts at 12 has a gap, and one that starts
// at 9 gives nothing although 11 is in it: the encoder stops at the first event out of step and
// doesn't search on.
TEST(EventBlockTest, TakesOnlyTheConsecutiveRunAfterTheBase) {
    EXPECT_EQ(encode(10, {phase(11), phase(12), phase(13)}).written, 3u);
    EXPECT_EQ(encode(10, {phase(12), phase(13)}).written, 0u);
    EXPECT_EQ(encode(10, {phase(9), phase(10), phase(11)}).written, 0u);
    // A block without entries is still written: 8 bytes of base sequence, then a count of 0 at
    // offset 8.
    Encoded none = encode(10, {phase(12)});
    EXPECT_EQ(none.bytes.size(), kEventBlockHeadSize);
    EXPECT_EQ(none.bytes[8], 0);
}

TEST(EventBlockTest, AtMostSixEntries) {
    std::vector<WireEvent> seven;
    for (int i = 1; i <= 7; ++i) seven.push_back(phase(i));
    Encoded e = encode(0, seven);
    EXPECT_EQ(e.written, 6u);
    WireEventBlock block;
    ASSERT_TRUE(decode(e.bytes, block));
    EXPECT_EQ(block.count, 6);
    // Entries carry no sequence: their 14-byte head is start tick, generation, duration and type.
    // The reader numbers them from the base, so index 5 after base 0 becomes 0 + 5 + 1 = 6.
    EXPECT_EQ(block.events[5].sequence, 6u);
}

// An entry goes in whole or not at all. 60 and 69 bytes are too few for the shot; 70 fits it
// exactly and leaves 0 for the phase event, which needs 15. The size of the result shows that the
// block head isn't charged to the budget.
TEST(EventBlockTest, BudgetCountsWholeEntries) {
    EXPECT_EQ(event_entry_size(shot(1)), 70u);
    EXPECT_EQ(encode(0, {shot(1)}, 60).written, 0u);
    EXPECT_EQ(encode(0, {shot(1)}, 69).written, 0u);
    Encoded fits = encode(0, {shot(1), phase(2)}, 70);
    EXPECT_EQ(fits.written, 1u);
    EXPECT_EQ(fits.bytes.size(), kEventBlockHeadSize + 70);
    EXPECT_EQ(encode(0, {phase(1)}, 0).written, 0u);
}

// The last byte of a shot holds two flags, 1 for has_impact and 2 for follow_up. The decoder
// refuses 2 alone, so the encoder adds the impact bit and sends 1 + 2 = 3.
TEST(EventBlockTest, FollowUpArrivesWithHasImpactSet) {
    WireEvent e = shot(1);
    e.body.shot.has_impact = 0;
    e.body.shot.follow_up = 1;
    Encoded enc = encode(0, {e});
    EXPECT_EQ(enc.bytes.back(), 3);
    WireEventBlock block;
    ASSERT_TRUE(decode(enc.bytes, block));
    EXPECT_EQ(block.events[0].body.shot.has_impact, 1);
    EXPECT_EQ(block.events[0].body.shot.follow_up, 1);
}

// A string that is too long gets shortened, while numbers out of range hold the whole event back.
// The length of 40 goes out as 32, which is as many bytes as the test filled in.
TEST(EventBlockTest, KillStringsAreCutToThirtyTwoBytes) {
    WireEvent e = head(1, WireEventType::Kill);
    e.body.kill.killer_seat = 0;
    e.body.kill.victim_seat = 1;
    std::memset(e.body.kill.weapon_id, 'w', 32);
    e.body.kill.weapon_id_length = 40;  // a writer that did not cut
    WireEventBlock block;
    Encoded enc = encode(0, {e});
    ASSERT_EQ(enc.written, 1u);
    ASSERT_TRUE(decode(enc.bytes, block));
    EXPECT_EQ(block.events[0].body.kill.weapon_id_length, 32);
}

// Mend: whatever the decoder would refuse, the encoder holds back, so a bad
// event can never make every snapshot of a seat undecodable.
struct RefusedCase {
    const char* name;
    // Breaks a rule in an event that was valid. A plain function pointer is enough because the
    // lambdas in the table capture nothing.
    void (*spoil)(WireEvent&);
    WireEventType type;
};

class EncoderRefusesTest : public ::testing::TestWithParam<RefusedCase> {};

// Gives an event that the encoder accepts, close enough to its limits that a small change spoils
// it. Armor damage equals damage at 100, so 101 is already too much. The two seats of a damage or
// kill event must differ, so changing one to match the other is enough. Types that reach the
// default are valid with a zeroed body.
WireEvent valid_of(WireEventType type) {
    WireEvent e = head(1, type);
    switch (type) {
        case WireEventType::Shot: return shot(1);
        case WireEventType::Damage:
            e.body.damage.shot_id = 9;
            e.body.damage.attacker_seat = 0;
            e.body.damage.victim_seat = 1;
            e.body.damage.damage = 100;
            e.body.damage.armor_damage = 100;
            return e;
        case WireEventType::Kill:
            e.body.kill.killer_seat = 1;
            e.body.kill.victim_seat = 0;
            return e;
        case WireEventType::Cue:
            e.body.cue.seat = 1;
            e.body.cue.cue_kind = 4;
            return e;
        default: return e;
    }
}

TEST_P(EncoderRefusesTest, SpoiledEventIsNotWrittenButItsValidTwinIs) {
    const RefusedCase& c = GetParam();
    WireEvent good = valid_of(c.type);
    // The twin has to pass first: if the good event were refused too, the refusal of bad would say
    // nothing about the spoiled field.
    Encoded ok = encode(0, {good});
    ASSERT_EQ(ok.written, 1u);
    WireEventBlock block;
    ASSERT_TRUE(decode(ok.bytes, block));

    WireEvent bad = good;
    c.spoil(bad);
    // Asks for the verdict on the event by itself, so the answer doesn't depend on its place in a
    // run, on the budget or on the count.
    EXPECT_FALSE(wire_event_encodable(bad, kTick, kGeneration));
    Encoded held = encode(0, {phase(1), bad, phase(3)});
    EXPECT_EQ(held.written, 1u);
    ASSERT_TRUE(decode(held.bytes, block));
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// The table marks the edges of the accepted ranges: seats 0 to 1, weapon slots 1 to 3, surface
// classes 0 to 7, hit zones 0 to 2, phases 0 to 7, cue kinds 0 to 4, types 0 to 8.
// start_after_snapshot sets the ticks to 1001 and 1002, so the duration stays a valid 1 and only
// the late start can be at fault. The last lambda turns case names into test names, which must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderRefusesTest,
    ::testing::Values(
        RefusedCase{"shot_nan_origin", [](WireEvent& e) { e.body.shot.origin.x = std::nanf(""); }, WireEventType::Shot},
        RefusedCase{"shot_inf_normal", [](WireEvent& e) { e.body.shot.normal.z = kInf; }, WireEventType::Shot},
        RefusedCase{"shot_seat_2", [](WireEvent& e) { e.body.shot.shooter_seat = 2; }, WireEventType::Shot},
        RefusedCase{"shot_id_0", [](WireEvent& e) { e.body.shot.shot_id = 0; }, WireEventType::Shot},
        RefusedCase{"shot_slot_0", [](WireEvent& e) { e.body.shot.weapon_slot = 0; }, WireEventType::Shot},
        RefusedCase{"shot_slot_4", [](WireEvent& e) { e.body.shot.weapon_slot = 4; }, WireEventType::Shot},
        RefusedCase{"shot_surface_8", [](WireEvent& e) { e.body.shot.surface_class = 8; }, WireEventType::Shot},
        RefusedCase{"shot_no_duration", [](WireEvent& e) { e.end_tick = 0; }, WireEventType::Shot},
        RefusedCase{"shot_duration_33", [](WireEvent& e) { e.end_tick = e.start_tick + 33; }, WireEventType::Shot},
        RefusedCase{"shot_duration_300", [](WireEvent& e) { e.end_tick = e.start_tick + 300; }, WireEventType::Shot},
        RefusedCase{"shot_end_before_start", [](WireEvent& e) { e.end_tick = e.start_tick - 1; }, WireEventType::Shot},
        RefusedCase{"start_after_snapshot", [](WireEvent& e) { e.start_tick = kTick + 1; e.end_tick = kTick + 2; },
                    WireEventType::Shot},
        RefusedCase{"generation_after_snapshot", [](WireEvent& e) { e.generation = kGeneration + 1; },
                    WireEventType::Shot},
        RefusedCase{"damage_armor_above_damage", [](WireEvent& e) { e.body.damage.armor_damage = 101; },
                    WireEventType::Damage},
        RefusedCase{"damage_seats_1_1", [](WireEvent& e) { e.body.damage.attacker_seat = 1; }, WireEventType::Damage},
        RefusedCase{"damage_attacker_2", [](WireEvent& e) { e.body.damage.attacker_seat = 2; }, WireEventType::Damage},
        RefusedCase{"damage_zone_3", [](WireEvent& e) { e.body.damage.hit_zone = 3; }, WireEventType::Damage},
        RefusedCase{"damage_nan", [](WireEvent& e) { e.body.damage.origin.y = std::nanf(""); }, WireEventType::Damage},
        RefusedCase{"damage_duration", [](WireEvent& e) { e.end_tick = e.start_tick + 32; }, WireEventType::Damage},
        RefusedCase{"kill_seats_0_0", [](WireEvent& e) { e.body.kill.victim_seat = 1; }, WireEventType::Kill},
        RefusedCase{"phase_8", [](WireEvent& e) { e.body.phase.phase = 8; }, WireEventType::Phase},
        RefusedCase{"pause_2", [](WireEvent& e) { e.body.pause.paused = 2; }, WireEventType::Pause},
        RefusedCase{"skip_4", [](WireEvent& e) { e.body.skip.skip_mask = 4; }, WireEventType::Skip},
        RefusedCase{"flag_4", [](WireEvent& e) { e.body.flag.flagged_mask = 4; }, WireEventType::Flag},
        RefusedCase{"cue_kind_5", [](WireEvent& e) { e.body.cue.cue_kind = 5; }, WireEventType::Cue},
        RefusedCase{"cue_seat_2", [](WireEvent& e) { e.body.cue.seat = 2; }, WireEventType::Cue},
        RefusedCase{"cue_inf", [](WireEvent& e) { e.body.cue.position.x = -kInf; }, WireEventType::Cue},
        RefusedCase{"profile_seat_2", [](WireEvent& e) { e.body.profile.seat = 2; }, WireEventType::Profile},
        RefusedCase{"type_9", [](WireEvent& e) { e.type = 9; }, WireEventType::Phase}),
    [](const auto& info) { return std::string(info.param.name); });

// Random valid events survive the round trip bit for bit: re-encoding the
// decoded block reproduces the same bytes.
TEST(EventBlockTest, RandomEventsRoundTrip) {
    // The fixed seed gives the same sequence of draws on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(12345);
    // hi is included, so u8(1) gives 0 or 1. Callers pass the highest legal value, which keeps the
    // events acceptable to the encoder.
    auto u8 = [&](int hi) { return static_cast<std::uint8_t>(rng() % (hi + 1)); };
    auto f = [&]() { return std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng); };
    auto v = [&]() { return WireVec3{f(), f(), f()}; };
    for (int round = 0; round < 300; ++round) {
        std::vector<WireEvent> events;
        // Draws 1 to 6 events, as six is the most a block holds; a seventh would be left out and
        // written would no longer equal events.size().
        const int count = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) {
            auto type = static_cast<WireEventType>(rng() % 9);
            WireEvent e = head(101 + i, type);
            // The modulus is kTick + 1 so that an event may start at the snapshot tick itself; the
            // generation below reaches kGeneration in the same way.
            e.start_tick = rng() % (kTick + 1);
            e.generation = rng() % (kGeneration + 1);
            // head worked out its end from tick 990, so the end has to be set again once the start
            // has changed. The duration runs from 1 to 32.
            if (type == WireEventType::Shot || type == WireEventType::Cue) e.end_tick = e.start_tick + 1 + rng() % 32;
            switch (type) {
                case WireEventType::Shot:
                    e.body.shot = WireShotEvent{static_cast<std::uint32_t>(1 + rng() % 1000), u8(1),
                                                static_cast<std::uint8_t>(1 + u8(2)), v(), v(), v(), v(), u8(7),
                                                u8(1), 0};
                    // A follow-up is drawn only together with an impact, because the encoder sends
                    // both flags for a follow-up and the decoded shot would otherwise differ from
                    // this one.
                    e.body.shot.follow_up = e.body.shot.has_impact ? u8(1) : 0;
                    break;
                case WireEventType::Damage: {
                    std::uint8_t a = u8(1);
                    std::uint16_t dmg = static_cast<std::uint16_t>(rng());
                    // Armor damage may not exceed damage, so the modulus keeps it between 0 and
                    // dmg - 1. A dmg of 0 needs its own branch, since a remainder by 0 is
                    // undefined. The victim is 1 - a so that the seats differ.
                    e.body.damage = WireDamageEvent{static_cast<std::uint32_t>(1 + rng()), a,
                                                    static_cast<std::uint8_t>(1 - a), u8(2), dmg,
                                                    static_cast<std::uint16_t>(dmg ? rng() % dmg : 0), v(), v()};
                    break;
                }
                case WireEventType::Kill: {
                    std::uint8_t k = u8(1);
                    e.body.kill.killer_seat = k;
                    e.body.kill.victim_seat = static_cast<std::uint8_t>(1 - k);
                    e.body.kill.health = static_cast<std::uint16_t>(rng());
                    e.body.kill.armor = static_cast<std::uint16_t>(rng());
                    e.body.kill.headshot = u8(1);
                    e.body.kill.weapon_id_length = u8(32);
                    e.body.kill.profile_string_length = u8(32);
                    // Fills the whole array whatever the length says, and zero bytes may be among
                    // the values. Strings go by their length and not by a terminator, and bytes
                    // past that length aren't sent.
                    for (auto& c : e.body.kill.weapon_id) c = static_cast<char>(rng());
                    for (auto& c : e.body.kill.profile_string) c = static_cast<char>(rng());
                    break;
                }
                case WireEventType::Phase: e.body.phase.phase = u8(7); break;
                case WireEventType::Pause: e.body.pause.paused = u8(1); break;
                case WireEventType::Skip: e.body.skip.skip_mask = u8(3); break;
                case WireEventType::Flag:
                    e.body.flag.flagged_mask = u8(3);
                    e.body.flag.scene_id_length = u8(64);
                    for (auto& c : e.body.flag.scene_id) c = static_cast<char>(rng());
                    break;
                case WireEventType::Cue:
                    e.body.cue = WireCueEvent{u8(1), u8(4), v()};
                    break;
                case WireEventType::Profile:
                    e.body.profile.seat = u8(1);
                    for (auto& s : e.body.profile.profile.strings) {
                        s.length = u8(48);
                        for (std::size_t j = 0; j < s.length; ++j) s.bytes[j] = static_cast<char>(rng());
                    }
                    break;
            }
            events.push_back(e);
        }
        // A profile with full strings is the widest entry, 14 + 1 + 4 * 49 = 211 bytes, so six of
        // them need 1266. The default budget of 1000 could cut such a block short.
        Encoded enc = encode(100, events, 2000);
        ASSERT_EQ(enc.written, events.size());
        WireEventBlock block;
        ASSERT_TRUE(decode(enc.bytes, block));
        ASSERT_EQ(block.count, events.size());
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(block.events[i].sequence, events[i].sequence);
            EXPECT_EQ(block.events[i].start_tick, events[i].start_tick);
            EXPECT_EQ(block.events[i].end_tick, events[i].end_tick);
            EXPECT_EQ(block.events[i].generation, events[i].generation);
            EXPECT_EQ(block.events[i].type, events[i].type);
        }
        // This has to come before the prefix loop, which hands the same block to reads that fail.
        Encoded again = encode(block.base_sequence, std::vector<WireEvent>(block.events, block.events + block.count), 2000);
        EXPECT_EQ(again.bytes, enc.bytes);
        // Every proper prefix is refused: nothing reads past the end.
        for (std::size_t n = 0; n < enc.bytes.size(); ++n) {
            // The prefix gets a buffer of its own, so a read past n would leave that buffer
            // instead of quietly finding the rest of enc.bytes.
            std::vector<std::uint8_t> prefix(enc.bytes.begin(), enc.bytes.begin() + n);
            WireReader in(prefix.data(), prefix.size());
            EXPECT_FALSE(read_event_block(in, kTick, kGeneration, block)) << n;
        }
    }
}

// Takes the bytes by value, so the caller's block stays intact for the next patch. The index isn't
// checked and must lie inside the block.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// The block has 24 bytes: 9 of block head, then the entry with its start tick at 0, generation at
// 8, duration at 12, type at 13 and phase at 14. The patches start from bytes that were accepted
// just before.
TEST(EventBlockDecodeTest, HeadRulesAreChecked) {
    Encoded one = encode(0, {phase(1)});
    WireEventBlock block;
    ASSERT_TRUE(decode(one.bytes, block));
    EXPECT_FALSE(decode(patched(one.bytes, 8, 7), block));                     // count above 6
    EXPECT_FALSE(decode(patched(one.bytes, 9 + 12, 1), block));                // duration on a phase event
    EXPECT_FALSE(decode(patched(one.bytes, 9 + 13, 9), block));                // type 9
    EXPECT_FALSE(decode(patched(one.bytes, 9 + 14, 8), block));                // phase 8
    // decode fixes the snapshot to kTick and kGeneration, so this case and the next call the
    // reader directly. The event starts at 990 and the snapshot is at 989; below, an event of
    // generation 5 meets a snapshot of 4.
    WireReader early(one.bytes.data(), one.bytes.size());
    EXPECT_FALSE(read_event_block(early, kTick - 11, kGeneration, block));     // start after the snapshot
    WireReader old(one.bytes.data(), one.bytes.size());
    EXPECT_FALSE(read_event_block(old, kTick, kGeneration - 1, block));        // generation after the snapshot
    std::vector<std::uint8_t> overflow = one.bytes;
    // The base becomes the largest 64-bit value, so the first entry would need base + 1, which
    // wraps to 0.
    std::memset(overflow.data(), 0xFF, 8);
    EXPECT_FALSE(decode(overflow, block));                                     // base + count beyond 64 bits
    std::vector<std::uint8_t> empty_max = overflow;
    // With a count of 0 no sequence is derived, so the same base is accepted. The block must be
    // cut to its head, as decode would fail on the leftover entry.
    empty_max.resize(9);
    empty_max[8] = 0;
    EXPECT_TRUE(decode(empty_max, block));
}

TEST(EventBlockDecodeTest, ShotImpactFlagTwoIsRefused) {
    Encoded one = encode(0, {shot(1)});
    WireEventBlock block;
    ASSERT_TRUE(decode(one.bytes, block));
    // The flags are the last byte of the block. 2 would be a follow-up without an impact; 0 has
    // neither and is accepted.
    EXPECT_FALSE(decode(patched(one.bytes, one.bytes.size() - 1, 2), block));
    EXPECT_TRUE(decode(patched(one.bytes, one.bytes.size() - 1, 0), block));
}

TEST(EventBlockDecodeTest, StartPlusDurationBeyondRangeIsRefused) {
    WireEvent e = shot(1);
    // start + 5 is exactly the largest 64-bit tick and still valid, while start + 6 wraps to 0.
    // The snapshot tick has to be the maximum as well, or the start would be refused for lying
    // after it and the overflow would not be reached.
    e.start_tick = UINT64_MAX - 5;
    e.end_tick = UINT64_MAX;  // duration 5
    WireWriter out(64);
    ASSERT_EQ(write_event_block(out, 0, &e, 1, 1000, UINT64_MAX, kGeneration), 1u);
    std::vector<std::uint8_t> bytes(out.data(), out.data() + out.size());
    bytes[9 + 12] = 6;  // start + 6 overflows
    WireReader in(bytes.data(), bytes.size());
    WireEventBlock block;
    EXPECT_FALSE(read_event_block(in, UINT64_MAX, kGeneration, block));
}

}  // namespace
}  // namespace qz::net

namespace qz::net {
namespace {

// Decoder rules of the bodies, each refused value beside an accepted twin,
// patched into an encoded one-entry block. Offsets count from the entry
// (after the 9-byte block head); the body starts at kBody.
struct BodyPatch {
    const char* name;
    WireEventType type;
    // Several bytes may be patched together, since the exponent of a float spans two of them and
    // changing one seat can force a change of the other.
    std::vector<std::pair<std::size_t, std::uint8_t>> refused;
    std::vector<std::pair<std::size_t, std::uint8_t>> accepted;
};

// The numbers are small, so a patch of the lowest byte decides the whole value: shot_id 77 or 9
// becomes 0, and armor damage 50 becomes 101, just above damage 100. The kill has a weapon id of
// two bytes; a patched length of 3 also takes in the length byte of the profile string, and
// nothing is left to read after it.
WireEvent decodable_of(WireEventType type) {
    WireEvent e = head(1, type);
    switch (type) {
        case WireEventType::Shot: return shot(1);
        case WireEventType::Damage:
            e.body.damage.shot_id = 9;
            e.body.damage.attacker_seat = 0;
            e.body.damage.victim_seat = 1;
            e.body.damage.hit_zone = 1;
            e.body.damage.damage = 100;
            e.body.damage.armor_damage = 50;
            return e;
        case WireEventType::Kill:
            e.body.kill.killer_seat = 0;
            e.body.kill.victim_seat = 1;
            e.body.kill.weapon_id_length = 2;
            return e;
        case WireEventType::Cue:
            e.body.cue.cue_kind = 1;
            return e;
        default: return e;
    }
}

class EventBodyDecodeTest : public ::testing::TestWithParam<BodyPatch> {};

TEST_P(EventBodyDecodeTest, RefusedWhileItsTwinIsAccepted) {
    const BodyPatch& c = GetParam();
    Encoded enc = encode(0, {decodable_of(c.type)});
    ASSERT_EQ(enc.written, 1u);
    // Works on a fresh copy, so the refused patches don't leak into the accepted ones. at throws
    // if an offset lies past the encoded entry, where plain indexing would write outside the
    // vector.
    auto apply = [&](const std::vector<std::pair<std::size_t, std::uint8_t>>& patches) {
        std::vector<std::uint8_t> bytes = enc.bytes;
        for (auto [at, value] : patches) bytes.at(kEventBlockHeadSize + at) = value;
        return bytes;
    };
    WireEventBlock block;
    EXPECT_FALSE(decode(apply(c.refused), block));
    EXPECT_TRUE(decode(apply(c.accepted), block));
}

using P = std::vector<std::pair<std::size_t, std::uint8_t>>;
constexpr std::size_t kBody = kEventEntryHeadSize;
// Lies inside the 14-byte entry head, so the duration cases use it without adding kBody.
constexpr std::size_t kDuration = 12;

// Floats are little-endian, so the last two of their four bytes decide their kind. 0x80 0x7F gives
// infinity and 0x7F 0x7F a large finite number; 0xC0 0x7F is a NaN and 0xC0 0x3F is 1.5; 0x80 0xFF
// is minus infinity and 0x80 0xBF is -1. Damage and kill twins that set the first seat to 1 also
// set the second to 0, because equal seats are refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, EventBodyDecodeTest,
    ::testing::Values(
        BodyPatch{"shot_id_0", WireEventType::Shot, P{{kBody + 0, 0}}, P{{kBody + 0, 1}}},
        BodyPatch{"shot_seat_2", WireEventType::Shot, P{{kBody + 4, 2}}, P{{kBody + 4, 0}}},
        BodyPatch{"shot_slot_0", WireEventType::Shot, P{{kBody + 5, 0}}, P{{kBody + 5, 1}}},
        BodyPatch{"shot_slot_4", WireEventType::Shot, P{{kBody + 5, 4}}, P{{kBody + 5, 3}}},
        BodyPatch{"shot_origin_inf", WireEventType::Shot, P{{kBody + 8, 0x80}, {kBody + 9, 0x7F}}, P{{kBody + 8, 0x7F}, {kBody + 9, 0x7F}}},
        BodyPatch{"shot_normal_nan", WireEventType::Shot, P{{kBody + 52, 0xC0}, {kBody + 53, 0x7F}}, P{{kBody + 52, 0xC0}, {kBody + 53, 0x3F}}},
        BodyPatch{"shot_surface_8", WireEventType::Shot, P{{kBody + 54, 8}}, P{{kBody + 54, 7}}},
        BodyPatch{"shot_flags_2", WireEventType::Shot, P{{kBody + 55, 2}}, P{{kBody + 55, 3}}},
        BodyPatch{"shot_flags_4", WireEventType::Shot, P{{kBody + 55, 4}}, P{{kBody + 55, 0}}},
        BodyPatch{"damage_id_0", WireEventType::Damage, P{{kBody + 0, 0}}, P{{kBody + 0, 2}}},
        BodyPatch{"damage_attacker_2", WireEventType::Damage, P{{kBody + 4, 2}}, P{{kBody + 4, 1}, {kBody + 5, 0}}},
        BodyPatch{"damage_seats_1_1", WireEventType::Damage, P{{kBody + 4, 1}}, P{{kBody + 4, 1}, {kBody + 5, 0}}},
        BodyPatch{"damage_seats_0_0", WireEventType::Damage, P{{kBody + 5, 0}}, P{{kBody + 5, 1}}},
        BodyPatch{"damage_zone_3", WireEventType::Damage, P{{kBody + 6, 3}}, P{{kBody + 6, 2}}},
        BodyPatch{"damage_armor_above", WireEventType::Damage, P{{kBody + 9, 101}}, P{{kBody + 9, 100}}},
        BodyPatch{"damage_origin_inf", WireEventType::Damage, P{{kBody + 33, 0x80}, {kBody + 34, 0xFF}}, P{{kBody + 33, 0x80}, {kBody + 34, 0xBF}}},
        BodyPatch{"kill_killer_2", WireEventType::Kill, P{{kBody + 0, 2}}, P{{kBody + 0, 1}, {kBody + 1, 0}}},
        BodyPatch{"kill_victim_self", WireEventType::Kill, P{{kBody + 1, 0}}, P{{kBody + 1, 1}}},
        BodyPatch{"kill_headshot_2", WireEventType::Kill, P{{kBody + 6, 2}}, P{{kBody + 6, 1}}},
        BodyPatch{"kill_weapon_length_past_end", WireEventType::Kill, P{{kBody + 7, 3}}, P{{kBody + 7, 2}}},
        BodyPatch{"phase_8", WireEventType::Phase, P{{kBody + 0, 8}}, P{{kBody + 0, 7}}},
        BodyPatch{"pause_2", WireEventType::Pause, P{{kBody + 0, 2}}, P{{kBody + 0, 1}}},
        BodyPatch{"skip_4", WireEventType::Skip, P{{kBody + 0, 4}}, P{{kBody + 0, 3}}},
        BodyPatch{"flag_4", WireEventType::Flag, P{{kBody + 0, 4}}, P{{kBody + 0, 3}}},
        BodyPatch{"cue_seat_2", WireEventType::Cue, P{{kBody + 0, 2}}, P{{kBody + 0, 1}}},
        BodyPatch{"cue_kind_5", WireEventType::Cue, P{{kBody + 1, 5}}, P{{kBody + 1, 4}}},
        BodyPatch{"cue_position_inf", WireEventType::Cue, P{{kBody + 12, 0x80}, {kBody + 13, 0x7F}}, P{{kBody + 12, 0x00}, {kBody + 13, 0x7F}}},
        BodyPatch{"profile_seat_2", WireEventType::Profile, P{{kBody + 0, 2}}, P{{kBody + 0, 1}}},
        BodyPatch{"profile_string_past_end", WireEventType::Profile, P{{kBody + 4, 1}}, P{{kBody + 4, 0}}},
        BodyPatch{"shot_duration_0", WireEventType::Shot, P{{kDuration, 0}}, P{{kDuration, 1}}},
        BodyPatch{"shot_duration_255", WireEventType::Shot, P{{kDuration, 255}}, P{{kDuration, 32}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qz::net

namespace qz::net {
namespace {

// A one-entry block written by hand around a string of `length` bytes.
std::vector<std::uint8_t> string_block(WireEventType type, std::size_t length) {
    WireWriter w(128);
    w.u64(0);
    w.u8(1);
    w.u64(kTick);
    w.u32(kGeneration);
    // The duration, which must be 0 because neither type has one.
    w.u8(0);
    w.u8(static_cast<std::uint8_t>(type));
    if (type == WireEventType::Kill) {
        // Killer 0 and victim 1 differ as the rules demand; health, armor and headshot follow,
        // seven bytes in all before the length of the weapon id.
        w.u8(0);
        w.u8(1);
        w.u16(0);
        w.u16(0);
        w.u8(0);
    } else {
        w.u8(0);  // flagged mask
    }
    w.u8(static_cast<std::uint8_t>(length));
    for (std::size_t i = 0; i < length; ++i) w.u8('s');
    if (type == WireEventType::Kill) w.u8(0);  // empty profile string
    return std::vector<std::uint8_t>(w.data(), w.data() + w.size());
}

// The announced bytes are all there, so a refusal comes from the limit and not from a block that
// ends early. Lengths of exactly 32 for the kill and 64 for the flag still pass.
TEST(EventBlockDecodeTest, StringsAboveTheirMaximumAreRefusedEvenWhenPresent) {
    WireEventBlock block;
    EXPECT_TRUE(decode(string_block(WireEventType::Kill, 32), block));
    EXPECT_FALSE(decode(string_block(WireEventType::Kill, 33), block));
    EXPECT_TRUE(decode(string_block(WireEventType::Flag, 64), block));
    EXPECT_FALSE(decode(string_block(WireEventType::Flag, 65), block));
}

}  // namespace
}  // namespace qz::net
