/*
 * Checks key decoding, the ability step for the baron and volt agents, the view built from a
 * state, and a few state helpers. Step tests run an AbilityDriver, which keeps rules, state,
 * movement and a tick counter: a step compares the buttons with the bits stored by the previous
 * step, updates state and movement, and returns a result for that tick alone. Tests therefore set
 * the movement before stepping and count ticks exactly, since timers end on a fixed tick. View and
 * state tests fill an AbilityState by hand and pass the tick in.
 */
#include "sim/abilities/ability_step.h"

#include <gtest/gtest.h>

#include "sim/abilities/ability_view.h"
#include "tests/sim/abilities/ability_document.h"
#include "tests/sim/abilities/ability_driver.h"

namespace qz::sim {
namespace {

using test::AbilityDriver;
using test::describe;
using test::kFire;
using test::kKey1;
using test::kKey2;
using test::kKey3;
using test::kKey4;

// --- keys ------------------------------------------------------------------

struct KeyCase {
    // Both words hold the ability bits already shifted down, so key 0 is 0x01 here and not 1 <<
    // 16.
    std::uint32_t current;
    std::uint32_t previous;
    std::array<bool, 9> flags;  // in AbilityKeys order
};

// Turns the flags into an array so that one comparison covers all nine. The order must match the
// columns of the cases below.
std::array<bool, 9> flags_of(const AbilityKeys& k) {
    return {k.key0_pressed, k.key1_pressed, k.key2_pressed, k.key3_pressed, k.key4_pressed,
            k.key4_held,    k.glide_held,   k.slot_key,     k.fire_held};
}

TEST(DecodeAbilityKeys, PressEdgesHeldLevelsAndRoomFlagsLeftClear) {
    // A press needs the bit set now and clear before: 0x0A after 0x08 presses key 1 but not key 3,
    // which was already down. Key 4 gives both an edge and a level, so holding it leaves the level
    // alone set; fire is a level without an edge. Releasing everything, 0x00 after 0x7F, sets
    // nothing. The slot_key column stays false throughout.
    const KeyCase cases[] = {
        {0x00, 0x00, {}},
        {0x01, 0x00, {true, false, false, false, false, false, false, false, false}},
        {0x01, 0x01, {}},  // held: no second press
        {0x1F, 0x00, {true, true, true, true, true, true, false, false, false}},
        {0x10, 0x10, {false, false, false, false, false, true, false, false, false}},
        {0x20, 0x00, {false, false, false, false, false, false, false, false, true}},
        {0x20, 0x20, {false, false, false, false, false, false, false, false, true}},
        // Bit 6 (glide) is the room's to read; it never sets a flag here.
        {0x40, 0x00, {}},
        {0x0A, 0x08, {false, true, false, false, false, false, false, false, false}},
        {0x00, 0x7F, {}},
        // Bits above the seven ability bits are ignored.
        {0x180, 0x000, {}},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(flags_of(decode_ability_keys(c.current, c.previous)), c.flags)
            << std::hex << c.current << " after " << c.previous;
    }
}

TEST(AbilityBits, TakesButtonBits16To22) {
    EXPECT_EQ(ability_bits(0xFFFFFFFFu), 0x7Fu);
    // Bits 17 and 21 move down to 1 and 5, giving 0x02 | 0x20 = 0x22, and the sixteen low bits
    // drop out.
    EXPECT_EQ(ability_bits(kKey1 | kFire | 0xFFFFu), 0x22u);
}

TEST(AbilityKeys, AHeldKeyPressesOnceAndALostInputTickGivesASecondPress) {
    // Baron suits this test because a press shows directly as a weapon request and a held key
    // shows as 0.
    AbilityDriver d(Agent::baron, test::ability_rules());
    EXPECT_EQ(d.step(kKey1).weapon_request, 2);
    EXPECT_EQ(d.hold(kKey1, 5).weapon_request, 0);
    // The input of one tick is lost: the room steps with empty buttons and
    // stores them, so the key still held afterwards is a new press.
    EXPECT_EQ(d.step(0).weapon_request, 0);
    EXPECT_EQ(d.step(kKey1).weapon_request, 2);
}

// --- frame -----------------------------------------------------------------

void expect_default(const AbilityStepResult& r) {
    EXPECT_FALSE(r.skip_move);
    EXPECT_FALSE(r.weapon_blocked);
    EXPECT_FALSE(r.suppress_jump);
    EXPECT_FALSE(r.force_crouch);
    EXPECT_EQ(r.gravity_scale, 1.0);
    EXPECT_EQ(r.speed_scale, 1.0);
    // The value -1 is also what the sprint tests see before the equip time has passed: no run
    // speed was set for the tick.
    EXPECT_EQ(r.run_speed_override, -1.0);
    EXPECT_FALSE(r.gliding);
    EXPECT_EQ(r.weapon_request, 0);
    EXPECT_EQ(r.health_add, 0.0);
    EXPECT_EQ(r.accel_mult, 1.0);
    EXPECT_EQ(r.friction_mult, 1.0);
    EXPECT_EQ(r.braking_mult, 1.0);
    EXPECT_FALSE(r.has_decay_override);
    EXPECT_TRUE(r.blasts.empty());
    EXPECT_TRUE(r.events.empty());
}

TEST(StepAbilities, AnInactiveStateOrNoAgentGivesTheDefaultResult) {
    AbilityRules disabled = test::ability_rules();
    // The driver copies this flag into the state's `active`, which is what the step goes by.
    disabled.enabled = false;
    for (Agent agent : {Agent::gale, Agent::volt, Agent::baron, Agent::vesper, Agent::prism,
                        Agent::torch}) {
        AbilityDriver d(agent, disabled);
        ASSERT_FALSE(d.state.active);
        // Airborne and falling, with glide, fire and the ability keys among the buttons, so a step
        // that ignored the flag would have something to act on.
        d.movement.on_ground = 0;
        d.movement.velocity = {3.0, -1.0, 2.0};
        for (std::uint32_t buttons : {kKey1, kKey2 | test::kGlide, kKey3, kKey4 | kFire}) {
            expect_default(d.step(buttons));
        }
        // The step can write to the movement state directly, and a default result would not reveal
        // that, so the velocity is checked on its own.
        EXPECT_EQ(d.movement.velocity, (Vec3{3.0, -1.0, 2.0}));
    }
    AbilityDriver none(Agent::none, test::ability_rules());
    // Makes sure that the default result below comes from the missing agent and not from an
    // inactive state.
    ASSERT_TRUE(none.state.active);
    expect_default(none.step(kKey1 | kKey2 | kKey3));
}

// --- baron -----------------------------------------------------------------

TEST(Baron, KeysRequestTheirWeaponsAndTheSecondWinsATie) {
    struct Case {
        std::uint32_t buttons;
        std::uint8_t request;
    };
    // One field carries the request, so with both keys down on the same tick only one can win, and
    // that is key 3. Key 2, key 4 and fire request nothing for this agent.
    for (const Case c : {Case{kKey1, 2}, Case{kKey3, 3}, Case{kKey1 | kKey3, 3}, Case{kKey2, 0},
                         Case{kKey4 | kFire, 0}}) {
        // A new driver for each case: stored bits left over from the previous one could turn a
        // press into a held key.
        AbilityDriver d(Agent::baron, test::ability_rules());
        const AbilityStepResult r = d.step(c.buttons);
        EXPECT_EQ(r.weapon_request, c.request) << std::hex << c.buttons;
        EXPECT_TRUE(r.events.empty());
        EXPECT_FALSE(r.weapon_blocked);
    }
}

TEST(Baron, TheRequestReachesTheRoomEvenWhenTheRulesForbidTheWeapon) {
    AbilityRules rules = test::ability_rules();
    // The step does not look at these two flags, so whoever receives the request has to check them
    // before handing out the weapon.
    rules.baron.sharpshot = false;
    rules.baron.finale = false;
    AbilityDriver d(Agent::baron, rules);
    EXPECT_EQ(d.step(kKey1).weapon_request, 2);
    EXPECT_EQ(d.step(kKey3).weapon_request, 3);
}

// --- volt ------------------------------------------------------------------
// Document: equip 32 ticks, unequip 16, slide 64 ticks at 10 m/s from 4 m/s,
// slide requests kept 16 ticks, sprint 6.8 x 1.25 = 8.5 m/s.

constexpr double kSprintSpeed = 8.5;

TEST(Volt, HoldingTheKeyGivesOneSprintAndTheNextPressPutsItAway) {
    AbilityDriver d(Agent::volt, test::ability_rules());
    AbilityStepResult r = d.step(kKey2);
    // Events read "name kind/slot/value". In the volt tests kind 2 goes with a start and kind 3
    // with an end; the sprint uses slot 2 and the slide slot 1.
    EXPECT_EQ(describe(r.events), "overclock 2/2/0");
    EXPECT_TRUE(d.state.sprinting);
    EXPECT_TRUE(r.weapon_blocked);
    EXPECT_EQ(r.run_speed_override, -1.0);  // not ready before the equip time

    // The start was on tick 1000 and these 31 steps cover 1001 to 1031, so the next step is tick
    // 1032, the first on which the sprint is ready.
    r = d.hold(kKey2, 31);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.run_speed_override, -1.0);
    r = d.step(kKey2);  // 32 ticks after the start
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.run_speed_override, kSprintSpeed);
    EXPECT_TRUE(r.weapon_blocked);

