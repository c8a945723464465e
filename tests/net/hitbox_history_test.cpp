/*
 * Stores hitbox frames by tick and rewinds them to a fractional shot time, checking the blended
 * halves, the rejection texts and the logged warnings. The RewindTest cases use hand-made frames
 * whose coordinates follow from the tick, so expected results can be worked out on paper.
 * ReferenceHitboxHistory is a plain implementation of the same rules; the later tests feed it and
 * HitboxHistory the same random frames and demand bit-identical answers. In those loops a tick's
 * rewinds come before its store, because the frame of now is passed in as the current one.
 */
#include "net/hitbox_history.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tests/support/debug_capture.h"

namespace qz::net {
namespace {

// Coordinates derive from x, so one number predicts the rest: x = 102.5 gives position y 205, and
// slot 1 starts at 103.5. The slot index is added so that mixed-up slots show. The shapes argument
// must not exceed the length of the shapes array, as the loop writes that many slots.
PlayerHitboxes half(std::uint64_t id, double x, double crouch, double yaw, std::uint64_t shapes = 2) {
    PlayerHitboxes h;
    h.player_id = id;
    h.valid = 1;
    h.movement.position = {x, 2 * x, -x};
    h.movement.crouch = crouch;
    h.movement.yaw = yaw;
    h.movement.velocity = {x, x, x};
    h.shape_count = shapes;
    for (std::uint64_t i = 0; i < shapes; ++i) {
        h.shapes[i].p0 = {x + static_cast<double>(i), 0, 0};
        h.shapes[i].p1 = {0, x + static_cast<double>(i), 1};
    }
    return h;
}

HitboxFrame frame(PlayerHitboxes a, PlayerHitboxes b) {
    HitboxFrame f;
    f.seats = {a, b};
    return f;
}

class RewindTest : public ::testing::Test {
protected:
    void SetUp() override { history = std::make_unique<HitboxHistory>(); }

    // The last two members of ShotRewind stay 0 because the tick pair is passed in directly; the
    // FrameForShot test is where they are filled.
    HitboxFrame rewind(std::uint64_t now, std::uint64_t s, std::uint16_t f, std::uint64_t o, std::uint64_t n,
                       std::string* reason = nullptr) {
        return history->rewind(now, ShotRewind{s, f, 0, 0}, RewindTicks{o, n}, current, reason);
    }

    // Stores frames for ticks from..to: player 7 at x = tick, player 9 at -tick.
    void fill(std::uint64_t from, std::uint64_t to) {
        // The history has 32 slots, so a longer range leaves just its last 32 ticks: fill(150,
        // 199) ends with 168 to 199 stored.
        for (std::uint64_t tick = from; tick <= to; ++tick) {
            const double x = static_cast<double>(tick);
            history->store(tick, frame(half(7, x, 0.0, 0.0), half(9, -x, 1.0, 0.0)));
        }
    }

