// Fuzzes the drill rules decoders: the rig's base64 reader, the joint array
// decoder and the whole "upstream-drills.json" parser, then poses every
// accepted record for a few shots (an accepted file must never make a shot
// throw or read out of bounds).
//
// The first input byte picks the mode:
//   0: decode_base64 of the rest; re-encoding the bytes must decode to them.
//   1: decode_joint_arrays of the rest split at the first '|'.
//   2: the rest as a whole drills file.
//   3: a valid drills file with the rest applied as edits (pairs of
//      position byte, new byte), which explores refusals near valid input.

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sim/rig/base64.h"
#include "sim/rig/drill_rules.h"
#include "sim/rig/pose_request.h"
#include "sim/rig/rig_pose.h"
#include "tools/mapgen/base64_text.h"

namespace {

using namespace qz::sim;

std::string encode(const std::vector<std::uint8_t>& bytes) { return qz::mapgen::base64_text(bytes, false); }

std::string pair_of(int joints, std::int16_t z) {
    std::vector<std::uint8_t> t;
    std::vector<std::uint8_t> q;
    for (int j = 0; j < joints; ++j) {
        for (const std::int16_t v : {std::int16_t{0}, std::int16_t{0}, z}) {
            t.push_back(static_cast<std::uint8_t>(v & 0xFF));
            t.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        }
        for (const std::int16_t v : {std::int16_t{0}, std::int16_t{0}, std::int16_t{0}, std::int16_t{32767}}) {
            q.push_back(static_cast<std::uint8_t>(v & 0xFF));
            q.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        }
    }
    return R"({"t":")" + encode(t) + R"(","q":")" + encode(q) + R"("})";
}

const std::string& valid_document() {
    static const std::string doc = [] {
        using nlohmann::json;
        json shapes = json::array();
        json attachments = json::array();
        for (int i = 0; i < 22; ++i) {
            shapes.push_back({{"kind", i % 3 == 0 ? "sphere" : (i % 3 == 1 ? "capsule" : "box")},
                              {"zone", i == 0 ? "head" : "body"},
                              {"radius", 0.1},
                              {"halfLength", 0.2},
                              {"half", {0.1, 0.1, 0.1}}});
            attachments.push_back({{"bone", i % 2 ? "b" : "c"},
                                   {"centerCm", {1, 2, i}},
                                   {"quaternion", {0, 0, 0, 1}},
                                   {"kind", i % 3 == 1 ? "capsule" : "box"}});
        }
        json clips = json::object();
        for (const std::string_view name : required_shot_clips()) {
            clips[std::string(name)] = {{"frames", 2}, {"duration", 0.5}, {"ground", 0.1},
                                        {"base", "idle"}, {"track", "walkT"}};
        }
        json rig = {{"names", {"a", "b", "c"}},
                    {"parents", {-1, 0, 1}},
                    {"animated", {1, 2}},
                    {"bind", json::parse(pair_of(3, 20))},
                    {"bases", {{"idle", json::parse(pair_of(2, 10))}}},
                    {"tracks", {{"walkT", {{"moving", {0, 1}},
                                           {"t", json::parse(pair_of(4, 5))["t"]},
                                           {"q", json::parse(pair_of(4, 5))["q"]}}}}},
                    {"clips", clips},
                    {"pitchBones", {{1, 0.5}}}};
        return json{{"hitboxes",
                     {{"sphereRadius", 0.3}, {"shapes", shapes}, {"rig", rig}, {"attachments", attachments}}}}
            .dump();
    }();
    return doc;
}

void pose_a_few_shots(const DrillRules& rules) {
    std::array<HitShape, kHitShapeCount> storage{};
    const HitTargetSettings settings[] = {{}, {"raider", "ads"}, {"melee", std::nullopt}};
    for (int i = 0; i < 6; ++i) {
        PoseInput in;
        in.velocity = {i * 1.5 - 3.0, i % 3 == 0 ? 2.0 : -1.0, i * 0.7};
        in.on_ground = i % 2 == 0;
        in.crouch = i * 0.25;
        in.yaw = i * 1.1;
        in.time = i * 0.37 - 0.5;
        rules.pose_for_shot(settings[i % 3], make_pose_request(in), storage);
    }
}

// True when the file was accepted.
bool parse_file(const std::string& text) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("drill_rules_fuzz_" + std::to_string(getpid()) + ".json");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    DrillRules rules;
    try {
        rules = parse_drill_rules(path);
    } catch (const std::exception&) {
        return false;  // refused: fine
    }
    pose_a_few_shots(rules);  // accepted: posing must not throw
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: {
            std::vector<std::uint8_t> bytes;
            try {
                bytes = decode_base64(rest);
            } catch (const std::exception&) {
                return 0;
            }
            if (decode_base64(encode(bytes)) != bytes) __builtin_trap();
            break;
        }
        case 1: {
            const std::size_t bar = rest.find('|');
            try {
                const auto poses = decode_joint_arrays(rest.substr(0, bar),
                                                       bar == std::string_view::npos ? std::string_view{}
                                                                                     : rest.substr(bar + 1));
                (void)poses;
            } catch (const std::exception&) {
            }
            break;
        }
        case 2:
            parse_file(std::string(rest));
            break;
        default: {
            std::string doc = valid_document();
            for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
                const std::size_t at = (static_cast<std::uint8_t>(rest[i]) * 131u + i * 17u) % doc.size();
                doc[at] = rest[i + 1];
            }
            // The unedited document must be accepted, or this mode tests nothing.
            if (!parse_file(doc) && rest.size() < 2) __builtin_trap();
            break;
        }
    }
    return 0;
}
