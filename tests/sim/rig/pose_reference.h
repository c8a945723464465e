#pragma once
// The first DrillRules::pose_for_shot, kept as the reference the faster one
// is compared with bit for bit.

#include <span>

#include "sim/rig/drill_rules.h"

namespace qz::sim::reference {

std::span<const HitShape> pose_for_shot(const DrillRules& rules, const HitTargetSettings& settings,
                                        const PoseRequest& request,
                                        std::span<HitShape, kHitShapeCount> storage);

}  // namespace qz::sim::reference
