// The decoder into the record it last wrote (wire_decode_snapshot_over)
// against the plain decoder, which it must match: streams whose duel state
// mostly repeats and now and then changes by one field, one text byte or a
// smoke, or goes; random and spoiled snapshots (players the encoder mends,
// duel states it cuts or mends); baselines missing; payloads cut at every
// length, extended and edited, most often in the duel block: the same
// verdicts, records, event blocks and bytes consumed, the image the
// payload's duel block, and nothing written on a refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "net/snapshot_wire.h"
#include "net/wire/src/snapshots/duel_block.h"
#include "net/wire/wire_snapshot.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

using Payload = std::vector<std::uint8_t>;

// Values the encoder mends or refuses, in the wire record itself.
void spoil(test::SnapshotSampler& sampler, WireSnapshot& s) {
    WirePlayer& p = s.players[sampler.below(2)];
    WireDuelState& d = s.duel;
    switch (sampler.below(16)) {
        case 0: p.yaw = std::numeric_limits<double>::quiet_NaN(); break;
        case 1: p.on_ground = static_cast<std::uint8_t>(2 + sampler.below(250)); break;
        case 2: p.player_id = 0; break;
        case 3: d.phase = static_cast<std::uint8_t>(8 + sampler.below(200)); break;
        case 4: d.last_result.reason = static_cast<std::uint8_t>(4 + sampler.below(200)); break;
        case 5:
            d.map_length = static_cast<std::uint8_t>(kDuelMapMax + 1 + sampler.below(100));
            d.last_result.scene_length = 255;
            d.opponent_weapon_length = static_cast<std::uint8_t>(kDuelWeaponMax + 1);
            break;
        case 6: d.smoke_count = static_cast<std::uint8_t>(7 + sampler.below(249)); break;
        case 7:
            d.viewer_seat = 9;
            d.skip_mask = 0xFF;
            d.kill_zone[0] = 200;
            d.last_result.winner = 7;
            d.last_result.round = d.round + 1;
            d.last_result.shots[1].hit = 3;
            break;
        case 8: s.duel_present = static_cast<std::uint8_t>(2 + sampler.below(254)); break;  // absent
        case 9: s.pod = 5; break;
        default: break;
    }
}

// A receiver's record and the image of its duel block, as the over form
// keeps them between calls.
struct Receiver {
    WireSnapshot snapshot;
    WireDuelImage image;
    Receiver() {
        std::memset(&snapshot, 0xC3, sizeof snapshot);
        std::memset(&image, 0, sizeof image);
    }
};

struct Counts {
    int accepted = 0;
    int kept = 0;  // accepted with the image's duel block
};

// One payload through the plain decoder and the over form into `receiver`:
// the same verdict, record, events and bytes consumed; the image the
// payload's duel block; nothing written on a refusal.
void compare_over(const Payload& payload, BaselineFetch fetch, void* user, Receiver& receiver, Counts& counts,
                  int i) {
    const WireSlice slice{payload.data(), payload.size()};
    WireSnapshot want;
    std::memset(&want, 0x5C, sizeof want);
    WireEventBlock want_block;
    std::uint64_t want_consumed = 0;
    const bool ok = wire_decode_snapshot(slice, fetch, user, &want, &want_block, &want_consumed);

    const Receiver before = receiver;
    WireEventBlock got_block;
    std::memset(&got_block, 0x3C, sizeof got_block);
    std::uint64_t got_consumed = 0x5A5A;
    const bool got_ok =
        wire_decode_snapshot_over(slice, fetch, user, &receiver.snapshot, &receiver.image, &got_block, &got_consumed);
    ASSERT_EQ(got_ok, ok) << i;
    if (!ok) {
        ASSERT_EQ(std::memcmp(&receiver.snapshot, &before.snapshot, sizeof receiver.snapshot), 0) << i;
        ASSERT_EQ(std::memcmp(&receiver.image, &before.image, sizeof receiver.image), 0) << i;
        ASSERT_EQ(got_consumed, 0x5A5Au) << i;
        WireEventBlock untouched;
        std::memset(&untouched, 0x3C, sizeof untouched);
        ASSERT_EQ(std::memcmp(&got_block, &untouched, sizeof got_block), 0) << i;
        return;
    }
    ++counts.accepted;
    ASSERT_EQ(std::memcmp(&receiver.snapshot, &want, sizeof want), 0) << i;
    ASSERT_EQ(got_consumed, want_consumed) << i;
    ASSERT_EQ(got_block.base_sequence, want_block.base_sequence) << i;
    ASSERT_EQ(got_block.count, want_block.count) << i;
    ASSERT_EQ(std::memcmp(got_block.events, want_block.events, want_block.count * sizeof(WireEvent)), 0) << i;
    const std::size_t size = receiver.image.size;
    ASSERT_EQ(size != 0, want.duel_present == 1) << i;
    ASSERT_LE(size, kDuelBlockMax) << i;
    ASSERT_EQ(std::memcmp(receiver.image.bytes, payload.data() + payload.size() - size, size), 0) << i;
    if (size != 0 && before.image.size == size && std::memcmp(before.image.bytes, receiver.image.bytes, size) == 0) {
        ++counts.kept;
    }
}

