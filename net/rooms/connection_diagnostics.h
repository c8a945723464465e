#pragma once
// The pieces of the connection diagnostics that stand on their own: the
// issue and event texts of the records, the issue a seat shows, and the
// fingerprint that names a seat key in a record. Rooms::check_connection and
// Rooms::emit_diagnostic (connection_diagnostics.cpp) build the records on
// them.

#include <cstdint>
#include <string>
#include <string_view>

#include "net/byte_string.h"
#include "net/duel_records.h"
#include "net/rooms/room.h"

namespace qz::net {

// Issues beyond a move batch's own (room.h), in the order of precedence
// that connection_issue applies.
inline constexpr std::string_view kIssuePacketGap = "packet_gap";
inline constexpr std::string_view kIssueNoFreshMove = "no_fresh_move";
inline constexpr std::string_view kIssueNoDisplacement = "input_without_displacement";
inline constexpr std::string_view kIssuePhaseLocked = "phase_locked";
inline constexpr std::string_view kIssueRewindMissing = "rewind_missing";

// Events of a record that are not an issue.
inline constexpr std::string_view kEventRecovered = "recovered";
inline constexpr std::string_view kEventConnected = "connected";
inline constexpr std::string_view kEventSummary = "summary";
inline constexpr std::string_view kEventDisconnected = "disconnected";
inline constexpr std::string_view kEventTimeout = "timeout";

// The seat's issue at `now` with its still ticks already counted, first
// match wins: 32 or more ticks without a move batch, "packet_gap"; 32 or
// more without a fresh input (since the join at the earliest), the seat's
// input issue or else "no_fresh_move"; 64 or more still ticks,
// "input_without_displacement"; movement keys while the phase is loading,
// freeze or paused, "phase_locked"; a shot whose rewind was missing since
// the last record, "rewind_missing"; otherwise none (empty). The texts are
// static.
std::string_view connection_issue(const Seat& seat, DuelPhase phase, std::uint64_t now);

// What a record says of a seat key: the first 8 hex digits of its SHA-256
// digest, "00000000" for an all-zero key (no seat keys). One-way: nothing of
// the key itself.
std::string seat_key_fingerprint(const Bytes16& seat_key);

}  // namespace qz::net
