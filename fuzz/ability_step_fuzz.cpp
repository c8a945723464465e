// Drives one seat's abilities with input taken from the fuzzer's bytes: any
// button word, axes, view and wall contact must leave the movement velocity
// finite and every emitted event well formed, for every agent.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/abilities/ability_step.h"
#include "sim/abilities/ability_view.h"
#include "tests/support/ability_rules_sample.h"

namespace {

using namespace qz::sim;

const AbilityRules& rules() { return qz::test::sample_ability_rules(); }

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    AbilityState state;
    state.agent = static_cast<Agent>(data[0] % 7);
    state.active = true;
    state.slipstream_charges = 2;
    state.liftoff_charges = 2;
    MovementState movement;
    std::uint32_t stored = 0;
    constexpr std::size_t kChunk = 7;
    std::int64_t tick = 0;
    // Each tick takes seven bytes and a shorter tail is ignored: 16 bytes give the agent, two
    // ticks and one unused byte. State and movement carry over between ticks.
    for (std::size_t at = 1; at + kChunk <= size && tick < 4096; at += kChunk, ++tick) {
        const std::uint8_t* c = data + at;
        const std::uint32_t bits = c[0] & 0x7Fu;
        // Decoding takes the previous tick's bits beside the new ones, so stored is replaced only
        // after this call.
        AbilityKeys keys = decode_ability_keys(bits, stored);
        keys.glide_held = (c[0] & 0x40u) != 0;
        // This bit is also the sign of the forward axis below, so slot_key is set exactly when
        // forward is negative.
        keys.slot_key = (c[1] & 0x80u) != 0;
        stored = bits;
        DecodedInput input;
        input.forward = static_cast<std::int8_t>(c[1]) / 127.0;
        input.right = static_cast<std::int8_t>(c[2]) / 127.0;
        input.yaw = (c[3] | (c[4] << 8)) * 9.587379924285257e-05;
        movement.on_ground = c[5] & 1u;
        // Stand-in for the movement step: a bounded velocity change.
        movement.velocity.y += static_cast<std::int8_t>(c[6]) / 16.0;
        // c[6] serves twice: signed, it changed the velocity by -8 to just under 8; unsigned, it
        // gives a finite floor from 0 to about 7.97.
        const double floor = (c[5] & 2u) ? std::numeric_limits<double>::infinity() : c[6] / 32.0;
        AbilityStepResult r = step_abilities(state, rules(), tick, keys, input, movement,
                                             movement.on_ground != 0, floor, 5.4, movement.position, nullptr);
        // The low byte may reach 8 and the rest 4, so the largest code accepted is 4 * 256 + 8 =
        // 1032.
        for (const AbilityEvent& e : r.events) check(e.code >= 0 && e.code % 256 <= 8 && e.code / 256 <= 4);
        check(finite(movement.velocity));
        check(r.weapon_request <= 3);
        movement.position += movement.velocity / 128.0;
        // Bit 2 is both the contact flag and the lowest bit of the angle: c[5] = 4 gives contact
        // at 0.2 radians. Sine and cosine keep the vector horizontal and of unit length.
        const double angle = (c[5] >> 2) * 0.2;
        state.after_move(rules(), tick, (c[5] & 4u) != 0, {std::sin(angle), 0.0, std::cos(angle)});
        const AbilityView view = ability_view(state, rules(), tick);
        check(view.agent == state.agent);
    }
    return 0;
}
