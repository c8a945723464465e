// The shot pose against the reference kept in pose_reference.cpp: every
// shape's fields compared as bits on the shipped rig, on rigs built by hand
// with odd data, and on random and adversarial requests; the fused matrix
// steps against the functions they fuse, on random and non-finite inputs.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sim/rig/drill_rules.h"
#include "sim/rig/pose_request.h"
#include "sim/rig/rig_math.h"
#include "sim/rig/rig_pose.h"
#include "tests/sim/rig/pose_reference.h"

namespace qz::sim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every NaN counts as one value: when both operands of a sum or product are
// NaN, x86 returns the first one's sign and payload, and the compiler is free
// to swap the operands of either, so no build of the reference pins those.
// Every other value, signed zeros included, is compared bit for bit.
std::uint64_t bits(double v) {
    return std::isnan(v) ? 0x7FF8000000000000ULL : std::bit_cast<std::uint64_t>(v);
}

// Odd values mixed into the random ones: zeros of both signs, the
// non-finite values, subnormals and magnitudes that overflow in products.
double odd_value(std::mt19937_64& rng) {
    static constexpr double kOdd[] = {0.0,  -0.0, kInf,  -kInf, kNaN,   1.0,   -1.0,
                                      1e-310, -1e-310, 1e300, -1e300, 1e-160, 0.5, 2.0};
    return kOdd[rng() % std::size(kOdd)];
}

double value(std::mt19937_64& rng, double scale, int odd_one_in) {
    if (odd_one_in > 0 && rng() % static_cast<unsigned>(odd_one_in) == 0) return odd_value(rng);
    return std::uniform_real_distribution<double>(-scale, scale)(rng);
}

Vec3 vec(std::mt19937_64& rng, double scale, int odd_one_in) {
    return {value(rng, scale, odd_one_in), value(rng, scale, odd_one_in), value(rng, scale, odd_one_in)};
}

Quat quat(std::mt19937_64& rng, int odd_one_in) {
    return {value(rng, 1.0, odd_one_in), value(rng, 1.0, odd_one_in), value(rng, 1.0, odd_one_in),
            value(rng, 1.0, odd_one_in)};
}

Mat4 matrix(std::mt19937_64& rng, int odd_one_in) {
    Mat4 m;
    for (double& e : m.m) e = value(rng, 2.0, odd_one_in);
    return m;
}

void expect_same(const Vec3& a, const Vec3& b) {
    EXPECT_EQ(bits(a.x), bits(b.x));
    EXPECT_EQ(bits(a.y), bits(b.y));
    EXPECT_EQ(bits(a.z), bits(b.z));
}

void expect_same(const Quat& a, const Quat& b) {
    EXPECT_EQ(bits(a.x), bits(b.x));
    EXPECT_EQ(bits(a.y), bits(b.y));
    EXPECT_EQ(bits(a.z), bits(b.z));
    EXPECT_EQ(bits(a.w), bits(b.w));
}

TEST(ShotPoseReference, TranslateRotateIsTheComposedProduct) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        const int odd = i < 5000 ? 0 : 4;
        const Mat4 m = matrix(rng, odd);
        const Vec3 v = vec(rng, 50.0, odd);
        const Quat q = quat(rng, odd);
        const Mat4 fused = mat4_translate_rotate(m, v, q);
        const Mat4 composed = mat4_mul(mat4_translate(m, v), mat4_from_quat(q));
        for (int e = 0; e < 16; ++e) {
            ASSERT_EQ(bits(fused.m[e]), bits(composed.m[e])) << "case " << i << " element " << e;
        }
    }
}

TEST(ShotPoseReference, PlacedProductIsTheComposedPlacement) {
    std::mt19937_64 rng(12);
    for (int i = 0; i < 20000; ++i) {
        const int odd = i < 5000 ? 0 : 4;
        const Mat4 a = matrix(rng, odd);
        const Mat4 b = matrix(rng, odd);
        const Quat turn = quat(rng, odd);
        const Vec3 origin = vec(rng, 100.0, odd);
        const Transform fused = place_product(turn, origin, a, b);
        const Transform t = decompose_transform(mat4_mul(a, b));
        SCOPED_TRACE(testing::Message() << "case " << i);
        expect_same(fused.translation, origin + rotate(turn, t.translation));
        expect_same(fused.rotation, quat_mul(turn, t.rotation));
    }
}

void expect_same_shapes(const DrillRules& rules, const HitTargetSettings& settings,
                        const PoseRequest& request) {
    std::array<HitShape, kHitShapeCount> fast{};
    std::array<HitShape, kHitShapeCount> slow{};
    const auto a = rules.pose_for_shot(settings, request, fast);
    const auto b = reference::pose_for_shot(rules, settings, request, slow);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "shape " << i);
        EXPECT_EQ(a[i].kind, b[i].kind) ;
        EXPECT_EQ(a[i].zone, b[i].zone) ;
        expect_same(a[i].center, b[i].center);
        expect_same(a[i].rotation, b[i].rotation);
        EXPECT_EQ(bits(a[i].radius), bits(b[i].radius)) ;
        EXPECT_EQ(bits(a[i].half_length), bits(b[i].half_length)) ;
        expect_same(a[i].half_extents, b[i].half_extents);
    }
}

const HitTargetSettings kSettings[] = {
    {},
    {"melee", std::nullopt},
    {"raider", std::nullopt},
    {"raider", "ads"},
    {"", "ads"},
};

