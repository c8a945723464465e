#pragma once
// The humanoid hit-box model every shot is traced against: 22 rest hit
// shapes, a skeletal rig (joints, bind pose, base poses, animation tracks and
// clips, pitch bones) and 22 attachments pinning each shape to a joint.
//
// parse_drill_rules builds it once from the "hitboxes" object of
// "upstream-drills.json" (load time, throws); the record is then shared
// read-only. pose_for_shot runs on the tick thread for every shot.
//
// Clips refer to entries of base_poses and tracks by address. The maps keep
// their nodes when the record is moved, so DrillRules moves but does not copy.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/math/vec3.h"
#include "sim/rig/hit_shape.h"
#include "sim/rig/hit_target_settings.h"
#include "sim/rig/pose_request.h"
#include "sim/rig/rig_math.h"

namespace qz::sim {

// One joint's local transform as decoded: translation in whole centimetres,
// rotation from int16 / 32767 (not renormalised).
struct JointPose {
    Vec3 translation;
    Quat rotation;
};

struct RigTrack {
    bool moving = false;  // a loop whose last frame repeats its first
    std::vector<std::uint16_t> slots;  // per channel: an index into DrillRules::animated
    std::vector<JointPose> poses;      // frame-major: frame k, channel i at k * slots.size() + i
};

struct RigClip {
    std::uint32_t frames = 0;
    double duration = 0.0;  // seconds of one cycle
    double ground = 0.0;    // metres the posed rig is lowered by
    const std::vector<JointPose>* base_pose = nullptr;  // entry of DrillRules::base_poses
    const RigTrack* track = nullptr;                     // entry of DrillRules::tracks, or none
};

struct PitchBone {
    std::uint16_t joint = 0;
    double weight = 0.0;  // share of the view pitch this joint turns by
};

struct HitAttachment {
    std::uint16_t joint = 0;
    Mat4 offset;  // the shape's frame in the joint's local frame (with a scale)
};

// Ordered maps with heterogeneous lookup, so names built in reused buffers
// are found without allocating.
template <typename T>
using RigTable = std::map<std::string, T, std::less<>>;

struct DrillRules {
    std::array<HitShape, kHitShapeCount> shapes{};  // rest shapes: centre 0, identity rotation
    std::array<HitAttachment, kHitShapeCount> attachments{};
    std::vector<std::string> joint_names;
    std::vector<std::int32_t> parents;      // -1 for a root; a parent comes before its child
    std::vector<std::uint16_t> animated;    // joint of each animation slot
    std::vector<JointPose> bind_pose;       // one per joint
    RigTable<std::vector<JointPose>> base_poses;  // one entry per animation slot
    RigTable<RigTrack> tracks;
    RigTable<RigClip> clips;
    std::vector<PitchBone> pitch_bones;  // stored; shot poses do not turn them
    double sphere_radius = 0.0;          // stored; shot poses do not use it

    DrillRules() = default;
    DrillRules(DrillRules&&) noexcept = default;
    DrillRules& operator=(DrillRules&&) noexcept = default;
    DrillRules(const DrillRules&) = delete;
    DrillRules& operator=(const DrillRules&) = delete;

    // Poses the 22 shapes for a shot at the request's time, stance and
    // facing, writing them into storage; returns a view of it. Throws
    // std::out_of_range "invalid map<K, T> key" when a primary clip is
    // missing, which parse_drill_rules rules out; records built by hand must
    // hold every clip of required_shot_clips(). Allocation-free once the
    // calling thread's scratch has grown to the rig.
    std::span<const HitShape> pose_for_shot(const HitTargetSettings& settings,
                                            const PoseRequest& request,
                                            std::span<HitShape, kHitShapeCount> storage) const;
};

// Reads the drill rules from the "hitboxes" object of the file. Throws
// std::runtime_error with the rule's text ("Cannot open drill rules: " +
// path, "Invalid humanoid hitbox count", "Invalid rig joint arrays", ...,
// "Missing rig clips: " + the names), std::out_of_range "invalid map<K, T>
// key" for a clip naming a missing base pose or track, and the JSON library's
// errors for malformed documents, missing keys and wrong types.
DrillRules parse_drill_rules(const std::filesystem::path& path);

// Decodes a joint array pair: t holds three int16 per joint, q four. Throws
// "Invalid rig joint arrays" when the byte counts do not fit one another and
// "Invalid rig base64" for a bad character.
std::vector<JointPose> decode_joint_arrays(std::string_view t, std::string_view q);

// Elements 0, 1 and 2 of a JSON array as numbers.
Vec3 read_vec3(const nlohmann::json& value);

}  // namespace qz::sim
