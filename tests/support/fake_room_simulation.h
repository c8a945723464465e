#pragma once
// A small RoomSimulation for the rooms' tests and benchmarks. It moves each
// seated player by its input axes, shows a duel state when it has one,
// hands out the event bodies and flags a test queues, and records every call
// Rooms makes so that a test can check what reached the simulation.
// Header-only so that the benchmark programs can use it too.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/duel/room_simulation.h"

namespace qz::test {

class FakeRoomSimulation : public net::RoomSimulation {
public:
    struct ShotCall {
        std::uint64_t tick = 0;
        net::SeatInput shooter;
        std::uint16_t shot_code = 0;
        net::HitboxFrame pose;
    };
    struct ActionCall {
        std::size_t seat = 0;
        std::uint8_t action = 0;
        net::DuelState echo;
        std::uint64_t now = 0;
        std::string text;
    };

    // A duel room shows a duel state (phase waiting, round 0, map
    // generation 1); a practice room none.
    explicit FakeRoomSimulation(bool duel = true) {
        if (duel) {
            state.emplace();
            state->map_generation = 1;
        }
    }

    // --- What a test scripts ---
    std::optional<net::DuelState> state;           // duel_state() points here
    std::vector<net::GameEventBody> queued_events;  // handed out by the next tick
    std::vector<net::DuelFlag> queued_flags;        // handed out by the next take_flags
    std::array<bool, 2> firing{};                   // is_firing per seat
    std::string scene = "scene-a";
    std::size_t size = 4096;                        // object_size
    bool throw_on_tick = false;
    // Runs inside each tick, before the states are made (a round that
    // starts during the tick, say).
    std::function<void(FakeRoomSimulation&, std::uint64_t now)> on_tick;
    bool record = true;                             // keep the call lists below
    // The yaw the seat's state takes after a tick (radians); none: from input.
    std::array<std::optional<double>, 2> yaw_override{};

    // --- What Rooms did ---
    std::vector<std::uint64_t> ticks;
    std::vector<std::array<net::SeatInput, 2>> inputs;
    std::vector<ShotCall> shots;
    std::vector<ActionCall> actions;
    std::vector<net::DuelFlag> failed_flags;
    std::array<net::PlayerProfile, 2> profiles{};
    std::array<std::uint8_t, 2> agents{};
    int profile_calls = 0;
    int resets = 0;
    int closes = 0;
    int resolves = 0;
    std::array<net::PlayerState, 2> states{};

    std::array<net::PlayerState, 2> tick(std::uint64_t now, const std::array<net::SeatInput, 2>& seat_inputs) override {
        if (throw_on_tick) throw std::runtime_error("scripted failure");
        if (record) {
            ticks.push_back(now);
            inputs.push_back(seat_inputs);
        }
        if (on_tick) on_tick(*this, now);
        events_.clear();
        events_.swap(queued_events);
        for (std::size_t i = 0; i < 2; ++i) {
            net::PlayerState& s = states[i];
            const net::SeatInput& in = seat_inputs[i];
            s.player_id = in.player_id;
            if (in.player_id == 0) {
                s = net::PlayerState{};
                continue;
            }
            s.movement.position.x += 0.01 * in.frame.input.move_x;
            s.movement.position.z += 0.01 * in.frame.input.move_y;
            s.movement.velocity = {1.28 * in.frame.input.move_x, 0.0, 1.28 * in.frame.input.move_y};
            s.movement.yaw = yaw_override[i] ? *yaw_override[i] : in.frame.input.yaw * (6.283185307179586 / 65536.0);
            s.weapon.health = 10'000;
            s.weapon.ammo = 25;
        }
        return states;
    }

    net::HitboxFrame capture_hitboxes(const std::array<net::PlayerState, 2>& given) override {
        net::HitboxFrame frame;
        for (std::size_t i = 0; i < 2; ++i) {
            if (given[i].player_id == 0) continue;
            frame.seats[i].player_id = given[i].player_id;
            frame.seats[i].movement = given[i].movement;
            frame.seats[i].valid = 1;
        }
        return frame;
    }

    bool apply_shot(const net::SeatInput& shooter, std::uint16_t shot_code, const net::HitboxFrame& pose) override {
        if (record) shots.push_back(ShotCall{ticks.empty() ? 0 : ticks.back(), shooter, shot_code, pose});
        return false;
    }

    bool is_firing(std::size_t seat) override { return firing[seat]; }
    void set_agent(std::size_t seat, std::uint8_t agent) override { agents[seat] = agent; }
    std::uint8_t ability_keys(std::size_t) override { return 0; }
    sim::AbilityView ability_state(std::size_t) override { return {}; }

    void set_profile(std::size_t seat, const net::PlayerProfile& profile) override {
        profiles[seat] = profile;
        ++profile_calls;
    }

    void resolve_hits() override { ++resolves; }
    std::span<const net::GameEventBody> events() override { return events_; }

    void fill_snapshot(net::ServerSnapshot& snapshot, std::size_t seat) override {
        if (!state) return;
        snapshot.duel = *state;
        snapshot.duel->viewer_seat = static_cast<std::uint8_t>(seat);
    }

    std::uint32_t round() override { return state ? state->round : 0; }
    bool is_complete() override { return state && state->phase == net::DuelPhase::Complete; }
    const net::DuelState* duel_state() override { return state ? &*state : nullptr; }

    void reset(std::uint64_t) override {
        ++resets;
        if (state) state->phase = net::DuelPhase::Waiting;
    }

    void close(std::uint64_t) override {
        ++closes;
        if (state) state->phase = net::DuelPhase::Complete;
    }

    bool request_map(std::string_view) override { return false; }

    void player_action(std::size_t seat, std::uint8_t action, const net::DuelState& echo, std::uint64_t now,
                       std::string_view text) override {
        if (record) actions.push_back(ActionCall{seat, action, echo, now, std::string(text)});
    }

    std::vector<net::DuelFlag> take_flags() override {
        std::vector<net::DuelFlag> out;
        out.swap(queued_flags);
        return out;
    }

    void flag_failed(const net::DuelFlag& flag) override { failed_flags.push_back(flag); }
    void set_solo(bool) override {}
    bool set_round_timing(const net::RoundTiming&) override { return true; }
    std::size_t object_size() override { return size; }
    std::string_view scene_id() override { return scene; }
    const sim::ProjectileBvh* projectile_bvh() override { return nullptr; }

private:
    std::vector<net::GameEventBody> events_;
};

}  // namespace qz::test
