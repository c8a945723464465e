#include "net/rooms/session_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory_resource>
#include <random>
#include <vector>

namespace qz::net {
namespace {

// A stand-in address for room r (never dereferenced).
Room* room_at(std::uintptr_t r) { return reinterpret_cast<Room*>(0x1000 + r * 64); }

::testing::AssertionResult same_as(const SessionIndex& index, const std::map<std::uint64_t, SessionRef>& want,
                                   std::uint64_t id) {
    const SessionRef* got = index.lookup(id);
    const auto found = want.find(id);
    if (found == want.end()) {
        if (got == nullptr) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "id " << id << " found but erased";
    }
    if (got == nullptr) return ::testing::AssertionFailure() << "id " << id << " missing";
    if (got->room != found->second.room || got->seat != found->second.seat) {
        return ::testing::AssertionFailure() << "id " << id << " answers another place";
    }
    return ::testing::AssertionSuccess();
}

// Random adds, moves and removals of ids that share table entries (ids 1,024
// apart) and of ids handed out one after another: every lookup answers as a
// plain ordered map, and the index iterates in the map's order.
TEST(SessionIndex, LookupsAnswerAsTheMapThroughCollisionsMovesAndRemovals) {
    std::pmr::unsynchronized_pool_resource nodes;
    SessionIndex index(&nodes);
    std::map<std::uint64_t, SessionRef> want;
    std::mt19937_64 rng(77);
    std::uint64_t next_id = 1;
    std::vector<std::uint64_t> asked;
    for (int step = 0; step < 20'000; ++step) {
        const unsigned kind = rng() % 100;
        std::uint64_t id = 0;
        if (kind < 40) {
            id = next_id++;
        } else if (kind < 60) {
            id = 1 + (rng() % 8) * 1'024 + rng() % 3;  // a few crowded entries
        } else {
            id = asked.empty() ? 5 : asked[rng() % asked.size()];
        }
        asked.push_back(id);
        const SessionRef where{room_at(rng() % 50), static_cast<std::size_t>(rng() % 2)};
        if (kind < 45) {
            index.emplace(id, where);
            want.emplace(id, where);
        } else if (kind < 70) {
            index.insert_or_assign(id, where);
            want.insert_or_assign(id, where);
        } else if (kind < 99) {
            index.erase(id);
            want.erase(id);
        } else if (rng() % 20 == 0) {
            index.clear();
            want.clear();
        }
        ASSERT_TRUE(same_as(index, want, id)) << "step " << step;
        ASSERT_TRUE(same_as(index, want, id + 1'024)) << "step " << step;
        ASSERT_TRUE(same_as(index, want, asked[rng() % asked.size()])) << "step " << step;
        ASSERT_EQ(index.size(), want.size());
    }
    EXPECT_EQ(index.lookup(0), nullptr);
    auto it = want.begin();
    for (const auto& [id, where] : index) {
        ASSERT_NE(it, want.end());
        EXPECT_EQ(id, it->first);
        EXPECT_EQ(where.room, it->second.room);
        ++it;
    }
    EXPECT_EQ(it, want.end());
}

// An id that lost its table entry to a later one is still found, and
// removing the later one leaves it found.
TEST(SessionIndex, AnIdDisplacedFromTheTableIsFoundInTheMap) {
    std::pmr::unsynchronized_pool_resource nodes;
    SessionIndex index(&nodes);
    index.emplace(7, SessionRef{room_at(1), 0});
    index.emplace(7 + 1'024, SessionRef{room_at(2), 1});
    ASSERT_NE(index.lookup(7), nullptr);
    EXPECT_EQ(index.lookup(7)->room, room_at(1));
    EXPECT_EQ(index.lookup(7 + 1'024)->seat, 1u);
    index.erase(7 + 1'024);
    EXPECT_EQ(index.lookup(7 + 1'024), nullptr);
    EXPECT_EQ(index.lookup(7)->room, room_at(1));
    // A second emplace of a present id changes nothing, as the map's.
    index.emplace(7, SessionRef{room_at(3), 1});
    EXPECT_EQ(index.lookup(7)->room, room_at(1));
    index.erase(7);
    EXPECT_EQ(index.lookup(7), nullptr);
    EXPECT_FALSE(index.contains(7));
}

}  // namespace
}  // namespace qz::net