    std::unique_ptr<HitboxHistory> history;
    // Positions of 1000 and -1000 lie far from the filled ticks, so a result that fell back to the
    // current frame is easy to tell from a rewound one.
    HitboxFrame current = frame(half(7, 1000, 0.5, 0.0), half(9, -1000, 0.5, 0.0));
};

TEST_F(RewindTest, FractionInsideThePairInterpolates) {
    fill(100, 104);
    const HitboxFrame r = rewind(105, 102, 32'768, 100, 104);
    // t = (0.5 + 2) / 4 = 0.625
    EXPECT_DOUBLE_EQ(r.seats[0].movement.position.x, 102.5);
    EXPECT_DOUBLE_EQ(r.seats[0].movement.position.y, 205.0);
    EXPECT_DOUBLE_EQ(r.seats[1].movement.position.x, -102.5);
    // Slot 1 starts one unit beyond the position, hence 102.5 + 1.
    EXPECT_DOUBLE_EQ(r.seats[0].shapes[1].p0.x, 103.5);
    EXPECT_DOUBLE_EQ(r.seats[0].shapes[1].p1.y, 103.5);
    EXPECT_EQ(r.seats[0].movement.velocity.x, 100.0) << "other movement fields keep the older value";
    EXPECT_EQ(r.seats[0].valid, 1);
    EXPECT_EQ(r.seats[0].shape_count, 2u);
}

TEST_F(RewindTest, ShotAtTheNewerTickWithoutFractionIsTheNewerFrame) {
    history->store(10, frame(half(7, 0.1, 0.3, 0.0), half(9, 0, 0, 0)));
    history->store(13, frame(half(7, 0.7, 0.9, 0.0), half(9, 0, 0, 0)));
    // t = (0 + 3) / 3 = 1, the far end of the accepted range.
    const HitboxFrame r = rewind(20, 13, 0, 10, 13);
    EXPECT_EQ(r.seats[0].movement.crouch, 0.9) << "crouch is exact at t = 1";
    EXPECT_EQ(r.seats[0].shapes[0].p0.x, 0.7) << "shape points are exact at t = 1";
    // Position is blended as a + (b - a) * t, which can round differently from the newer value, so
    // the expectation repeats the formula instead of naming 0.7.
    EXPECT_EQ(r.seats[0].movement.position.x, 0.1 + (0.7 - 0.1) * 1.0);

    std::string reason;
    // A fraction of 1 puts the shot 1/65536 of a tick beyond the newer frame, which is already
    // enough to reject it and return the current frame.
    const HitboxFrame rejected = rewind(20, 13, 1, 10, 13, &reason);
    EXPECT_EQ(reason, kRewindOutsidePair);
    EXPECT_EQ(rejected.seats[0].movement.position.x, 1000.0);
}

struct Boundary {
    // Becomes the suffix of the generated test name, so it must be unique in the list and hold
    // only letters, digits and underscores.
    const char* name;
    std::uint64_t now, s, o, n;
    std::uint16_t f;
    std::string_view reason;  // empty = accepted
};

class RewindBoundary : public RewindTest, public ::testing::WithParamInterface<Boundary> {};

TEST_P(RewindBoundary, AcceptsOrRejectsWithTheExactText) {
    fill(150, 199);  // the frame of now (200) is the current one, not yet stored
    const Boundary b = GetParam();
    test::DebugCapture capture;
    // The marker shows that an accepted rewind leaves the caller's string alone, rather than
    // clearing it.
    std::string reason = "untouched";
    rewind(b.now, b.s, b.f, b.o, b.n, &reason);
    if (b.reason.empty()) {
        EXPECT_EQ(reason, "untouched");
        EXPECT_TRUE(capture.lines().empty());
    } else {
        EXPECT_EQ(reason, b.reason);
        // A rejection logs exactly one warning, with the same text that the caller receives.
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[warning] " + std::string(b.reason) + "\n"});
    }
}

// The window is 32 ticks inclusive: 200 - 168 = 32 passes, 200 - 167 = 33 does not. Shot 300 with
// newer tick 250 breaks two rules, which pins the order of the checks. For older_missing, tick 202
// is within 18 ticks of 220 but was never stored; its slot still holds tick 170, so the tick
// number has to be compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewindBoundary,
    ::testing::Values(Boundary{"oldest_in_window", 200, 170, 168, 172, 0, ""},
                      Boundary{"one_tick_too_old", 200, 170, 167, 172, 0, kRewindTooOld},
                      Boundary{"newer_is_now", 200, 199, 198, 200, 100, ""},
                      Boundary{"newer_in_future", 200, 199, 198, 201, 0, kRewindInFuture},
                      Boundary{"shot_before_older", 200, 189, 190, 195, 0, kRewindOutsidePair},
                      Boundary{"shot_after_newer", 200, 196, 190, 195, 0, kRewindOutsidePair},
                      Boundary{"shot_at_newer_with_fraction", 200, 195, 190, 195, 1, kRewindOutsidePair},
                      Boundary{"shot_at_older_with_fraction", 200, 190, 190, 195, 65'535, ""},
                      Boundary{"outside_checked_before_future", 200, 300, 190, 250, 0, kRewindOutsidePair},
                      Boundary{"older_missing", 220, 205, 202, 206, 0, kRewindMissingFrame},
                      Boundary{"both_now", 200, 200, 200, 200, 0, ""}),
    [](const ::testing::TestParamInfo<Boundary>& info) { return std::string(info.param.name); });

// With both ticks equal the divisor n - o would be 0, so t has to be taken as 0. Tick 200 is not
// in the history either; the current frame stands for it.
TEST_F(RewindTest, PairAtNowGivesTheCurrentHalvesOfTheSameIds) {
    fill(190, 199);
    const HitboxFrame r = rewind(200, 200, 0, 200, 200);
    EXPECT_EQ(r.seats[0].movement.position.x, 1000.0);
    EXPECT_EQ(r.seats[1].movement.position.x, -1000.0);
}

// At t = 0 the stored half is taken whole, so player 9's crouch is the stored 1.0 and not the
// current 0.5.
TEST_F(RewindTest, OlderFrameAtTZeroReplacesEachPresentHalf) {
    fill(190, 199);
    const HitboxFrame r = rewind(200, 195, 0, 195, 199);
    EXPECT_EQ(r.seats[0].movement.position.x, 195.0);
    EXPECT_EQ(r.seats[1].movement.position.x, -195.0);
    EXPECT_EQ(r.seats[1].movement.crouch, 1.0);
}

TEST_F(RewindTest, YawTurnsTheShortWayAndIsNotWrapped) {
    history->store(40, frame(half(7, 0, 0, 6.2), half(9, 0, 0, 0)));
    history->store(41, frame(half(7, 0, 0, 0.1), half(9, 0, 0, 0)));
    // The plain difference 0.1 - 6.2 = -6.1 becomes about 0.1832 by the short way. Half of it
    // added to 6.2 gives 6.2916, which is past a full turn (6.2832) and stays so.
    const HitboxFrame r = rewind(45, 40, 32'768, 40, 41);
    EXPECT_NEAR(r.seats[0].movement.yaw, 6.2916, 1e-4);
}

TEST_F(RewindTest, PlayersAreMatchedByIdWhenSeatsAreSwapped) {
    history->store(60, frame(half(9, -60, 0, 0), half(7, 60, 0, 0)));
    history->store(62, frame(half(7, 62, 0, 0), half(9, -62, 0, 0)));
    // Seat order follows the current frame, where player 7 sits in seat 0. Matching by seat would
    // blend player 7 with player 9's older position and give about 1 instead of 61.
    const HitboxFrame r = rewind(63, 61, 0, 60, 62);
    EXPECT_EQ(r.seats[0].player_id, 7u);
    EXPECT_DOUBLE_EQ(r.seats[0].movement.position.x, 61.0);
    EXPECT_DOUBLE_EQ(r.seats[1].movement.position.x, -61.0);
}

// An empty half has id 0, so player 9 is not found in the newer frame. The shot at 81 matters: at
// 80, t would be 0 and the newer frame would not be consulted for the half.
TEST_F(RewindTest, PlayerDeadInTheNewerFrameComesBackInvalidWithoutShapes) {
    history->store(80, frame(half(7, 80, 0, 0), half(9, -80, 0, 0)));
    history->store(82, frame(half(7, 82, 0, 0), PlayerHitboxes{}));
    const HitboxFrame r = rewind(83, 81, 0, 80, 82);
    EXPECT_EQ(r.seats[1].player_id, 9u);
    EXPECT_EQ(r.seats[1].valid, 0);
    EXPECT_EQ(r.seats[1].shape_count, 0u);
    EXPECT_EQ(r.seats[0].valid, 1);
}

// Slots are blended by index, so unequal counts leave some slots without a partner; such a half is
// dropped rather than partly blended.
TEST_F(RewindTest, PlayerAbsentFromTheOlderFrameOrWithAnotherShapeCountIsDropped) {
    history->store(80, frame(half(7, 80, 0, 0, 3), PlayerHitboxes{}));
    history->store(82, frame(half(7, 82, 0, 0, 2), half(9, -82, 0, 0)));
    const HitboxFrame r = rewind(83, 81, 0, 80, 82);
    EXPECT_EQ(r.seats[0].valid, 0) << "shape counts 3 and 2 differ";
    EXPECT_EQ(r.seats[1].valid, 0) << "player 9 was not in the older frame";
    EXPECT_EQ(r.seats[1].shape_count, 0u);
}

TEST_F(RewindTest, InvalidHalvesKeepTheOlderMovementButStillBlendTheirShapes) {
    PlayerHitboxes older = half(7, 10, 0, 0);
    // The half still carries id 7, so it is found and not dropped; valid = 0 just stops the
    // movement blend. The shapes go from 10 to 20 and meet at 15.
    older.valid = 0;
    history->store(90, frame(older, PlayerHitboxes{}));
    history->store(92, frame(half(7, 20, 0, 0), PlayerHitboxes{}));
    const HitboxFrame r = rewind(93, 91, 0, 90, 92);
    EXPECT_EQ(r.seats[0].movement.position.x, 10.0);
    EXPECT_DOUBLE_EQ(r.seats[0].shapes[0].p0.x, 15.0);
}

// Id 0 marks a seat without a player. It must be skipped before the lookup, as an empty half in a
// stored frame would match that id.
TEST_F(RewindTest, EmptyHalvesOfTheCurrentFrameStayAsTheyAre) {
    current.seats[1] = PlayerHitboxes{};
    current.seats[1].shape_count = 5;  // whatever an empty half holds is kept
    fill(100, 104);
    const HitboxFrame r = rewind(105, 102, 0, 100, 104);
    EXPECT_EQ(r.seats[1].player_id, 0u);
    EXPECT_EQ(r.seats[1].shape_count, 5u);
}

TEST_F(RewindTest, ClearedHistoryRejectsEarlierTicksAfterARoundChange) {
    fill(490, 499);
    // Ticks 498 and 499 are recent enough and were stored, so clearing is the one thing that can
    // make them missing.
    history->clear();
    std::string reason;
    // The room is at tick 500; the shooter saw 498.5.
    const HitboxFrame r = rewind(500, 498, 32'768, 498, 499, &reason);
    EXPECT_EQ(reason, kRewindMissingFrame);
    EXPECT_EQ(r.seats[0].movement.position.x, 1000.0);
}

TEST_F(RewindTest, EntryOfTheSameSlotButAnotherTickIsMissing) {
    fill(100, 131);  // tick 132 - 32 = 100 is overwritten only by 132
    history->store(132, frame(half(7, 132, 0, 0), half(9, 0, 0, 0)));
    std::string reason;
    // Tick 100 is exactly 32 ticks old and passes the age check; the rejection has to come from
    // the slot now holding 132.
    rewind(132, 101, 0, 100, 102, &reason);
    EXPECT_EQ(reason, kRewindMissingFrame);
}

TEST(FrameForShot, FollowsTheRoomStepRule) {
    auto history = std::make_unique<HitboxHistory>();
    auto ring = std::make_unique<SnapshotRing>();
    ServerSnapshot older;
    older.tick = 98;
    ServerSnapshot newer;
    newer.tick = 99;
    ring->store(11, older);
    ring->store(12, newer);
    history->store(98, frame(half(7, 98, 0, 0), PlayerHitboxes{}));
    history->store(99, frame(half(7, 99, 0, 0), PlayerHitboxes{}));
    const HitboxFrame current = frame(half(7, 100, 0, 0), PlayerHitboxes{});
    // Sequences 12 and 11 lead through the ring to the snapshots of ticks 99 and 98, which form
    // the pair to blend. The fraction of one half then gives 98.5.
    const ShotRewind shot{98, 32'768, 12, 11};
    std::uint64_t missing = 0;

    test::DebugCapture capture;
    EXPECT_DOUBLE_EQ(frame_for_shot(*history, 100, shot, *ring, current, false, missing).seats[0].movement.position.x,
                     98.5);
    // Without a shot rewind the current frame is used as it is, and this counts as neither a
    // rejection nor a missing snapshot.
    EXPECT_EQ(frame_for_shot(*history, 100, std::nullopt, *ring, current, false, missing)
                  .seats[0].movement.position.x,
              100.0);
    EXPECT_EQ(frame_for_shot(*history, 100, shot, *ring, current, true, missing).seats[0].movement.position.x,
              100.0);
    EXPECT_TRUE(capture.lines().empty()) << "a switched-off rewind logs nothing";
    EXPECT_EQ(missing, 0u);

    // Sequence 140 was never put in the ring, so no tick pair can be formed: the current frame is
    // returned, the counter rises by one and a warning is logged.
    const ShotRewind unknown{98, 0, 12, 140};
    EXPECT_EQ(frame_for_shot(*history, 100, unknown, *ring, current, false, missing).seats[0].movement.position.x,
              100.0);
    EXPECT_EQ(missing, 1u);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[warning] Rewind rejected: shot snapshot sequence missing from peer history\n"});
}

// The history as it was before it kept frames without their shape slots,
// kept literally as the reference.
class ReferenceHitboxHistory {
public:
    // Tick now - 32 shares a slot with now, so it can be read until now itself is stored.
    static constexpr std::size_t kSize = 32;

    // Overwrites whatever tick held the slot before. The tick is kept beside the frame so that
    // frame_at can tell a wanted tick from another one 32 or more away.
    void store(std::uint64_t tick, const HitboxFrame& frame) {
        Entry& entry = entries_[tick % kSize];
        entry.tick = tick;
        entry.frame = frame;
        entry.valid = 1;
    }

    // Resets just the flags; old frames stay in memory but frame_at no longer returns them.
    void clear() {
        for (Entry& entry : entries_) entry.valid = 0;
    }

    // Returns a frame by value in the seat order of current. Rejections give current back
    // unchanged, with the reason passed on through reject_rewind.
    HitboxFrame rewind(std::uint64_t now, const ShotRewind& shot, RewindTicks ticks, const HitboxFrame& current,
                       std::string* reason = nullptr) const {
        const std::uint64_t s = shot.shot_tick;
        const std::uint64_t o = ticks.older;
        const std::uint64_t n = ticks.newer;
        // Passing this check means o <= s <= n, so the unsigned differences s - o and n - o below
        // cannot wrap.
        if (s < o || s > n || (s == n && shot.fraction != 0)) return reject_rewind(kRewindOutsidePair, current, reason);
        // Has to precede the age check: once o <= n <= now holds, now - o cannot wrap around to a
        // huge age.
        if (n > now) return reject_rewind(kRewindInFuture, current, reason);
        if (now - o > kRewindWindowTicks) return reject_rewind(kRewindTooOld, current, reason);
        const HitboxFrame* older = frame_at(o, now, current);
        const HitboxFrame* newer = frame_at(n, now, current);
        // Both frames are required even where t turns out to be 0 and the newer one would not be
        // read.
        if (older == nullptr || newer == nullptr) return reject_rewind(kRewindMissingFrame, current, reason);

        // For shot tick 170 with fraction 16384 between 168 and 172, t = (0.25 + 2) / 4 = 0.5625.
        // When o == n the first check has already forced s == n and a zero fraction, so 0 is the
        // one possible value.
        const double t = o == n ? 0.0
                                : (static_cast<double>(shot.fraction) / 65'536.0 + static_cast<double>(s - o)) /
                                      static_cast<double>(n - o);
        // A copy, so writing to its halves leaves current intact, even when current also serves as
        // the newer frame being read.
        HitboxFrame result = current;
        for (PlayerHitboxes& half : result.seats) {
            if (half.player_id == 0) continue;
            const PlayerHitboxes* old_half = half_with_id(*older, half.player_id);
            if (old_half == nullptr) {
                drop_shapes(half);
                continue;
            }
            // Taken before the newer half is looked up, so a player who is gone by then, or has
            // another shape count, still comes back whole.
            if (t == 0.0) {
                half = *old_half;
                continue;
            }
            const PlayerHitboxes* new_half = half_with_id(*newer, half.player_id);
            if (new_half == nullptr || new_half->shape_count != old_half->shape_count) {
                drop_shapes(half);
                continue;
            }
            blend(half, *old_half, *new_half, t);
        }
        return result;
    }

private:
    // The first match wins, which matters when both seats hold the same id, as random frames can.
    // The pointer refers into the given frame and must not outlive it.
    static const PlayerHitboxes* half_with_id(const HitboxFrame& frame, std::uint64_t player_id) {
        for (const PlayerHitboxes& half : frame.seats) {
            if (half.player_id == player_id) return &half;
        }
        return nullptr;
    }

    // Id, movement and slot contents keep their current values. same_half compares the slots too,
    // so HitboxHistory has to leave them in place as well.
    static void drop_shapes(PlayerHitboxes& half) {
        half.shape_count = 0;
        half.valid = 0;
    }

    // std::lerp returns exactly b at t = 1, unlike the written-out formula used for position in
    // blend.
    static sim::Vec3 lerp(const sim::Vec3& a, const sim::Vec3& b, double t) {
        return {std::lerp(a.x, b.x, t), std::lerp(a.y, b.y, t), std::lerp(a.z, b.z, t)};
    }

    static void blend(PlayerHitboxes& result, const PlayerHitboxes& older, const PlayerHitboxes& newer, double t) {
        // Fields not blended below, such as velocity, pitch and shape_count, therefore hold the
        // older frame's values.
        result = older;
        if (older.valid != 0 && newer.valid != 0) {
            const sim::MovementState& a = older.movement;
            const sim::MovementState& b = newer.movement;
            sim::MovementState& m = result.movement;
            // Keep this form: std::lerp may round differently, and the comparison with
            // HitboxHistory is bit for bit.
            m.position.x = a.position.x + (b.position.x - a.position.x) * t;
            m.position.y = a.position.y + (b.position.y - a.position.y) * t;
            m.position.z = a.position.z + (b.position.z - a.position.z) * t;
            m.crouch = std::lerp(a.crouch, b.crouch, t);
            // std::remainder brings the difference into -pi to pi. From 0.1 to 6.2 it turns by
            // about -0.183, so the result can also fall below 0.
            m.yaw = a.yaw + std::remainder(b.yaw - a.yaw, 2.0 * std::numbers::pi) * t;
        }
        // The count is capped for the loop, not in the result: a half stored with 39 shapes blends
        // 16 slots and still reports 39.
        const std::uint64_t count = older.shape_count < 16 ? older.shape_count : 16;
        for (std::uint64_t i = 0; i < count; ++i) {
            result.shapes[i].p0 = lerp(older.shapes[i].p0, newer.shapes[i].p0, t);
            result.shapes[i].p1 = lerp(older.shapes[i].p1, newer.shapes[i].p1, t);
        }
    }

    // The tick of now is answered by current before any slot is read, since that tick is stored
    // after its rewinds. Otherwise the slot must be valid and hold exactly this tick; nullptr
    // means missing.
    const HitboxFrame* frame_at(std::uint64_t tick, std::uint64_t now, const HitboxFrame& current) const {
        if (tick == now) return &current;
        const Entry& entry = entries_[tick % kSize];
        return entry.valid != 0 && entry.tick == tick ? &entry.frame : nullptr;
    }

    struct Entry {
        std::uint64_t tick = 0;
        HitboxFrame frame;
        // Starts at 0 so that an untouched entry, whose tick is also 0, does not pass for a stored
        // tick 0.
        std::uint8_t valid = 0;
    };
    std::array<Entry, kSize> entries_{};
};

template <typename T>
bool same_bits(const T& a, const T& b) {
    // memcmp is meaningful only for types without padding. Floating-point types fail the
    // uniqueness trait although their bytes can be compared, so they and Vec3 are admitted by
    // name.
    static_assert(std::has_unique_object_representations_v<T> || std::is_floating_point_v<T> ||
                  std::is_same_v<T, sim::Vec3>);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every field bit for bit (so NaN equals NaN and -0.0 differs from 0.0).
::testing::AssertionResult same_half(const PlayerHitboxes& a, const PlayerHitboxes& b) {
    const sim::MovementState& m = a.movement;
    const sim::MovementState& n = b.movement;
    // The whole shapes array is compared, slots beyond shape_count included. Movement is compared
    // field by field, so a field added to MovementState goes unchecked until it is listed here.
    const bool same =
        a.player_id == b.player_id && a.shape_count == b.shape_count && a.valid == b.valid &&
        std::memcmp(a.shapes.data(), b.shapes.data(), sizeof a.shapes) == 0 && same_bits(m.position, n.position) &&
        same_bits(m.velocity, n.velocity) && same_bits(m.yaw, n.yaw) && same_bits(m.pitch, n.pitch) &&
        same_bits(m.crouch, n.crouch) && m.on_ground == n.on_ground && m.still_ticks == n.still_ticks &&
        same_bits(m.jump_start_y, n.jump_start_y) && same_bits(m.apex_y, n.apex_y) &&
        same_bits(m.since_landing, n.since_landing) && same_bits(m.land_slow, n.land_slow) &&
        m.tag_kind == n.tag_kind && same_bits(m.tag_time, n.tag_time) && m.in_kill_volume == n.in_kill_volume &&
        m.rope == n.rope && same_bits(m.rope_distance, n.rope_distance) && same_bits(m.rope_speed, n.rope_speed) &&
        same_bits(m.rope_offset, n.rope_offset) && same_bits(m.rope_offset_speed, n.rope_offset_speed) &&
        m.rope_ticks == n.rope_ticks && m.contact == n.contact && same_bits(m.contact_normal, n.contact_normal);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "halves of players " << a.player_id << " and " << b.player_id << " differ";
}

::testing::AssertionResult same_frame(const HitboxFrame& a, const HitboxFrame& b) {
    for (std::size_t seat = 0; seat < 2; ++seat) {
        ::testing::AssertionResult result = same_half(a.seats[seat], b.seats[seat]);
        if (!result) return result << " in seat " << seat;
    }
    return ::testing::AssertionSuccess();
}

class RandomFrames {
public:
    // A fixed seed repeats the same run, so a failing tick can be reached again. Adding or
    // removing a draw shifts the values that follow it.
    explicit RandomFrames(std::uint64_t seed) : rng_(seed) {}

    bool chance(unsigned percent) { return rng_() % 100 < percent; }

    // A third of the draws are special: both zeros, NaN and 1e300. They expose shortcuts that
    // treat -0.0 as 0.0 or rearrange the arithmetic.
    double value() {
        switch (rng_() % 12) {
            case 0: return 0.0;
            case 1: return -0.0;
            case 2: return std::numeric_limits<double>::quiet_NaN();
            case 3: return 1e300;
            default: return std::uniform_real_distribution<double>(-50.0, 50.0)(rng_);
        }
    }

    PlayerHitboxes half(bool shapes) {
        PlayerHitboxes h;
        if (chance(15)) return h;  // no player
        h.player_id = 1 + rng_() % 3;  // few ids, so halves match across seats
        // valid may be any byte in 15 of 100 halves, so code that tests for 1 instead of nonzero
        // would show.
        h.valid = chance(85) ? 1 : static_cast<std::uint8_t>(rng_());
        // Usually 0 to 16, otherwise 0 to 39, which exercises the cap in blend. The count is
        // random even when no slots are filled.
        h.shape_count = chance(90) ? rng_() % 17 : rng_() % 40;
        sim::MovementState& m = h.movement;
        m.position = {value(), value(), value()};
        m.velocity = {value(), value(), value()};
        m.yaw = chance(20) ? 6.2 : value();
        m.pitch = value();
        m.crouch = value();
        m.on_ground = static_cast<std::uint8_t>(rng_());
        m.still_ticks = rng_();
        m.land_slow = value();
        m.tag_kind = static_cast<std::int8_t>(rng_());
        m.rope = static_cast<std::int32_t>(rng_());
        m.rope_offset = {value(), value(), value()};
        m.contact = static_cast<std::uint8_t>(rng_());
        m.contact_normal = {value(), value(), value()};
        if (shapes) {
            for (HitShapeSlot& slot : h.shapes) {
                // About 30 of 100 slots keep their default value, and filling ignores shape_count,
                // so slots past the count hold data too.
                if (chance(70)) slot = HitShapeSlot{{value(), value(), value()}, {value(), value(), value()}};
            }
        }
        return h;
    }

    HitboxFrame frame(bool shapes) {
        HitboxFrame f;
        // Braces evaluate from left to right, so seat 0 always draws its random values before seat
        // 1.
        f.seats = {half(shapes), half(shapes)};
        return f;
    }

    // Lends out the same generator, so the ticks a test draws and its frames come from a single
    // repeatable sequence.
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
};

// Rewinds of every outcome (each rejection, t = 0, t = 1, blends, players
// missing on either side or of another shape count, swapped seats) over a
// history stored tick by tick and cleared now and then, without shapes (the
// duel room's frames) and, in the second half of the run, with shapes.
TEST(HitboxHistoryReference, RandomRewindsGiveTheReferenceFrames) {
    RandomFrames random(314);
    auto history = std::make_unique<HitboxHistory>();
    auto reference = std::make_unique<ReferenceHitboxHistory>();
    test::DebugCapture capture;  // the rejections' warnings
    int blended = 0;
    for (std::uint64_t now = 500; now < 6500; ++now) {
        const bool shapes = now >= 3500 && random.chance(50);
        const HitboxFrame current = random.frame(shapes);
        for (int shot = 0; shot < 3; ++shot) {
            auto& rng = random.rng();
            // Ages run from 0 to 35; 33 to 35 lie outside the window and give the too-old
            // rejection.
            const std::uint64_t o = now - rng() % 36;
            // One draw in ten asks for now + 1, the future case.
            const std::uint64_t n = random.chance(90) ? o + rng() % (now - o + 1) : now + 1;
            // One draw in ten falls just before the older tick. Since now starts at 500, o - 1
            // cannot wrap.
            const std::uint64_t s = random.chance(90) ? o + rng() % (n - o + 1) : o - 1;
            const std::uint16_t f = random.chance(30) ? 0 : static_cast<std::uint16_t>(rng());
            const ShotRewind rewind{s, f, 0, 0};
            std::string got_reason = "none";
            std::string want_reason = "none";
            const HitboxFrame got = history->rewind(now, rewind, RewindTicks{o, n}, current, &got_reason);
            const HitboxFrame want = reference->rewind(now, rewind, RewindTicks{o, n}, current, &want_reason);
            ASSERT_EQ(got_reason, want_reason) << now;
            ASSERT_TRUE(same_frame(got, want)) << "now " << now << " o " << o << " n " << n << " s " << s;
            // Guards against a run in which nearly everything was rejected and the comparison
            // proved little. Accepted shots at t = 0 between two different ticks are counted too.
            if (want_reason == "none" && o != n) ++blended;
        }
        // Stored after the shots: an earlier store would overwrite tick now - 32, which is still
        // inside the window.
        history->store(now, current);
        reference->store(now, current);
        if (random.chance(2)) {
            history->clear();
            reference->clear();
        }
        // Drops the collected warnings so they do not pile up over thousands of ticks.
        if (now % 1000 == 0) capture.clear();
    }
    EXPECT_GT(blended, 5000);
}

// A store told that the frame's shape slots are all zero answers as the
// reference, before any frame with shapes and after one (whose slots the
// zero frames must then overwrite).
TEST(HitboxHistoryReference, StoresOfFramesKnownWithoutShapesGiveTheReferenceFrames) {
    RandomFrames random(2718);
    auto history = std::make_unique<HitboxHistory>();
    auto reference = std::make_unique<ReferenceHitboxHistory>();
    test::DebugCapture capture;
    for (std::uint64_t now = 200; now < 2200; ++now) {
        const bool shapes = now >= 1200 && random.chance(10);
        const HitboxFrame current = random.frame(shapes);
        for (int shot = 0; shot < 2; ++shot) {
            auto& rng = random.rng();
            // Ages stop at 32, so no shot is too old and more of them reach the stored frames.
            const std::uint64_t o = now - rng() % 33;
            const std::uint64_t n = o + rng() % (now - o + 1);
            const std::uint16_t f = random.chance(30) ? 0 : static_cast<std::uint16_t>(rng());
            const ShotRewind rewind{o + rng() % (n - o + 1), f, 0, 0};
            std::string got_reason = "none";
            std::string want_reason = "none";
            const HitboxFrame got = history->rewind(now, rewind, RewindTicks{o, n}, current, &got_reason);
            const HitboxFrame want = reference->rewind(now, rewind, RewindTicks{o, n}, current, &want_reason);
            ASSERT_EQ(got_reason, want_reason) << now;
            ASSERT_TRUE(same_frame(got, want)) << "now " << now << " o " << o << " n " << n;
        }
        // The third argument is a promise that the slots are zero, so it may be true only for
        // frames drawn without shapes. From tick 1200 on, such frames also land in slots that held
        // shapes 32 ticks earlier.
        history->store(now, current, !shapes);
        reference->store(now, current);
        if (now % 500 == 0) capture.clear();
    }
}

// Every movement field of a stored half, each at random either a fresh
// state's value (so that the fields kept apart are sometimes all fresh and
// sometimes one of them not) or a random one, -0.0 and NaN among them: the
// rewinds answer as the reference, at t = 0 (a stored half given back whole)
// and blended.
TEST(HitboxHistoryReference, EveryMovementFieldComesBackAsStored) {
    RandomFrames random(1618);
    auto history = std::make_unique<HitboxHistory>();
    auto reference = std::make_unique<ReferenceHitboxHistory>();
    test::DebugCapture capture;
    // Starts from a random half and then resets or redraws the movement fields, so that default
    // and unusual values meet in many combinations.
    const auto full_half = [&](bool shapes) {
        PlayerHitboxes h = random.half(shapes);
        if (h.player_id == 0) return h;
        auto& rng = random.rng();
        sim::MovementState& m = h.movement;
        const sim::MovementState fresh;
        const bool all_fresh = random.chance(40);
        const auto maybe = [&](double& field, double fresh_value) { field = random.chance(80) ? fresh_value : random.value(); };
        m.still_ticks = random.chance(50) ? 0 : rng();
        maybe(m.jump_start_y, fresh.jump_start_y);
        maybe(m.apex_y, fresh.apex_y);
        maybe(m.since_landing, fresh.since_landing);
        m.in_kill_volume = random.chance(80) ? 0 : static_cast<std::uint8_t>(rng());
        m.rope_ticks = random.chance(50) ? fresh.rope_ticks : static_cast<std::int32_t>(rng());
        m.tag_kind = random.chance(50) ? fresh.tag_kind : static_cast<std::int8_t>(rng());
        // random.half has filled these three with random values; they are put back here so that
        // the early return below leaves them at their defaults.
        m.rope = fresh.rope;
        m.rope_offset = fresh.rope_offset;
        m.contact_normal = fresh.contact_normal;
        if (all_fresh) return h;
        maybe(m.tag_time, fresh.tag_time);
        maybe(m.rope_distance, fresh.rope_distance);
        maybe(m.rope_speed, fresh.rope_speed);
        maybe(m.rope_offset_speed, fresh.rope_offset_speed);
        if (random.chance(20)) m.rope = static_cast<std::int32_t>(rng());
        if (random.chance(20)) m.rope_offset = {random.value(), random.value(), random.value()};
        // Random x and z around a plain zero y.
        if (random.chance(20)) m.contact_normal = {random.value(), 0.0, random.value()};
        // -0.0 equals 0.0 under ==, so a default test made with == would lose the sign; same_bits
        // notices it.
        if (random.chance(5)) m.contact_normal.y = -0.0;
        return h;
    };
    int whole = 0;
    for (std::uint64_t now = 300; now < 4300; ++now) {
        const bool shapes = now >= 2300 && random.chance(30);
        HitboxFrame current;
        current.seats = {full_half(shapes), full_half(shapes)};
        for (int shot = 0; shot < 3; ++shot) {
            auto& rng = random.rng();
            const std::uint64_t o = now - rng() % 34;
            const std::uint64_t n = random.chance(40) ? o : o + rng() % (now - o + 1);
            const std::uint16_t f = random.chance(40) ? 0 : static_cast<std::uint16_t>(rng());
            // The shot tick stays below n unless the ticks are equal, and then the fraction is 0.
            // No shot is thus rejected as outside its pair.
            const ShotRewind rewind{o + (n == o ? 0 : rng() % (n - o)), n == o ? std::uint16_t{0} : f, 0, 0};
            std::string got_reason = "none";
            std::string want_reason = "none";
            const HitboxFrame got = history->rewind(now, rewind, RewindTicks{o, n}, current, &got_reason);
            const HitboxFrame want = reference->rewind(now, rewind, RewindTicks{o, n}, current, &want_reason);
            ASSERT_EQ(got_reason, want_reason) << now;
            ASSERT_TRUE(same_frame(got, want)) << "now " << now << " o " << o << " n " << n;
            // Counts halves read back whole from storage; o == now is left out because the current
            // frame answers it without the history.
            if (want_reason == "none" && o == n && o != now) ++whole;
        }
        history->store(now, current, !shapes);
        reference->store(now, current);
        if (random.chance(1)) {
            history->clear();
            reference->clear();
        }
        if (now % 500 == 0) capture.clear();
    }
    EXPECT_GT(whole, 2000);
}

TEST(HitboxHistoryReference, CopiesAnswerAsTheOriginalAndStayApart) {
    RandomFrames random(5);
    auto history = std::make_unique<HitboxHistory>();
    // Fills the 32 slots once, with shapes from tick 120 on, so copying has to carry both kinds of
    // frame.
    for (std::uint64_t tick = 100; tick < 132; ++tick) history->store(tick, random.frame(tick >= 120));
    auto copy = std::make_unique<HitboxHistory>(*history);
    auto assigned = std::make_unique<HitboxHistory>();
    *assigned = *history;
    const HitboxFrame current = random.frame(true);
    // The last pass pairs tick 131 with 132, which is now, so there the newer frame is current.
    // The pair 119 and 120 blends a frame without shapes into one with them.
    for (std::uint64_t o = 100; o < 132; ++o) {
        const ShotRewind shot{o, 1000, 0, 0};
        const HitboxFrame want = history->rewind(132, shot, RewindTicks{o, o + 1}, current);
        EXPECT_TRUE(same_frame(copy->rewind(132, shot, RewindTicks{o, o + 1}, current), want)) << o;
        EXPECT_TRUE(same_frame(assigned->rewind(132, shot, RewindTicks{o, o + 1}, current), want)) << o;
    }
    // Storing into the copy leaves the original as it was.
    const ShotRewind shot{125, 0, 0, 0};
    // Equal ticks return tick 125 unblended, so a change to that one entry would show directly.
    const HitboxFrame before = history->rewind(132, shot, RewindTicks{125, 125}, current);
    copy->store(125, random.frame(true));
    EXPECT_TRUE(same_frame(history->rewind(132, shot, RewindTicks{125, 125}, current), before));
    HitboxHistory moved = std::move(*copy);
    // The moved history must carry the frame stored into the copy, not the original's tick 125.
    // copy is not used again after the move.
    EXPECT_FALSE(same_frame(moved.rewind(132, shot, RewindTicks{125, 125}, current), before));
}

}  // namespace
}  // namespace qz::net
