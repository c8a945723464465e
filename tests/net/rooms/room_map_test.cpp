// RoomMap: the flat list holds the map's rooms in the map's order through
// any run of insertions and erasures.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <random>
#include <vector>

#include "net/rooms/room_map.h"

namespace qz::test {
namespace {

using net::Bytes16;
using net::Room;
using net::RoomMap;

// Ids from few byte values on both sides of 0x80, so that the signed order
// differs from the unsigned one and ids share long prefixes.
Bytes16 id_from(std::mt19937& random) {
    static constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFF};
    Bytes16 id{};
    for (std::uint8_t& byte : id) byte = kBytes[random() % 6];
    return id;
}

void expect_in_step(const RoomMap& rooms) {
    ASSERT_EQ(rooms.in_order().size(), rooms.size());
    std::size_t k = 0;
    for (const auto& [id, room] : rooms) {
        EXPECT_EQ(rooms.in_order()[k].id, id) << "position " << k;
        EXPECT_EQ(rooms.in_order()[k].room, room.get()) << "position " << k;
        ++k;
    }
}

TEST(RoomMap, FlatListFollowsTheMapThroughInsertionsAndErasures) {
    std::pmr::unsynchronized_pool_resource nodes;
    RoomMap rooms(&nodes);
    std::mt19937 random(7);
    for (int round = 0; round < 2'000; ++round) {
        const Bytes16 id = id_from(random);
        const std::uint64_t changes = rooms.changes();
        if (random() % 3 != 0) {
            const bool fresh = !rooms.contains(id);
            auto room = std::make_unique<Room>();
            Room* const made = room.get();
            const auto [at, inserted] = rooms.emplace(id, std::move(room));
            EXPECT_EQ(inserted, fresh);
            EXPECT_EQ(at->first, id);
            if (fresh) {
                EXPECT_EQ(at->second.get(), made);
            }
            EXPECT_EQ(rooms.changes(), changes + (fresh ? 1 : 0));
        } else if (const auto found = rooms.find(id); found != rooms.end()) {
            const auto next = rooms.erase(found);
            EXPECT_EQ(next, rooms.upper_bound(id));
            EXPECT_EQ(rooms.changes(), changes + 1);
        }
        expect_in_step(rooms);
        // The position after any id is where the map's upper bound stands.
        const Bytes16 probe = id_from(random);
        const std::size_t after = rooms.position_after(probe);
        const auto bound = rooms.upper_bound(probe);
        if (bound == rooms.end()) {
            EXPECT_EQ(after, rooms.size());
        } else {
            ASSERT_LT(after, rooms.size());
            EXPECT_EQ(rooms.in_order()[after].id, bound->first);
        }
    }
    EXPECT_GT(rooms.size(), 20u);
    rooms.clear();
    EXPECT_TRUE(rooms.in_order().empty());
    EXPECT_TRUE(rooms.empty());
}

}  // namespace
}  // namespace qz::test
