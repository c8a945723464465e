// The snapshot decoder against the decoder it replaced, kept below literally
// as the reference: on payloads encoded from random snapshots against
// random baselines, then cut, extended or with bytes changed, and with
// callbacks that hold nothing, the snapshot itself, a spoiled copy of it
// (non-finite floats, flags above 1, bad tagging kinds and weapon slots,
// empty seats that are not the default, impossible duel enumerations,
// another generation) or one that writes garbage over the whole record,
// both must agree on the answer, the bytes consumed, every byte of the
// decoded snapshot, the event block's base, count and entries, and on
// writing nothing when they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "net/server_snapshot.h"
#include "net/snapshot_wire.h"
#include "net/wire/src/events/event_block.h"
#include "net/wire/src/snapshots/duel_block.h"
#include "net/wire/src/snapshots/player_fields.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_snapshot.h"
#include "tests/net/wire/src/snapshots/snapshot_record_reference.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

// The decoder as it was, with the record, conversions and duel block
// reader only it used.
namespace reference {

using namespace snapshot_reference;
using snapshots::default_wire_player;

// One byte of agent, three 4-byte coordinates and a 4-byte start tick: 1 + 12 + 4 = 17. The count
// check in read_duel_block multiplies by it, so it must change together with the fields read per
// smoke.
constexpr std::size_t kSmokeWireSize = 17;

// The byte is stored before it is judged, so a refusal can leave a value above 1 in out. Callers
// must read into scratch state and drop it when this returns false.
bool read_flag(WireReader& in, std::uint8_t& out) { return in.u8(out) && out <= 1; }

// Only the two low bits may be set, so 3 passes and 4 refuses.
bool read_mask(WireReader& in, std::uint8_t& out) { return in.u8(out) && out < 4; }

bool read_text(WireReader& in, char* text, std::uint8_t& length, std::size_t max) {
    return in.prefixed_text(text, length, max);
}

// Three flag bytes and three 16-bit counts, 9 bytes in wire order. The flags are limited to 0 and
// 1, while the zone counts may hold any value.
bool read_shots(WireReader& in, WireShotStats& shots) {
    return read_flag(in, shots.fired) && read_flag(in, shots.hit) && read_flag(in, shots.counterStrafe) &&
           in.u16(shots.zoneHits[0]) && in.u16(shots.zoneHits[1]) && in.u16(shots.zoneHits[2]);
}

// Reads one block from the reader's position. On a refusal duel is left partly filled, so its
// contents count only when this returns true.
bool read_duel_block(WireReader& in, WireDuelState& duel) {
    // Clears padding, text tails and unused smoke slots as well. The tests compare the whole
    // struct with memcmp, so a byte left as the caller had it would show up as a difference.
    std::memset(&duel, 0, sizeof duel);
    WireDuelResult& result = duel.last_result;
    // The chain runs in wire order and stops at the first failure, so each limit is tested on a
    // value just read. The check of result.round needs duel.round, which comes earlier in the
    // block. These fields take 85 bytes, from the phase at offset 0 to the reason at offset 84.
    const bool fixed_part =
        in.u8(duel.phase) && duel.phase < 8 && in.u32(duel.round) && in.u64(duel.deadline) &&
        read_flag(in, duel.viewer_seat) && read_flag(in, duel.viewer_attacker) &&
        in.i32(duel.sight_point_mm[0]) && in.i32(duel.sight_point_mm[1]) && in.i32(duel.hint_point_mm[0]) &&
        in.i32(duel.hint_point_mm[1]) && in.u32(duel.score[0]) && in.u32(duel.score[1]) &&
        in.u32(result.round) && result.round <= duel.round && in.u16(result.setup) && in.u8(result.winner) &&
        result.winner < 3 && in.u16(result.damage[0]) && in.u16(result.damage[1]) &&
        in.i32(result.reaction[0]) && in.i32(result.reaction[1]) && in.u32(result.duration) &&
        read_shots(in, result.shots[0]) && read_shots(in, result.shots[1]) && read_flag(in, duel.paused) &&
        read_mask(in, duel.skip_mask) && read_mask(in, duel.flagged_mask) && read_mask(in, duel.flag_failed_mask) &&
        in.u8(result.reason) && result.reason < 4;
    if (!fixed_part) return false;

    // From here on offsets depend on the text lengths, so a wrong length byte shifts every field
    // after it. The numbers between the texts have no limits of their own.
    const bool variable_part =
        read_text(in, result.scene, result.scene_length, kDuelSceneMax) &&
        read_text(in, result.map, result.map_length, kDuelMapMax) && in.u32(result.mapGeneration) &&
        in.u32(duel.map_generation) && in.u32(duel.map_changes) && in.u16(duel.round_limit) &&
        in.u64(duel.kill_tick) && in.u64(duel.result_end_tick) &&
        read_text(in, duel.map, duel.map_length, kDuelMapMax) &&
        read_text(in, duel.next_map, duel.next_map_length, kDuelMapMax) &&
        read_text(in, duel.own_weapon, duel.own_weapon_length, kDuelWeaponMax) &&
        read_flag(in, duel.free_weapon_choice) &&
        read_text(in, duel.opponent_weapon, duel.opponent_weapon_length, kDuelWeaponMax);
    if (!variable_part) return false;

    // Each seat takes three bytes in turn: zone, damage, bearing. Only the zone has a limit, 0 to
    // 2.
    for (int seat = 0; seat < 2; ++seat) {
        if (!in.u8(duel.kill_zone[seat]) || duel.kill_zone[seat] > 2 || !in.u8(duel.kill_damage[seat]) ||
            !in.i8(duel.kill_bearing[seat])) {
            return false;
        }
    }
    // The count is bounded before it is used as an index into duel.smokes. The size test then
    // refuses early when the entries can't fit: a count of 2 needs 34 bytes, so 33 remaining
    // refuses before any entry is read.
    if (!in.u8(duel.smoke_count) || duel.smoke_count > kDuelSmokesMax ||
        in.remaining() < duel.smoke_count * kSmokeWireSize) {
        return false;
    }
    for (std::size_t i = 0; i < duel.smoke_count; ++i) {
        WireSmokeView& smoke = duel.smokes[i];
        if (!in.u8(smoke.agent) || !in.i32(smoke.x) || !in.i32(smoke.y) || !in.i32(smoke.z) ||
            !in.u32(smoke.start_tick)) {
            return false;
        }
    }
    // Bytes after the last smoke are not an error here. The caller decides by looking at what
    // remains in the reader.
    return true;
}

// Zeroes the whole output first, so padding is defined and a snapshot without a duel carries an
// all-zero duel state, whatever in.duel holds.
void record_to_wire(const SnapshotRecord& in, WireSnapshot& out) {
    std::memset(&out, 0, sizeof out);
    out.tick = in.tick;
    out.players[0] = in.players[0];
    out.players[1] = in.players[1];
    out.duel_present = in.has_duel ? 1 : 0;
    if (in.has_duel) out.duel = in.duel;
    out.generation = in.generation;
    out.pod = in.pod;
}


// Decodes into locals and touches the three outputs only after the last check has passed, so a
// refusal at any point leaves them as they were. Each output may be null.
bool wire_decode_snapshot(WireSlice payload, BaselineFetch fetch, void* user, WireSnapshot* snapshot,
                          WireEventBlock* events, std::uint64_t* consumed) noexcept {
    WireReader in(payload);
    SnapshotRecord result;
    // Sets has_duel to false and the duel state to zero, which is what stands when the payload
    // ends after the players.
    std::memset(&result, 0, sizeof result);
    std::uint64_t baseline_sequence = 0;
    // The header is 21 bytes: tick at 0, baseline sequence at 8, generation at 16 and pod at 20.
    // It has to come first because the event block is read against the tick and generation.
    if (!in.u64(result.tick) || !in.u64(baseline_sequence) || !in.u32(result.generation) || !in.u8(result.pod) ||
        result.pod > 1) {
        return false;
    }
    WireEventBlock block;
    if (!read_event_block(in, result.tick, result.generation, block)) return false;

    std::uint64_t mask[2];
    // The two seats share one run of mask bits across both words. Only the low 16 bits of the
    // second word are in use, 80 bits in all, and a bit set above them refuses.
    if (!in.u64(mask[0]) || !in.u64(mask[1]) || mask[1] > 0xFFFF) return false;

    SnapshotRecord baseline;
    // Sequence 0 means no baseline: the deltas apply to the default record and fetch is never
    // used, so it may be null. Any other sequence must be fetched, and its generation must equal
    // the payload's, or a delta would be applied to state from another generation.
    if (baseline_sequence == 0) {
        default_record(baseline);
    } else if (!fetch_record(fetch, user, baseline_sequence, baseline, snapshots::sanitize_player) ||
               baseline.generation != result.generation) {
        return false;
    }

    // Each player starts as the baseline's and the delta is applied on top. Seat 1's mask bits
    // begin kSnapshotPlayerFields after seat 0's, and its bytes follow seat 0's, so the seats must
    // be read in this order.
    for (unsigned seat = 0; seat < 2; ++seat) {
        result.players[seat] = baseline.players[seat];
        if (!snapshots::read_player_delta(in, mask, seat * static_cast<unsigned>(kSnapshotPlayerFields),
                                          result.players[seat])) {
            return false;
        }
    }
    // No flag announces the duel block: any byte left after the players is taken as its start, and
    // the block must end exactly at the payload's end. A single stray byte is therefore read as a
    // phase and refused when the round is missing. The duel is never carried over from the
    // baseline.
    if (in.remaining() != 0) {
        if (!read_duel_block(in, result.duel) || in.remaining() != 0) return false;
        result.has_duel = true;
    }

    if (snapshot != nullptr) record_to_wire(result, *snapshot);
    if (events != nullptr) *events = block;
    if (consumed != nullptr) *consumed = in.consumed();
    return true;
}

}  // namespace reference

