#include "sim/abilities/agent.h"

#include <array>

namespace qz::sim {

namespace {

// Index = the agent's value; slot 0 is what every unknown value prints as.
constexpr std::array<std::string_view, 7> kAgentNames = {
    "none", "gale", "volt", "baron", "vesper", "prism", "torch",
};

}  // namespace

Agent parse_agent(std::string_view text) {
    // Starts at 1: "none" is not an agent a player can pick, it is the
    // absence of one, so parsing it gives none by the fallback anyway.
    for (std::size_t i = 1; i < kAgentNames.size(); ++i) {
        if (text == kAgentNames[i]) return static_cast<Agent>(i);
    }
    return Agent::none;
}

std::string_view agent_name(Agent agent) {
    const auto index = static_cast<std::size_t>(agent);
    return index < kAgentNames.size() ? kAgentNames[index] : kAgentNames[0];
}

}  // namespace qz::sim
