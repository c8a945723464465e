#pragma once
// RoomMap: the rooms by id, each held by its own allocation so that a room
// never moves, with the same rooms also listed flat in room order (RoomIdLess).
// Lookups go through the map; the walks of every tick go down the flat list,
// whose next entries are at hand for the prefetches ahead instead of behind
// a chain of tree nodes. Every insertion and erasure goes through here, so
// the two always hold the same rooms in the same order, and a change count
// tells a walk when the list under it changed.
//
// Tick thread only; nothing here throws but for exhausted memory.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

#include "net/byte_string.h"
#include "net/rooms/room.h"

namespace qz::net {

class RoomMap {
public:
    using Map = std::pmr::map<Bytes16, std::unique_ptr<Room>, RoomIdLess>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    // One entry of the flat list: the map's key and its room.
    struct Entry {
        Bytes16 id{};
        Room* room = nullptr;
    };

    // The map's nodes come from `nodes`, which must outlive the map.
    explicit RoomMap(std::pmr::memory_resource* nodes) : map_(nodes) {}
    RoomMap(const RoomMap&) = delete;
    RoomMap& operator=(const RoomMap&) = delete;

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    iterator find(const Bytes16& id) { return map_.find(id); }
    const_iterator find(const Bytes16& id) const { return map_.find(id); }
    bool contains(const Bytes16& id) const { return map_.contains(id); }
    iterator upper_bound(const Bytes16& id) { return map_.upper_bound(id); }

    // As std::map::emplace; a new room also enters the flat list in its place.
    std::pair<iterator, bool> emplace(const Bytes16& id, std::unique_ptr<Room> room);
    // As std::map::erase; the room leaves the flat list too.
    iterator erase(iterator room);
    void clear();

    // The rooms in room order: entry k is the map's k-th. Invalidated by any
    // insertion or erasure.
    const std::vector<Entry>& in_order() const { return order_; }
    // The position in in_order() of the first room after `id` (the map's
    // upper_bound).
    std::size_t position_after(const Bytes16& id) const;
    // Goes up with every insertion and erasure.
    std::uint64_t changes() const { return changes_; }

private:
    std::vector<Entry>::iterator position_of(const Bytes16& id);

    Map map_;
    std::vector<Entry> order_;
    std::uint64_t changes_ = 0;
};

}  // namespace qz::net
