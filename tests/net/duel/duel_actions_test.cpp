// Player actions of a duel room: the refusal table (seat, echo, phase and
// text of every action), map confirmations, scene flags, map changes with
// their loader, and weapon and armor choices.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "net/duel/duel_room.h"
#include "tests/net/duel/duel_room_fixture.h"

namespace qz::net::duel_test {
namespace {

// The stops a room can be brought to. reach walks towards them in stages and returns at the wanted
// one, so a later stop passes through earlier phases instead of setting the phase by hand.
enum class Setup { Waiting, Loading, Freeze, Freeze2, Fight, Paused, Death, Result, Complete };
// How the duel state that an action quotes back differs from the room's real one. echo_of turns
// each value into a copy with at most one field altered, so a refusal can be put down to that
// field.
enum class Echo { Current, ZeroRound, OlderRound, OtherGeneration, OlderMapChange };

// Brings a fresh room into the setup's phase.
std::unique_ptr<RoomDriver> reach(Setup setup) {
    // Only the death setup needs a kill, so only it plays with the lancer, whose single zoomed
    // shot below ends the round.
    const bool death = setup == Setup::Death;
    // The last argument is zero for the setups that must get past the freeze: one step after the
    // freeze begins, the fight is on. The two freeze setups pass nullopt instead, so the room is
    // still in the freeze when the action arrives.
    auto d = std::make_unique<RoomDriver>(
        duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), death ? "lancer" : "raider", 0,
                  setup == Setup::Freeze || setup == Setup::Freeze2 ? std::nullopt : std::optional<std::uint64_t>(0)));
    if (setup == Setup::Waiting) return d;
    // The first step takes the room from waiting to loading. It stays there until both seats have
    // confirmed the map, which is why the loading setup returns before ready().
    d->step();
    if (setup == Setup::Loading) return d;
    d->ready();
    d->step();
    if (setup == Setup::Freeze) return d;
    if (setup == Setup::Freeze2) {
        // Action 4 is a skip. With both seats skipping, round 1 ends and the driver steps until
        // round 2 has begun, which gives the stale echoes a real older round to name: 2 - 1 = 1.
        d->act(0, 4);
        d->act(1, 4);
        EXPECT_TRUE(d->step_until([&] { return d->duel().round == 2; }, 400));
        return d;
    }
    d->step();
    if (setup == Setup::Fight) return d;
    if (setup == Setup::Paused) {
        d->act(0, 2);
        return d;
    }
    if (setup == Setup::Death) {
        // Seat 0 holds the zoom and aims 1.62 above seat 1's feet, near the top of the standing
        // body. The driver keeps its inputs between steps, so zoom and aim hold for the 64 ticks
        // before the shot.
        d->inputs[0].frame.input.buttons = kZoom;
        aim_at(d->inputs[0].frame.input, eye_of(d->states[0].movement),
               d->states[1].movement.position + sim::Vec3{0, 1.62, 0});
        d->steps(64);
        // One shot for one tick. The count goes back to zero afterwards because the inputs
        // persist, and later steps of the caller must not fire again.
        d->inputs[0].frame.shot_count = 1;
        d->step();
        d->inputs[0].frame.shot_count = 0;
        EXPECT_EQ(d->duel().phase, DuelPhase::Death);
        return d;
    }
    if (setup == Setup::Result) {
        // Skips from both seats take effect on the next step, which ends the round and leaves the
        // room in the result phase.
        d->act(0, 4);
        d->act(1, 4);
        d->step();
        EXPECT_EQ(d->duel().phase, DuelPhase::Result);
        return d;
    }
    // Only the complete setup gets this far. It closes the room directly rather than through
    // action 12, so it does not depend on the action that the table tests.
    d->room().close(d->now);
    return d;
}

// Works on a copy, so the room's own state stays as it is. The subtractions need a setup where the
// field is at least 1: the OlderRound rows use round 2, and the OlderMapChange cases come after
// the first map load, which counts as change 1.
DuelState echo_of(const DuelState& state, Echo echo) {
    DuelState out = state;
    switch (echo) {
        case Echo::Current: break;
        case Echo::ZeroRound: out.round = 0; break;
        case Echo::OlderRound: out.round -= 1; break;
        case Echo::OtherGeneration: out.map_generation += 1; break;
        case Echo::OlderMapChange: out.map_changes -= 1; break;
    }
    return out;
}

