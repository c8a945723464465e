#pragma once
// The boundary between Rooms and a room's simulation. Nothing a client sends
// makes a DuelRoom throw, but content or a collaborator gone wrong can (a
// map loader that fails, rules that lost what the room relies on). Such a
// fault must end that room only: run_guarded catches whatever leaves the
// call, logs it once at error level with the room's id, and closes the
// simulation, so that the round in progress is written off as abandoned and
// the duel is complete. The server and every other room go on.
//
// Rooms wraps each call into a room's simulation (its step, and the
// datagram handlers' calls) in run_guarded; when it returns false, Rooms
// finishes the room's seats with the room's result and makes no further
// call into that simulation but to destroy it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "net/duel/room_simulation.h"

namespace qz::net {

// Enough for any error text of the tree; a longer one is cut.
inline constexpr std::size_t kMaxFaultTextBytes = 256;

// Logs "Room " + room_id + " failed: " + what (cut to 256 bytes and made
// printable on one line) at error level, then closes the room at `now`,
// swallowing anything the close itself throws. Never throws.
void fail_room(RoomSimulation& room, std::string_view room_id, std::uint64_t now, std::string_view what) noexcept;

// Runs call(); true when it returned normally. An exception leaving it goes
// to fail_room (a non-standard one as "unknown exception") and gives false.
template <typename Call>
bool run_guarded(RoomSimulation& room, std::string_view room_id, std::uint64_t now, Call&& call) noexcept {
    try {
        call();
        return true;
    } catch (const std::exception& error) {
        fail_room(room, room_id, now, error.what());
    } catch (...) {
        fail_room(room, room_id, now, "unknown exception");
    }
    return false;
}

}  // namespace qz::net