    // One tick without the key clears its stored bit; without it the next step would see a held
    // key and not a press.
    d.step(0);
    // Read before the step, because stepping advances the counter.
    const std::int64_t put_away = d.tick;
    r = d.step(kKey2);
    EXPECT_EQ(describe(r.events), "put-away 3/2/0");
    EXPECT_FALSE(d.state.sprinting);
    EXPECT_EQ(d.state.volt_unequip_end, put_away + 16);
    EXPECT_EQ(r.run_speed_override, -1.0);
    // The weapon comes back 16 ticks after the sprint ended.
    r = d.hold(0, 15);
    // These 15 steps end on put_away + 15, still blocked. The step on put_away + 16 is the first
    // free one, so the end tick itself no longer blocks, and the stamp goes back to -1.
    EXPECT_TRUE(r.weapon_blocked);
    r = d.step(0);
    EXPECT_FALSE(r.weapon_blocked);
    EXPECT_EQ(d.state.volt_unequip_end, -1);
}

TEST(Volt, TheFireBitEndsTheSprintOnTheSameTickWithoutItsSpeed) {
    AbilityDriver d(Agent::volt, test::ability_rules());
    d.step(kKey2);
    // More than the 32 equip ticks, so the sprint speed is in effect and its loss on the fire tick
    // can be seen.
    d.hold(0, 40);
    ASSERT_EQ(d.step(0).run_speed_override, kSprintSpeed);
    const AbilityStepResult r = d.step(kFire);
    EXPECT_EQ(describe(r.events), "fire 3/2/0");
    EXPECT_FALSE(d.state.sprinting);
    EXPECT_EQ(r.run_speed_override, -1.0);
    EXPECT_TRUE(r.weapon_blocked);  // unequipping
    // Pressing the key and firing on one tick starts and at once ends it.
    AbilityDriver both(Agent::volt, test::ability_rules());
    // The order of the events shows that the key is handled before the fire bit; the other way
    // round, the sprint would outlive the tick.
    EXPECT_EQ(describe(both.step(kKey2 | kFire).events), "overclock 2/2/0, fire 3/2/0");
}

