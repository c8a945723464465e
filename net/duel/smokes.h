#pragma once
// Smokes of a duel round: the smoke agents' table read from the optional
// "smokes.json", the smokes a round schedules, and the spheres among them
// that block sight at a given tick, with the segment test the line-of-sight
// code and the duel bot use.
//
// load_smoke_rules is load-time code (it throws on a malformed file); the rest
// runs on the tick thread, never throws and, through append_active_smokes,
// can work without allocating.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/duel_records.h"
#include "sim/math/vec3.h"

namespace qz::net {

// The smoke agents in index order: 0 "shade", 1 "thistle", 2 "sulfur", 3 "gale".
inline constexpr std::size_t kSmokeAgentCount = 4;
inline constexpr std::array<std::string_view, kSmokeAgentCount> kSmokeAgentNames = {"shade", "thistle", "sulfur",
                                                                                   "gale"};

// One agent's smoke, seconds counted from the smoke's start tick.
struct SmokeAgentRules {
    double radius = 0;     // metres
    double expand = 0;     // until the smoke blocks sight
    double duration = 0;   // until it stops blocking
    double contract = 0;   // read and validated; does not change when a smoke blocks
    double telegraph = 0;  // likewise
};

// Every agent disabled and all zero by default.
struct SmokeRules {
    std::array<SmokeAgentRules, kSmokeAgentCount> agents{};
    std::array<std::uint8_t, kSmokeAgentCount> enabled{};
};

// One smoke of a running round.
struct ScheduledSmoke {
    std::uint8_t agent = 0;  // index into the agent list
    double x = 0;            // centre, metres
    double y = 0;
    double z = 0;
    std::uint64_t start_tick = 0;
};

// A smoke that blocks sight now.
struct SmokeSphere {
    sim::Vec3 centre;
    double radius = 0;
};

// The longest smoke timing accepted, in seconds (also the bound of
// "duration"): every timing of an enabled agent converts to ticks without
// overflow.
inline constexpr double kMaxSmokeSeconds = 600;

// Reads "smokes.json". A path whose status is not a regular file gives every
// agent disabled (the file is optional). Otherwise the document's "agents" is
// required (the JSON library's key error); for each agent in index order that
// "agents" names, "radius", "expand", "duration", "contract" and "telegraph"
// are read in that order (the library's key-not-found and "type must be
// number, but is ..." errors). An agent is enabled, with its values stored,
// only when 0 < radius < 50, 0 < duration < 600 and expand, contract and
// telegraph each lie in [0, 600]; otherwise it stays disabled and all zero,
// without an error. read_json_file's errors pass through.
SmokeRules load_smoke_rules(const std::filesystem::path& path);

// Exact, case-sensitive match against the agent list.
std::optional<std::uint8_t> smoke_agent_index(std::string_view name);

// llround(max(seconds, 0) x 128), halves away from zero. NaN gives 0 and a
// value too large for the result saturates, so any input is safe.
std::int64_t seconds_to_ticks(double seconds);

// Appends to `out` (not cleared) the spheres of the scheduled smokes that
// block sight at `now`, in order: an enabled agent's smoke blocks at its full
// radius from start + ticks(expand) inclusive to start + ticks(duration)
// exclusive. Allocates only when `out` must grow.
void append_active_smokes(std::span<const ScheduledSmoke> scheduled, const SmokeRules& rules, std::uint64_t now,
                          std::vector<SmokeSphere>& out);

// The same as a new list.
std::vector<SmokeSphere> active_smokes(std::span<const ScheduledSmoke> scheduled, const SmokeRules& rules,
                                       std::uint64_t now);

// The active smokes of a duel state's smoke views (millimetres, 32-bit start
// ticks widened); empty without a state. Appends to `out`, not cleared.
void append_active_smokes_from_state(const DuelState* state, const SmokeRules& rules, std::uint64_t now,
                                     std::vector<SmokeSphere>& out);
std::vector<SmokeSphere> active_smokes_from_state(const DuelState* state, const SmokeRules& rules,
                                                  std::uint64_t now);

// True when the segment from a to b passes through or touches a sphere; a
// segment of zero length is a point test. False for no spheres.
bool smoke_blocks_segment(std::span<const SmokeSphere> spheres, const sim::Vec3& a, const sim::Vec3& b);

}  // namespace qz::net
