#include "net/duel/room_guard.h"

#include <string>

#include "common/log.h"
#include "net/duel/scene_text.h"

namespace qz::net {

void fail_room(RoomSimulation& room, std::string_view room_id, std::uint64_t now, std::string_view what) noexcept {
    try {
        log_message(3, "Room " + printable_prefix(room_id, 64) + " failed: " + printable_prefix(what, kMaxFaultTextBytes));
    } catch (...) {
        // Out of memory for the line: closing the room matters more.
    }
    try {
        room.close(now);
    } catch (...) {
        // The room is ended by its owner either way.
    }
}

}  // namespace qz::net
