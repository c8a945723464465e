// Connection diagnostics: the per-seat check the step runs each simulated
// tick while a sink is installed, and the record a check or a departure
// hands to the sink. The seat counters they report are kept by the session
// datagrams and the step; the records themselves are not written yet, so
// both calls return without touching the seat.
#include "net/rooms/rooms_impl.h"

namespace qz::net {

void Rooms::Impl::check_connection(Room& /*room*/, std::size_t /*seat*/, std::uint64_t /*now*/,
                                   const sim::MovementState& /*movement*/) {}

void Rooms::Impl::emit_diagnostic(Room& room, std::size_t seat, std::uint64_t /*now*/, std::string_view /*event*/) {
    if (!diagnostics_sink || room.seats[seat].endpoint.is_loopback_client()) return;
}

}  // namespace qz::net
