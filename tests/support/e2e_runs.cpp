/*
 * Runs a real server process under a load of scripted players and gathers figures about it.
 * run_room_load makes the rooms through the lobby, seats one player in each, lets them play while
 * it reads the server's output, then stops both sides and works out the results. run_hostile wraps
 * the same run and sends its traffic through a hook that fires once the joining phase is over. The
 * describe functions turn the figures into lines of text. The order matters: live figures are
 * taken before the players stop, and the server's closing lines are read after it has exited.
 */
#include "tests/support/e2e_runs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/core_split.h"
#include "tests/support/seat_fleet.h"

namespace qz::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Formats with a set number of decimals, where std::to_string would give six: 0.12345 becomes
// "0.123".
std::string fixed(double value, int decimals = 3) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "Tick health: average A ms, max M ms, late L of T"
TickHealthLine read_health(const std::string& line) {
    // The whole line is kept as text because run_room_load later compares it to tell which lines
    // it has already taken. When the scan stops early, the fields from that point on keep their
    // defaults.
    TickHealthLine health;
    health.text = line;
    std::sscanf(line.c_str(), "Tick health: average %lf ms, max %lf ms, late %lu of %lu", &health.average_ms,
                &health.max_ms, &health.late, &health.ticks);
    return health;
}

// Returns a copy of the first matching line without its newline. A last piece with no newline
// after it is not looked at, so a half-written line cannot match.
std::optional<std::string> line_starting(const std::string& text, std::string_view prefix) {
    for (std::size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
        if (std::string_view(text).substr(start, lf - start).starts_with(prefix)) return text.substr(start, lf - start);
    }
    return std::nullopt;
}

// The rooms, made by several backends at once (each waits for its own
// replies; the server takes 16 lobby datagrams a tick).
std::vector<net::Bytes16> create_rooms(LobbyServer& server, const RoomLoadOptions& options, std::uint32_t count) {
    LobbyCreate create;
    create.map = options.map;
    create.mode = "duels";
    create.bot_rank = options.bot_rank;
    if (options.freeze_ticks) create.freeze = *options.freeze_ticks;
    if (options.time_limit_ticks) create.time_limit = *options.time_limit_ticks;

    // At least one backend and no more than there are rooms: 8 backends for 3 rooms become 3, and
    // a count of 0 gives one backend with nothing to do.
    const std::size_t backends = std::max<std::size_t>(1, std::min<std::size_t>(options.lobby_backends, count));
    std::vector<std::future<std::vector<net::Bytes16>>> parts;
    for (std::size_t b = 0; b < backends; ++b) {
        // The remainder goes to the first backends, one room more apiece: 10 rooms over 4 backends
        // are shared out as 3, 3, 2, 2.
        const std::uint32_t share = count / backends + (b < count % backends ? 1 : 0);
        // The request is captured by copy and the server by reference. The reference holds even
        // when an exception leaves this function, since the destructor of a future from std::async
        // waits for its task.
        parts.push_back(std::async(std::launch::async, [&server, create, share] {
            TestLobbyBackend lobby(server.secret(), server.admin());
            std::vector<net::Bytes16> ids;
            for (std::uint32_t i = 0; i < share; ++i) {
                const std::optional<LobbyReply> reply =
                    lobby.create_room(create, 100, [] { std::this_thread::sleep_for(40ms); });
                // No reply, a reply of another kind and an all-zero room id count as failures
                // alike. The exception is kept in the future and comes out of part.get() on the
                // calling thread, so a run does not go on with fewer rooms than asked for.
                if (!reply || reply->kind != net::kind_byte(net::MessageKind::RoomCreated) ||
                    reply->id() == net::Bytes16{}) {
                    throw std::runtime_error("a create request got no room");
                }
                ids.push_back(reply->id());
            }
            return ids;
        }));
    }
    std::vector<net::Bytes16> ids;
    // Collected in backend order, not in the order in which the server made the rooms.
    for (auto& part : parts) {
        for (const net::Bytes16& id : part.get()) ids.push_back(id);
    }
    return ids;
}