// What a client can tell about the room right after an action: the duel
// state, both seats' snapshot views, queued flags and the pending events.
struct Observed {
    DuelState state;
    // One view per seat, as the snapshots tell the seats different things, such as whose weapon is
    // the own one and whose the opponent's.
    std::array<DuelState, 2> views;
    std::array<std::uint16_t, 2> armor{};
    std::size_t flags = 0;
    std::size_t events = 0;

    // Compares member by member, so a difference in a single field of the state, in either view or
    // in a count is enough to make two observations unequal.
    bool operator==(const Observed&) const = default;
};

// Observing has a side effect: take_flags empties the queue. The observation before an action
// therefore clears older flags, and the one after it counts just those the action queued.
Observed observe(RoomDriver& d) {
    Observed o;
    o.state = d.duel();
    for (std::size_t seat = 0; seat < 2; ++seat) {
        ServerSnapshot snapshot;
        // The snapshot starts with the driver's player states, and the armor is read after
        // fill_snapshot has run, so a choice the room applies to the snapshot's players is seen
        // too.
        snapshot.players = d.states;
        d.room().fill_snapshot(snapshot, seat);
        o.views[seat] = *snapshot.duel;
        o.armor[seat] = snapshot.players[seat].weapon.armor;
    }
    o.flags = d.room().take_flags().size();
    o.events = d.room().events().size();
    return o;
}

// One case of the table: who sends which action with which text and echo in which setup, and
// whether the room must look different afterwards. The seat may be out of range on purpose, as in
// the row for seat 2.
struct Row {
    const char* what;
    Setup setup;
    std::size_t seat;
    std::uint8_t action;
    std::string text;
    Echo echo;
    bool changes;
};

