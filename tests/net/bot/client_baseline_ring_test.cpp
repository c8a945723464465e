// ClientBaselineRing against a SnapshotRing of the same snapshots: a
// server's stream coded against late, stale, missing and foreign baselines
// decodes through either ring to the same bits, or is refused by both,
// including baselines whose duel state does not convert.
#include "net/bot/client_baseline_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "net/snapshot_wire.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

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