// Sprints until ready and fast on the ground, then stops stepping.
void sprint_until_ready(AbilityDriver& d) {
    d.movement.on_ground = 1;
    d.movement.velocity = {0.0, 0.0, -8.0};
    d.step(kKey2);
    // The press falls on the start tick and these 32 steps run through start + 32, so the sprint
    // is ready when the helper returns and the caller's next step is start + 33.
    d.hold(0, 32);
    // A failing ASSERT leaves this helper but not the test that called it, so the caller's own
    // checks still run.
    ASSERT_TRUE(d.state.sprinting);
}

TEST(Volt, ASlideStartsOnTheGroundAtSprintSpeedAndRunsItsTime) {
    AbilityDriver d(Agent::volt, test::ability_rules());
    sprint_until_ready(d);
    d.movement.velocity = {6.0, 0.0, -8.0};  // 10 m/s, direction (0.6, -0.8)
    const std::int64_t start = d.tick;
    AbilityStepResult r = d.step(kKey4);
    EXPECT_EQ(describe(r.events), "slide 2/1/0");
    EXPECT_EQ(d.state.slide_start, start);
    EXPECT_FALSE(d.state.sprinting);
    // The request is used up on the tick it starts the slide, so it cannot start a second one
    // later.
    EXPECT_EQ(d.state.slide_request, -1);
    // The sprint speed still applies on the tick the slide starts, and the
    // weapon is free during the slide.
    EXPECT_EQ(r.run_speed_override, kSprintSpeed);
    EXPECT_FALSE(r.weapon_blocked);
    EXPECT_TRUE(r.skip_move);
    EXPECT_TRUE(r.suppress_jump);
    EXPECT_TRUE(r.force_crouch);
    // The player already moves at the slide speed of 10 m/s, so the slide's own 10 x (0.6, -0.8)
    // equals the old velocity here. The next step shows that the slide really sets it.
    EXPECT_DOUBLE_EQ(d.movement.velocity.x, 6.0);
    EXPECT_DOUBLE_EQ(d.movement.velocity.z, -8.0);

    // The room's movement slows the player; the slide keeps setting its speed.
    d.movement.velocity = {1.0, -2.0, 1.0};
    r = d.step(0);
    EXPECT_DOUBLE_EQ(d.movement.velocity.x, 6.0);
    // The slide writes x and z from the direction stored at its start and leaves y alone, so
    // falling is not cancelled.
    EXPECT_EQ(d.movement.velocity.y, -2.0);
    EXPECT_DOUBLE_EQ(d.movement.velocity.z, -8.0);
    EXPECT_EQ(r.run_speed_override, -1.0);
    EXPECT_FALSE(r.weapon_blocked);

    // The key during the slide does nothing.
    r = d.step(kKey2);
    EXPECT_TRUE(r.events.empty());
    EXPECT_FALSE(d.state.sprinting);

    // Two steps followed the start, so these 61 cover start + 3 to start + 63. The step after them
    // is start + 64, on which the slide ends and movement is no longer skipped.
    r = d.hold(0, 61);  // tick start + 63, the last slide tick
    EXPECT_TRUE(r.skip_move);
    r = d.step(0);
    EXPECT_EQ(describe(r.events), "slide 3/1/0");
    EXPECT_FALSE(r.skip_move);
    EXPECT_FALSE(r.force_crouch);
    EXPECT_EQ(d.state.slide_start, -1);
}

