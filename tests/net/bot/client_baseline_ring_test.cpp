// ClientBaselineRing against a SnapshotRing of the same snapshots: a
// server's stream coded against late, stale, missing and foreign baselines
// decodes through either ring to the same bits, or is refused by both,
// including baselines whose duel state does not convert.
#include "net/bot/client_baseline_ring.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <random>

#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "net/snapshot_wire.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

// The ring as it stood with whole WirePlayer records in its slots, kept
// literally: the packed slots must hand out the same fields.
class ReferenceBaselineRing {
public:
    static constexpr std::size_t kSize = 128;

    void store(std::uint64_t sequence, const WireSnapshot& decoded) {
        Entry& slot = entries_[sequence % kSize];
        slot.sequence = sequence;
        slot.generation = decoded.generation;
        slot.usable = wire_baseline_usable(&decoded);
        slot.players[0] = decoded.players[0];
        slot.players[1] = decoded.players[1];
    }

    bool contains(std::uint64_t sequence) const {
        return sequence != 0 && entries_[sequence % kSize].sequence == sequence;
    }

    static bool fetch(void* ring, std::uint64_t sequence, WireSnapshot* out) {
        if (ring == nullptr || out == nullptr) return false;
        const auto& self = *static_cast<const ReferenceBaselineRing*>(ring);
        if (!self.contains(sequence)) return false;
        const Entry& slot = self.entries_[sequence % kSize];
        if (slot.usable == 0) return false;
        out->players[0] = slot.players[0];
        out->players[1] = slot.players[1];
        out->generation = slot.generation;
        return true;
    }

private:
    struct Entry {
        std::uint64_t sequence = 0;  // 0 = empty
        std::uint32_t generation = 0;
        std::uint8_t usable = 0;
        WirePlayer players[2]{};
    };
    std::array<Entry, kSize> entries_{};
};

template <typename T>
auto bits(T value) {
    if constexpr (sizeof(T) == 8) {
        return std::bit_cast<std::uint64_t>(value);
    } else {
        return static_cast<std::uint64_t>(value);
    }
}

// Every field of two players, doubles as bits.
void expect_same_player(const WirePlayer& a, const WirePlayer& b, std::uint64_t sequence) {
#define QZ_SAME(field) EXPECT_EQ(bits(a.field), bits(b.field)) << #field << " at " << sequence
    QZ_SAME(player_id); QZ_SAME(position_x); QZ_SAME(position_y); QZ_SAME(position_z);
    QZ_SAME(velocity_x); QZ_SAME(velocity_y); QZ_SAME(velocity_z); QZ_SAME(yaw); QZ_SAME(pitch);
    QZ_SAME(crouch); QZ_SAME(on_ground); QZ_SAME(still_ticks); QZ_SAME(jump_start_y); QZ_SAME(apex_y);
    QZ_SAME(since_landing); QZ_SAME(landing_slow); QZ_SAME(tag_kind); QZ_SAME(tag_time);
    QZ_SAME(in_kill_volume); QZ_SAME(rope); QZ_SAME(rope_distance); QZ_SAME(rope_ticks);
    QZ_SAME(rope_offset_x); QZ_SAME(rope_offset_y); QZ_SAME(rope_offset_z); QZ_SAME(rope_speed);
    QZ_SAME(rope_convergence); QZ_SAME(spread_state); QZ_SAME(weapon_slot); QZ_SAME(zoom_level);
    QZ_SAME(burst_left); QZ_SAME(ammo); QZ_SAME(zoom_blend); QZ_SAME(reload_ticks); QZ_SAME(ready_ticks);
    QZ_SAME(zoom_lock_ticks); QZ_SAME(health); QZ_SAME(armor); QZ_SAME(slot_ammo); QZ_SAME(shot_age);
#undef QZ_SAME
}

