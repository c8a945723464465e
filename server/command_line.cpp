/*
 * Decides from the arguments and the environment whether to query a server or run one, and turns
 * failures into an exit code. The outer run_main gathers the process's own inputs for the inner
 * one, which parses them and then calls query_status or serve. Parsing reports bad input by
 * throwing, so the one catch in the inner run_main covers both the parser and the call that
 * follows it.
 */
#include "server/command_line.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "server/status_query.h"

namespace qz::server {
namespace {

[[noreturn]] void usage_error() { throw std::runtime_error(std::string(kUsageText)); }

}  // namespace

std::uint16_t parse_udp_port(std::string_view text, bool allow_zero) {
    std::uint64_t value = 0;
    bool ok = !text.empty();
    for (char c : text) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Past 32 bits the text overflows; every such value is also past
        // 65,535, and stopping here keeps the sum from wrapping.
        if (value > 0xffff'ffffu) {
            ok = false;
            break;
        }
    }
    // The loop only stops overflow, so "70000" gets through it and is refused here.
    if (!ok || value > 65535 || (value == 0 && !allow_zero)) {
        throw std::runtime_error(std::string(kPortErrorText));
    }
    return static_cast<std::uint16_t>(value);
}

CommandLine parse_command_line(std::span<const std::string_view> arguments,
                               std::optional<std::string_view> server_port) {
    CommandLine line;
    // "--query" with no target, or with further arguments, goes on to the loop below, which knows
    // no such switch and ends in the usage error.
    if (arguments.size() == 2 && arguments[0] == "--query") {
        line.action = CommandLine::Action::Query;
        line.queryTarget = std::string(arguments[1]);
        return line;
    }

    std::optional<std::string_view> port_text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--port") {
            if (i + 1 == arguments.size()) usage_error();
            // The next argument is the value whatever it looks like: in "--port --loopback" the
            // second word becomes the port text and fails as a bad port.
            port_text = arguments[++i];
        } else if (argument == "--loopback") {
            line.loopback = true;
        } else if (argument == "--profile-room-ticks") {
            line.profileRoomTicks = true;
        } else if (argument == "--dev-duel-drafts") {
            line.devDuelDrafts = true;
        } else {
            usage_error();
        }
    }
    if (!port_text && server_port && !server_port->empty()) {
        port_text = server_port;
    }
    // Parsing waits until the loop is done because a later --loopback still decides whether 0 is
    // allowed. A --port text that was replaced is never checked.
    line.port = port_text ? parse_udp_port(*port_text, line.loopback) : kDefaultGamePort;
    return line;
}

int run_main(std::span<const std::string_view> arguments, std::optional<std::string_view> server_port,
             const ServeFunction& serve, std::ostream& out, std::ostream& err) {
    try {
        const CommandLine line = parse_command_line(arguments, server_port);
        if (line.action == CommandLine::Action::Query) {
            return query_status(line.queryTarget, out, err);
        }
        return serve(line.port, line.loopback, line.profileRoomTicks, line.devDuelDrafts);
    } catch (const std::exception& error) {
        // Pending output goes out before the error text, which keeps their order where both
        // streams end up in one place.
        out << std::flush;
        err << error.what() << '\n' << std::flush;
        return 1;
    }
}

int run_main(int argc, char** argv, const ServeFunction& serve) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    std::optional<std::string_view> server_port;
    // getenv gives null for an unset variable, and a string_view must not be built from null.
    if (const char* value = std::getenv("SERVER_PORT")) {
        server_port = value;
    }
    return run_main(arguments, server_port, serve, std::cout, std::cerr);
}

}  // namespace qz::server