TEST(Volt, AnEarlySlideRequestWaitsForTheFirstReadyTickWithinItsBuffer) {
    struct Case {
        int request_after;  // ticks after the sprint start; ready at 32
        bool slides;
    };
    // The sprint is ready at 32. A request at 16 is then exactly 16 ticks old and still counts,
    // one at 20 is 12 ticks old, and one at 15 is 17 ticks old and has lapsed.
    for (const Case c : {Case{16, true}, Case{20, true}, Case{15, false}}) {
        AbilityDriver d(Agent::volt, test::ability_rules());
        d.movement.on_ground = 1;
        d.movement.velocity = {0.0, 0.0, -8.0};
        const std::int64_t sprint_start = d.tick;
        d.step(kKey2);
        // The press used one tick, so holding for one less than request_after puts the next step
        // on exactly that tick.
        d.hold(0, c.request_after - 1);
        ASSERT_EQ(d.tick, sprint_start + c.request_after);
        EXPECT_TRUE(d.step(kKey4).events.empty());
        // Runs up to, but not including, the ready tick: for a request at 16 the counter stands at
        // 17 and 15 steps bring it to 32.
        d.hold(0, static_cast<int>(sprint_start + 32 - d.tick));
        const AbilityStepResult r = d.step(0);  // the first ready tick
        EXPECT_EQ(describe(r.events), c.slides ? "slide 2/1/0" : "") << c.request_after;
        // Cleared in both outcomes, either used by the slide or expired.
        EXPECT_EQ(d.state.slide_request, -1);
    }
}

TEST(Volt, ASlideNeedsTheGroundSpeedAndTheRule) {
    struct Case {
        const char* name;
        bool on_ground;
        double speed;
        bool slide_rule;
    };
    // One condition fails in each of the first three cases. The last sits on the limit: 4.0 m/s is
    // enough for a slide and 3.9 is not.
    for (const Case c : {Case{"airborne", false, 8.0, true}, Case{"slow", true, 3.9, true},
                         Case{"rule off", true, 8.0, false}, Case{"edge", true, 4.0, true}}) {
        AbilityRules rules = test::ability_rules();
        rules.volt.slide = c.slide_rule;
        AbilityDriver d(Agent::volt, rules);
        // Reaches a ready sprint under good conditions first; the movement is changed afterwards,
        // so the case's own condition is what decides.
        sprint_until_ready(d);
        d.movement.on_ground = c.on_ground ? 1 : 0;
        d.movement.velocity = {c.speed, 0.0, 0.0};
        const bool slides = std::string_view(c.name) == "edge";
        EXPECT_EQ(describe(d.step(kKey4).events), slides ? "slide 2/1/0" : "") << c.name;
        // A refused slide leaves the sprint running, while one that starts ends it.
        EXPECT_EQ(d.state.sprinting, !slides) << c.name;
    }
}