using Payload = std::vector<std::uint8_t>;

// What a callback hands the decoder for the one sequence it holds.
enum class Holding { Nothing, Snapshot, Garbage };

struct Store {
    std::uint64_t sequence = 0;
    WireSnapshot snapshot{};
    Holding holding = Holding::Snapshot;
    // The byte that fills the record when holding is Garbage.
    std::uint8_t garbage = 0;
};

// Answers for exactly one sequence, with user pointing to a Store. The encoder and both decoders
// go through it, so changing the store between encoding and decoding changes what they see.
bool fetch_store(void* user, std::uint64_t sequence, WireSnapshot* out) {
    const auto* store = static_cast<const Store*>(user);
    if (store->holding == Holding::Nothing || sequence != store->sequence) return false;
    if (store->holding == Holding::Garbage) {
        // Every byte written, padding included, then the players and the
        // generation over it: what the decoder must not hand out.
        std::memset(out, store->garbage, sizeof *out);
        // The tick, the pod and the duel state keep the garbage byte. The decoder takes those from
        // the payload, so none of it may reach the result.
        out->players[0] = store->snapshot.players[0];
        out->players[1] = store->snapshot.players[1];
        out->generation = store->snapshot.generation;
        out->duel_present = store->snapshot.duel_present;
        return true;
    }
    *out = store->snapshot;
    return true;
}

