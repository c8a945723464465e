#pragma once
// Rig pose evaluation for shots: chooses the target's animation clips from
// its stance and held weapon, samples and blends them at the room's time, and
// evaluates every joint through the hierarchy. DrillRules::pose_for_shot
// (drill_rules.h) places the hit shapes on the result.
//
// The value-returning functions here allocate their results; pose_for_shot
// uses the same code on per-thread scratch buffers that stop growing after
// the first shots.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/rig/drill_rules.h"
#include "sim/rig/rig_math.h"

namespace qz::sim {

struct RigPose {
    std::vector<Mat4> joint_world;  // per joint, in the rig's frame before yaw and position
    Quat yaw_rotation;
};

// One row of a direction table: the angle of the movement relative to the
// rig's facing (0 ahead, positive to the right) and its clip suffix.
struct DirectionRow {
    double angle;
    std::string_view suffix;
};

extern const std::array<DirectionRow, 11> kWalkDirections;
extern const std::array<DirectionRow, 5> kRunDirections;  // run and crouch-walk

// The interval of a direction table that theta (in [-pi, pi]) falls in: the
// primary clip takes row `row`, the secondary row `row` + 1, blended by
// `weight`. A theta equal to a row's angle takes the interval ending there.
struct DirectionChoice {
    std::size_t row = 0;
    double weight = 0.0;
};
DirectionChoice choose_direction(std::span<const DirectionRow> table, double theta);

// Every clip a shot pose may take as its primary clip (the weapon variants
// fall back to these names). parse_drill_rules refuses a file without them.
std::span<const std::string_view> required_shot_clips();

RigPose evaluate_pose(const DrillRules& rules, const HitTargetSettings& settings,
                      const PoseRequest& request);

// One pose per animation slot: the clip's base pose with its track sampled
// at the time. Throws std::out_of_range "invalid map<K, T> key" for a
// missing clip.
std::vector<JointPose> sample_clip(const DrillRules& rules, std::string_view name, double time);

// name + suffix when the clips table has that key, else name.
std::string clip_with_suffix(const RigTable<RigClip>& clips, std::string_view name,
                             std::string_view suffix);

// The crouching counterpart of a clip name: stand:raider -> crouch:raider,
// walkNE -> crouchWalkE, runWSW:raider:ads -> crouchWalkW:raider:ads.
std::string crouch_state_name(std::string_view name);

}  // namespace qz::sim
