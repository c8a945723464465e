// quorel_e2e: the server end to end, from outside, over UDP on 127.0.0.1.
// It starts the quorel_server of this build in a working folder of its own
// (copies of data/ and assets-local/, a lobby secret file, a settings file),
// drives it as a lobby backend and as players do, and prints what happened.
//
//   quorel_e2e watch [--rank R] [--player R] [--rounds N] [--time-limit S] [--map M]
//       One duel between a scripted player and the server's bot of rank R,
//       round by round, then its result as the lobby and the duel history
//       file give it back.
//   quorel_e2e load [--rooms N] [--seconds S]
//       N bot rooms (256), each with a scripted player, for S seconds (60)
//       and until a tick-health line covers a whole minute of the load.
//   quorel_e2e hostile [--datagrams N] [--rate R] [--rooms N]
//       N hostile datagrams (1,000,000) at R per second (50,000) at both
//       ports while N rooms (32) play.
//   quorel_e2e capacity [--seconds S] [--levels 64,256,1024]
//       The room-tick cost and memory per room at 64, 256 and 1,024 rooms
//       (or the levels given), S seconds (30) each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/duel_records.h"
#include "server/hex_id.h"
#include "tests/support/e2e_runs.h"
#include "tests/support/lobby_server.h"
#include "tests/support/seat_fleet.h"

namespace {

using namespace qz;
using namespace std::chrono_literals;

// Reaches the user in two ways: main prints it and returns 2 when the command is missing or
// unknown, while Arguments throws it as an exception text, which main prints before returning 1.
constexpr const char* kUsage =
    "usage: quorel_e2e watch [--rank R] [--player R] [--rounds N] [--time-limit SECONDS] [--map M]\n"
    "       quorel_e2e load [--rooms N] [--seconds S]\n"
    "       quorel_e2e hostile [--datagrams N] [--rate PER_SECOND] [--rooms N]\n"
    "       quorel_e2e capacity [--seconds S] [--levels 64,256,1024]\n";

// --name value pairs after the command.
class Arguments {
public:
    // The index first skips the program name and the command. A name needs its two dashes and a
    // following word, which is taken as the value whatever it looks like: in --rooms --seconds the
    // value of rooms is the text --seconds. When a name is repeated, the last value wins.
    Arguments(int argc, char** argv, int first) {
        for (int i = first; i < argc; ++i) {
            const std::string name = argv[i];
            if (!name.starts_with("--") || i + 1 >= argc) throw std::invalid_argument(kUsage);
            values_[name.substr(2)] = argv[++i];
        }
    }
    std::string text(const std::string& name, const std::string& fallback) {
        used_.push_back(name);
        const auto found = values_.find(name);
        return found == values_.end() ? fallback : found->second;
    }
    // An absent option and an empty value both give the fallback. Callers that cast the result to
    // an integer drop its fraction, so --rounds 2.7 plays 2 rounds and 0.5 becomes 0, which watch
    // rejects.
    double number(const std::string& name, double fallback) {
        const std::string value = text(name, "");
        if (value.empty()) return fallback;
        std::size_t used = 0;
        const double parsed = std::stod(value, &used);
        // std::stod stops at the first character it cannot use, so 12x parses as 12 with used at 2
        // and is refused for its leftover. The negated comparison refuses NaN as well as negative
        // numbers. Text without any number makes std::stod throw by itself.
        if (used != value.size() || !(parsed >= 0)) throw std::invalid_argument("--" + name + " needs a number");
        return parsed;
    }
    void check() const {
        for (const auto& [name, value] : values_) {
            if (std::find(used_.begin(), used_.end(), name) == used_.end()) {
                throw std::invalid_argument("unknown option --" + name + "\n" + kUsage);
            }
        }
    }

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> used_;
};

// std::endl flushes, so a line shows at once even through a pipe. The load runs take this function
// as their progress callback.
void print(const std::string& line) { std::cout << line << std::endl; }

// Durations count 128 ticks per second: 320 ticks give 2.50 s.
std::string seconds_text(std::uint64_t ticks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ticks) / 128.0);
    return text;
}