struct Store {
    std::uint64_t sequence = 0;
    WireSnapshot snapshot{};
    bool holds = true;
};

bool fetch_store(void* user, std::uint64_t sequence, WireSnapshot* out) {
    const auto* store = static_cast<const Store*>(user);
    if (!store->holds || sequence != store->sequence) return false;
    *out = store->snapshot;
    return true;
}

Payload take(WireBytes bytes) {
    Payload out;
    if (bytes.data != nullptr) out.assign(bytes.data, bytes.data + bytes.size);
    wire_free_bytes(bytes);
    return out;
}

// Cut short, extended, or with bytes changed, most often in the duel block.
void damage(test::SnapshotSampler& sampler, Payload& payload) {
    if (payload.empty()) return;
    switch (sampler.below(5)) {
        case 0: payload.resize(sampler.below(payload.size())); break;
        case 1: payload.push_back(static_cast<std::uint8_t>(sampler.rng()())); break;
        case 2: payload.pop_back(); break;
        case 3: {
            constexpr std::uint8_t kEdges[] = {0, 1, 2, 3, 4, 7, 8, 64, 255};
            const std::size_t from = payload.size() > 150 ? payload.size() - 150 : 0;
            payload[from + sampler.below(payload.size() - from)] = kEdges[sampler.below(std::size(kEdges))];
            break;
        }
        default: payload[sampler.below(payload.size())] ^= static_cast<std::uint8_t>(1 + sampler.below(255));
    }
}

TEST(DuelBlockDecoder, StreamIntoOneRecordDecodesAsThePlainDecoderWithAndWithoutTheImagesBlock) {
    // A receiver's stream: each snapshot coded against the one before, the
    // duel state mostly unchanged, now and then changed by one field, one
    // text byte or a smoke, or gone; damaged copies arrive between them.
    test::SnapshotSampler sampler(8080);
    Store store;
    store.sequence = 1;
    store.snapshot = snapshot_to_wire(test::SnapshotSampler::typical());
    Receiver receiver;
    Counts counts;
    int damaged_accepted = 0;
    for (int i = 0; i < 5000; ++i) {
        WireSnapshot next = store.snapshot;
        next.tick += 1;
        next.players[0].position_x += 0.03;
        if (sampler.chance(30)) next.players[1].yaw = sampler.finite_double();
        WireDuelState& d = next.duel;
        switch (sampler.below(40)) {
            case 0: d.deadline += 1; break;
            case 1: d.sight_point_mm[1] ^= 1; break;
            case 2:
                if (d.map_length != 0) d.map[sampler.below(d.map_length)] ^= 1;
                break;
            case 3: d.smoke_count = static_cast<std::uint8_t>(sampler.below(kDuelSmokesMax + 1)); break;
            case 4: d.kill_bearing[1] = static_cast<std::int8_t>(sampler.rng()()); break;
            case 5: next.duel_present = next.duel_present == 1 ? 0 : 1; break;
            case 6: d = snapshot_to_wire(test::SnapshotSampler(sampler.rng()()).snapshot()).duel; break;
            case 7: d.own_weapon_length = static_cast<std::uint8_t>(sampler.below(kDuelWeaponMax + 1)); break;
            default: break;
        }
        // The encoder normalizes; the stream keeps what it sent.
        if (next.duel_present == 1) {
            ASSERT_TRUE(snapshots::normalize_duel(d));
        }
        for (std::size_t k = d.smoke_count; k < kDuelSmokesMax; ++k) d.smokes[k] = WireSmokeView{};
        std::uint64_t written = 0;
        const Payload payload = take(
            wire_encode_snapshot(&next, store.sequence, &fetch_store, &store, 0, nullptr, 0, &written));
        ASSERT_FALSE(payload.empty()) << i;
        if (sampler.chance(15)) {
            Payload damaged = payload;
            damage(sampler, damaged);
            const int before = counts.accepted;
            compare_over(damaged, &fetch_store, &store, receiver, counts, i);
            if (HasFatalFailure()) return;
            damaged_accepted += counts.accepted - before;
        }
        if (sampler.chance(3)) {
            // Not delivered, or against a baseline the receiver lacks.
            store.holds = false;
            compare_over(payload, &fetch_store, &store, receiver, counts, i);
            store.holds = true;
            if (HasFatalFailure()) return;
        }
        compare_over(payload, &fetch_store, &store, receiver, counts, i);
        if (HasFatalFailure()) return;
        // The same payload again: its block is now the image's.
        if (sampler.chance(5)) {
            compare_over(payload, &fetch_store, &store, receiver, counts, i);
            if (HasFatalFailure()) return;
        }
        ASSERT_TRUE(wire_decode_snapshot(WireSlice{payload.data(), payload.size()}, &fetch_store, &store,
                                         &store.snapshot, nullptr, nullptr));
        ++store.sequence;
    }
    EXPECT_GT(counts.kept, 1500);
    EXPECT_GT(counts.accepted - counts.kept, 300);
    EXPECT_GT(damaged_accepted, 20);
}

