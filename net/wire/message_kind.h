#pragma once
// Message kinds: the byte after the header magic. Kinds 8 to 23 belong to the
// lobby protocol (magic "QZ3"), the other valid kinds to the game protocol
// (magic "QZ20"). 0, 31, 32 and 34 to 255 are invalid everywhere.

#include <cstddef>
#include <cstdint>

namespace qz::net {

enum class MessageKind : std::uint8_t {
    Hello = 1,
    Cookie = 2,
    Join = 3,
    Welcome = 4,
    Moves = 5,
    Snapshot = 6,
    Leave = 7,
    LobbyHello = 8,
    LobbyCookie = 9,
    CreateRoom = 10,
    RoomCreated = 11,
    FindRoom = 12,
    RoomAnswer = 13,
    RoomStatus = 14,
    RoomStatusReply = 15,
    FinishRoom = 16,
    ChangeMap = 17,
    RefreshScenes = 18,
    CreateFailed = 19,
    GetResult = 20,
    ResultReply = 21,
    ListRooms = 22,
    RoomList = 23,
    Scoreboard = 24,
    PodCommand = 25,
    LinkedSnapshot = 26,
    PlayerName = 27,
    AgentChoice = 28,
    SeatState = 29,
    ClientBlob = 30,
    CorrectionReport = 33,
};

constexpr std::uint8_t kind_byte(MessageKind kind) { return static_cast<std::uint8_t>(kind); }

constexpr bool wire_kind_valid(std::uint8_t kind) {
    return (kind >= 1 && kind <= 30) || kind == 33;
}

constexpr bool wire_kind_is_lobby(std::uint8_t kind) { return kind >= 8 && kind <= 23; }

constexpr bool wire_kind_is_game(std::uint8_t kind) {
    return wire_kind_valid(kind) && !wire_kind_is_lobby(kind);
}

// Header length of a valid kind: 4 for lobby kinds, 5 for game kinds.
constexpr std::size_t wire_header_length(std::uint8_t kind) {
    return wire_kind_is_lobby(kind) ? 4 : 5;
}

// The largest datagram any reader accepts.
inline constexpr std::size_t kWireMaxDatagram = 1024;

}  // namespace qz::net
