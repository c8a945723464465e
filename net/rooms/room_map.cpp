/*
 * Changes the tree map and the sorted list together, finding each place in the list by binary
 * search on the same order as the map's. Each change raises the count by which Rooms::step learns
 * that its position went stale.
 */
#include "net/rooms/room_map.h"

#include <algorithm>

namespace qz::net {
namespace {

bool entry_before(const RoomMap::Entry& entry, const Bytes16& id) { return RoomIdLess{}(entry.id, id); }
bool id_before(const Bytes16& id, const RoomMap::Entry& entry) { return RoomIdLess{}(id, entry.id); }

}  // namespace

std::vector<RoomMap::Entry>::iterator RoomMap::position_of(const Bytes16& id) {
    return std::lower_bound(order_.begin(), order_.end(), id, entry_before);
}

std::pair<RoomMap::iterator, bool> RoomMap::emplace(const Bytes16& id, std::unique_ptr<Room> room) {
    // Room first in the list, so that a failed map insertion leaves both as
    // they were.
    const auto at = position_of(id);
    // The found id is not below `id`; if it is not above it either, the two are equal. The offered
    // room is then destroyed and the count stays.
    if (at != order_.end() && !RoomIdLess{}(id, at->id)) return {map_.find(id), false};
    Room* const held = room.get();
    const auto place = order_.insert(at, Entry{id, held});
    try {
        const auto inserted = map_.emplace(id, std::move(room));
        ++changes_;
        return inserted;
    } catch (...) {
        order_.erase(place);
        throw;
    }
}

RoomMap::iterator RoomMap::erase(iterator room) {
    const auto at = position_of(room->first);
    // Before the map's erase, which destroys the key and room read here.
    if (at != order_.end() && at->room == room->second.get()) order_.erase(at);
    ++changes_;
    return map_.erase(room);
}

void RoomMap::clear() {
    order_.clear();
    map_.clear();
    ++changes_;
}

std::size_t RoomMap::position_after(const Bytes16& id) const {
    // Works for an id already erased: after B leaves A, B, C, the answer for B is 1, the place of
    // C.
    return static_cast<std::size_t>(std::upper_bound(order_.begin(), order_.end(), id, id_before) - order_.begin());
}

}  // namespace qz::net