TEST(DuelBlockDecoder, RandomPayloadsAndEveryPrefixAgreeAndNullRecordsRefuse) {
    test::SnapshotSampler sampler(1234);
    Receiver receiver;
    Counts counts;
    for (int i = 0; i < 400; ++i) {
        WireSnapshot snapshot = snapshot_to_wire(i == 0 ? test::SnapshotSampler::worst_case() : sampler.snapshot());
        if (sampler.chance(30)) spoil(sampler, snapshot);
        std::uint64_t written = 0;
        const Payload payload = take(wire_encode_snapshot(&snapshot, 0, nullptr, nullptr, 0, nullptr, 0, &written));
        if (payload.empty()) continue;
        // Every prefix, each in its own allocation, after the whole payload
        // has made its block the image's.
        compare_over(payload, nullptr, nullptr, receiver, counts, i);
        if (HasFatalFailure()) return;
        for (std::size_t cut = 0; cut < payload.size(); cut += 1 + sampler.below(4)) {
            const Payload prefix(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut));
            compare_over(prefix, nullptr, nullptr, receiver, counts, i);
            if (HasFatalFailure()) return;
        }
        compare_over(payload, nullptr, nullptr, receiver, counts, i);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(counts.kept, 100);
    const Payload payload =
        take(wire_encode_snapshot(&receiver.snapshot, 0, nullptr, nullptr, 0, nullptr, 0, nullptr));
    const WireSlice slice{payload.data(), payload.size()};
    EXPECT_FALSE(wire_decode_snapshot_over(slice, nullptr, nullptr, nullptr, &receiver.image, nullptr, nullptr));
    EXPECT_FALSE(wire_decode_snapshot_over(slice, nullptr, nullptr, &receiver.snapshot, nullptr, nullptr, nullptr));
    EXPECT_TRUE(wire_decode_snapshot_over(slice, nullptr, nullptr, &receiver.snapshot, &receiver.image, nullptr,
                                          nullptr));
}

TEST(DuelBlockDecoder, ImageOfAnUnusualSizeIsNeverReadPastItsRecord) {
    // An image whose size no block has (a caller's garbage) beside a payload
    // whose bytes after the players are that many and equal to the image's
    // as far as it goes: refused as the plain decoder refuses, without
    // reading the image past its end.
    constexpr std::size_t kOdd = kDuelBlockMax + 61;
    Receiver receiver;
    std::memset(&receiver.image, 0xAB, sizeof receiver.image);
    receiver.image.size = kOdd;
    WireSnapshot snapshot = snapshot_to_wire(test::SnapshotSampler::typical());
    snapshot.duel_present = 0;
    Payload payload = take(wire_encode_snapshot(&snapshot, 0, nullptr, nullptr, 0, nullptr, 0, nullptr));
    payload.resize(payload.size() + kOdd, 0xAB);
    Counts counts;
    compare_over(payload, nullptr, nullptr, receiver, counts, 0);
    EXPECT_EQ(counts.accepted, 0);
}

}  // namespace
}  // namespace qz::net