TEST(Volt, TheSprintRuleOffIgnoresTheKey) {
    AbilityRules rules = test::ability_rules();
    rules.volt.sprint = false;
    AbilityDriver d(Agent::volt, rules);
    const AbilityStepResult r = d.step(kKey2);
    EXPECT_TRUE(r.events.empty());
    EXPECT_FALSE(r.weapon_blocked);
}

// --- view, vanish, kills ----------------------------------------------------

TEST(AbilityView, AnInactiveSeatShowsAllZeroEvenWithAnAgent) {
    AbilityState state;
    state.agent = Agent::vesper;
    state.active = false;
    // The last number is the expiry tick, far beyond tick 10, so the orb can be missing from the
    // view only because the seat is inactive.
    state.essence_orbs.push_back({2, 1, 2, 3, 99999});
    state.sprinting = true;
    const AbilityView v = ability_view(state, test::ability_rules(), 10);
    EXPECT_EQ(v.agent, Agent::none);
    EXPECT_EQ(v.liftoff_charges, 0);
    // A fresh state stores 8 rounds, as the gale test below shows, so 0 means that the stored
    // count was withheld.
    EXPECT_EQ(v.sharpshot_rounds, 0);
    EXPECT_FALSE(v.sprinting);
    EXPECT_TRUE(v.essence_orbs.empty());
}

TEST(AbilityView, AGaleSeatShowsItsChargesAndPhases) {
    const AbilityRules rules = test::ability_rules();
    AbilityState s;
    s.agent = Agent::gale;
    s.active = true;
    s.liftoff_charges = 2;
    s.slipstream_charges = 1;
    s.nimbus.charges = 2;
    // The view shows phase 2 as primed and phase 3, set further down, as dashing.
    s.slipstream_phase = 2;
    s.gliding = true;
    s.shardstorm_out = true;
    s.shardstorm_knives = 3;
    s.liftoff_last_use = 100;  // recovery lasts 1 s
    // The last use at 100 plus 128 ticks ends the recovery at 228, so 227 is the last recovering
    // tick.
    AbilityView v = ability_view(s, rules, 227);
    EXPECT_EQ(v.agent, Agent::gale);
    EXPECT_TRUE(v.active);
    EXPECT_EQ(v.liftoff_charges, 2);
    EXPECT_EQ(v.slipstream_charges, 1);
    EXPECT_EQ(v.nimbus_charges, 2);
    EXPECT_TRUE(v.slipstream_primed);
    EXPECT_FALSE(v.dashing);
    EXPECT_TRUE(v.liftoff_recovering);
    EXPECT_TRUE(v.busy);
    EXPECT_TRUE(v.gliding);
    EXPECT_TRUE(v.shardstorm_out);
    EXPECT_EQ(v.shardstorm_knives, 3);
    EXPECT_EQ(v.sharpshot_rounds, 8);  // not agent-specific: shown as stored
    // The state holds one prism charge by default, so this 0 comes from the agent check and not
    // from an empty count.
    EXPECT_EQ(v.prism_charges, 0);     // prism only
    EXPECT_EQ(v.satchel_charges, 0);   // torch only
    EXPECT_TRUE(v.baron_weapon.empty());
    EXPECT_TRUE(v.ability_weapon.empty());

    v = ability_view(s, rules, 228);
    EXPECT_FALSE(v.liftoff_recovering);
    // Primed, gliding and knives out are all still set here, so none of them makes the seat busy;
    // liftoff recovery did, and dashing does below.
    EXPECT_FALSE(v.busy);
    s.slipstream_phase = 3;
    v = ability_view(s, rules, 228);
    EXPECT_TRUE(v.dashing);
    EXPECT_TRUE(v.busy);
}