TEST(DuelActions, EachActionIsRefusedOutsideItsSeatEchoPhaseAndText) {
    const std::string long_text(300, 'a');
    // The rows name the action numbers: 2 pause, 3 resume, 4 skip, 5 to 9 flags, 10 give up
    // waiting, 12 close, 13 weapon, 14 armor. Actions 1 (ready) and 11 (map change) have no row
    // and get their own tests, since their effect shows only on a later step. Most refusals sit
    // beside an accepted row that differs in seat, phase, echo or text, which shows what caused
    // them.
    const std::vector<Row> rows = {
        {"pause", Setup::Freeze, 0, 2, "", Echo::Current, true},
        {"pause by seat 1", Setup::Freeze, 1, 2, "", Echo::Current, false},
        {"pause before round 1's echo", Setup::Freeze, 0, 2, "", Echo::ZeroRound, false},
        {"pause of another map generation", Setup::Freeze, 0, 2, "", Echo::OtherGeneration, false},
        {"pause in the fight", Setup::Fight, 0, 2, "", Echo::Current, true},
        {"pause after a kill", Setup::Death, 0, 2, "", Echo::Current, true},
        {"pause in the result", Setup::Result, 0, 2, "", Echo::Current, false},
        {"pause again", Setup::Paused, 0, 2, "", Echo::Current, false},
        {"resume", Setup::Paused, 0, 3, "", Echo::Current, true},
        {"resume by seat 1", Setup::Paused, 1, 3, "", Echo::Current, false},
        {"resume unpaused", Setup::Fight, 0, 3, "", Echo::Current, false},
        {"skip", Setup::Freeze, 1, 4, "", Echo::Current, true},
        {"skip in round 2", Setup::Freeze2, 1, 4, "", Echo::Current, true},
        {"skip echoing round 1 in round 2", Setup::Freeze2, 1, 4, "", Echo::OlderRound, false},
        {"skip of another map generation", Setup::Fight, 1, 4, "", Echo::OtherGeneration, false},
        {"skip while paused", Setup::Paused, 1, 4, "", Echo::Current, false},
        {"skip in the result", Setup::Result, 1, 4, "", Echo::Current, false},
        {"skip while loading", Setup::Loading, 1, 4, "", Echo::Current, false},
        {"flag other", Setup::Freeze, 1, 5, "", Echo::Current, true},
        {"flag stuck spawn", Setup::Fight, 0, 6, "", Echo::Current, true},
        {"flag seen at spawn", Setup::Death, 1, 7, "", Echo::Current, true},
        {"flag unfair angle", Setup::Result, 0, 8, "", Echo::Current, true},
        {"flag other too", Setup::Fight, 1, 9, "", Echo::Current, true},
        {"flag while paused", Setup::Paused, 0, 5, "", Echo::Current, false},
        {"flag of round 1 in round 2", Setup::Freeze2, 0, 6, "", Echo::OlderRound, false},
        {"give up waiting", Setup::Loading, 1, 10, "", Echo::Current, true},
        {"give up waiting for an older change", Setup::Loading, 1, 10, "", Echo::OlderMapChange, false},
        {"give up waiting outside loading", Setup::Fight, 1, 10, "", Echo::Current, false},
        {"close", Setup::Fight, 0, 12, "", Echo::Current, true},
        {"close while loading", Setup::Loading, 0, 12, "", Echo::Current, true},
        {"close by seat 1", Setup::Fight, 1, 12, "", Echo::Current, false},
        {"close with a stale echo", Setup::Freeze2, 0, 12, "", Echo::OlderRound, false},
        {"close while waiting", Setup::Waiting, 0, 12, "", Echo::Current, false},
        {"close when complete", Setup::Complete, 0, 12, "", Echo::Current, false},
        {"choose a weapon", Setup::Freeze, 1, 13, "titan", Echo::Current, true},
        {"choose the knife", Setup::Freeze, 1, 13, "knife", Echo::Current, false},
        {"choose the melee weapon", Setup::Freeze, 1, 13, "melee", Echo::Current, false},
        {"choose an ability weapon", Setup::Freeze, 1, 13, "shardstorm", Echo::Current, false},
        {"choose a weapon in capitals", Setup::Freeze, 1, 13, "TITAN", Echo::Current, false},
        {"choose no weapon", Setup::Freeze, 1, 13, "", Echo::Current, false},
        {"choose a long name", Setup::Freeze, 1, 13, long_text, Echo::Current, false},
        {"choose a weapon with a stale echo", Setup::Freeze, 1, 13, "titan", Echo::ZeroRound, false},
        {"choose a weapon while loading", Setup::Loading, 1, 13, "titan", Echo::Current, false},
        {"choose an armor", Setup::Freeze, 0, 14, "light", Echo::Current, true},
        {"choose an armor in capitals", Setup::Freeze, 0, 14, "Light", Echo::Current, false},
        {"choose a long armor name", Setup::Freeze, 0, 14, long_text, Echo::Current, false},
        {"choose an armor when complete", Setup::Complete, 0, 14, "light", Echo::Current, false},
        {"action 0", Setup::Fight, 0, 0, "", Echo::Current, false},
        {"action 15", Setup::Fight, 0, 15, "", Echo::Current, false},
        {"action 255", Setup::Fight, 0, 255, "x", Echo::Current, false},
        {"seat 2", Setup::Fight, 2, 4, "", Echo::Current, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh room for each row, so a pause, close or choice made in one row cannot carry over
        // into the next and rows can be added in any order.
        auto d = reach(row.setup);
        const Observed before = observe(*d);
        // No step is taken between the two observations. What differs is thus the work of the
        // action alone and not of the clock, but an effect that waits for the next tick would look
        // like a refusal here.
        d->room().player_action(row.seat, row.action, echo_of(d->duel(), row.echo), d->now, row.text);
        const Observed after = observe(*d);
        // Both directions count: an accepted action must change something a client can see, and a
        // refused one must change nothing at all, not even queue an event.
        EXPECT_EQ(!(before == after), row.changes);
    }
}

TEST(DuelActions, ReadyCountsOnlyForTheMapChangeInProgress) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)})));
    d.step();
    ASSERT_EQ(d.duel().phase, DuelPhase::Loading);
    // Both seats confirm, but for the change before this one, as map_changes in the echo is one
    // too low. Had these counted, the next step would already start the freeze.
    for (std::size_t seat = 0; seat < 2; ++seat) {
        d.room().player_action(seat, 1, echo_of(d.duel(), Echo::OlderMapChange), d.now, "");
    }
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Loading);
    // Confirmations are kept per seat and across steps: seat 0 confirms first, a step goes by, and
    // seat 1's confirmation then completes the pair.
    d.act(0, 1);
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Loading);  // seat 1 has not confirmed
    d.act(1, 1);
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Freeze);
}

