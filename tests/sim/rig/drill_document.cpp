/*
 * Builds the JSON the rig tests parse, packing joints as 16-bit integers and base64 text. The
 * whole document is put together from these joints plus the clip list taken from the rig code, so
 * a test can start from something valid and change one part.
 */
#include "drill_document.h"

#include "sim/rig/rig_pose.h"
#include "tools/mapgen/base64_text.h"

namespace qz::sim::test {

std::string encode_base64(const std::vector<std::uint8_t>& bytes) { return ::qz::mapgen::base64_text(bytes); }

nlohmann::json joint_pair(const std::vector<RawJoint>& joints) {
    std::vector<std::uint8_t> t;
    std::vector<std::uint8_t> q;
    const auto put = [](std::vector<std::uint8_t>& out, std::int16_t v) {
        // Going through the unsigned type keeps the bit pattern and makes the shift plain. The low
        // byte goes first: -5 is 0xFFFB and is written as FB FF.
        const auto u = static_cast<std::uint16_t>(v);
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    // Translations take 6 bytes a joint and rotations 8, in separate arrays, so both have to list
    // the joints in the same order.
    for (const RawJoint& j : joints) {
        for (const std::int16_t v : j.t) put(t, v);
        for (const std::int16_t v : j.q) put(q, v);
    }
    return {{"t", encode_base64(t)}, {"q", encode_base64(q)}};
}

RawJoint joint_at(std::int16_t x, std::int16_t y, std::int16_t z) {
    return RawJoint{{x, y, z}, {0, 0, 0, 32767}};
}

nlohmann::json valid_drills_document() {
    using nlohmann::json;
    json shapes = json::array();
    json attachments = json::array();
    for (int i = 0; i < 22; ++i) {
        shapes.push_back({{"kind", "sphere"}, {"zone", i == 0 ? "head" : "body"}, {"radius", 0.1}});
        // The centre moves up by 1 cm a shape, so a test can tell from a position which attachment
        // was used.
        attachments.push_back({{"bone", "head"},
                               {"centerCm", {0, 0, i}},
                               {"quaternion", {0, 0, 0, 1}},
                               {"kind", "sphere"}});
    }
    json clips = json::object();
    for (const std::string_view name : required_shot_clips()) {
        clips[std::string(name)] = {{"frames", 1}, {"duration", 1.0}, {"ground", 0.0}, {"base", "idle"}};
    }
    // The bind pose needs a joint for each name, but a base pose needs one for each animated
    // joint, here only the spine.
    json rig = {
        {"names", {"root", "spine", "head"}},
        {"parents", {-1, 0, 1}},
        {"animated", {1}},
        {"bind", joint_pair({joint_at(0, 0, 90), joint_at(0, 0, 40), joint_at(0, 0, 30)})},
        {"bases", {{"idle", joint_pair({joint_at(0, 0, 40)})}}},
        {"tracks", json::object()},
        {"clips", clips},
        {"pitchBones", {{1, 0.5}}},
    };
    return {{"combat", {{"maxHealth", 100}}},
            {"hitboxes",
             {{"sphereRadius", 0.35}, {"shapes", shapes}, {"rig", rig}, {"attachments", attachments}}}};
}

}  // namespace qz::sim::test
