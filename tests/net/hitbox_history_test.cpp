#include "net/hitbox_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/debug_capture.h"

namespace qz::net {
namespace {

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

    HitboxFrame rewind(std::uint64_t now, std::uint64_t s, std::uint16_t f, std::uint64_t o, std::uint64_t n,
                       std::string* reason = nullptr) {
        return history->rewind(now, ShotRewind{s, f, 0, 0}, RewindTicks{o, n}, current, reason);
    }

    // Stores frames for ticks from..to: player 7 at x = tick, player 9 at -tick.
    void fill(std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t tick = from; tick <= to; ++tick) {
            const double x = static_cast<double>(tick);
            history->store(tick, frame(half(7, x, 0.0, 0.0), half(9, -x, 1.0, 0.0)));
        }
    }

    std::unique_ptr<HitboxHistory> history;
    HitboxFrame current = frame(half(7, 1000, 0.5, 0.0), half(9, -1000, 0.5, 0.0));
};

TEST_F(RewindTest, FractionInsideThePairInterpolates) {
    fill(100, 104);
    const HitboxFrame r = rewind(105, 102, 32'768, 100, 104);
    // t = (0.5 + 2) / 4 = 0.625
    EXPECT_DOUBLE_EQ(r.seats[0].movement.position.x, 102.5);
    EXPECT_DOUBLE_EQ(r.seats[0].movement.position.y, 205.0);
    EXPECT_DOUBLE_EQ(r.seats[1].movement.position.x, -102.5);
    EXPECT_DOUBLE_EQ(r.seats[0].shapes[1].p0.x, 103.5);
    EXPECT_DOUBLE_EQ(r.seats[0].shapes[1].p1.y, 103.5);
    EXPECT_EQ(r.seats[0].movement.velocity.x, 100.0) << "other movement fields keep the older value";
    EXPECT_EQ(r.seats[0].valid, 1);
    EXPECT_EQ(r.seats[0].shape_count, 2u);
}

TEST_F(RewindTest, ShotAtTheNewerTickWithoutFractionIsTheNewerFrame) {
    history->store(10, frame(half(7, 0.1, 0.3, 0.0), half(9, 0, 0, 0)));
    history->store(13, frame(half(7, 0.7, 0.9, 0.0), half(9, 0, 0, 0)));
    const HitboxFrame r = rewind(20, 13, 0, 10, 13);
    EXPECT_EQ(r.seats[0].movement.crouch, 0.9) << "crouch is exact at t = 1";
    EXPECT_EQ(r.seats[0].shapes[0].p0.x, 0.7) << "shape points are exact at t = 1";
    EXPECT_EQ(r.seats[0].movement.position.x, 0.1 + (0.7 - 0.1) * 1.0);

    std::string reason;
    const HitboxFrame rejected = rewind(20, 13, 1, 10, 13, &reason);
    EXPECT_EQ(reason, kRewindOutsidePair);
    EXPECT_EQ(rejected.seats[0].movement.position.x, 1000.0);
}

struct Boundary {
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
    std::string reason = "untouched";
    rewind(b.now, b.s, b.f, b.o, b.n, &reason);
    if (b.reason.empty()) {
        EXPECT_EQ(reason, "untouched");
        EXPECT_TRUE(capture.lines().empty());
    } else {
        EXPECT_EQ(reason, b.reason);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[warning] " + std::string(b.reason) + "\n"});
    }
}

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

TEST_F(RewindTest, PairAtNowGivesTheCurrentHalvesOfTheSameIds) {
    fill(190, 199);
    const HitboxFrame r = rewind(200, 200, 0, 200, 200);
    EXPECT_EQ(r.seats[0].movement.position.x, 1000.0);
    EXPECT_EQ(r.seats[1].movement.position.x, -1000.0);
}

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
    const HitboxFrame r = rewind(45, 40, 32'768, 40, 41);
    EXPECT_NEAR(r.seats[0].movement.yaw, 6.2916, 1e-4);
}

TEST_F(RewindTest, PlayersAreMatchedByIdWhenSeatsAreSwapped) {
    history->store(60, frame(half(9, -60, 0, 0), half(7, 60, 0, 0)));
    history->store(62, frame(half(7, 62, 0, 0), half(9, -62, 0, 0)));
    const HitboxFrame r = rewind(63, 61, 0, 60, 62);
    EXPECT_EQ(r.seats[0].player_id, 7u);
    EXPECT_DOUBLE_EQ(r.seats[0].movement.position.x, 61.0);
    EXPECT_DOUBLE_EQ(r.seats[1].movement.position.x, -61.0);
}

TEST_F(RewindTest, PlayerDeadInTheNewerFrameComesBackInvalidWithoutShapes) {
    history->store(80, frame(half(7, 80, 0, 0), half(9, -80, 0, 0)));
    history->store(82, frame(half(7, 82, 0, 0), PlayerHitboxes{}));
    const HitboxFrame r = rewind(83, 81, 0, 80, 82);
    EXPECT_EQ(r.seats[1].player_id, 9u);
    EXPECT_EQ(r.seats[1].valid, 0);
    EXPECT_EQ(r.seats[1].shape_count, 0u);
    EXPECT_EQ(r.seats[0].valid, 1);
}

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
    older.valid = 0;
    history->store(90, frame(older, PlayerHitboxes{}));
    history->store(92, frame(half(7, 20, 0, 0), PlayerHitboxes{}));
    const HitboxFrame r = rewind(93, 91, 0, 90, 92);
    EXPECT_EQ(r.seats[0].movement.position.x, 10.0);
    EXPECT_DOUBLE_EQ(r.seats[0].shapes[0].p0.x, 15.0);
}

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
    const ShotRewind shot{98, 32'768, 12, 11};
    std::uint64_t missing = 0;

    test::DebugCapture capture;
    EXPECT_DOUBLE_EQ(frame_for_shot(*history, 100, shot, *ring, current, false, missing).seats[0].movement.position.x,
                     98.5);
    EXPECT_EQ(frame_for_shot(*history, 100, std::nullopt, *ring, current, false, missing)
                  .seats[0].movement.position.x,
              100.0);
    EXPECT_EQ(frame_for_shot(*history, 100, shot, *ring, current, true, missing).seats[0].movement.position.x,
              100.0);
    EXPECT_TRUE(capture.lines().empty()) << "a switched-off rewind logs nothing";
    EXPECT_EQ(missing, 0u);

    const ShotRewind unknown{98, 0, 12, 140};
    EXPECT_EQ(frame_for_shot(*history, 100, unknown, *ring, current, false, missing).seats[0].movement.position.x,
              100.0);
    EXPECT_EQ(missing, 1u);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[warning] Rewind rejected: shot snapshot sequence missing from peer history\n"});
}

}  // namespace
}  // namespace qz::net
