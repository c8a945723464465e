/*
 * Drives the server at a fixed tick rate by waiting for each deadline, then running console,
 * sockets, scene polling and room stepping in sequence. Game replies and room output go through a
 * callback that queues into one send batch, which is flushed after the game socket pass and again
 * after the rooms step. The count of completed ticks ties this together: it picks the deadline,
 * numbers the tick and keys the cached status text.
 */
#include "server/tick_loop.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

#include "server/hex_id.h"
#include "server/stop_signal.h"
#include "server/tick_clock.h"

namespace qz::server {

TickLoop::TickLoop(Parts parts, ConsoleInput console, std::ostream& out)
    : parts_(parts), console_(console), out_(out), loop_start_(monotonic_ns()), game_batch_(parts_.game),
      receive_batch_(kReceiveBatchSlots, kReceiveBufferSize) {
    // Left at 0, the window would be reported at the very first tick.
    health_.nextReport = loop_start_ + kTickHealthIntervalNs;
    // This callback and the game send callback capture this, so the loop must stay at its address
    // while they are in use.
    status_builder_ = [this] { return build_status(); };
    send_game_ = [this](net::UdpEndpoint to, net::ByteView bytes) { game_batch_.queue(to, bytes); };
    if (parts_.admin != nullptr) {
        net::UdpSocket& admin = *parts_.admin;
        send_admin_ = [&admin](net::UdpEndpoint to, net::ByteView bytes) { admin.send(to, bytes); };
    }
}

TickLoop::TickLoop(Parts parts) : TickLoop(parts, ConsoleInput(), std::cout) {}

void TickLoop::run() {
    while (!stop_requested()) {
        if (!run_tick()) return;
    }
    if (!profile_printed_) profile_.print(out_);
}

std::string TickLoop::build_status() const {
    const std::vector<RejectedScene> rejected = parts_.maps.rejected_scenes();
    std::vector<StatusScene> scenes;
    scenes.reserve(rejected.size());
    for (const RejectedScene& scene : rejected) scenes.push_back({scene.id, scene.map, scene.reason});
    // loop_start_ counts nanoseconds of the clock that steady_clock reads, so it converts directly
    // into a time point.
    const auto start = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(loop_start_));
    return status_text(parts_.settings,
                       StatusFigures{completed_, uptime_seconds(start, std::chrono::steady_clock::now()),
                                     parts_.rooms.room_count(), scenes});
}

const std::string& TickLoop::status() { return status_cache_.text(completed_, status_builder_); }

bool TickLoop::run_console() {
    const std::vector<std::string> lines = console_.poll();
    if (lines.empty()) return true;
    for (const std::string& line : lines) {
        // Lines polled after a "stop" in the same batch are dropped.
        if (line == "stop") {
            out_ << std::flush;
            profile_.print(out_);
            profile_printed_ = true;
            return false;
        }
        // One write per line: the map cache's load task prints on the same
        // stream, and a single write is never interleaved with another.
        if (line == "status") {
            out_ << status() + '\n';
        } else if (line == "help") {
            out_ << "Commands: status, stop, help\n";
        } else {
            out_ << "Unknown command. Type help.\n";
        }
    }
    out_ << std::flush;
    return true;
}

bool TickLoop::run_tick() {
    last_.deadline = tick_deadline(loop_start_, completed_);
    last_.start = wait_until(last_.deadline);
    // Leaving here skips the increment below, so the stopped tick is not counted and last_.end
    // still belongs to the tick before.
    if (!run_console()) return false;

    const std::uint64_t tick = completed_;
    // Clamped before the unsigned cast, which would turn -1 into 18446744073709551615.
    const auto unix_now = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_seconds(), 0));
    std::uint32_t lobby_budget = kLobbyBudget;
    GamePassContext pass{parts_.settings, lobby_budget,  parts_.rooms,    tick,
                         unix_now,        send_game_,    status_cache_,   status_builder_};
    drain_game_socket(parts_.game, receive_batch_, game_datagram_budget(parts_.rooms.session_count()), pass);
    game_batch_.flush();
    if (parts_.admin != nullptr) drain_admin_socket(*parts_.admin, receive_batch_, parts_.rooms, tick, send_admin_);
    parts_.maps.poll_scenes();
    if (parts_.profileRoomTicks && parts_.rooms.session_count() > 0) {
        const ProfileSample before = profile_sample();
        const std::uint64_t stepped = parts_.rooms.step(tick, send_game_);
        game_batch_.flush();  // the sending stays part of the rooms' cost
        profile_.add(before, stepped);
        profile_.note_room_bytes(parts_.rooms.room_bytes());
    } else {
        parts_.rooms.step(tick, send_game_);
        game_batch_.flush();
    }

    last_.end = monotonic_ns();
    ++completed_;
    // completed_ is already raised, so this is the next tick's deadline. A tick that starts 3 ms
    // late and works 5 ms ends 8 ms after its own deadline, past 7.8125 ms, and counts as late.
    health_.record(last_.start, last_.end, tick_deadline(loop_start_, completed_));
    health_.report_if_due(last_.end, out_);
    return true;
}

}  // namespace qz::server
