#include "sim/rig/rig_pose.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>

#include "sim/rig/drill_rules.h"
#include "sim/rig/pose_request.h"

namespace qz::sim {
namespace {

constexpr double kPi = 3.141592653589793;

// A one-joint rig: joint 0 is the root and the only animated joint.
struct OneJointRig {
    DrillRules rules;

    OneJointRig() {
        rules.joint_names = {"root"};
        rules.parents = {-1};
        rules.animated = {0};
        rules.bind_pose = {JointPose{}};
        for (auto& a : rules.attachments) a.offset = mat4_scale(-100, 100, 100);
    }

    void add_base(const std::string& name, Vec3 translation) {
        rules.base_poses[name] = {JointPose{translation, Quat{}}};
    }
    void add_clip(const std::string& name, const std::string& base, double ground,
                  std::uint32_t frames = 1, double duration = 1.0, const RigTrack* track = nullptr) {
        rules.clips[name] = RigClip{frames, duration, ground, &rules.base_poses.at(base), track};
    }
};

Vec3 center_of(const DrillRules& rules, const PoseRequest& request,
               const HitTargetSettings& settings = {}) {
    std::array<HitShape, kHitShapeCount> storage{};
    const auto shapes = rules.pose_for_shot(settings, request, storage);
    EXPECT_EQ(shapes.data(), storage.data());
    EXPECT_EQ(shapes.size(), 22u);
    return shapes[0].center;
}

void expect_near(const Vec3& a, const Vec3& b, double tol = 1e-12) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

PoseRequest standing_at(Vec3 position, double view_yaw, double crouch = 0.0) {
    PoseInput in;
    in.position = position;
    in.yaw = view_yaw;
    in.crouch = crouch;
    in.time = 3.0;
    return make_pose_request(in);
}

TEST(RigPose, OneJointRigPosedByHand) {
    OneJointRig rig;
    rig.add_base("up", {10, 20, 30});
    rig.add_clip("stand", "up", 0.05);
    rig.rules.shapes[0].kind = HitShapeKind::Capsule;
    rig.rules.shapes[0].radius = 0.2;

    // Root: T(0, -0.05, 0) R(-0.5, -0.5, -0.5, 0.5) diag(0.01, -0.01, 0.01)
    // takes the rig point (10, 20, 30) cm to (-0.2, 0.25, 0.1); the facing
    // yaw is the view yaw + pi, a half turn about y: (0.2, 0.25, -0.1).
    std::array<HitShape, kHitShapeCount> storage{};
    const auto shapes = rig.rules.pose_for_shot({}, standing_at({5, 1, -3}, 0.0), storage);
    expect_near(shapes[0].center, {5.2, 1.25, -3.1});
    // Kind and sizes stay as in the rules.
    EXPECT_EQ(shapes[0].kind, HitShapeKind::Capsule);
    EXPECT_EQ(shapes[0].radius, 0.2);
    // Rotation: yaw (0, 1, 0, 0) x root (-0.5, -0.5, -0.5, 0.5) x half turn
    // about z from the mirrored scales = (0.5, 0.5, 0.5, -0.5) up to sign.
    const Quat q = shapes[0].rotation;
    const double sign = q.w < 0 ? 1.0 : -1.0;
    EXPECT_NEAR(q.x * sign, 0.5, 1e-12);
    EXPECT_NEAR(q.y * sign, 0.5, 1e-12);
    EXPECT_NEAR(q.z * sign, 0.5, 1e-12);
    EXPECT_NEAR(q.w * sign, -0.5, 1e-12);

    // Facing east (view yaw -pi/2 looks along +x): a quarter turn.
    expect_near(center_of(rig.rules, standing_at({0, 0, 0}, -kPi / 2)), {0.1, 0.25, 0.2});
}

TEST(RigPose, ChildJointsComposeThroughParents) {
    OneJointRig rig;
    rig.rules.joint_names = {"root", "child"};
    rig.rules.parents = {-1, 0};
    // The child sits 10 cm along its parent's x; the parent is turned a
    // quarter turn about its z, so the child lands 10 cm along parent y.
    const double h = std::sqrt(0.5);
    rig.rules.bind_pose = {JointPose{}, JointPose{{10, 0, 0}, Quat{}}};
    rig.rules.base_poses["turned"] = {JointPose{{0, 0, 0}, Quat{0, 0, h, h}}};
    rig.add_clip("stand", "turned", 0.0);
    rig.rules.attachments[0].joint = 1;
    // Rig (0, 10, 0) cm -> (-0.1, 0, 0) -> half turn about y -> (0.1, 0, 0).
    expect_near(center_of(rig.rules, standing_at({0, 0, 0}, 0.0)), {0.1, 0, 0});
}

TEST(RigPose, CrouchBlendAndWeaponSuffix) {
    OneJointRig rig;
    rig.add_base("tall", {0, 0, 100});
    rig.add_base("low", {0, 0, 50});
    rig.add_base("rifle", {0, 0, 80});
    rig.add_clip("stand", "tall", 0.1);
    rig.add_clip("crouch", "low", 0.3);
    rig.add_clip("stand:raider", "rifle", 0.1);
    rig.add_clip("crouch:raider", "low", 0.5);

    // Crouch 0: stand alone; 0.5: halfway, ground the mean; 1: crouch alone.
    EXPECT_NEAR(center_of(rig.rules, standing_at({}, 0, 0.0)).y, 1.0 - 0.1, 1e-12);
    EXPECT_NEAR(center_of(rig.rules, standing_at({}, 0, 0.5)).y, 0.75 - 0.2, 1e-12);
    EXPECT_NEAR(center_of(rig.rules, standing_at({}, 0, 1.0)).y, 0.5 - 0.3, 1e-12);
    EXPECT_NEAR(center_of(rig.rules, standing_at({}, 0, 7.0)).y, 0.5 - 0.3, 1e-12);  // clamped

    HitTargetSettings rifle{"mirage", std::nullopt};
    EXPECT_NEAR(center_of(rig.rules, standing_at({}, 0), rifle).y, 0.8 - 0.1, 1e-12);
    // The ":raider:ads" variant is missing: falls back to the plain name.
    HitTargetSettings ads{"mirage", "ads"};
    EXPECT_NEAR(center_of(rig.rules, standing_at({}, 0), ads).y, 1.0 - 0.1, 1e-12);
    HitTargetSettings other_zoom{"mirage", "scope"};
    EXPECT_NEAR(center_of(rig.rules, standing_at({}, 0), other_zoom).y, 0.8 - 0.1, 1e-12);
    // Knife and no weapon: no suffix.
    EXPECT_NEAR(center_of(rig.rules, standing_at({}, 0), {"melee", std::nullopt}).y, 0.9, 1e-12);
    EXPECT_NEAR(center_of(rig.rules, standing_at({}, 0), {"", std::nullopt}).y, 0.9, 1e-12);
    // The crouch counterpart of stand:raider is crouch:raider.
    EXPECT_NEAR(center_of(rig.rules, standing_at({}, 0, 0.5), rifle).y, 0.65 - 0.3, 1e-12);
}

TEST(RigPose, MissingPrimaryClipThrowsOutOfRange) {
    OneJointRig rig;
    rig.add_base("tall", {0, 0, 100});
    rig.add_clip("stand", "tall", 0.0);
    PoseInput in;
    in.on_ground = false;
    in.velocity = {0, 3, 0};
    try {
        center_of(rig.rules, make_pose_request(in));
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

TEST(RigPose, AirborneClipTimes) {
    // A clip whose track moves the joint 100 cm along z per second of the
    // clip (a 2-second, 201-frame clip), so the height shows the sample time.
    OneJointRig rig;
    rig.add_base("zero", {0, 0, 0});
    RigTrack track;
    track.slots = {0};
    for (int k = 0; k < 201; ++k) {
        track.poses.push_back(JointPose{{0, 0, static_cast<double>(k)}, Quat{}});
    }
    rig.rules.tracks["rise"] = track;
    for (const char* name : {"jump", "fall", "crouchJump", "crouchFall"}) {
        rig.add_clip(name, "zero", 0.0, 201, 2.01, &rig.rules.tracks.at("rise"));
    }
    rig.add_clip("shortJump", "zero", 0.0, 201, 0.1, &rig.rules.tracks.at("rise"));
    const auto height = [&](Vec3 velocity) {
        PoseInput in;
        in.on_ground = false;
        in.velocity = velocity;
        in.time = 1.234;  // ignored while airborne
        return center_of(rig.rules, make_pose_request(in)).y;
    };
    EXPECT_NEAR(height({0, 1, 0}), 0.20, 1e-9);   // jump at min(d - 0.001, 0.15 + 0.05)
    EXPECT_NEAR(height({0, 0.25, 0}), 0.35, 1e-9);  // not above 0.25: falling, 0.35
    EXPECT_NEAR(height({0, -4, 0}), 0.35, 1e-9);
    rig.rules.clips["jump"].duration = 0.1;
    // min(0.1 - 0.001, 0.2) = 0.099 s of a 0.1 s cycle: phase 0.99 x 201.
    EXPECT_NEAR(height({0, 1, 0}), std::floor(0.99 * 201) / 100 +
                                       (0.99 * 201 - std::floor(0.99 * 201)) / 100, 1e-9);
}

TEST(RigPose, MakePoseRequest) {
    PoseInput in;
    in.position = {1, 2, 3};
    in.velocity = {3, 0, 4};  // horizontal speed 5
    in.yaw = 0.5;
    in.crouch = 0.25;
    in.on_ground = true;
    in.time = 9.5;
    PoseRequest r = make_pose_request(in);
    EXPECT_EQ(r.position, in.position);
    EXPECT_EQ(r.yaw, 0.5 + 3.141592653589793);
    EXPECT_TRUE(r.moving);
    EXPECT_TRUE(r.running);
    EXPECT_EQ(r.airborne, 0);
    EXPECT_EQ(r.airborne_time, 0);
    in.velocity = {0.12, 5, 0.16};  // speed 0.2: not moving
    in.on_ground = false;
    r = make_pose_request(in);
    EXPECT_FALSE(r.moving);
    EXPECT_FALSE(r.running);
    EXPECT_EQ(r.airborne, 1);
    EXPECT_EQ(r.airborne_time, 0.15);
    in.velocity = {4.4, std::nan(""), 0};
    r = make_pose_request(in);
    EXPECT_TRUE(r.moving);
    EXPECT_FALSE(r.running);  // airborne never runs
    EXPECT_EQ(r.airborne, 2);
    EXPECT_EQ(r.airborne_time, 0.35);
    in.on_ground = true;
    in.velocity = {4.4, 0, 0};
    EXPECT_TRUE(make_pose_request(in).running);
}

struct DirectionCase {
    double theta;
    bool walk_table;
    std::size_t row;
    double weight;
};

class DirectionTables : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(DirectionTables, ChooseRowAndWeight) {
    const auto& c = GetParam();
    const DirectionChoice choice =
        c.walk_table ? choose_direction(kWalkDirections, c.theta) : choose_direction(kRunDirections, c.theta);
    EXPECT_EQ(choice.row, c.row);
    EXPECT_NEAR(choice.weight, c.weight, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirectionTables,
    ::testing::Values(DirectionCase{0.0, true, 4, 1.0},          // walkNW toward walk
                      DirectionCase{-kPi, true, 0, 0.0},         // rows 0 and 1
                      DirectionCase{kPi, true, 9, 1.0},          // rows 9 and 10
                      DirectionCase{kPi / 4, true, 5, 1.0},      // walk toward walkNE
                      DirectionCase{kPi / 8, true, 5, 0.5},
                      DirectionCase{-9 * kPi / 16, true, 2, 0.5},  // WSW toward W
                      DirectionCase{0.7 * kPi, true, 8, 0.6},    // ESE toward SE
                      DirectionCase{0.0, false, 1, 1.0},         // run table: W toward none
                      DirectionCase{kPi / 4, false, 2, 0.5},
                      DirectionCase{kPi, false, 3, 1.0},
                      DirectionCase{-kPi, false, 0, 0.0}));

TEST(RigPose, DirectionTableContents) {
    const char* walk[] = {"S", "SW", "WSW", "W", "NW", "", "NE", "E", "ESE", "SE", "S"};
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(kWalkDirections[i].suffix, walk[i]);
    EXPECT_EQ(kWalkDirections[2].angle, -5.0 * kPi / 8.0);
    EXPECT_EQ(kWalkDirections[10].angle, kPi);
    const char* run[] = {"S", "W", "", "E", "S"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(kRunDirections[i].suffix, run[i]);
}

TEST(RigPose, MovingTargetTakesDirectionalClips) {
    // Each walk clip puts the joint at its own height; a target moving
    // straight ahead (theta 0) takes walkNW as primary and walk at m = 1.
    OneJointRig rig;
    double height = 10;
    for (const char* suffix : {"S", "SW", "WSW", "W", "NW", "", "NE", "E", "ESE", "SE"}) {
        const std::string name = std::string("walk") + suffix;
        rig.add_base(name, {0, 0, height});
        rig.add_clip(name, name, height / 1000.0);
        height += 10;
    }
    PoseInput in;
    in.yaw = 0.0;              // facing -z
    in.velocity = {0, 0, -2};  // walking ahead
    const Vec3 ahead = center_of(rig.rules, make_pose_request(in));
    // Pose of "walk" (60 cm), ground of "walkNW" (0.05).
    EXPECT_NEAR(ahead.y, 0.60 - 0.05, 1e-12);
    // Moving to the right (+x when facing -z): theta pi/2 -> walkE exactly
    // (row 6 at m = 1 toward E: pose of E = 80 cm, ground of NE = 0.07).
    in.velocity = {2, 0, 0};
    EXPECT_NEAR(center_of(rig.rules, make_pose_request(in)).y, 0.80 - 0.07, 1e-12);
}

TEST(RigPose, SampleClipFramesAndWrap) {
    OneJointRig rig;
    rig.add_base("zero", {0, 0, 0});
    RigTrack still;
    still.slots = {0};
    for (double x : {0.0, 10.0, 20.0}) still.poses.push_back(JointPose{{x, 0, 0}, Quat{}});
    RigTrack loop = still;
    loop.moving = true;
    rig.rules.tracks["idle"] = still;
    rig.rules.tracks["walkLoop"] = loop;
    rig.add_clip("idle", "zero", 0, 3, 1.0, &rig.rules.tracks.at("idle"));
    rig.add_clip("walk", "zero", 0, 3, 1.0, &rig.rules.tracks.at("walkLoop"));
    rig.add_clip("single", "zero", 0, 1, 1.0, &rig.rules.tracks.at("idle"));
    rig.add_clip("still", "zero", 0, 3, 0.0, &rig.rules.tracks.at("idle"));
    const auto x = [&](const char* name, double t) { return sample_clip(rig.rules, name, t)[0].translation.x; };
    // Non-moving: n = 3, the last frame blends back into the first.
    EXPECT_NEAR(x("idle", 0.5), 15, 1e-12);
    EXPECT_NEAR(x("idle", 0.75), 20 + (0 - 20) * 0.25, 1e-12);
    EXPECT_NEAR(x("idle", -0.25), 15, 1e-12);  // wraps to 0.75
    EXPECT_NEAR(x("idle", 7.5), 15, 1e-12);
    // Moving: n = 2, the last frame repeats the first.
    EXPECT_NEAR(x("walk", 0.75), 5, 1e-12);
    EXPECT_NEAR(x("walk", 0.25), 5, 1e-12);
    // One frame or no duration: the base pose.
    EXPECT_EQ(x("single", 0.5), 0);
    EXPECT_EQ(x("still", 0.5), 0);
    // A non-finite time samples frame 0 instead of an undefined index.
    EXPECT_EQ(x("idle", std::numeric_limits<double>::infinity()), 0);
    EXPECT_THROW(sample_clip(rig.rules, "nope", 0), std::out_of_range);
}

TEST(RigPose, ClipNames) {
    OneJointRig rig;
    rig.add_base("zero", {0, 0, 0});
    rig.add_clip("stand", "zero", 0);
    rig.add_clip("stand:raider", "zero", 0);
    EXPECT_EQ(clip_with_suffix(rig.rules.clips, "stand", ":raider"), "stand:raider");
    EXPECT_EQ(clip_with_suffix(rig.rules.clips, "stand", ":raider:ads"), "stand");
    EXPECT_EQ(clip_with_suffix(rig.rules.clips, "walk", ""), "walk");
    const std::pair<const char*, const char*> names[] = {
        {"stand:raider", "crouch:raider"}, {"walkNE", "crouchWalkE"},
        {"runWSW:raider:ads", "crouchWalkW:raider:ads"}, {"walk", "crouchWalk"},
        {"walkNW", "crouchWalkW"}, {"crouch", "crouch"}, {"runS", "crouchWalkS"},
        {"stand", "crouch"}, {":x", "crouchWalk:x"}};
    for (const auto& [from, to] : names) EXPECT_EQ(crouch_state_name(from), to) << from;
}

}  // namespace
}  // namespace qz::sim

namespace qz::sim {
namespace {

TEST(RigPose, SecondaryClipSampledAtTheSamePhase) {
    // walkNW lasts 1 s, walk 2 s; walk's loop lifts the joint to 100 cm at
    // half cycle. At t = 0.25 (a quarter of walkNW) walk is sampled at 0.5 s,
    // a quarter of its own cycle: 50 cm.
    OneJointRig rig;
    rig.add_base("zero", {0, 0, 0});
    RigTrack loop;
    loop.moving = true;
    loop.slots = {0};
    for (double z : {0.0, 100.0, 0.0}) loop.poses.push_back(JointPose{{0, 0, z}, Quat{}});
    rig.rules.tracks["walkLoop"] = loop;
    rig.add_clip("walkNW", "zero", 0.0);
    rig.add_clip("walk", "zero", 0.0, 3, 2.0, &rig.rules.tracks.at("walkLoop"));
    PoseInput in;
    in.velocity = {0, 0, -2};  // straight ahead: theta 0, m = 1
    in.time = 0.25;
    EXPECT_NEAR(center_of(rig.rules, make_pose_request(in)).y, 0.5, 1e-12);
}

}  // namespace
}  // namespace qz::sim