// Copies the encoder's buffer into a vector and then frees it, so bytes must not be used
// afterwards. A null buffer gives an empty vector.
Payload take(WireBytes bytes) {
    Payload out;
    if (bytes.data != nullptr) out.assign(bytes.data, bytes.data + bytes.size);
    wire_free_bytes(bytes);
    return out;
}

// All random choices come from one seeded sampler. Adding, removing or reordering a draw changes
// every case after it, including the counts the tests expect.
class Cases {
public:
    explicit Cases(std::uint64_t seed) : sampler_(seed) {}

    test::SnapshotSampler& sampler() { return sampler_; }

    WireSnapshot snapshot() {
        WireSnapshot s = snapshot_to_wire(sampler_.snapshot());
        // Only three generations, 0 to 2, so that two unrelated snapshots often agree and often
        // differ in it.
        s.generation = static_cast<std::uint32_t>(sampler_.below(3));
        return s;
    }

    // The next tick: a few fields changed, as a stream's deltas are.
    WireSnapshot successor(const WireSnapshot& s) {
        WireSnapshot next = s;
        next.tick += 1 + sampler_.below(3);
        if (sampler_.chance(60)) next.players[0].position_x += 0.03;
        if (sampler_.chance(30)) next.players[1].yaw = sampler_.finite_double();
        if (sampler_.chance(20)) next.players[1].ammo = static_cast<std::uint16_t>(sampler_.rng()());
        if (sampler_.chance(10)) next.players[sampler_.below(2)] = snapshots::default_wire_player();
        // Only the flag flips. The duel bytes stay as they were, so a duel that went can come back
        // with the same state in a later tick.
        if (sampler_.chance(15)) next.duel_present = next.duel_present == 1 ? 0 : 1;
        return next;
    }

