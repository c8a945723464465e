// DrillRules::pose_for_shot on a humanoid-sized rig: 60 joints (a spine
// with two arms, two legs and fingers), 60 animation slots, every clip a
// shot pose can take plus the rifle variants, moving clips with 33-frame
// tracks. A walking, half-crouched target samples three clips and blends
// them, the costliest path.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>

#include "tests/support/allocation_counter.h"
#include "sim/rig/drill_rules.h"
#include "sim/rig/pose_request.h"
#include "sim/rig/rig_pose.h"

namespace {

using namespace qz::sim;

// Serves as both the joint count and the slot count. Every per-joint list, the base pose and each
// track frame are filled up to it, so they stay the same length.
constexpr int kJoints = 60;

// The axis (0.6, 0.8, 0) has length 1, so the quaternion is a unit one for every seed. The half
// angle runs from 0 to 0.3 rad in steps of 0.05 and repeats every 7 seeds: seed 8 gives 0.05,
// while 0, 7 and 14 give no turn.
Quat small_turn(int seed) {
    const double a = 0.05 * static_cast<double>(seed % 7);
    const double s = std::sin(a);
    return {s * 0.6, s * 0.8, 0.0, std::cos(a)};
}

// The static is built on the first call and shared by the two synthetic-rig benchmarks. Both call
// this before their timed loop, so building the rig is not measured.
const DrillRules& rig() {
    static const DrillRules rules = [] {
        DrillRules r;
        // Each parent's index is lower than its child's. Joint 7 hangs off 6, joint 12 starts a
        // limb on spine joint 2, and joint 36 starts one on joint 0, since 36 / 6 % 6 is 0.
        for (int j = 0; j < kJoints; ++j) {
            r.joint_names.push_back("joint" + std::to_string(j));
            // A spine of 6, then limbs hanging off it in chains of 6.
            r.parents.push_back(j == 0 ? -1 : (j < 6 ? j - 1 : (j % 6 == 0 ? (j / 6) % 6 : j - 1)));
            r.animated.push_back(static_cast<std::uint16_t>(j));
            r.bind_pose.push_back({{0, 0, 10}, small_turn(j)});
        }
        std::vector<JointPose> base;
        for (int j = 0; j < kJoints; ++j) base.push_back({{0, 0, 9.5}, small_turn(j + 1)});
        r.base_poses["base"] = base;
        RigTrack track;
        track.moving = true;
        for (int j = 0; j < kJoints; ++j) track.slots.push_back(static_cast<std::uint16_t>(j));
        // Frames are the outer loop, so slot j of frame f is poses[f * 60 + j], 1980 poses in all.
        // The turn depends on j + f and the height on f % 3, so neighbouring frames differ in
        // both.
        for (int f = 0; f < 33; ++f) {
            for (int j = 0; j < kJoints; ++j) track.poses.push_back({{0, 0, 10.0 + f % 3}, small_turn(j + f)});
        }
        r.tracks["walkCycle"] = track;
        // The base pose and the track must already be in their maps, because at() throws on a
        // missing key and the clips are given the addresses of those entries.
        const auto add = [&](const std::string& name) {
            // rfind with position 0 is a prefix test, so a suffix such as ":raider:ads" does not
            // change whether a clip moves.
            const bool moving = name.rfind("walk", 0) == 0 || name.rfind("run", 0) == 0 ||
                                name.rfind("crouchWalk", 0) == 0;
            // The 33 must match the number of frames pushed into the track above. A still clip
            // gets one frame and a null track.
            r.clips[name] = RigClip{moving ? 33u : 1u, 1.1, 0.02, &r.base_poses.at("base"),
                                    moving ? &r.tracks.at("walkCycle") : nullptr};
        };
        for (const std::string_view name : required_shot_clips()) {
            add(std::string(name));
            add(std::string(name) + ":raider");
            add(std::string(name) + ":raider:ads");
        }
        // The kinds rotate through three values. Every size field is filled for each shape, so
        // none is left at its default whatever the kind.
        for (int i = 0; i < kHitShapeCount; ++i) {
            r.shapes[i].kind = static_cast<HitShapeKind>(i % 3);
            r.shapes[i].radius = 0.1;
            r.shapes[i].half_length = 0.2;
            r.shapes[i].half_extents = {0.1, 0.2, 0.1};
            // 7 and 60 share no factor, so shapes land on different joints until 60 of them are
            // placed; shape 9 goes to joint 3.
            r.attachments[i].joint = static_cast<std::uint16_t>((i * 7) % kJoints);
            // The negative x scale makes this offset a mirroring one, so it is not a pure rotation
            // and scale.
            r.attachments[i].offset = mat4_mul(mat4_translate(Mat4{}, {1, 2, 3}), mat4_scale(-100, 100, 100));
        }
        return r;
    }();
    return rules;
}

void BM_PoseForShotWalkingCrouched(benchmark::State& state) {
    const DrillRules& rules = rig();
    // These two words are the suffixes rig() appends to its clip names, as in ":raider:ads".
    HitTargetSettings settings{"raider", "ads"};
    PoseInput input;
    input.position = {3, 0, -4};
    input.velocity = {1.2, 0, -1.9};
    input.yaw = 0.7;
    input.crouch = 0.4;
    std::array<HitShape, kHitShapeCount> storage{};
    // Warm up the thread's scratch buffers.
    rules.pose_for_shot(settings, make_pose_request(input), storage);
    // Read after the warm-up call, so what the scratch buffers allocate on first use stays out of
    // the count.
    const std::size_t before = qz::test::allocations();
    double t = 0;
    for (auto _ : state) {
        // Time moves 1/128 s per iteration, so the request has to be rebuilt inside the loop and
        // its cost is part of the result.
        input.time = t;
        t += 1.0 / 128.0;
        const auto shapes = rules.pose_for_shot(settings, make_pose_request(input), storage);
        benchmark::DoNotOptimize(shapes[0].center.x);
    }
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(qz::test::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PoseForShotWalkingCrouched);

// The input keeps its defaults and never changes, so every iteration poses the same request. rig()
// registers no "melee" variants, only the plain and "raider" names.
void BM_PoseForShotStanding(benchmark::State& state) {
    const DrillRules& rules = rig();
    HitTargetSettings settings{"melee", std::nullopt};
    PoseInput input;
    std::array<HitShape, kHitShapeCount> storage{};
    rules.pose_for_shot(settings, make_pose_request(input), storage);
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) {
        const auto shapes = rules.pose_for_shot(settings, make_pose_request(input), storage);
        benchmark::DoNotOptimize(shapes[0].center.x);
    }
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(qz::test::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PoseForShotStanding);

// The shipped drill rules (18 joints, 12 animation slots): the rig every
// duel room poses its shots on. Arguments: 0 standing, 1 walking
// half-crouched with the rifle aimed down its sights.
const DrillRules& shipped_rig() {
    // Parsed once, before any timed loop, from a path under the source directory fixed at build
    // time, so the binary needs that tree in place when it runs.
    static const DrillRules rules = parse_drill_rules(
        std::filesystem::path(QZ_SOURCE_DIR) / "data/rulesets/upstream-drills.json");
    return rules;
}

void BM_PoseForShotShippedRig(benchmark::State& state) {
    const DrillRules& rules = shipped_rig();
    const bool walking = state.range(0) != 0;
    // Both arms must be spelled so that they share a type; a bare string literal and nullopt have
    // no common type.
    HitTargetSettings settings{"raider", walking ? std::optional<std::string>("ads") : std::nullopt};
    PoseInput input;
    input.position = {3, 0, -4};
    input.yaw = 0.7;
    if (walking) {
        input.velocity = {1.2, 0, -1.9};
        input.crouch = 0.4;
    }
    std::array<HitShape, kHitShapeCount> storage{};
    rules.pose_for_shot(settings, make_pose_request(input), storage);
    double t = 0;
    for (auto _ : state) {
        // The standing case advances time as well, so the two arguments differ only in velocity,
        // crouch and the "ads" setting.
        input.time = t;
        t += 1.0 / 128.0;
        const auto shapes = rules.pose_for_shot(settings, make_pose_request(input), storage);
        benchmark::DoNotOptimize(shapes[0].center.x);
    }
}
BENCHMARK(BM_PoseForShotShippedRig)->Arg(0)->Arg(1);

}  // namespace
