/*
 * Reads the optional per-agent timings, turns scheduled smokes into the spheres that block sight
 * at one tick, and tests a segment against those spheres. Loading sets an agent's enabled flag
 * once its values pass the range check, and the activity filter looks at that flag before it uses
 * the timings. Plain schedules and a duel state's views both pass through append_active_smokes, so
 * a single timing rule decides for both. The caller supplies the rules, the tick and the output
 * list; nothing is kept between calls.
 */
#include "net/duel/smokes.h"

#include <cmath>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_file.h"

namespace qz::net {

namespace {

// The five timings in the file's reading order; a missing key or a
// non-number raises the JSON library's error here, before any check.
SmokeAgentRules read_agent(const nlohmann::json& agent) {
    SmokeAgentRules r;
    r.radius = agent.at("radius").get<double>();
    r.expand = agent.at("expand").get<double>();
    r.duration = agent.at("duration").get<double>();
    r.contract = agent.at("contract").get<double>();
    r.telegraph = agent.at("telegraph").get<double>();
    return r;
}

bool within_timing(double seconds) { return seconds >= 0 && seconds <= kMaxSmokeSeconds; }

// The comparisons fail for NaN, so a non-finite value disables the agent too.
bool usable(const SmokeAgentRules& r) {
    return r.radius > 0 && r.radius < 50 && r.duration > 0 && r.duration < kMaxSmokeSeconds &&
           within_timing(r.expand) && within_timing(r.contract) && within_timing(r.telegraph);
}

}  // namespace

SmokeRules load_smoke_rules(const std::filesystem::path& path) {
    SmokeRules rules;
    std::error_code ignored;
    // The error_code overload returns false instead of throwing when the status query fails, so
    // such a path is treated like an absent file.
    if (!std::filesystem::is_regular_file(path, ignored)) return rules;

    const nlohmann::json document = read_json_file(path);
    const nlohmann::json& agents = document.at("agents");
    // An "agents" value of another type, such as an array, leaves everyone disabled without an
    // error, while a missing key has already thrown above.
    if (!agents.is_object()) return rules;
    for (std::size_t i = 0; i < kSmokeAgentCount; ++i) {
        const auto found = agents.find(kSmokeAgentNames[i]);
        if (found == agents.end()) continue;
        const SmokeAgentRules agent = read_agent(*found);
        if (!usable(agent)) continue;
        rules.agents[i] = agent;
        rules.enabled[i] = 1;
    }
    return rules;
}

std::optional<std::uint8_t> smoke_agent_index(std::string_view name) {
    for (std::size_t i = 0; i < kSmokeAgentCount; ++i) {
        if (kSmokeAgentNames[i] == name) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

std::int64_t seconds_to_ticks(double seconds) {
    // Written as a negation because `seconds <= 0` is false for NaN and would let it reach
    // llround.
    if (!(seconds > 0)) return 0;  // negative, zero and NaN
    // 128 ticks make one second: 0.3 s is 38.4 and rounds to 38.
    const double ticks = seconds * 128;
    // llround has no defined result beyond the int64 range.
    if (ticks >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return std::llround(ticks);
}

void append_active_smokes(std::span<const ScheduledSmoke> scheduled, const SmokeRules& rules, std::uint64_t now,
                          std::vector<SmokeSphere>& out) {
    for (const ScheduledSmoke& smoke : scheduled) {
        // The index test has to come first, since agent is a plain byte and would otherwise read
        // past the four-entry arrays.
        if (smoke.agent >= kSmokeAgentCount || rules.enabled[smoke.agent] == 0) continue;
        // Keeps the unsigned subtraction below from wrapping for a smoke that has not started.
        if (now < smoke.start_tick) continue;
        const SmokeAgentRules& agent = rules.agents[smoke.agent];
        const auto expand = static_cast<std::uint64_t>(seconds_to_ticks(agent.expand));
        const auto duration = static_cast<std::uint64_t>(seconds_to_ticks(agent.duration));
        // Measured from the start, so a start tick near the top of the range
        // cannot overflow start + ticks.
        const std::uint64_t age = now - smoke.start_tick;
        // With expand 0.5 s and duration 10 s the limits are 64 and 1280, so ages 64 to 1279
        // block. If expand is not below duration, no age passes and the smoke never blocks.
        if (age < expand || age >= duration) continue;
        out.push_back({{smoke.x, smoke.y, smoke.z}, agent.radius});
    }
}

std::vector<SmokeSphere> active_smokes(std::span<const ScheduledSmoke> scheduled, const SmokeRules& rules,
                                       std::uint64_t now) {
    std::vector<SmokeSphere> out;
    append_active_smokes(scheduled, rules, now, out);
    return out;
}

void append_active_smokes_from_state(const DuelState* state, const SmokeRules& rules, std::uint64_t now,
                                     std::vector<SmokeSphere>& out) {
    if (state == nullptr) return;
    for (const SmokeView& view : state->smokes) {
        // A view coordinate of 1500 becomes 1.5 m. The single smoke is passed as a one-element
        // span, which needs no temporary list.
        const ScheduledSmoke smoke{view.agent, view.x / 1000.0, view.y / 1000.0, view.z / 1000.0, view.start_tick};
        append_active_smokes({&smoke, 1}, rules, now, out);
    }
}

std::vector<SmokeSphere> active_smokes_from_state(const DuelState* state, const SmokeRules& rules,
                                                  std::uint64_t now) {
    std::vector<SmokeSphere> out;
    append_active_smokes_from_state(state, rules, now, out);
    return out;
}

bool smoke_blocks_segment(std::span<const SmokeSphere> spheres, const sim::Vec3& a, const sim::Vec3& b) {
    const sim::Vec3 d = b - a;
    const double dd = sim::dot(d, d);
    for (const SmokeSphere& sphere : spheres) {
        // t is the position along the segment, 0 at a and 1 at b, of the point nearest the centre.
        // A zero-length segment takes 0 to avoid dividing by zero.
        double t = dd == 0 ? 0.0 : sim::dot(sphere.centre - a, d) / dd;
        // Clamping keeps spheres beyond the ends from blocking: from (0,0,0) to (10,0,0) with
        // centre (12,0,0), t is 1.2 and becomes 1, leaving a distance of 2 from b.
        t = t < 0 ? 0.0 : (t > 1 ? 1.0 : t);
        const sim::Vec3 nearest = a + d * t;
        // Touching the surface counts as blocked.
        if (sphere.radius * sphere.radius >= sim::length_squared(nearest - sphere.centre)) return true;
    }
    return false;
}

}  // namespace qz::net
