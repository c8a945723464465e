#pragma once
// SessionIndex: where each live session sits (its room and seat), by session
// id, in id order. Every session datagram looks its session up here, for
// rooms gone cold since their last tick: besides the ordered map, a table
// of 1,024 entries by id mod 1,024 answers a lookup from one cache line
// rather than a walk down the map's nodes. Session ids are handed out one
// after another, so live sessions rarely share an entry; one that lost its
// entry to another is still found in the map.
//
// The map is read through find, contains, at, begin and end; it changes only
// through emplace, insert_or_assign, erase and clear, which keep the table
// with it. Tick thread only; never throws but for exhausted memory (and
// at(), as the map's).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>

namespace qz::net {

struct Room;

// Where a session sits.
struct SessionRef {
    Room* room = nullptr;
    std::size_t seat = 0;
};

class SessionIndex {
public:
    using Map = std::pmr::map<std::uint64_t, SessionRef>;
    using const_iterator = Map::const_iterator;

    explicit SessionIndex(std::pmr::memory_resource* nodes) : map_(nodes) {}

    // Where session `id` sits; null for an unknown id (and for 0).
    const SessionRef* lookup(std::uint64_t id) const {
        const Cached& cached = table_[id % kTableSize];
        if (cached.id == id && id != 0) return &cached.where;
        const auto found = map_.find(id);
        return found == map_.end() ? nullptr : &found->second;
    }

    const_iterator find(std::uint64_t id) const { return map_.find(id); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    bool contains(std::uint64_t id) const { return map_.contains(id); }
    const SessionRef& at(std::uint64_t id) const { return map_.at(id); }
    std::size_t size() const { return map_.size(); }

    // As the map's: adds the session unless its id is there already.
    void emplace(std::uint64_t id, SessionRef where) {
        if (map_.emplace(id, where).second) table_[id % kTableSize] = Cached{id, where};
    }
    void insert_or_assign(std::uint64_t id, SessionRef where) {
        map_.insert_or_assign(id, where);
        table_[id % kTableSize] = Cached{id, where};
    }
    void erase(std::uint64_t id) {
        map_.erase(id);
        Cached& cached = table_[id % kTableSize];
        if (cached.id == id) cached = Cached{};
    }
    void clear() {
        map_.clear();
        table_.fill(Cached{});
    }

private:
    static constexpr std::size_t kTableSize = 1'024;
    struct Cached {
        std::uint64_t id = 0;  // 0: empty
        SessionRef where;
    };

    Map map_;
    std::array<Cached, kTableSize> table_{};
};

}  // namespace qz::net