// Index 0 of each pair is the player and index 1 the bot. Damage arrives in hundredths, so 15000
// prints as 150, and the hits are summed over the three zones. A limit of 0 leaves out the "of N"
// part.
std::string round_line(const net::DuelResult& round, std::uint16_t limit, const std::array<std::uint32_t, 2>& score) {
    std::string winner = round.winner == 0 ? "no winner" : round.winner == 1 ? "the player wins" : "the bot wins";
    char damage[64];
    std::snprintf(damage, sizeof damage, "damage %.0f / %.0f", round.damage[0] / 100.0, round.damage[1] / 100.0);
    std::string line = "Round " + std::to_string(round.round);
    if (limit != 0) line += " of " + std::to_string(limit);
    line += " (scene " + round.scene + "): " + winner + " by " + std::string(net::duel_end_reason_name(round.reason)) +
            " after " + seconds_text(round.duration) + ", " + damage + ", hits " +
            std::to_string(round.shots[0].zoneHits[0] + round.shots[0].zoneHits[1] + round.shots[0].zoneHits[2]) +
            " / " +
            std::to_string(round.shots[1].zoneHits[0] + round.shots[1].zoneHits[1] + round.shots[1].zoneHits[2]) +
            "; score " + std::to_string(score[0]) + "-" + std::to_string(score[1]);
    return line;
}

// The steps depend on each other: server, room, ticket for that room, seat, polling until the duel
// is complete, finishing through the lobby, then stopping the seat and the server. The exit code
// tells whether a room was granted and the server ended with code 0, not who won.
int watch(Arguments& arguments) {
    const std::string rank = arguments.text("rank", "skilled");
    const std::string player_rank = arguments.text("player", "skilled");
    const auto rounds = static_cast<std::uint32_t>(arguments.number("rounds", 5));
    const double time_limit = arguments.number("time-limit", 0);
    const std::string map = arguments.text("map", "atrium");
    arguments.check();
    if (rounds == 0) throw std::invalid_argument("--rounds must be at least 1");

    test::LobbyServerOptions options;
    // The number of rounds is a server option and not part of the room request below, so it has to
    // be set before the server is constructed.
    options.scene_limit = rounds;
    print("Starting quorel_server ...");
    test::LobbyServer server(options);
    print("Server ready: game port " + std::to_string(server.game().port) + ", admin port " +
          std::to_string(server.admin().port) + ", working folder " + server.path().string());

    test::LobbyCreate create;
    create.map = map;
    create.mode = "duels";
    create.bot_rank = rank;
    // The request takes ticks: 90 seconds become 11,520. With 0 the field keeps its default.
    if (time_limit > 0) create.time_limit = static_cast<std::uint32_t>(time_limit * 128);
    const std::optional<net::Bytes16> room = server.create_room_id(create);
    if (!room) {
        std::cerr << "The lobby got no room.\n" << server.process().err();
        return 1;
    }
    print("Room " + server::hex_id(*room) + " on " + map + ": a scripted player of rank " + player_rank +
          " against the server's bot of rank " + rank + ", " + std::to_string(rounds) + " rounds");

    test::SeatFleet fleet(test::sample_collision(), 1);
    // The ticket is minted for the room just created, so the seat cannot be built before the lobby
    // has its room id.
    fleet.add(std::make_unique<test::UdpSeat>(server.game(), server.mint_ticket(*room),
                                              test::sample_bot_profile(player_rank), 1));
    fleet.start();

    // What the polling has already reported: shown counts the printed results, phase is the last
    // phase seen, round_started the last round announced. They live outside the loop so that each
    // poll prints just what is new.
    std::size_t shown = 0;
    net::DuelPhase phase = net::DuelPhase::Waiting;
    std::uint32_t round_started = 0;
    bool complete = false;
    bool joined = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    while (!complete && std::chrono::steady_clock::now() < give_up) {
        // A phase that begins and ends between two polls goes unprinted, but a result does not,
        // because results are read from a list by position.
        std::this_thread::sleep_for(50ms);
        fleet.with_seat(0, [&](test::UdpSeat& seat) {
            const test::SeatRecord& record = seat.record();
            if (!joined && seat.connected()) {
                joined = true;
                print("Joined as seat " + std::to_string(seat.client().own_seat()) + ", session " +
                      std::to_string(seat.client().session_id()));
            }
            if (seat.closed()) {
                print("The player's client gave up: no snapshot for 5 s.");
                // The return below leaves only the lambda; this flag is what ends the loop.
                complete = true;
                return;
            }
            if (!record.duel) return;
            const net::DuelState& duel = *record.duel;
            // Results come before the phase change, so the line of a finished round stands above
            // the "fight" line of the next one.
            for (; shown < record.results.size(); ++shown) {
                print(round_line(record.results[shown], duel.round_limit, duel.score));
            }
            if (duel.phase != phase) {
                phase = duel.phase;
                if (phase == net::DuelPhase::Loading) print("Both sides confirm the map ...");
                // The round number is compared as well as the phase, so coming back to Fight
                // within the same round is not announced a second time.
                if (phase == net::DuelPhase::Fight && duel.round != round_started) {
                    round_started = duel.round;
                    print("Round " + std::to_string(duel.round) + ": fight (the player " +
                          (duel.viewer_attacker != 0 ? "attacks" : "defends") + ")");
                }
            }
            // Taken last, after the printing above, so the final round still gets its line before
            // the loop ends.
            complete = record.complete;
        });
    }
    // Stays 0-0 when no duel state ever reached the seat.
    std::array<std::uint32_t, 2> score{};
    fleet.with_seat(0, [&](test::UdpSeat& seat) {
        if (seat.record().duel) score = seat.record().duel->score;
    });
    print("Duel complete: the player " + std::to_string(score[0]) + ", the bot " + std::to_string(score[1]));

    // Read back as the lobby does, then finish the room.
    if (const std::optional<test::LobbyRoomStatus> status = server.lobby().finish_room(*room)) {
        print("Lobby status after finishing: live " + std::to_string(status->live) + ", " +
              std::to_string(status->results) + " results; player " + std::to_string(status->tallies[0].wins) +
              " wins, " + std::to_string(status->tallies[0].losses) + " losses, " +
              std::to_string(status->tallies[0].draws) + " draws");
        for (std::uint32_t i = 0; i < status->results; ++i) {
            if (const std::optional<nlohmann::json> result = server.lobby().result(*room, i)) {
                print("Lobby result " + std::to_string(i) + ": " + result->dump());
            }
        }
    }
    // The history file is read only after the server process has ended, when it adds nothing more
    // to it.
    fleet.stop();
    const int code = server.stop();
    print("Server stopped with exit code " + std::to_string(code));
    for (const nlohmann::json& line : server.records("duel-history.jsonl")) print("duel-history.jsonl: " + line.dump());
    return code == 0 ? 0 : 1;
}

