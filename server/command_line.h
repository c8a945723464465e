#pragma once
// The command line of quorel_server: run the server on a UDP game port, or
// ask a running server for its status once.
//
//   quorel_server [--port PORT] [--loopback] [--profile-room-ticks] [--dev-duel-drafts]
//   quorel_server --query HOST:PORT
//
// Arguments are whole, case-sensitive strings: no abbreviations, no "=" forms.
// SERVER_PORT supplies the port text when no --port is given.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qz::server {

inline constexpr std::string_view kUsageText =
    "Usage: quorel_server [--port PORT] [--loopback] [--profile-room-ticks] [--dev-duel-drafts] | --query HOST:PORT";
inline constexpr std::string_view kPortErrorText = "Expected a UDP port from 1 to 65535";
inline constexpr std::uint16_t kDefaultGamePort = 7000;

struct CommandLine {
    enum class Action { Serve, Query };
    Action action = Action::Serve;
    std::string queryTarget;  // Query: the "HOST:PORT" text, unchecked
    std::uint16_t port = kDefaultGamePort;
    bool loopback = false;          // bind 127.0.0.1 only; allows port 0
    bool profileRoomTicks = false;  // collect and print the room-tick profile
    bool devDuelDrafts = false;     // let the map cache use draft scene lists
};

// A port text: one or more decimal digits and nothing else (leading zeros
// allowed), not overflowing 32 bits, at most 65,535, and 0 only when allowed.
// Else std::runtime_error "Expected a UDP port from 1 to 65535".
std::uint16_t parse_udp_port(std::string_view text, bool allow_zero);

// The arguments after the program name. server_port is SERVER_PORT's value
// when the variable exists; empty counts as unset. Exactly "--query" and one
// more argument is the query form; anything else is read as the server form,
// where a later --port replaces an earlier one and switches may repeat. Throws
// std::runtime_error with kUsageText for a usage error and with the port text
// for a bad port (port 0 only together with --loopback, in either order).
CommandLine parse_command_line(std::span<const std::string_view> arguments,
                               std::optional<std::string_view> server_port);

// What the server form runs: serve(port, loopback, profileRoomTicks,
// devDuelDrafts) -> exit code.
using ServeFunction =
    std::function<int(std::uint16_t port, bool loopback, bool profileRoomTicks, bool devDuelDrafts)>;

// The body of main: parses the command line, runs the status query client or
// serve and returns its exit code. Every std::exception that reaches it is
// written to err as its message and one line break, and gives exit code 1.
int run_main(std::span<const std::string_view> arguments, std::optional<std::string_view> server_port,
             const ServeFunction& serve, std::ostream& out, std::ostream& err);

// run_main over main's own arguments, SERVER_PORT, standard output and
// standard error.
int run_main(int argc, char** argv, const ServeFunction& serve);

}  // namespace qz::server