TEST(AbilityView, AVoltSeatShowsSprintReadinessAndBusy) {
    const AbilityRules rules = test::ability_rules();
    AbilityState s;
    s.agent = Agent::volt;
    s.active = true;
    s.sprinting = true;
    s.sprint_start = 50;
    // The equip time is 32 ticks: started at 50, the sprint is not ready at 81 and is ready at 82.
    EXPECT_FALSE(ability_view(s, rules, 81).sprint_ready);
    const AbilityView v = ability_view(s, rules, 82);
    EXPECT_TRUE(v.sprint_ready);
    EXPECT_TRUE(v.volt_busy);
    EXPECT_TRUE(v.busy);
    s.sprinting = false;
    s.slide_start = 90;
    const AbilityView sliding = ability_view(s, rules, 91);
    EXPECT_TRUE(sliding.sliding);
    // A slide does not count as busy, which agrees with the weapon being free while sliding.
    EXPECT_FALSE(sliding.volt_busy);
    EXPECT_FALSE(sliding.busy);
}

TEST(AbilityView, AVesperSeatListsOnlyOrbsExpiringAfterTheTick) {
    AbilityState s;
    s.agent = Agent::vesper;
    s.active = true;
    s.siphon_charges = 1;
    // At tick 200 the orb that expires at 200 is already gone and the one that expires at 201 is
    // still listed, so the comparison is strict.
    s.essence_orbs = {{1, 0, 0, 0, 200}, {2, 1, 2, 3, 201}, {3, 4, 5, 6, 150}};
    s.vanish_end = 264;
    s.reequip_end = 300;
    s.overheal = 12.5;
    const AbilityView v = ability_view(s, test::ability_rules(), 200);
    ASSERT_EQ(v.essence_orbs.size(), 1u);
    EXPECT_EQ(v.essence_orbs[0].victim_id, 2);
    EXPECT_EQ(v.siphon_charges, 1);
    EXPECT_TRUE(v.vanishing);
    // 264 - 200 = 64 ticks, which is 0.5 s at 128 ticks per second.
    EXPECT_EQ(v.vanish_remaining, 0.5);
    EXPECT_TRUE(v.vesper_busy);
    EXPECT_EQ(v.reequip_remaining, 100.0 / 128.0);
    EXPECT_EQ(v.overheal, 12.5);
    EXPECT_FALSE(v.busy);  // vesper's own busy is not part of the shared flag

    // On the end tick itself the seat is no longer busy, and the vanish that ended at 264 shows 0
    // instead of a negative remainder.
    const AbilityView later = ability_view(s, test::ability_rules(), 300);
    EXPECT_FALSE(later.vanishing);
    EXPECT_EQ(later.vanish_remaining, 0.0);
    EXPECT_FALSE(later.vesper_busy);
    EXPECT_EQ(later.reequip_remaining, 0.0);
}

TEST(AbilityView, PrismAndTorchSeatsShowTheirTimersAndFeedBusy) {
    const AbilityRules rules = test::ability_rules();
    AbilityState p;
    p.agent = Agent::prism;
    p.active = true;
    // Seen from tick 100, 64 ticks are left of the focus and 32 of the busy time, which gives 0.5
    // s and 0.25 s.
    p.prism.focus_end = 164;
    p.prism.busy_until = 132;
    p.prism.shield = true;
    AbilityView v = ability_view(p, rules, 100);
    EXPECT_EQ(v.prism_charges, 1);  // a fresh prism state holds one charge
    EXPECT_TRUE(v.focusing);
    EXPECT_TRUE(v.shielded);
    EXPECT_TRUE(v.prism_busy);
    EXPECT_EQ(v.focus_remaining, 0.5);
    EXPECT_EQ(v.prism_busy_remaining, 0.25);
    // Prism's own busy time does feed the shared flag, unlike vesper's.
    EXPECT_TRUE(v.busy);

    AbilityState t;
    t.agent = Agent::torch;
    t.active = true;
    t.torch.satchel_live = true;
    t.torch.armed = true;
    t.torch.ult_end = 228;
    t.torch.ult_used = true;
    t.torch.last_throw = 90;  // unequip delay 64 ticks
    v = ability_view(t, rules, 100);
    EXPECT_EQ(v.satchel_charges, 2);
    EXPECT_FALSE(v.launcher_out);
    EXPECT_EQ(v.ult_remaining, 1.0);
    EXPECT_TRUE(v.torch_busy);
    EXPECT_TRUE(v.busy);
    EXPECT_TRUE(v.satchel_live);
    EXPECT_TRUE(v.satchel_armed);
    EXPECT_TRUE(v.ult_used);
    // The throw at 90 plus the delay of 64 ends on 154, so that tick is already free.
    EXPECT_FALSE(ability_view(t, rules, 154).torch_busy);
    // A launcher that is out makes the seat busy by itself: the throw delay no longer counts at
    // this tick.
    t.torch.launcher_equip = 150;
    EXPECT_TRUE(ability_view(t, rules, 154).launcher_out);
    EXPECT_TRUE(ability_view(t, rules, 154).torch_busy);
}