    // A stored baseline the decoder must sanitize or refuse.
    void spoil(WireSnapshot& s) {
        WirePlayer& p = s.players[sampler_.below(2)];
        switch (sampler_.below(7)) {
            case 0: p.position_y = std::numeric_limits<double>::quiet_NaN(); break;
            case 1: p.rope_speed = -std::numeric_limits<double>::infinity(); break;
            case 2: p.on_ground = static_cast<std::uint8_t>(2 + sampler_.below(254)); break;
            // Gives 3 to 102, which still fits a signed byte and so stays a positive kind.
            case 3: p.tag_kind = static_cast<std::int8_t>(3 + sampler_.below(100)); break;
            case 4: p.weapon_slot = static_cast<std::uint8_t>(4 + sampler_.below(200)); break;
            // An id of 0 marks an empty seat, and the leftover health makes it differ from the
            // default player.
            case 5:
                p.player_id = 0;
                p.health = 7;
                break;
            default:
                s.duel_present = 1;
                if (sampler_.chance(50)) {
                    // Phases from 8 and reasons from 4 are the first values the duel block reader
                    // refuses.
                    s.duel.phase = static_cast<std::uint8_t>(8 + sampler_.below(10));
                } else {
                    s.duel.last_result.reason = static_cast<std::uint8_t>(4 + sampler_.below(10));
                }
                break;
        }
    }

    // Events for the block: consecutive after the base, of the kinds a
    // snapshot carries.
    std::vector<WireEvent> events(const WireSnapshot& s) {
        std::vector<WireEvent> out(sampler_.below(8));
        for (std::size_t i = 0; i < out.size(); ++i) {
            WireEvent& e = out[i];
            // Clears padding and the unused part of the body, since events are compared byte for
            // byte.
            std::memset(&e, 0, sizeof e);
            e.sequence = 1 + i;
            // The step back is capped at the tick itself, since the subtraction is unsigned: at
            // tick 1 a draw of 2 gives start tick 0 instead of wrapping round.
            e.start_tick = s.tick - std::min<std::uint64_t>(s.tick, sampler_.below(3));
            e.generation = s.generation;
            if (sampler_.chance(50)) {
                e.type = static_cast<std::uint8_t>(WireEventType::Cue);
                e.end_tick = e.start_tick + 1 + sampler_.below(20);
                e.body.cue = WireCueEvent{static_cast<std::uint8_t>(sampler_.below(3)), 1, {1.0f, 2.0f, 3.0f}};
            } else {
                e.type = static_cast<std::uint8_t>(WireEventType::Phase);
                e.body.phase.phase = static_cast<std::uint8_t>(sampler_.below(8));
            }
        }
        return out;
    }

