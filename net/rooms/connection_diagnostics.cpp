// Connection diagnostics: the per-seat check the step runs each simulated
// tick while a sink is installed, and the record a check or a departure
// hands to the sink. The seat counters they report are kept by the session
// datagrams and the step; each record resets the interval counters.
//
// A record names the seat's lobby seat key only by a one-way fingerprint,
// so that the movement logs never hold anything a ticket could be minted
// from.
#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/rooms/connection_diagnostics.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms_impl.h"
#include "server/hex_id.h"

namespace qz::net {
namespace {

using nlohmann::json;

// Ticks without a move batch, or without a fresh input, that count as a
// problem; the shortest spacing of two records about a change; the spacing
// of summaries.
constexpr std::uint64_t kGapTicks = 32;
constexpr std::uint64_t kStillLimitTicks = 64;
constexpr std::uint64_t kReportSpacingTicks = 32;
constexpr std::uint64_t kSummaryTicks = 1'280;
// Squared horizontal movement (m^2) below which a moving player stands still.
constexpr double kStillDistanceSquared = 1e-10;

std::uint64_t ticks_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::string seat_key_fingerprint(const Bytes16& seat_key) {
    if (all_zero(seat_key)) return "00000000";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(seat_key.data(), seat_key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length < 4) {
        return "00000000";
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(8, '0');
    for (std::size_t i = 0; i < 4; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return text;
}

std::string_view connection_issue(const Seat& seat, DuelPhase phase, std::uint64_t now) {
    const bool moving = seat.applied_axes[0] != 0 || seat.applied_axes[1] != 0;
    if (ticks_since(now, seat.last_packet_tick) >= kGapTicks) return kIssuePacketGap;
    if (ticks_since(now, std::max(seat.last_fresh_input_tick, seat.join_tick)) >= kGapTicks) {
        return seat.input_issue.empty() ? kIssueNoFreshMove : seat.input_issue;
    }
    if (seat.still_ticks >= kStillLimitTicks) return kIssueNoDisplacement;
    if (moving && (phase == DuelPhase::Loading || phase == DuelPhase::Freeze || phase == DuelPhase::Paused)) {
        return kIssuePhaseLocked;
    }
    if (seat.rewinds_missing > 0) return kIssueRewindMissing;
    return {};
}

void Rooms::Impl::check_connection(Room& room, std::size_t index, std::uint64_t now,
                                   const sim::MovementState& movement) {
    Seat& seat = room.seats[index];
    const DuelPhase phase = room.previous_duel_state.phase;
    const bool moving = seat.applied_axes[0] != 0 || seat.applied_axes[1] != 0;
    const double dx = movement.position.x - seat.position.x;
    const double dz = movement.position.z - seat.position.z;
    seat.still_ticks =
        moving && phase == DuelPhase::Fight && dx * dx + dz * dz < kStillDistanceSquared ? seat.still_ticks + 1 : 0;
    seat.position = movement.position;

    const std::string_view issue = connection_issue(seat, phase, now);
    // A seat without any record yet reports at its first check, whatever
    // the tick: the tick count starts at 0 with the server.
    const bool never_reported = seat.last_report_tick == 0;
    const std::uint64_t since_report = ticks_since(now, seat.last_report_tick);
    std::string_view event;
    if (never_reported) {
        seat.reported_issue = issue;
        event = issue.empty() ? kEventConnected : issue;
    } else if (issue == seat.reported_issue || since_report < kReportSpacingTicks) {
        if (since_report < kSummaryTicks) return;
        event = kEventSummary;
    } else {
        seat.reported_issue = issue;
        event = issue.empty() ? kEventRecovered : issue;
    }
    emit_diagnostic(room, index, now, event);
}

void Rooms::Impl::emit_diagnostic(Room& room, std::size_t index, std::uint64_t now, std::string_view event) {
    Seat& seat = room.seats[index];
    if (!diagnostics_sink || seat.endpoint.is_loopback_client()) return;
    const DuelStateMarks& state = room.previous_duel_state;
    json record{
        {"event", event},
        {"room", server::hex_id(room.id)},
        {"peer", seat.session_id},
        {"session", seat_key_fingerprint(room.seat_keys[index])},
        {"seat", index},
        {"tick", now},
        {"map", room.map},
        {"scene", room.simulation ? room.simulation->scene_id() : std::string_view()},
        {"round", state.round},
        {"phase", duel_phase_name(state.phase)},
        {"pingMs", seat.ping},
        {"packetAge", ticks_since(now, seat.last_packet_tick)},
        {"ackAge", ticks_since(now, std::max(seat.last_ack_tick, seat.join_tick))},
        {"maxGap", std::max(seat.max_gap, ticks_since(now, seat.last_packet_tick))},
        {"packets", seat.packets},
        {"sequenceGaps", seat.sequence_gaps},
        {"heldTicks", seat.held_ticks},
        {"late", seat.late},
        {"early", seat.early},
        {"missingAck", seat.missing_acknowledgements},
        {"wrongRound", seat.wrong_round},
        {"rewinds", seat.rewinds_missing},
        {"received", json::array({int{seat.received_axes[0]}, int{seat.received_axes[1]}})},
        {"applied", json::array({int{seat.applied_axes[0]}, int{seat.applied_axes[1]}})},
        {"position", json::array({seat.position.x, seat.position.y, seat.position.z})},
        {"stillTicks", seat.still_ticks},
        {"issue", seat.reported_issue},
    };
    if (seat.correction_report_sequence != 0) record["positionCorrections"] = seat.position_corrections;
    // The map and scene texts come from content; a stray byte is replaced
    // rather than thrown on.
    diagnostics_sink(record.dump(-1, ' ', false, json::error_handler_t::replace));

    seat.last_report_tick = now;
    seat.packets = 0;
    seat.sequence_gaps = 0;
    seat.late = 0;
    seat.early = 0;
    seat.missing_acknowledgements = 0;
    seat.wrong_round = 0;
    seat.max_gap = 0;
    seat.rewinds_missing = 0;
    seat.held_ticks = 0;
}

}  // namespace qz::net