// Random bytes in every field, the paddings included (NaNs, signed zeros
// and out-of-range enumerations among them), stored under sequences that
// wrap the ring many times, and fetched at the latest, older, overwritten,
// never-stored and zero sequences: both rings answer alike, field for field,
// and leave the rest of the record as it was.
TEST(ClientBaselineRing, PackedSlotsHandOutWhatWholeRecordsDid) {
    auto ring = std::make_unique<ClientBaselineRing>();
    auto reference = std::make_unique<ReferenceBaselineRing>();
    std::mt19937_64 rng(2024);
    std::uint64_t sequence = 0;
    int fetched = 0;
    for (int round = 0; round < 4000; ++round) {
        WireSnapshot wire;
        wire_default_snapshot(&wire);
        for (WirePlayer& player : wire.players) {
            auto* bytes = reinterpret_cast<std::uint8_t*>(&player);
            for (std::size_t i = 0; i < sizeof player; ++i) bytes[i] = static_cast<std::uint8_t>(rng());
            if (rng() % 3 == 0) player.position_x = -0.0;
        }
        wire.generation = static_cast<std::uint32_t>(rng());
        // Now and then a duel state the codec would not take as a baseline.
        if (rng() % 5 == 0) {
            wire.duel_present = 1;
            wire.duel.phase = static_cast<std::uint8_t>(8 + rng() % 4);
        }
        sequence += 1 + (rng() % 8 == 0 ? rng() % 300 : 0);
        if (rng() % 50 == 0) sequence = UINT64_MAX - rng() % 4;
        ring->store(sequence, wire);
        reference->store(sequence, wire);
        for (const std::uint64_t probe : {sequence, sequence - rng() % 200, sequence + 128, std::uint64_t{0},
                                          static_cast<std::uint64_t>(rng())}) {
            ASSERT_EQ(ring->contains(probe), reference->contains(probe)) << probe;
            WireSnapshot a;
            WireSnapshot b;
            wire_default_snapshot(&a);
            a.tick = 99;
            a.players[0].ammo = 7;
            b = a;
            const bool got = ClientBaselineRing::fetch(ring.get(), probe, &a);
            ASSERT_EQ(got, ReferenceBaselineRing::fetch(reference.get(), probe, &b)) << probe;
            EXPECT_EQ(a.tick, b.tick);
            EXPECT_EQ(a.generation, b.generation);
            expect_same_player(a.players[0], b.players[0], probe);
            expect_same_player(a.players[1], b.players[1], probe);
            if (got) ++fetched;
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(fetched, 3000);
}

struct Decoded {
    bool ok = false;
    WireSnapshot snapshot{};
    WireEventBlock events{};
};

Decoded decode(ByteView payload, BaselineFetch fetch, void* ring) {
    Decoded out;
    std::memset(&out.snapshot, 0, sizeof out.snapshot);
    std::memset(&out.events, 0, sizeof out.events);
    std::uint64_t consumed = 0;
    out.ok = wire_decode_snapshot(to_slice(payload), fetch, ring, &out.snapshot, &out.events, &consumed);
    return out;
}

TEST(ClientBaselineRing, DecodesAStreamAsTheFullRingDoes) {
    test::SnapshotSampler sampler(977);
    auto server = std::make_unique<SnapshotRing>();
    auto full = std::make_unique<SnapshotRing>();
    auto compact = std::make_unique<ClientBaselineRing>();
    // Fed the decoder's own records, as the client stores what it decoded.
    auto from_wire = std::make_unique<ClientBaselineRing>();
    ServerSnapshot current = sampler.snapshot();
    int delta_decoded = 0;
    int refused = 0;
    for (std::uint64_t sequence = 1; sequence <= 3000; ++sequence) {
        sampler.advance(current);
        if (sampler.chance(2)) current.generation += 1;
        // Coded against a recent snapshot, one long gone, one never sent, or none.
        std::uint64_t asked = 0;
        const std::uint64_t pick = sampler.below(10);
        if (pick < 7 && sequence > 1) asked = sequence - 1 - sampler.below(std::min<std::uint64_t>(sequence - 1, 5));
        else if (pick == 7) asked = sequence > 200 ? sequence - 140 : 0;
        std::uint64_t written = 0;
        const Bytes payload = encode_server_snapshot(current, asked, *server, 0, {}, written);
        ASSERT_FALSE(payload.empty());
        server->store(sequence, current);

        const Decoded want = decode(payload, &fetch_baseline, full.get());
        const Decoded got = decode(payload, &ClientBaselineRing::fetch, compact.get());
        const Decoded got_from_wire = decode(payload, &ClientBaselineRing::fetch, from_wire.get());
        ASSERT_EQ(got.ok, want.ok) << sequence;
        ASSERT_EQ(got_from_wire.ok, want.ok) << sequence;
        if (want.ok) {
            ASSERT_EQ(std::memcmp(&got.snapshot, &want.snapshot, sizeof got.snapshot), 0) << sequence;
            ASSERT_EQ(std::memcmp(&got_from_wire.snapshot, &want.snapshot, sizeof got.snapshot), 0) << sequence;
            if (payload[8] + payload[9] != 0) ++delta_decoded;
        } else {
            ++refused;
        }

        // What the client keeps: what it decoded, now and then lost, now and
        // then (as only a forged stream could make it) a duel state that does
        // not convert.
        if (sampler.chance(5)) continue;
        ServerSnapshot kept = want.ok ? snapshot_from_wire(want.snapshot) : current;
        WireSnapshot kept_wire = want.ok ? want.snapshot : snapshot_to_wire(current);
        if (kept.duel && sampler.chance(3)) {
            kept.duel->phase = static_cast<DuelPhase>(8 + sampler.below(4));
            kept_wire.duel.phase = static_cast<std::uint8_t>(kept.duel->phase);
        }
        full->store(sequence, kept);
        compact->store(sequence, kept);
        from_wire->store(sequence, kept_wire);
        for (const std::uint64_t probe : {sequence, asked, sequence + 128, std::uint64_t{0}}) {
            ASSERT_EQ(compact->contains(probe), full->find(probe) != nullptr) << probe;
            ASSERT_EQ(from_wire->contains(probe), full->find(probe) != nullptr) << probe;
        }
    }
    EXPECT_GT(delta_decoded, 1'500);
    EXPECT_GT(refused, 20);
}

TEST(ClientBaselineRing, SequenceZeroAndOverwrittenSlotsAreNeverFound) {
    auto ring = std::make_unique<ClientBaselineRing>();
    ServerSnapshot snapshot;
    snapshot.tick = 7;
    ring->store(0, snapshot);
    EXPECT_FALSE(ring->contains(0));
    ring->store(5, snapshot);
    EXPECT_TRUE(ring->contains(5));
    EXPECT_FALSE(ring->contains(5 + ClientBaselineRing::kSize));
    WireSnapshot out;
    wire_default_snapshot(&out);
    EXPECT_TRUE(ClientBaselineRing::fetch(ring.get(), 5, &out));
    EXPECT_EQ(out.tick, 0u) << "only the players and generation are written";
    ring->store(5 + ClientBaselineRing::kSize, snapshot);
    EXPECT_FALSE(ring->contains(5));
    EXPECT_FALSE(ClientBaselineRing::fetch(ring.get(), 5, &out));
    EXPECT_FALSE(ClientBaselineRing::fetch(nullptr, 5, &out));
}

}  // namespace
}  // namespace qz::net
