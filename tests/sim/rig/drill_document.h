#pragma once
// Builds "upstream-drills.json" documents for the rig tests: a small valid
// rig with every clip a shot pose may need, which a test then breaks or
// extends, and the base64 encoder its joint arrays are written with.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::sim::test {

std::string encode_base64(const std::vector<std::uint8_t>& bytes);

struct RawJoint {
    std::int16_t t[3];
    std::int16_t q[4];
};

// {"t": ..., "q": ...} for the joints.
nlohmann::json joint_pair(const std::vector<RawJoint>& joints);

// An identity-rotation joint at the translation (centimetres).
RawJoint joint_at(std::int16_t x, std::int16_t y, std::int16_t z);

// A whole valid document: a three-joint chain (root, spine, head) with the
// spine animated, 22 sphere shapes pinned to the head, one base pose "idle"
// and every required clip using it.
nlohmann::json valid_drills_document();

}  // namespace qz::sim::test
