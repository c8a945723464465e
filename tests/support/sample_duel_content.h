#pragma once
// The committed sample content a whole duel needs: the movement rules, the
// map "atrium" with its scene list, and the sample duel rules. Loaded once
// per program on first use (thread-safe) and shared by every duel after.

#include <memory>

#include "net/duel/duel_rules.h"
#include "net/duel/duel_scene_lists.h"
#include "sim/collision/movement_map.h"
#include "sim/movement/movement_rules.h"

namespace qz::test {

struct SampleDuelContent {
    sim::MovementRules movement = sim::embedded_movement_rules();
    std::shared_ptr<const net::MovementMap> atrium;
    std::shared_ptr<const net::DuelSceneList> scenes;
    std::shared_ptr<const net::DuelRules> rules;
};

// Throws what the loaders throw when the committed content is broken.
const SampleDuelContent& sample_duel_content();

}  // namespace qz::test