// Requests through every branch of the clip choice: standing, crouched,
// walking and running each way, rising and falling, and times, speeds and
// facings at and past their ranges.
PoseRequest random_request(std::mt19937_64& rng, int i) {
    PoseInput in;
    const int odd = i % 5 == 4 ? 6 : 0;
    in.position = vec(rng, 60.0, odd);
    const double speed = std::uniform_real_distribution<double>(0.0, 7.0)(rng);
    const double heading = std::uniform_real_distribution<double>(-4.0, 4.0)(rng);
    in.velocity = {speed * std::sin(heading), value(rng, 5.0, odd), speed * std::cos(heading)};
    if (i % 7 == 0) in.velocity = {};
    in.yaw = value(rng, 7.0, odd);
    in.crouch = i % 4 == 0 ? std::round(value(rng, 1.0, 0)) : value(rng, 1.3, odd);
    in.on_ground = i % 3 != 0;
    in.time = i % 11 == 0 ? value(rng, 1e6, odd) : std::uniform_real_distribution<double>(-5.0, 900.0)(rng);
    return make_pose_request(in);
}

TEST(ShotPoseReference, ShippedRigPosesAsTheReference) {
    const DrillRules rules =
        parse_drill_rules(std::filesystem::path(QZ_SOURCE_DIR) / "data/rulesets/upstream-drills.json");
    std::mt19937_64 rng(21);
    for (int i = 0; i < 4000; ++i) {
        const PoseRequest request = random_request(rng, i);
        SCOPED_TRACE(testing::Message() << "request " << i);
        expect_same_shapes(rules, kSettings[i % std::size(kSettings)], request);
        if (HasFailure()) return;
    }
}

// A rig built by hand: random parents (roots anywhere), quaternions not of
// unit length, repeated animation slots, attachments past the joint count,
// offsets with a bottom row of their own, and now and then a non-finite
// value in the data.
DrillRules random_rig(std::mt19937_64& rng, int odd) {
    DrillRules r;
    const int joints = 1 + static_cast<int>(rng() % 30);
    for (int j = 0; j < joints; ++j) {
        r.joint_names.push_back(std::to_string(j));
        r.parents.push_back(j == 0 || rng() % 6 == 0 ? -1 : static_cast<std::int32_t>(rng() % static_cast<unsigned>(j)));
        r.bind_pose.push_back({vec(rng, 40.0, odd), quat(rng, odd)});
    }
    const int slots = 1 + static_cast<int>(rng() % static_cast<unsigned>(joints + 2));
    for (int k = 0; k < slots; ++k) r.animated.push_back(static_cast<std::uint16_t>(rng() % static_cast<unsigned>(joints)));
    for (int b = 0; b < 3; ++b) {
        std::vector<JointPose> base;
        for (int k = 0; k < slots; ++k) base.push_back({vec(rng, 40.0, odd), quat(rng, odd)});
        r.base_poses[std::to_string(b)] = base;
    }
    for (int t = 0; t < 2; ++t) {
        RigTrack track;
        track.moving = t == 0;
        const int channels = 1 + static_cast<int>(rng() % static_cast<unsigned>(slots));
        for (int c = 0; c < channels; ++c) track.slots.push_back(static_cast<std::uint16_t>(rng() % static_cast<unsigned>(slots)));
        const int frames = 2 + static_cast<int>(rng() % 12);
        for (int f = 0; f < frames * channels; ++f) track.poses.push_back({vec(rng, 40.0, odd), quat(rng, odd)});
        r.tracks[std::to_string(t)] = track;
    }
    const auto add = [&](const std::string& name) {
        const std::string base = std::to_string(rng() % 3);
        const int pick = static_cast<int>(rng() % 3);
        const RigTrack* track = pick == 2 ? nullptr : &r.tracks.at(std::to_string(pick));
        const std::uint32_t frames = track ? static_cast<std::uint32_t>(track->poses.size() / track->slots.size()) : 1;
        r.clips[name] = RigClip{frames, std::uniform_real_distribution<double>(0.2, 2.0)(rng),
                                value(rng, 0.1, odd), &r.base_poses.at(base), track};
    };
    for (const std::string_view name : required_shot_clips()) {
        add(std::string(name));
        if (rng() % 2 == 0) add(std::string(name) + ":raider");
        if (rng() % 3 == 0) add(std::string(name) + ":raider:ads");
    }
    for (int i = 0; i < kHitShapeCount; ++i) {
        r.shapes[i].kind = static_cast<HitShapeKind>(rng() % 3);
        r.shapes[i].zone = static_cast<HitZone>(rng() % 3);
        r.shapes[i].radius = value(rng, 0.2, odd);
        r.shapes[i].half_length = value(rng, 0.3, odd);
        r.shapes[i].half_extents = vec(rng, 0.2, odd);
        r.attachments[i].joint = static_cast<std::uint16_t>(rng() % static_cast<unsigned>(joints + 1));
        r.attachments[i].offset =
            mat4_mul(mat4_mul(mat4_translate(Mat4{}, vec(rng, 20.0, odd)), mat4_from_quat(quat(rng, odd))),
                     mat4_scale(-100.0, 100.0, 100.0));
        if (rng() % 8 == 0) r.attachments[i].offset = matrix(rng, odd);
    }
    return r;
}

TEST(ShotPoseReference, HandBuiltRigsPoseAsTheReference) {
    std::mt19937_64 rng(31);
    for (int rig = 0; rig < 60; ++rig) {
        const DrillRules rules = random_rig(rng, rig % 3 == 2 ? 40 : 0);
        for (int i = 0; i < 60; ++i) {
            const PoseRequest request = random_request(rng, i);
            SCOPED_TRACE(testing::Message() << "rig " << rig << " request " << i);
            expect_same_shapes(rules, kSettings[i % std::size(kSettings)], request);
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace qz::sim