TEST(AbilityState, VanishIsActiveOnlyForAnActiveVesperBeforeItsEnd) {
    AbilityState s;
    s.agent = Agent::vesper;
    s.active = true;
    s.vanish_end = 50;
    EXPECT_TRUE(s.vanish_active(49));
    EXPECT_FALSE(s.vanish_active(50));
    s.active = false;
    // Tick 10 lies well before the end at 50, so the inactive flag alone makes this false; below,
    // with the flag set again, the agent does.
    EXPECT_FALSE(s.vanish_active(10));
    s.active = true;
    s.agent = Agent::prism;
    EXPECT_FALSE(s.vanish_active(10));
}

// Only the defaults that carry meaning: the room sets the agent, the active
// flag and every charge but prism's, which starts at one; a tick stamp of -1
// is unset, where 0 would be a use or a start at tick 0.
TEST(AbilityState, AFreshStateHasOnePrismChargeAndNothingStarted) {
    const AbilityState s;
    EXPECT_EQ(s.prism.charges, 1);
    for (const std::int64_t stamp : {s.liftoff_last_use, s.volt_unequip_end, s.slide_start, s.slide_request,
                                     s.siphon_start, s.siphon_sight_lost, s.vanish_start, s.prism.focus_end,
                                     s.prism.busy_until, s.torch.last_throw, s.nimbus.smokes[2].start}) {
        EXPECT_EQ(stamp, -1);
    }
    // Unlike the stamps above, this is tested for its sign and not for an exact value.
    EXPECT_LT(s.dash_brake_from, 0.0);  // not braking
    EXPECT_EQ(s.torch.knockbacks.count, 0u);
}

TEST(TorchKnockbacks, AFifthPushDropsTheOldest) {
    TorchKnockbacks k;
    // Starts run from 1 to 5 and the list holds four, so the fifth push removes start 1 and leaves
    // 2, 3, 4, 5 with the oldest in front.
    for (std::int64_t i = 1; i <= 5; ++i) k.push({static_cast<std::uint8_t>(i % 2), i});
    ASSERT_EQ(k.count, 4u);
    EXPECT_EQ(k.active()[0].start, 2);
    EXPECT_EQ(k.active()[3].start, 5);
    // Of 2, 3, 4, 5 the odd starts remain, moved to the front in their old order.
    k.keep_if([](const TorchKnockback& e) { return e.start % 2 == 1; });
    ASSERT_EQ(k.count, 2u);
    EXPECT_EQ(k.active()[0].start, 3);
    EXPECT_EQ(k.active()[1].start, 5);
}

TEST(OnKills, NothingHappensForAnInactiveStateOrNoKills) {
    const AbilityRules rules = test::ability_rules();
    AbilityState s;
    s.agent = Agent::gale;
    s.active = true;
    // Starts empty so that a recharge granted by mistake would show in the count.
    s.slipstream_charges = 0;
    std::vector<AbilityEvent> events;
    const KillVictim victim{2, 1, 0, 1};
    // A victim is passed along with a count of 0, which shows that the count decides and not the
    // list.
    s.on_kills(rules, 10, 0, events, {&victim, 1}, {}, nullptr);
    s.on_kills(rules, 10, -1, events, {&victim, 1}, {}, nullptr);
    s.active = false;
    // Five kills with a victim would count for an active seat, so the cleared flag is what stops
    // them.
    s.on_kills(rules, 10, 5, events, {&victim, 1}, {}, nullptr);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(s.slipstream_kills, 0);
    EXPECT_EQ(s.slipstream_charges, 0);
}

}  // namespace
}  // namespace qz::sim