TEST(DuelActions, ASeatFlagsARoundOnceAndARefusedFlagStaysRefused) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)})));
    d.start_duel();
    // Reason 7 comes first and 6 second in the same round. The second is dropped rather than
    // replacing the first, so one flag with SeenAtSpawn comes out of the queue.
    d.act(1, 7);
    d.act(1, 6);
    std::vector<DuelFlag> flags = d.room().take_flags();
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0].seat, 1);
    EXPECT_EQ(flags[0].reason, DuelFlagReason::SeenAtSpawn);
    EXPECT_EQ(flags[0].round, 1u);
    EXPECT_EQ(flags[0].map_generation, 1u);
    EXPECT_EQ(flags[0].tick, d.now);
    EXPECT_EQ(flags[0].scene, "lane");
    // The first call handed the flag over and emptied the queue. The mask checked next still
    // remembers it, with one bit per seat: seat 1 is bit value 2.
    EXPECT_TRUE(d.room().take_flags().empty());
    EXPECT_EQ(d.duel().flagged_mask, 2);

    // A refusal of an older round is ignored; this round's sticks.
    DuelFlag old = flags[0];
    // A refusal is matched by the flag's round. One that arrives late, for a round already over,
    // must not clear the mark of the current round.
    old.round = 0;
    d.room().flag_failed(old);
    EXPECT_EQ(d.duel().flagged_mask, 2);
    // The refusal moves seat 1's bit from flagged_mask to flag_failed_mask. The flag sent next is
    // still dropped, so a failed flag does not give the seat a second try in the same round.
    d.room().flag_failed(flags[0]);
    EXPECT_EQ(d.duel().flagged_mask, 0);
    EXPECT_EQ(d.duel().flag_failed_mask, 2);
    d.act(1, 5);
    EXPECT_TRUE(d.room().take_flags().empty());

    // Both skip to get to round 2. Both masks belong to a round and start empty there, so seat 1
    // may flag again.
    d.act(0, 4);
    d.act(1, 4);
    ASSERT_TRUE(d.step_until([&] { return d.duel().round == 2; }, 400));
    EXPECT_EQ(d.duel().flagged_mask, 0);
    EXPECT_EQ(d.duel().flag_failed_mask, 0);
    d.act(1, 5);
    EXPECT_EQ(d.room().take_flags().size(), 1u);
}

TEST(DuelActions, RequestMapAcceptsOnlyAnotherWellFormedMapOutsideLoading) {
    // The loader gives no map at all. It has to be there because a room without one refuses map
    // requests, and its answer does not matter as requests are judged by the name alone.
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, 0,
                           [](std::string_view) { return std::optional<DuelMap>{}; }));
    d.step();
    EXPECT_FALSE(d.room().request_map("bonsai"));  // loading
    d.ready();
    d.step();
    EXPECT_FALSE(d.room().request_map("boxes"));  // the current map
    EXPECT_FALSE(d.room().request_map("Bonsai"));
    // The length limit lies between this and the accepted request below: 33 characters are
    // refused, 32 pass.
    EXPECT_FALSE(d.room().request_map(std::string(33, 'a')));
    EXPECT_FALSE(d.room().request_map(""));
    EXPECT_FALSE(d.room().request_map("bon sai"));
    EXPECT_FALSE(d.room().request_map("../bonsai"));
    // Accepted although the loader has no such map, since whether it can be had is found out only
    // when it is loaded. The request after it shows that a hyphen and a digit are allowed, and
    // that an earlier request does not block a newer one.
    EXPECT_TRUE(d.room().request_map(std::string(32, 'a')));
    EXPECT_TRUE(d.room().request_map("map-2"));
    d.room().close(d.now);
    EXPECT_FALSE(d.room().request_map("bonsai"));  // complete

    // A room without a loader never changes map.
    RoomDriver no_loader(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)})));
    EXPECT_FALSE(no_loader.room().request_map("bonsai"));
}