void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) print(line);
}

int load(Arguments& arguments) {
    test::RoomLoadOptions options;
    options.rooms = static_cast<std::uint32_t>(arguments.number("rooms", 256));
    options.seconds = arguments.number("seconds", 60);
    arguments.check();
    options.full_health_window = true;
    options.server_core_apart = true;
    options.progress = print;
    const test::RoomLoadFigures figures = test::run_room_load(options);
    print("--- load figures");
    print_lines(test::describe(figures));
    // The run passes when the server ended with code 0 and the closed count is 0. Slow ticks or
    // high memory show in the printed figures but do not change the exit code.
    return figures.exit_code == 0 && figures.closed == 0 ? 0 : 1;
}

int hostile(Arguments& arguments) {
    test::HostileRunOptions options;
    options.datagrams = static_cast<std::uint64_t>(arguments.number("datagrams", 1'000'000));
    options.rate = arguments.number("rate", 50'000);
    options.load.rooms = static_cast<std::uint32_t>(arguments.number("rooms", 32));
    arguments.check();
    options.load.seconds = 5;
    options.load.freeze_ticks = 0;
    // At 128 ticks per second this is 10 s, while the default traffic of 1,000,000 datagrams at
    // 50,000 per second takes 20 s.
    options.load.time_limit_ticks = 1'280;  // rounds keep ending during the run
    options.load.progress = print;
    const test::HostileRunFigures figures = test::run_hostile(options);
    print("--- hostile traffic figures");
    print_lines(test::describe(figures));
    // As in load, only the server's exit code and the closed count decide; the traffic figures are
    // for reading.
    return figures.load.exit_code == 0 && figures.load.closed == 0 ? 0 : 1;
}

// Measures the levels one after another, each with a run of its own, and keeps the figures so that
// the comparison can be printed as one block at the end. It returns 0 once the report is out,
// whatever the figures say.
int capacity(Arguments& arguments) {
    const double seconds = arguments.number("seconds", 30);
    const std::string levels_text = arguments.text("levels", "64,256,1024");
    arguments.check();
    std::vector<std::uint32_t> levels;
    // Splits at commas. For 64,256 the first piece ends at 2 and start moves to 3; then no comma
    // is found, std::min turns npos into the length, and 256 is the last piece. A trailing comma
    // adds nothing, while an empty piece in the middle makes std::stoul throw.
    for (std::size_t start = 0; start < levels_text.size();) {
        const std::size_t comma = std::min(levels_text.find(',', start), levels_text.size());
        levels.push_back(static_cast<std::uint32_t>(std::stoul(levels_text.substr(start, comma - start))));
        start = comma + 1;
    }
    struct Row {
        std::uint32_t rooms;
        test::RoomLoadFigures figures;
    };
    std::vector<Row> rows;
    for (const std::uint32_t rooms : levels) {
        test::RoomLoadOptions options;
        options.rooms = rooms;
        options.seconds = seconds;
        options.server_core_apart = true;
        options.progress = [rooms](const std::string& line) { print("[" + std::to_string(rooms) + "] " + line); };
        rows.push_back({rooms, test::run_room_load(options)});
        print("--- " + std::to_string(rooms) + " rooms");
        print_lines(test::describe(rows.back().figures));
    }
    print("--- capacity (goal: 1,024 rooms in half of one core's tick, 3.906 ms, so 3.81 us per room tick)");
    for (const Row& row : rows) {
        const test::RoomLoadFigures& f = row.figures;
        // The thread CPU time is the steadier figure on a busy machine: the
        // wall time also holds whatever the scheduler gave to others.
        const double cpu_us = f.step_cpu_ns_per_room_tick / 1000.0;
        const double ticks_per_second = f.played_seconds > 0 ? static_cast<double>(f.server_ticks) / f.played_seconds : 0;
        char line[320];
        // Half a tick is 3,906.25 us. At 5 us of CPU per room tick, 781 rooms fill it, at 1.3
        // times the goal's cost; a cost of 0 prints 0 rooms instead of dividing by it. The
        // temporary string behind the last argument lives until the whole call has ended, so its
        // c_str stays valid.
        std::snprintf(line, sizeof line,
                      "%5u rooms (%u in): Rooms::step %.2f us wall, %.2f us CPU per room tick; by CPU %u rooms fill "
                      "half a tick (%.1fx the goal's cost); %.0f KiB resident per room; %.1f server ticks per second; "
                      "late ticks %s",
                      row.rooms, f.joined, f.step_wall_us_per_room_tick, cpu_us,
                      cpu_us > 0 ? static_cast<unsigned>(3'906.25 / cpu_us) : 0U, cpu_us / (3'906.25 / 1'024.0),
                      f.kib_per_room, ticks_per_second,
                      f.health.empty() ? "(no health line)" : std::to_string(f.health.back().late).c_str());
        print(line);
    }
    return 0;
}

}  // namespace

// Options are parsed before the command is looked at, so a malformed option gives exit code 1 even
// with an unknown command. The same Arguments object goes to the command by reference, because
// reading options changes it.
int main(int argc, char** argv) {
    try {
        if (argc < 2) {
            std::cerr << kUsage;
            return 2;
        }
        const std::string command = argv[1];
        Arguments arguments(argc, argv, 2);
        if (command == "watch") return watch(arguments);
        if (command == "load") return load(arguments);
        if (command == "hostile") return hostile(arguments);
        if (command == "capacity") return capacity(arguments);
        std::cerr << kUsage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
