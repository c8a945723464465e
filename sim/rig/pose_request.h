#pragma once
// The target of a shot as the pose code sees it: PoseInput is what the duel
// room takes from the (possibly rewound) movement state, PoseRequest what
// make_pose_request derives from it for DrillRules::pose_for_shot.

#include <cstdint>

#include "sim/math/vec3.h"

namespace qz::sim {

struct PoseInput {
    Vec3 position;  // feet, metres
    Vec3 velocity;  // m/s
    double yaw = 0.0;     // view yaw, radians
    double crouch = 0.0;  // crouch fraction 0..1
    bool on_ground = true;
    double time = 0.0;  // room time, seconds
};

struct PoseRequest {
    Vec3 position;        // where the shapes are placed
    double yaw = 0.0;     // facing of the rig: view yaw + pi
    double crouch = 0.0;
    double time = 0.0;    // animation time, seconds
    bool moving = false;  // horizontal speed above 0.2 m/s
    bool running = false; // on the ground at 4.4 m/s or more
    Vec3 velocity;
    std::int32_t airborne = 0;   // 0 on the ground, 1 rising, 2 falling
    double airborne_time = 0.0;  // time into the jump or fall clip, seconds
};

PoseRequest make_pose_request(const PoseInput& input);

}  // namespace qz::sim