// A loader for "atrium" that answers MapLoading for `loading_ticks` calls.
struct SlowLoader {
    int loading_ticks = 0;
    // Counts calls that throw as well as those that answer, so the tests can tell how often the
    // room asked.
    int calls = 0;
    // When false, the loader answers nullopt once its loading ticks are over, which tells the room
    // that the map cannot be had.
    bool give = true;

    std::optional<DuelMap> operator()(std::string_view map) {
        ++calls;
        EXPECT_EQ(map, "atrium");
        // MapLoading means "ask again later", unlike nullopt, which is final. With loading_ticks =
        // 50, calls 1 to 50 throw and call 51 is the first to answer.
        if (calls <= loading_ticks) throw MapLoading{};
        if (!give) return std::nullopt;
        auto lists = std::make_shared<DuelSceneLists>();
        lists->current = atrium_scenes();
        return DuelMap{atrium(), lists};
    }
};

// Plays to the end of round 1 with a map change to "atrium" requested.
std::unique_ptr<RoomDriver> change_map(const std::shared_ptr<SlowLoader>& loader) {
    // The lambda holds the loader by shared pointer, so copies of the callable still share one
    // counter, and the test can read and outlive it.
    auto d = std::make_unique<RoomDriver>(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0,
                                                    0, [loader](std::string_view map) { return (*loader)(map); }));
    d->start_duel();
    // Action 11 carries the map name as its text. The skips below end round 1, and only then does
    // the room enter loading with next_map set.
    d->act(0, 11, "atrium");
    EXPECT_EQ(d->duel().next_map, "");  // the change waits for the round's end
    d->act(0, 4);
    d->act(1, 4);
    EXPECT_TRUE(d->step_until([&] { return d->duel().phase == DuelPhase::Loading; }, 400));
    EXPECT_EQ(d->duel().next_map, "atrium");
    // The first load of the room counted as change 1, so this is 2. Confirmations for it must echo
    // that number.
    EXPECT_EQ(d->duel().map_changes, 2u);
    return d;
}

TEST(DuelActions, AMapChangeWaitsForTheLoadAndBothPlayers) {
    auto loader = std::make_shared<SlowLoader>();
    loader->loading_ticks = 50;
    auto d = change_map(loader);
    d->ready();  // both confirm while the map still loads
    // Still inside the 50 calls that throw. The players' confirmations alone do not end the
    // loading, and meanwhile the room goes on serving the old map's projectile BVH.
    d->steps(49);
    EXPECT_EQ(d->duel().phase, DuelPhase::Loading);
    EXPECT_EQ(d->room().projectile_bvh(), &box_map()->projectile_bvh);
    const DuelResult round1 = d->duel().last_result;
    // No second ready() is needed: the confirmations given during the load still count once the
    // map arrives.
    ASSERT_TRUE(d->step_until([&] { return d->duel().phase == DuelPhase::Freeze; }, 10));
    // 50 calls that threw and the one that gave the map.
    EXPECT_EQ(loader->calls, 51);
    EXPECT_EQ(d->duel().map, "atrium");
    EXPECT_EQ(d->duel().map_generation, 2u);
    EXPECT_EQ(d->duel().next_map, "");
    // A new map raises the generation but does not restart the count of rounds. The last result is
    // cleared, although round 1 had left one.
    EXPECT_EQ(d->duel().round, 2u);
    EXPECT_EQ(d->duel().last_result, DuelResult{});
    EXPECT_EQ(round1.round, 1u);
    EXPECT_EQ(d->room().projectile_bvh(), &atrium()->projectile_bvh);
    EXPECT_NE(d->room().scene_id(), "lane");
    // Seat 0 stands on the ground of the new map, so the players were placed anew and not left at
    // their old coordinates.
    EXPECT_EQ(d->states[0].movement.on_ground, 1);
}