// Asks the lobby for every room's status: {rooms waiting for a player to
// come back (a seat timed out: the reconnect deadline runs), rooms not live
// or not answered}.
std::pair<std::uint32_t, std::uint32_t> read_back_rooms(LobbyServer& server, const std::vector<net::Bytes16>& rooms,
                                                        std::size_t backends) {
    // Clamped as in create_rooms, so an empty room list still gives a stride of 1 below; a stride
    // of 0 would never advance.
    backends = std::max<std::size_t>(1, std::min(backends, rooms.size()));
    std::vector<std::future<std::pair<std::uint32_t, std::uint32_t>>> parts;
    for (std::size_t b = 0; b < backends; ++b) {
        parts.push_back(std::async(std::launch::async, [&server, &rooms, b, backends] {
            TestLobbyBackend lobby(server.secret(), server.admin());
            std::pair<std::uint32_t, std::uint32_t> counts{0, 0};
            // The backends take turns through the list: with 10 rooms and 4 backends, backend 1
            // reads rooms 1, 5 and 9. No room is asked twice, and the threads share the list
            // without a lock because they just read it.
            for (std::size_t i = b; i < rooms.size(); i += backends) {
                const std::optional<LobbyRoomStatus> status = lobby.room_status(rooms[i]);
                // Liveness is tested first, so a room lands in one of the two counts at most. A
                // deadline of 0xFFFFFFFF stands for none running, and such a live room is in
                // neither.
                if (!status || !status->live) {
                    ++counts.second;
                } else if (status->ticks_to_deadline != 0xFFFFFFFFu) {
                    ++counts.first;
                }
            }
            return counts;
        }));
    }
    std::pair<std::uint32_t, std::uint32_t> total{0, 0};
    for (auto& part : parts) {
        const auto counts = part.get();
        total.first += counts.first;
        total.second += counts.second;
    }
    return total;
}

}  // namespace