    // The payload, now and then cut short, extended or with bytes changed.
    void damage(Payload& payload) {
        if (payload.empty()) return;
        switch (sampler_.below(8)) {
            // The new size is below the old one, so this always cuts at least one byte and may
            // leave nothing.
            case 0: payload.resize(sampler_.below(payload.size())); break;
            case 1: payload.push_back(static_cast<std::uint8_t>(sampler_.rng()())); break;
            case 2: {
                // A byte of the tail, where the duel block lies, set to a
                // value at the edge of a rule (1, 2, 3, 4, 6, 7, 8, 255).
                constexpr std::uint8_t kEdges[] = {0, 1, 2, 3, 4, 6, 7, 8, 255};
                const std::size_t from = payload.size() > 200 ? payload.size() - 200 : 0;
                payload[from + sampler_.below(payload.size() - from)] = kEdges[sampler_.below(std::size(kEdges))];
                break;
            }
            case 3: {
                // Each flip XORs with a nonzero value and so changes its byte, though two flips
                // that land on the same byte can cancel out.
                const std::uint64_t flips = 1 + sampler_.below(4);
                for (std::uint64_t k = 0; k < flips; ++k) {
                    payload[sampler_.below(payload.size())] ^= static_cast<std::uint8_t>(1 + sampler_.below(255));
                }
                break;
            }
            // Draws 4 to 7 leave the payload whole, so about half the cases test an undamaged one.
            default: break;
        }
    }

private:
    test::SnapshotSampler sampler_;
};

struct Decoded {
    bool ok = false;
    std::uint64_t consumed = 0;
    WireSnapshot snapshot;
    WireEventBlock block;
};

// Both decoders start from the same patterns. After a refusal the outputs still match only if
// neither was written, and after an acceptance any byte one of them skipped stands out.
Decoded fill() {
    Decoded d;
    std::memset(&d.snapshot, 0xC3, sizeof d.snapshot);
    std::memset(&d.block, 0x3C, sizeof d.block);
    d.consumed = 0x5A5A;
    return d;
}

// A failed ASSERT returns from this function only, so the caller carries on with its own checks.
void expect_same(const Decoded& got, const Decoded& want, int i) {
    ASSERT_EQ(got.ok, want.ok) << "case " << i;
    ASSERT_EQ(got.consumed, want.consumed) << "case " << i;
    // Checked on refusals too, where both records must still hold the fill pattern.
    ASSERT_EQ(std::memcmp(&got.snapshot, &want.snapshot, sizeof got.snapshot), 0) << "case " << i;
    if (!want.ok) {
        // Neither wrote anything.
        ASSERT_EQ(std::memcmp(&got.block, &want.block, sizeof got.block), 0) << "case " << i;
        return;
    }
    ASSERT_EQ(got.block.base_sequence, want.block.base_sequence) << "case " << i;
    ASSERT_EQ(got.block.count, want.block.count) << "case " << i;
    // Only the first count entries are compared. What lies beyond them in the array is not part of
    // the answer.
    ASSERT_EQ(std::memcmp(got.block.events, want.block.events, want.block.count * sizeof(WireEvent)), 0)
        << "case " << i;
}