TEST(DuelActions, AMapThatNeverLoadsIsGivenUpAfterNinetySeconds) {
    auto loader = std::make_shared<SlowLoader>();
    // Far more calls than the test makes, so the load cannot finish by itself before the deadline.
    loader->loading_ticks = 1'000'000;
    auto d = change_map(loader);
    const std::uint64_t deadline = d->duel().deadline;
    // Both confirm, which leaves the load as the only thing the room is waiting for.
    d->ready();
    while (d->now < deadline) d->step();
    EXPECT_EQ(d->duel().phase, DuelPhase::Loading);
    // At the deadline itself the room still waits; the step after it gives up. Play goes on with
    // round 2 on the old map, whose generation stays 1 because no map was exchanged.
    d->step();
    EXPECT_EQ(d->duel().phase, DuelPhase::Freeze);
    EXPECT_EQ(d->duel().map, "boxes");
    EXPECT_EQ(d->duel().map_generation, 1u);
    EXPECT_EQ(d->duel().round, 2u);
    EXPECT_EQ(d->room().scene_id(), "lane");
}

TEST(DuelActions, GivingUpOrAMapThatCannotBeHadKeepsTheOldMap) {
    {
        auto loader = std::make_shared<SlowLoader>();
        loader->loading_ticks = 1'000'000;
        auto d = change_map(loader);
        // One seat is enough to give up the wait, here seat 1, and neither has confirmed this
        // change.
        d->act(1, 10);
        d->step();
        EXPECT_EQ(d->duel().phase, DuelPhase::Freeze);
        EXPECT_EQ(d->duel().map, "boxes");
    }
    {
        auto loader = std::make_shared<SlowLoader>();
        loader->give = false;
        auto d = change_map(loader);
        // A nullopt ends the wait on the first call: a single step leads back to the freeze on the
        // old map, with no confirmations and no further calls.
        d->step();
        EXPECT_EQ(loader->calls, 1);
        EXPECT_EQ(d->duel().phase, DuelPhase::Freeze);
        EXPECT_EQ(d->duel().map, "boxes");
        EXPECT_EQ(d->duel().map_generation, 1u);
    }
}

TEST(DuelActions, ARandomMapChangePicksAnotherPlayableMap) {
    // Plays round 1 to its end with "random" requested and returns the map the room settled on, or
    // an empty string if it stays on "boxes".
    const auto requested = [](std::vector<std::string> maps, std::uint32_t seed) {
        RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, 0,
                               [](std::string_view) { return std::optional<DuelMap>{}; }, {}, seed,
                               [maps] { return maps; }));
        d.start_duel();
        d.act(0, 11, "random");
        d.act(0, 4);
        d.act(1, 4);
        // Passing over result and freeze leaves two ways out: loading, where next_map holds the
        // pick, or the next fight, as the freeze has zero length, where next_map is empty.
        d.step_until([&] { return d.duel().phase != DuelPhase::Result && d.duel().phase != DuelPhase::Freeze; }, 400);
        return d.duel().next_map;
    };
    // The current map is not a candidate, so a list with only "boxes" leaves as little to pick
    // from as an empty one.
    EXPECT_EQ(requested({"boxes"}, 1), "");
    EXPECT_EQ(requested({}, 1), "");
    std::set<std::string> picked;
    for (std::uint32_t seed = 0; seed < 16; ++seed) picked.insert(requested({"atrium", "boxes", "bonsai"}, seed));
    // Equality of the sets checks three things over the 16 seeds: both other maps come up, "boxes"
    // does not, and no seed ends without a pick.
    EXPECT_EQ(picked, (std::set<std::string>{"atrium", "bonsai"}));
}