// Goes through the run in stages: server, rooms, players, joining, the hostile hook, play, live
// figures, shutdown, and the figures that need the server's complete output. The locals are
// destroyed in reverse, so the fleet goes before the capture log, the CPU split and the server
// that its seats refer to. The hook is optional and runs on the calling thread.
RoomLoadFigures run_room_load(const RoomLoadOptions& options,
                              const std::function<void(LobbyServer&, const CaptureLog&)>& hostile) {
    const auto say = [&](const std::string& line) {
        if (options.progress) options.progress(line);
    };
    RoomLoadFigures figures;
    figures.rooms = options.rooms;

    LobbyServerOptions server_options;
    // At least 1, because the first room below is made even when options.rooms is 0.
    server_options.max_rooms = std::max<std::uint32_t>(options.rooms, 1);
    server_options.profile_room_ticks = options.profile_room_ticks;
    LobbyServer server(server_options);
    say("server ready: game port " + std::to_string(server.game().port) + ", admin port " +
        std::to_string(server.admin().port));
    std::optional<CoreSplit> split;
    if (options.server_core_apart) {
        // Done before the fleet exists: threads inherit the CPU set of the thread that starts
        // them, so the players' threads stay off the server's CPU.
        split.emplace(server.pid());
        if (split->server_cpu() >= 0) {
            say("server on CPU " + std::to_string(split->server_cpu()) + ", the players on the other " +
                std::to_string(split->other_cpus()));
        } else {
            say("server and players share the CPUs (fewer than two, or the kernel refused)");
        }
    }

    // The first room loads the map and builds the rules; memory per room is
    // counted from there.
    std::vector<net::Bytes16> rooms = create_rooms(server, options, 1);
    // Read between the first room and the others, as the baseline for kib_per_room.
    figures.rss_first_room_kib = server.resident_kib();
    if (options.rooms > 1) {
        for (const net::Bytes16& id : create_rooms(server, options, options.rooms - 1)) rooms.push_back(id);
    }
    say(std::to_string(rooms.size()) + " rooms made");

    // Declared before the fleet so that it outlives the seats holding a pointer to it.
    CaptureLog captures;
    const net::BotProfile player = sample_bot_profile(options.player_rank);
    SeatFleet fleet(sample_collision(), options.seats_per_group);
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        auto seat = std::make_unique<UdpSeat>(server.game(), server.mint_ticket(rooms[i]), player,
                                              static_cast<std::uint32_t>(1'000 + i));
        // A handshake begun again gets a newly minted ticket. The room id is copied into the
        // callback, which can run long after this loop has ended.
        seat->retry_handshakes([&server, room = rooms[i]] { return server.mint_ticket(room); });
        if (options.capture) seat->capture_into(&captures);
        fleet.add(std::move(seat));
    }
    const Clock::time_point fleet_start = Clock::now();
    fleet.start();

    // Every player in: welcomed and holding a snapshot. A server that cannot
    // keep its schedule takes its time; past the patience the run goes on
    // with the players that are in, and says so.
    const double patience = std::max(60.0, rooms.size() / 8.0);
    for (;;) {
        std::uint32_t in = 0;
        // The bool adds 0 or 1. A connection alone is not enough: the seat must also have had a
        // snapshot, which shows that its room is being played.
        fleet.for_each([&](std::size_t, UdpSeat& seat) { in += seat.connected() && seat.record().snapshots > 0; });
        figures.joined = in;
        if (in == rooms.size()) break;
        // The patience is one second per eight rooms but at least 60: up to 480 rooms wait 60 s,
        // and 800 rooms wait 100 s.
        if (seconds_since(fleet_start) > patience) {
            say("only " + std::to_string(in) + " of " + std::to_string(rooms.size()) + " players got in after " +
                fixed(patience, 0) + " s; playing on with them");
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    const Clock::time_point loaded = Clock::now();
    figures.join_seconds = std::chrono::duration<double>(loaded - fleet_start).count();
    say("every player in after " + fixed(figures.join_seconds, 2) + " s");
    // Only the loaded time counts for lateness.
    fleet.for_each([](std::size_t, UdpSeat& seat) { seat.record().arrival_offsets_ns.clear(); });
    // The tick number and the CPU time are read one after the other here and again at the end, so
    // that both differences cover nearly the same span. The hostile hook lies inside that span, so
    // its cost to the server counts in the CPU figure.
    const std::optional<nlohmann::json> status_start = server.query_status();
    const std::uint64_t cpu_start = server.tick_thread_cpu_ns();

    // Returns before the play clock below is set, so options.seconds of play follow on top of the
    // time the hook took.
    if (hostile) hostile(server, captures);

    // Play, reading the server's lines as they come.
    std::size_t read_offset = 0;
    const auto take_health = [&](std::chrono::milliseconds wait) {
        server.read_output(wait);
        for (const std::string& line : server.output_lines("Tick health:", read_offset)) {
            TickHealthLine health = read_health(line);
            health.seconds_after_load = seconds_since(loaded);
            // The time is taken when the line is read. A line that comes 45 s after loading may
            // still cover part of the joining phase, so it is not marked as a whole window.
            health.fully_loaded = health.seconds_after_load >= 60.0;
            say(line + (health.fully_loaded ? "   (a whole window under load)" : ""));
            figures.health.push_back(std::move(health));
        }
    };
    const Clock::time_point play_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                            std::chrono::duration<double>(options.seconds));
    while (Clock::now() < play_until) {
        // Waits a second at most, so that lines get their time soon after they come. The cast to
        // milliseconds drops the fraction, and the added 1 ms keeps the last wait from being zero:
        // with 0.4 ms left it waits 1 ms and does not spin.
        take_health(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<Clock::duration>(play_until - Clock::now(), 1s)) + 1ms);
    }
    // A short run may end before a whole window has gone by. This keeps the players going until
    // such a line comes, but starts no further wait once 200 s have passed since loading.
    if (options.full_health_window) {
        const auto has_full = [&] {
            return std::any_of(figures.health.begin(), figures.health.end(),
                               [](const TickHealthLine& h) { return h.fully_loaded; });
        };
        while (!has_full() && seconds_since(loaded) < 200) take_health(1s);
    }

    // The figures of the loaded time, before anything is taken down.
    const std::uint64_t cpu_end = server.tick_thread_cpu_ns();
    const std::optional<nlohmann::json> status_end = server.query_status();
    figures.played_seconds = seconds_since(loaded);
    figures.rss_loaded_kib = server.resident_kib();
    // Asked while the players are still running. Once the fleet stops, seats would fall silent and
    // their rooms would begin to wait for them, which would spoil the count.
    const auto [waiting, unanswered] = read_back_rooms(server, rooms, options.lobby_backends);
    figures.rooms_waiting = waiting;
    figures.rooms_unanswered = unanswered;
    figures.game_socket_drops = server.socket_drops(server.game().port);
    figures.admin_socket_drops = server.socket_drops(server.admin().port);
    // Stopped before the timing and the seat records are read, so that they no longer change under
    // the code below.
    fleet.stop();
    figures.fleet = fleet.timing();
    if (status_start && status_end) {
        figures.server_ticks = (*status_end)["tick"].get<std::uint64_t>() - (*status_start)["tick"].get<std::uint64_t>();
    }
    // Without both status replies the tick count stays unset, and the check avoids a division by
    // zero. As an example, 3,600,000,000 ns over 6,000 ticks and 100 rooms is 6,000 ns per room
    // tick.
    if (figures.server_ticks != 0 && !rooms.empty()) {
        figures.tick_cpu_ns_per_room_tick = static_cast<double>(cpu_end - cpu_start) /
                                            (static_cast<double>(figures.server_ticks) * static_cast<double>(rooms.size()));
    }
    // The first room is left out of the growth and of the divisor: from 40,000 KiB with one room
    // to 90,000 KiB with 101 rooms is 500 KiB per room. The second test keeps the subtraction from
    // going below zero when memory did not grow.
    if (rooms.size() > 1 && figures.rss_loaded_kib > figures.rss_first_room_kib) {
        figures.kib_per_room = static_cast<double>(figures.rss_loaded_kib - figures.rss_first_room_kib) /
                               static_cast<double>(rooms.size() - 1);
    }
    // Holds pointers into the seats, which the fleet keeps alive until this function returns.
    std::vector<const SeatRecord*> records;
    fleet.for_each([&](std::size_t, UdpSeat& seat) {
        figures.connected += seat.connected();
        figures.closed += seat.closed();
        figures.handshake_retries += seat.record().handshake_retries;
        figures.snapshots += seat.record().snapshots;
        figures.rounds += seat.record().results.size();
        figures.max_gap_ns = std::max(figures.max_gap_ns, seat.record().max_gap_ns);
        records.push_back(&seat.record());
    });
    figures.lateness = snapshot_lateness(records);

    // The server is stopped before its output is searched, so that what it prints on the way out
    // is there to be found.
    figures.exit_code = server.stop();
    figures.server_err = server.process().err();
    const std::string& out = server.process().out();
    figures.profile_line = line_starting(out, "Room tick profile: ");
    figures.bytes_line = line_starting(out, "Duel room object bytes: ");
    if (figures.profile_line) {
        // Scanned into local variables whose type fits the %llu conversions. If the line ends
        // early, peak is still 0 and that is what gets stored.
        unsigned long long room_ticks = 0;
        unsigned long long peak = 0;
        std::sscanf(figures.profile_line->c_str(),
                    "Room tick profile: %llu room ticks, mean wall %lf us, mean thread CPU cycles %lf, process peak RSS "
                    "%llu KiB",
                    &room_ticks, &figures.step_wall_us_per_room_tick, &figures.step_cpu_ns_per_room_tick, &peak);
        figures.peak_rss_kib = peak;
    }
    // Health lines printed after the last look (at shutdown none are).
    for (std::size_t start = 0, lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
        const std::string line = out.substr(start, lf - start);
        if (!line.starts_with("Tick health:")) continue;
        // A line is known by its full text, so one already taken during play is not added again.
        // Those added here keep the load time and window flag that read_health gave them, since it
        // is not known when they came.
        if (std::none_of(figures.health.begin(), figures.health.end(),
                         [&](const TickHealthLine& h) { return h.text == line; })) {
            figures.health.push_back(read_health(line));
        }
    }
    return figures;
}

// Reuses the room load and does its own work in the hook, where the server's ports and secret
// exist and the joining phase is over. The hook fills figures by reference while run_room_load is
// still running; the load figures are assigned when it returns.
HostileRunFigures run_hostile(const HostileRunOptions& options) {
    HostileRunFigures figures;
    RoomLoadOptions load = options.load;
    // Forced on whatever the caller chose, because HostileTraffic is built on the datagrams the
    // seats capture.
    load.capture = true;
    figures.load = run_room_load(load, [&](LobbyServer& server, const CaptureLog& captures) {
        HostileTraffic traffic({server.game(), server.admin(), server.secret()}, captures, options.seed);
        const Clock::time_point start = Clock::now();
        if (load.progress) {
            load.progress("hostile traffic: " + std::to_string(options.datagrams) + " datagrams at " +
                          fixed(options.rate, 0) + " per second");
        }
        traffic.run(options.datagrams, options.rate);
        figures.hostile_seconds = seconds_since(start);
        figures.counts = traffic.counts();
        // Asked straight after the last datagram, to show whether the server still answers before
        // ordinary play goes on.
        figures.status_answered = server.query_status().has_value();
        if (load.progress) load.progress("hostile traffic done in " + fixed(figures.hostile_seconds, 2) + " s");
    });
    return figures;
}

std::vector<std::string> describe(const RoomLoadFigures& f) {
    std::vector<std::string> lines;
    // The rate is worked out here, with 0 in place of a division when no time was played: 6,000
    // ticks in 100 s print as 60.0 a second.
    lines.push_back("rooms " + std::to_string(f.rooms) + ", players in " + std::to_string(f.joined) + " after " +
                    fixed(f.join_seconds, 2) + " s (handshakes begun again " + std::to_string(f.handshake_retries) +
                    "), then " + fixed(f.played_seconds, 1) + " s of play (" + std::to_string(f.server_ticks) +
                    " server ticks, " + fixed(f.played_seconds > 0 ? f.server_ticks / f.played_seconds : 0, 1) +
                    " a second); at the end connected " + std::to_string(f.connected) + ", given up " +
                    std::to_string(f.closed));
    lines.push_back("snapshots taken " + std::to_string(f.snapshots) + ", round results seen " +
                    std::to_string(f.rounds));
    // Lateness is held in nanoseconds and divided by 1e6 for milliseconds, so 2,500,000 prints as
    // 2.500.
    lines.push_back("snapshot lateness behind each player's earliest: p50 " + fixed(f.lateness.p50_ns / 1e6) +
                    " ms, p99 " + fixed(f.lateness.p99_ns / 1e6) + " ms, max " + fixed(f.lateness.max_ns / 1e6) +
                    " ms over " + std::to_string(f.lateness.samples) + " snapshots; longest silence " +
                    fixed(f.max_gap_ns / 1e6) + " ms");
    for (const TickHealthLine& health : f.health) {
        lines.push_back(health.text + (health.fully_loaded ? "   (a whole window under load)" : ""));
    }
    if (f.profile_line) lines.push_back(*f.profile_line);
    if (f.bytes_line) lines.push_back(*f.bytes_line);
    lines.push_back("tick thread CPU per room tick, idle spin included: " + fixed(f.tick_cpu_ns_per_room_tick, 0) +
                    " ns");
    lines.push_back("resident memory: " + std::to_string(f.rss_first_room_kib) + " KiB with one room, " +
                    std::to_string(f.rss_loaded_kib) + " KiB loaded: " + fixed(f.kib_per_room, 1) + " KiB per room");
    lines.push_back("rooms read back through the lobby: " + std::to_string(f.rooms_waiting) +
                    " waiting for a player to come back, " + std::to_string(f.rooms_unanswered) +
                    " not live or not answered");
    lines.push_back("server socket drops (receive buffer full): game " + std::to_string(f.game_socket_drops) +
                    ", admin " + std::to_string(f.admin_socket_drops));
    // Tells how well the players' own threads kept time. Many late ticks here mean that the
    // lateness above may come from this process and not from the server.
    lines.push_back("this process: " + std::to_string(f.fleet.late_ticks) + " of " + std::to_string(f.fleet.ticks) +
                    " player-group ticks late, longest pass " + fixed(f.fleet.max_pass_ns / 1e6) + " ms");
    lines.push_back("server exit code " + std::to_string(f.exit_code));
    return lines;
}

// Puts the hostile counts first and then the lines of the room load beneath them.
std::vector<std::string> describe(const HostileRunFigures& f) {
    std::vector<std::string> lines;
    lines.push_back("hostile datagrams sent " + std::to_string(f.counts.total_sent()) + " in " +
                    fixed(f.hostile_seconds, 2) + " s (raw socket " + (f.counts.raw_socket ? "yes" : "no") +
                    ", port 0 reaches a socket " + (f.counts.port_zero_arrives ? "yes" : "no") + ")");
    // The kind's number is also the index into the count arrays. Sent and answered are printed
    // even when they are 0, cookie replies and skips just when there were some.
    for (std::size_t k = 0; k < kHostileKindCount; ++k) {
        lines.push_back("  " + std::string(hostile_kind_name(static_cast<HostileKind>(k))) + ": sent " +
                        std::to_string(f.counts.sent[k]) + ", answered " + std::to_string(f.counts.answers[k]) +
                        (f.counts.cookies[k] != 0 ? ", cookie replies " + std::to_string(f.counts.cookies[k]) : "") +
                        (f.counts.skipped[k] != 0 ? ", skipped " + std::to_string(f.counts.skipped[k]) : ""));
    }
    lines.push_back("  sends the kernel refused " + std::to_string(f.counts.send_failures));
    lines.push_back(std::string("status query answered right after: ") + (f.status_answered ? "yes" : "no"));
    // The argument's type picks the room load overload, so this is not recursion. The returned
    // vector lives until the loop ends, which lets its strings be moved out.
    for (std::string& line : describe(f.load)) lines.push_back(std::move(line));
    return lines;
}

}  // namespace qz::test