// Runs both decoders on one payload and adds to the two counters when it is accepted. A null store
// means a null fetch, so a payload that names a baseline must then be refused.
void compare(const Payload& payload, Store* store, int i, int& accepted, int& with_baseline) {
    const WireSlice slice{payload.data(), payload.size()};
    const BaselineFetch fetch = store != nullptr ? &fetch_store : nullptr;
    Decoded want = fill();
    want.ok = reference::wire_decode_snapshot(slice, fetch, store, &want.snapshot, &want.block, &want.consumed);
    Decoded got = fill();
    got.ok = wire_decode_snapshot(slice, fetch, store, &got.snapshot, &got.block, &got.consumed);
    expect_same(got, want, i);
    // The outputs one at a time, and none.
    Decoded only = fill();
    EXPECT_EQ(wire_decode_snapshot(slice, fetch, store, &only.snapshot, nullptr, nullptr), want.ok);
    // Holds for refusals as well, since both records then keep the pattern from fill.
    EXPECT_EQ(std::memcmp(&only.snapshot, &want.snapshot, sizeof only.snapshot), 0) << "case " << i;
    EXPECT_EQ(wire_decode_snapshot(slice, fetch, store, nullptr, nullptr, nullptr), want.ok);
    if (want.ok) {
        ++accepted;
        // Bytes 8 and 9 are the low bytes of the baseline sequence. Both are needed: sequence 256
        // has byte 8 at zero and byte 9 at 1. An accepted payload has a full header, so the
        // indexing stays in range.
        if (payload[8] != 0 || payload[9] != 0) ++with_baseline;
    }
}

TEST(SnapshotDecoderReference, RandomAndAdversarialPayloadsDecodeAsTheReferenceDoes) {
    Cases cases(4242);
    int accepted = 0;
    int with_baseline = 0;
    for (int i = 0; i < 6000; ++i) {
        test::SnapshotSampler& sampler = cases.sampler();
        Store store;
        store.sequence = 1 + sampler.below(300);
        store.snapshot = cases.snapshot();
        // Most cases are a small step from the baseline and give short deltas. The rest are
        // unrelated snapshots, whose generation may not match the baseline's.
        const WireSnapshot snapshot =
            sampler.chance(70) ? cases.successor(store.snapshot) : cases.snapshot();
        const std::vector<WireEvent> events = cases.events(snapshot);
        std::uint64_t written = 0;
        // Encoded against the sane baseline; what the callback then holds
        // may differ from what the encoder saw.
        Payload payload = take(wire_encode_snapshot(&snapshot, sampler.chance(80) ? store.sequence : 0,
                                                    &fetch_store, &store, 0, events.data(), events.size(),
                                                    &written));
        // Must come after the encoding, so that the decoder meets a baseline the encoder never
        // saw.
        if (sampler.chance(25)) cases.spoil(store.snapshot);
        if (sampler.chance(10)) store.snapshot.generation += 1;
        const std::uint64_t pick = sampler.below(10);
        // Out of ten draws, one holds nothing, two hold garbage and seven hold the stored
        // snapshot.
        store.holding = pick == 0 ? Holding::Nothing : pick < 3 ? Holding::Garbage : Holding::Snapshot;
        store.garbage = static_cast<std::uint8_t>(sampler.rng()());
        cases.damage(payload);
        compare(payload, sampler.chance(95) ? &store : nullptr, i, accepted, with_baseline);
    }
    // Both outcomes and both baseline paths were exercised.
    EXPECT_GT(accepted, 2000);
    EXPECT_GT(with_baseline, 1000);
}

// One duel block read by both readers: the answer, the bytes consumed and,
// when accepted, every byte of the state.
void expect_same_block(const std::vector<std::uint8_t>& bytes, std::size_t size, const char* what, std::size_t at) {
    WireReader want_in(bytes.data(), size);
    WireReader got_in(bytes.data(), size);
    WireDuelState want;
    WireDuelState got;
    // The fills differ on purpose: a byte that either reader leaves unwritten can't compare equal
    // by chance.
    std::memset(&want, 0xC3, sizeof want);
    std::memset(&got, 0x3C, sizeof got);
    const bool want_ok = reference::read_duel_block(want_in, want);
    const bool got_ok = snapshots::read_duel_block(got_in, got);
    ASSERT_EQ(got_ok, want_ok) << what << " " << at;
    // After a refusal the states may be partly filled and still hold different patterns, so
    // nothing more is compared.
    if (!want_ok) return;
    ASSERT_EQ(got_in.consumed(), want_in.consumed()) << what << " " << at;
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << what << " " << at;
}