TEST(DuelActions, AWeaponChoiceEquipsAtOnceInTheFreezeAndIsKeptForLaterRounds) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, std::nullopt));
    d.start_duel();
    d.act(0, 13, "raider");  // the round weapon already: kept, nothing equipped
    d.act(1, 13, "titan");
    // The action's equip cue comes with the next tick's events.
    d.step();
    // One cue for two choices: seat 0 chose what it already held, which is kept for later rounds
    // but equips nothing.
    const auto cues = d.last_of<CueEvent>();
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].seat, 1);
    EXPECT_EQ(cues[0].cue_kind, 3);
    EXPECT_EQ(d.snapshots[1].duel->own_weapon, "titan");
    EXPECT_EQ(d.snapshots[0].duel->opponent_weapon, "titan");
    EXPECT_EQ(d.snapshots[1].players[1].weapon.ammo, 100);

    // Round 2 starts with the choice again.
    d.act(0, 4);
    d.act(1, 4);
    ASSERT_TRUE(d.step_until([&] { return d.duel().round == 2; }, 700));
    EXPECT_EQ(d.snapshots[1].duel->own_weapon, "titan");
    EXPECT_EQ(d.snapshots[0].duel->own_weapon, "raider");
}

TEST(DuelActions, AChoiceMadeInTheFightWaitsForTheNextRound) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, 0));
    d.start_duel();
    d.step();
    ASSERT_EQ(d.duel().phase, DuelPhase::Fight);
    // Hit seat 1 so that its armor is no longer full.
    aim_at(d.inputs[0].frame.input, eye_of(d.states[0].movement),
           d.states[1].movement.position + sim::Vec3{0, 1.2, 0});
    d.step();
    d.inputs[0].frame.shot_count = 1;
    d.step();
    d.inputs[0].frame.shot_count = 0;
    ASSERT_EQ(d.snapshots[1].players[1].weapon.armor, 2360);
    // Neither a weapon (full magazines) nor an armor (full armor) helps mid-fight.
    d.act(1, 13, "titan");
    d.act(1, 14, "light");
    d.step();
    EXPECT_EQ(d.snapshots[1].duel->own_weapon, "raider");
    EXPECT_EQ(d.snapshots[1].players[1].weapon.armor, 2360);
    // Ending the round brings both waiting choices into force at once, the weapon and the armor.
    d.act(0, 4);
    d.act(1, 4);
    ASSERT_TRUE(d.step_until([&] { return d.duel().round == 2; }, 400));
    EXPECT_EQ(d.snapshots[1].duel->own_weapon, "titan");
    EXPECT_EQ(d.snapshots[1].players[1].weapon.armor, 2500);  // light
}

TEST(DuelActions, AFallenSeatCannotChoose) {
    auto d = reach(Setup::Death);
    // Seat 1 was shot in the setup, so its choice is refused and it starts round 2 with the
    // lancer. Seat 0 chooses in the same phase and gets the titan, so it is the fall that decides
    // and not the phase.
    d->act(1, 13, "titan");
    d->act(0, 13, "titan");
    ASSERT_TRUE(d->step_until([&] { return d->duel().round == 2; }, 400));
    EXPECT_EQ(d->snapshots[0].duel->own_weapon, "titan");
    EXPECT_EQ(d->snapshots[1].duel->own_weapon, "lancer");
}

TEST(DuelActions, ARandomLoadoutAllowsOnlyItsOwnWeapons) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "random-early", 0, std::nullopt));
    d.start_duel();
    d.act(1, 13, "titan");
    d.step();
    EXPECT_NE(d.snapshots[1].duel->own_weapon, "titan");
    // Picks whichever of two allowed weapons differs from the one in the room's state, so an
    // accepted choice shows as a change. The check below evaluates the same condition again, which
    // works only because seat 1's choice leaves duel().own_weapon as it was.
    d.act(1, 13, d.duel().own_weapon == "magnum" ? "rogue" : "magnum");
    d.step();
    EXPECT_EQ(d.snapshots[1].duel->own_weapon, d.duel().own_weapon == "magnum" ? "rogue" : "magnum");
}

TEST(DuelActions, ANewPlayerInASeatDoesNotInheritTheChoices) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, std::nullopt));
    d.start_duel();
    d.act(1, 13, "titan");
    // The reset drops the choices but not the round count, hence round 2 below. The new player id
    // has to be set before the duel starts again.
    d.room().reset(d.now);
    d.inputs[1].player_id = 33;
    d.start_duel();
    ASSERT_EQ(d.duel().round, 2u);
    EXPECT_EQ(d.snapshots[1].duel->own_weapon, "raider");
}

