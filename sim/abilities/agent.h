#pragma once
// The agents a player can play, and their text names as settings files,
// arena configurations and joins spell them.
//
// Both functions are pure, allocate nothing and accept any input: unknown
// texts and values map to Agent::none, never to an error.

#include <cstdint>
#include <string_view>

namespace qz::sim {

enum class Agent : std::uint8_t {
    none = 0,
    gale = 1,
    volt = 2,
    baron = 3,
    vesper = 4,
    prism = 5,
    torch = 6,
};

// Exact, byte-wise, case-sensitive match with one of the six names
// ("gale", "volt", "baron", "vesper", "prism", "torch"); anything else,
// the empty text included, is Agent::none.
Agent parse_agent(std::string_view text);

// The name of agents 1 to 6; "none" for 0 and for any value outside the
// enumeration. The text is static.
std::string_view agent_name(Agent agent);

}  // namespace qz::sim
