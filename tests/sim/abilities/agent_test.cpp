/*
 * Checks that Agent values and their texts convert both ways, that parsing accepts exact text
 * only, and that none is the answer for whatever does not fit.
 */
#include "sim/abilities/agent.h"

#include <gtest/gtest.h>

namespace qz::sim {
namespace {

struct AgentName {
    Agent agent;
    std::string_view name;
};

// The order matters: the round-trip test expects an entry's index plus 1 as its numeric value, so
// gale at index 0 is 1 and torch at index 5 is 6.
constexpr AgentName kAgents[] = {
    {Agent::gale, "gale"},   {Agent::volt, "volt"},   {Agent::baron, "baron"},
    {Agent::vesper, "vesper"}, {Agent::prism, "prism"}, {Agent::torch, "torch"},
};

TEST(Agent, EveryAgentParsesFromItsOwnNameAndBack) {
    for (const AgentName& a : kAgents) {
        EXPECT_EQ(parse_agent(a.name), a.agent) << a.name;
        EXPECT_EQ(agent_name(a.agent), a.name);
        EXPECT_EQ(static_cast<int>(a.agent), &a - kAgents + 1);
    }
}

TEST(Agent, NearMissesAndUnknownTextsAreNone) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the embedded null, so the last text is five characters long and differs
    // from "gale".
    for (std::string_view text : {""sv, "none"sv, "Gale"sv, "GALE"sv, "gale "sv, " gale"sv, "gal"sv,
                                  "galex"sv, "torch\n"sv, "gale\0"sv}) {
        EXPECT_EQ(parse_agent(text), Agent::none) << '"' << text << '"';
    }
}

TEST(Agent, NoneAndValuesOutsideTheEnumerationAreWrittenNone) {
    EXPECT_EQ(agent_name(Agent::none), "none");
    EXPECT_EQ(agent_name(static_cast<Agent>(7)), "none");
    EXPECT_EQ(agent_name(static_cast<Agent>(255)), "none");
}

}  // namespace
}  // namespace qz::sim