TEST(DuelActions, NoClientTrafficMakesTheRoomThrow) {
    // Random controls, shots, agents and actions with random echoes and
    // texts, against a room that can change map.
    auto loader = [](std::string_view map) -> std::optional<DuelMap> {
        if (map != "atrium") return std::nullopt;
        auto lists = std::make_shared<DuelSceneLists>();
        lists->current = atrium_scenes();
        return DuelMap{atrium(), lists};
    };
    // Valid weapon, armor and map names, names that are refused, and malformed texts. The last one
    // is built with an explicit length of 3, as it begins with a zero byte and would otherwise
    // come out empty.
    const std::vector<std::string> texts = {"", "titan", "raider", "lancer", "knife", "melee", "shardstorm",
                                            "light", "heavy", "regen", "atrium", "random", "boxes", "Atrium",
                                            std::string(40, 'z'), std::string(1000, '\n'), std::string("\0a\xff", 3)};
    int ticks = 0;
    std::uint32_t rounds = 0;
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
        SCOPED_TRACE(seed);
        // Seeded from the loop variable, so the seed in the trace is enough to repeat a failing
        // run.
        std::mt19937 rng(seed);
        RoomDriver d(duel_room(box_map(), holder({lane_scene("a", kOpenLaneX), lane_scene("b", kWallLaneX)}),
                               seed % 2 == 0 ? "any" : "random-end", 3, std::nullopt, loader, {}, seed,
                               [] { return std::vector<std::string>{"atrium", "boxes", "bonsai"}; }));
        for (int t = 0; t < 3000; ++t) {
            for (std::size_t seat = 0; seat < 2; ++seat) {
                InputFrame& frame = d.inputs[seat].frame;
                frame.input.buttons = static_cast<std::uint32_t>(rng());
                frame.input.move_x = static_cast<std::int8_t>(rng());
                frame.input.move_y = static_cast<std::int8_t>(rng());
                frame.input.yaw = static_cast<std::uint16_t>(rng());
                frame.input.pitch = static_cast<std::int16_t>(rng());
                // About one tick in six draws a shot count from 0 to 4, so several shots in one
                // tick occur as well.
                frame.shot_count = static_cast<std::uint8_t>(rng() % 6 == 0 ? rng() % 5 : 0);
                if (rng() % 500 == 0) d.room().set_agent(seat, static_cast<std::uint8_t>(rng()));
                if (rng() % 8 == 0) {
                    // Starts from the true state and spoils single fields now and then. Fully
                    // random echoes would nearly all be refused, and the code behind the checks
                    // would hardly run.
                    DuelState echo = d.duel();
                    if (rng() % 4 == 0) echo.round = rng() % 4;
                    if (rng() % 4 == 0) echo.map_changes = rng() % 4;
                    if (rng() % 8 == 0) echo.phase = static_cast<DuelPhase>(rng() % 8);
                    const std::string& text = texts[rng() % texts.size()];
                    auto action = static_cast<std::uint8_t>(rng() % 20);
                    // A close ends the run for this seed. A full run sends about 3000 * 2 / 8 =
                    // 750 actions, some 37 of them a 12; keeping one in 64 leaves less than one on
                    // average. The others become skips, which move the rounds on.
                    if (action == 12 && rng() % 64 != 0) action = 4;  // a close now and then only
                    // The seat is drawn from 0 to 2, so about a third of the actions come from a
                    // seat that does not exist.
                    EXPECT_NO_THROW(d.room().player_action(rng() % 3, action, echo, d.now, text));
                }
            }
            // Refuses about half of the flags, so later flags meet rooms in which a flag has
            // failed.
            for (const DuelFlag& flag : d.room().take_flags()) {
                if (rng() % 2 == 0) d.room().flag_failed(flag);
            }
            ASSERT_NO_THROW(d.step());
            if (d.room().is_complete()) break;
            ++ticks;
        }
        rounds += d.duel().round;
    }
    // The traffic reached the rounds, not only their refusals.
    EXPECT_GT(ticks, 3000);
    EXPECT_GT(rounds, 4u);
}

}  // namespace
}  // namespace qz::net::duel_test