TEST(SnapshotDecoderReference, DuelBlocksCutShortOrWithAnyByteAtARuleEdgeReadAsTheReferenceReads) {
    test::SnapshotSampler sampler(31);
    constexpr std::uint8_t kEdges[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x7F, 0x80, 0xFE, 0xFF};
    int accepted = 0;
    for (int i = 0; i < 60; ++i) {
        // The default state first (every flag and mask 0), then random ones.
        ServerSnapshot snapshot;
        snapshot.duel = i == 0 ? DuelState{} : sampler.duel();
        WireDuelState duel = snapshot_to_wire(snapshot).duel;
        // Brings the state within the rules the writer and reader share, so that the unchanged
        // block is a valid one.
        ASSERT_TRUE(snapshots::normalize_duel(duel));
        // The 8 spare bytes let the loop below read up to size + 8 without leaving the buffer,
        // even for a block of the maximum size.
        std::vector<std::uint8_t> block(kDuelBlockMax + 8);
        const std::size_t size = snapshots::write_duel_block(duel, block.data());
        // Every prefix, and the whole block with bytes after it.
        for (std::size_t cut = 0; cut <= size + 8; ++cut) expect_same_block(block, cut, "cut", cut);
        for (std::size_t at = 0; at < size; ++at) {
            const std::uint8_t kept = block[at];
            for (const std::uint8_t value : kEdges) {
                block[at] = value;
                expect_same_block(block, size, "byte", at);
                // Read once more because expect_same_block doesn't report whether the block was
                // accepted.
                WireReader in(block.data(), size);
                WireDuelState read;
                if (snapshots::read_duel_block(in, read)) ++accepted;
            }
            // Puts the byte back, so each case differs from the valid block in one position only.
            block[at] = kept;
        }
    }
    // Guards against a run in which nearly every edit is refused and the comparison of accepted
    // states proves little.
    EXPECT_GT(accepted, 10000);
}

TEST(SnapshotDecoderReference, StreamOfTicksAgainstEachOthersBaselines) {
    // A receiver's stream: each snapshot coded against the one before and
    // decoded against the decoded one, as a client keeps them.
    Cases cases(99);
    Store store;
    // Starts at 1 because sequence 0 would mean no baseline.
    store.sequence = 1;
    store.snapshot = cases.snapshot();
    int accepted = 0;
    int with_baseline = 0;
    for (int i = 0; i < 2000; ++i) {
        WireSnapshot snapshot = cases.successor(store.snapshot);
        snapshot.generation = store.snapshot.generation;
        const std::vector<WireEvent> events = cases.events(snapshot);
        std::uint64_t written = 0;
        const Payload payload = take(wire_encode_snapshot(&snapshot, store.sequence, &fetch_store, &store, 0,
                                                          events.data(), events.size(), &written));
        // Must run before the store moves on, since the payload is coded against the snapshot the
        // store holds now.
        compare(payload, &store, i, accepted, with_baseline);
        Decoded next = fill();
        ASSERT_TRUE(wire_decode_snapshot(WireSlice{payload.data(), payload.size()}, &fetch_store, &store,
                                         &next.snapshot, nullptr, nullptr));
        // The decoded snapshot, not the one encoded, becomes the next baseline for both sides. The
        // sequence moves with it, so a payload can't be matched with the wrong record.
        store.snapshot = next.snapshot;
        ++store.sequence;
    }
    // Nothing is damaged or spoiled here, so every payload must be accepted, and each names a
    // nonzero baseline from 1 to 2000.
    EXPECT_EQ(accepted, 2000);
    EXPECT_EQ(with_baseline, 2000);
}

}  // namespace
}  // namespace qz::net
