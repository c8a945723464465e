/*
 * Checks that the ring returns a snapshot only for the exact non-zero sequence it was stored
 * under. Sequences 128 apart land in the same slot, so a lookup has to match the stored sequence
 * as well as the slot, and a later store evicts the earlier snapshot.
 */
#include "net/snapshot_ring.h"

#include <gtest/gtest.h>

#include <memory>

namespace qz::net {
namespace {

TEST(SnapshotRing, FindsWhatWasStoredUnderItsSequenceOnly) {
    auto ring = std::make_unique<SnapshotRing>();
    ServerSnapshot s;
    s.tick = 2;
    ring->store(2, s);
    ASSERT_NE(ring->find(2), nullptr);
    EXPECT_EQ(ring->find(2)->tick, 2u);
    EXPECT_EQ(ring->find(130), nullptr) << "same slot, other sequence";
    EXPECT_EQ(ring->find(3), nullptr);
}

TEST(SnapshotRing, SequenceZeroIsNeverFound) {
    auto ring = std::make_unique<SnapshotRing>();
    EXPECT_EQ(ring->find(0), nullptr) << "every empty entry holds sequence 0";
    ring->store(0, ServerSnapshot{});
    EXPECT_EQ(ring->find(0), nullptr);
}

TEST(SnapshotRing, StoringReplacesTheSlotAndCopiesDeeply) {
    auto ring = std::make_unique<SnapshotRing>();
    ServerSnapshot s;
    s.duel = DuelState{};
    s.duel->map = "a-map-name-that-is-not-short";
    ring->store(5, s);
    s.duel->map = "changed";
    EXPECT_EQ(ring->find(5)->duel->map, "a-map-name-that-is-not-short");
    s.tick = 133;
    // 133 is 5 + 128, so this overwrites the slot that held 5.
    ring->store(133, s);
    EXPECT_EQ(ring->find(5), nullptr);
    EXPECT_EQ(ring->find(133)->duel->map, "changed");
    ServerSnapshot without_duel;
    // 261 shares that slot again, and the duel left there must go.
    ring->store(261, without_duel);
    EXPECT_FALSE(ring->find(261)->duel.has_value());
}

}  // namespace
}  // namespace qz::net
