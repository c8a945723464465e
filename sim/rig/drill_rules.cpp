/*
 * Turns the "hitboxes" object of a JSON file into one DrillRules record, throwing on the first
 * fault so that no half-filled record reaches a caller. parse_drill_rules reads the hit shapes,
 * then the rig, then the attachments, and last checks the clip names. That order matters:
 * attachments find their joint by name in the rig, and within the rig the base poses and tracks
 * must be stored before the clips that point at them. Joint transforms go through
 * decode_joint_arrays, which unpacks two base64 strings into poses. Index lists are checked
 * against the tables they refer to while they are read.
 */
#include "sim/rig/drill_rules.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_parse.h"
#include "sim/rig/base64.h"
#include "sim/rig/rig_pose.h"

namespace qz::sim {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Same exception type as a failed JSON key lookup from the standard side, but the text is fixed
// and does not name the clip, base pose or track concerned.
[[noreturn]] void missing_key() { throw std::out_of_range("invalid map<K, T> key"); }

// Integers take their field's width without a range check (they wrap, as a
// negative "animated" entry does before its range check refuses it); a
// fractional number is truncated first. Wrapping a double by hand keeps an
// out-of-range value from being an undefined conversion.
template <typename Int>
Int to_width(const json& value) {
    if (value.is_number_integer()) {
        // is_number_integer is also true for unsigned values, so these are read as 64-bit unsigned
        // first; one above the signed maximum would not survive the signed read below.
        if (value.is_number_unsigned()) return static_cast<Int>(value.get<std::uint64_t>());
        return static_cast<Int>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        const double truncated = std::trunc(value.get<double>());
        // In the 64-bit range the sign survives (-1.0 wraps as -1 does);
        // only larger magnitudes need the modular reduction below.
        if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0) {
            return static_cast<Int>(static_cast<std::int64_t>(truncated));
        }
        // fmod keeps the sign, so a negative remainder is lifted by 2^64 to match integer
        // wrapping. For example 2^64 + 4096 leaves 4096, and -2^63 - 2048 becomes 2^63 - 2048.
        double wrapped = std::fmod(truncated, 18446744073709551616.0);  // 2^64
        if (wrapped < 0.0) wrapped += 18446744073709551616.0;
        if (!(wrapped < 18446744073709551616.0)) wrapped = 0.0;  // -0 rounding, non-finite
        return static_cast<Int>(static_cast<std::uint64_t>(wrapped));
    }
    return value.get<Int>();  // the JSON library's type error
}

template <typename Int>
std::vector<Int> int_array(const json& value) {
    if (!value.is_array()) return value.get<std::vector<Int>>();  // the library's type error
    std::vector<Int> out;
    out.reserve(value.size());
    for (const json& element : value) out.push_back(to_width<Int>(element));
    return out;
}

// Gives typed access to the underlying map, so loops get name and value pairs; a value that is not
// an object throws the library's type error.
const json::object_t& object_of(const json& value) { return value.get_ref<const json::object_t&>(); }

// "t" is read before "q" (argument order would leave it to the compiler,
// and so which of two faults is reported).
std::vector<JointPose> joint_pair(const json& pair) {
    const std::string& t = pair.at("t").get_ref<const std::string&>();
    const std::string& q = pair.at("q").get_ref<const std::string&>();
    return decode_joint_arrays(t, q);
}

bool starts_with_any(std::string_view name) {
    return name.starts_with("walk") || name.starts_with("run") || name.starts_with("crouchWalk");
}

// The position in the array is the shape's identity: entry i here is paired with entry i in
// read_attachments, so both lists must keep the same order.
void read_shapes(const json& shapes, DrillRules& rules) {
    if (!shapes.is_array() || shapes.size() != kHitShapeCount) fail("Invalid humanoid hitbox count");
    for (std::size_t i = 0; i < kHitShapeCount; ++i) {
        const json& element = shapes[i];
        HitShape& shape = rules.shapes[i];
        const json& kind = element.at("kind");
        if (kind.is_string() && kind.get_ref<const std::string&>() == "sphere") {
            shape.kind = HitShapeKind::Sphere;
        } else if (kind.is_string() && kind.get_ref<const std::string&>() == "capsule") {
            shape.kind = HitShapeKind::Capsule;
        } else {
            // Any other kind, even a non-string, becomes a box; only a missing "kind" key throws.
            // The zone below falls back to legs in the same way.
            shape.kind = HitShapeKind::Box;
        }
        const json& zone = element.at("zone");
        if (zone.is_string() && zone.get_ref<const std::string&>() == "head") {
            shape.zone = HitZone::Head;
        } else if (zone.is_string() && zone.get_ref<const std::string&>() == "body") {
            shape.zone = HitZone::Body;
        } else {
            shape.zone = HitZone::Legs;
        }
        // Only an absent key gives 0; a key that is present but null or not a number throws.
        shape.radius = element.contains("radius") ? element.at("radius").get<double>() : 0.0;
        shape.half_length =
            element.contains("halfLength") ? element.at("halfLength").get<double>() : 0.0;
        if (element.contains("half")) shape.half_extents = read_vec3(element.at("half"));
    }
}

void read_rig(const json& rig, DrillRules& rules) {
    rules.joint_names = rig.at("names").get<std::vector<std::string>>();
    rules.parents = int_array<std::int32_t>(rig.at("parents"));
    rules.animated = int_array<std::uint16_t>(rig.at("animated"));
    rules.bind_pose = joint_pair(rig.at("bind"));
    const std::size_t joints = rules.joint_names.size();
    // Later checks use the number of names as the joint count, so the parallel arrays must agree
    // with it before anything is indexed.
    if (rules.parents.size() != joints || rules.bind_pose.size() != joints) {
        fail("Invalid rig skeleton sizes");
    }
    for (std::size_t j = 0; j < joints; ++j) {
        // A parent must come earlier in the list: joint 3 may name -1, 0, 1 or 2, and joint 0 only
        // -1. This rules out cycles and lets one forward pass resolve parents before children.
        const std::int64_t parent = rules.parents[j];
        if (parent < -1 || parent >= static_cast<std::int64_t>(j)) fail("Invalid rig parent index");
    }
    for (const std::uint16_t joint : rules.animated) {
        if (joint >= joints) fail("Invalid rig animated bone index");
    }

    for (const auto& [name, pair] : object_of(rig.at("bases"))) {
        std::vector<JointPose> pose = joint_pair(pair);
        // A base pose holds one transform per animation slot, not per joint, so its size is
        // compared with the animated list.
        if (pose.size() != rules.animated.size()) fail("Invalid rig base pose size");
        rules.base_poses.insert_or_assign(name, std::move(pose));
    }

    for (const auto& [name, entry] : object_of(rig.at("tracks"))) {
        RigTrack track;
        // The flag comes from the track's name alone, so renaming a track in the file can change
        // it.
        track.moving = starts_with_any(name);
        track.slots = int_array<std::uint16_t>(entry.at("moving"));
        for (const std::uint16_t slot : track.slots) {
            // Slots index the animated list, which in turn gives the joint; a joint number is not
            // valid here.
            if (slot >= rules.animated.size()) fail("Invalid rig track bone index");
        }
        // The pose count cannot be checked yet because the frame count belongs to the clip; the
        // clip loop below does it.
        track.poses = joint_pair(entry);
        rules.tracks.insert_or_assign(name, std::move(track));
    }

    for (const auto& [name, entry] : object_of(rig.at("clips"))) {
        RigClip clip;
        clip.frames = to_width<std::uint32_t>(entry.at("frames"));
        clip.duration = entry.at("duration").get<double>();
        clip.ground = entry.at("ground").get<double>();
        const auto base = rules.base_poses.find(entry.at("base").get_ref<const std::string&>());
        if (base == rules.base_poses.end()) missing_key();
        // Map nodes stay put when other entries are added, so this address holds as long as the
        // entry is not erased.
        clip.base_pose = &base->second;
        const auto track_entry = entry.find("track");
        // A track that is absent, null, not a string or empty leaves clip.track null, and the clip
        // then has only its base pose.
        if (track_entry != entry.end() && track_entry->is_string() &&
            !track_entry->get_ref<const std::string&>().empty()) {
            const auto track = rules.tracks.find(track_entry->get_ref<const std::string&>());
            if (track == rules.tracks.end()) missing_key();
            // 64-bit product: a 32-bit one wraps for large frame counts and
            // would let a clip index past its track's poses.
            const std::uint64_t needed = static_cast<std::uint64_t>(clip.frames) *
                                         static_cast<std::uint64_t>(track->second.slots.size());
            // Every frame stores one pose per slot: 30 frames with 12 slots need exactly 360
            // poses. Clips sharing a track must therefore agree with its size.
            if (needed != track->second.poses.size()) fail("Invalid rig track frame count");
            clip.track = &track->second;
        }
        rules.clips.insert_or_assign(name, clip);
    }

    const json& pitch = rig.at("pitchBones");
    if (!pitch.is_array()) pitch.get<std::vector<json>>();  // the library's type error
    for (const json& element : pitch) {
        PitchBone bone;
        // Each entry is a pair, joint index first and weight second.
        bone.joint = to_width<std::uint16_t>(element.at(0));
        if (bone.joint >= joints) fail("Invalid rig pitch bone index");
        bone.weight = element.at(1).get<double>();
        rules.pitch_bones.push_back(bone);
    }
}

void read_attachments(const json& attachments, DrillRules& rules) {
    if (!attachments.is_array() || attachments.size() != kHitShapeCount) {
        fail("Invalid hitbox attachment count");
    }
    const double half_turn = 3.141592653589793 / 4.0;  // 45 degrees
    // A quaternion holds half the turn's angle, so 45 degrees here makes a 90-degree turn about x,
    // with x and w both about 0.7071.
    const Quat quarter_turn_x{std::sin(half_turn), 0.0, 0.0, std::cos(half_turn)};
    for (std::size_t i = 0; i < kHitShapeCount; ++i) {
        const json& element = attachments[i];
        if (!element.is_object()) element.get_ref<const json::object_t&>();  // type error
        const std::string& bone = element.at("bone").get_ref<const std::string&>();
        // Linear search, so the first joint wins if a name occurs twice.
        std::size_t joint = 0;
        while (joint < rules.joint_names.size() && rules.joint_names[joint] != bone) ++joint;
        if (joint == rules.joint_names.size()) fail("Unknown attachment bone");

        const Vec3 center = read_vec3(element.at("centerCm"));
        const json& qv = element.at("quaternion");
        Quat q{qv.at(0).get<double>(), qv.at(1).get<double>(), qv.at(2).get<double>(),
               qv.at(3).get<double>()};
        // Capsules lie along their local y; the art places them along x.
        if (element.at("kind").get_ref<const std::string&>() == "capsule") {
            q = quat_mul(q, quarter_turn_x);
        }
        HitAttachment& attachment = rules.attachments[i];
        attachment.joint = static_cast<std::uint16_t>(joint);
        // The negative x factor mirrors the shape besides enlarging it 100 times, so this matrix
        // is not a rigid transform and its transpose is not its inverse.
        attachment.offset = mat4_mul(mat4_mul(mat4_translate(Mat4{}, center), mat4_from_quat(q)),
                                     mat4_scale(-100.0, 100.0, 100.0));
    }
}

// A file without a clip that a shot pose may choose would only fail on that
// shot, inside a room's tick; refuse it while loading instead.
void check_shot_clips(const DrillRules& rules) {
    // Gathers every missing name first, so one failed load reports them all.
    std::string missing;
    for (const std::string_view name : required_shot_clips()) {
        if (rules.clips.find(name) != rules.clips.end()) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    if (!missing.empty()) throw std::runtime_error("Missing rig clips: " + missing);
}

}  // namespace

std::vector<JointPose> decode_joint_arrays(std::string_view t, std::string_view q) {
    const std::vector<std::uint8_t> tb = decode_base64(t);
    const std::vector<std::uint8_t> qb = decode_base64(q);
    // Three int16 take 6 bytes and four take 8, so 12 and 16 bytes give two joints. The remainder
    // tests are needed because division alone would accept 13 bytes as two. Two empty strings give
    // no poses.
    if (tb.size() % 6 != 0 || qb.size() % 8 != 0 || tb.size() / 6 != qb.size() / 8) {
        fail("Invalid rig joint arrays");
    }
    const auto int16_at = [](const std::vector<std::uint8_t>& bytes, std::size_t offset) {
        // Low byte first. The cast to int16 restores the sign: bytes FE FF join to 65534 and
        // become -2.
        return static_cast<double>(static_cast<std::int16_t>(
            static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8))));
    };
    std::vector<JointPose> poses(tb.size() / 6);
    for (std::size_t i = 0; i < poses.size(); ++i) {
        poses[i].translation = {int16_at(tb, 6 * i), int16_at(tb, 6 * i + 2),
                                int16_at(tb, 6 * i + 4)};
        // 32767 maps to 1.0 and -32768 to slightly below -1, so components can pass the unit range
        // by a hair.
        poses[i].rotation = {int16_at(qb, 8 * i) / 32767.0, int16_at(qb, 8 * i + 2) / 32767.0,
                             int16_at(qb, 8 * i + 4) / 32767.0, int16_at(qb, 8 * i + 6) / 32767.0};
    }
    return poses;
}

// Elements past the third are ignored; a shorter array throws.
Vec3 read_vec3(const json& value) {
    return {value.at(0).get<double>(), value.at(1).get<double>(), value.at(2).get<double>()};
}

DrillRules parse_drill_rules(const std::filesystem::path& path) {
    // With an error code, a path that cannot be examined counts as no directory instead of
    // throwing, and the open below then reports it.
    std::error_code ignored;
    std::ifstream stream;
    // A folder opens on Linux and fails on the first read: treat it as unopenable.
    if (!std::filesystem::is_directory(path, ignored)) {
        stream.open(path, std::ios::in | std::ios::binary);
    }
    if (!stream.is_open()) throw std::runtime_error("Cannot open drill rules: " + path.string());
    const json document = qz::parse_json(stream);
    const json& hitboxes = document.at("hitboxes");

    DrillRules rules;
    rules.sphere_radius = hitboxes.at("sphereRadius").get<double>();
    read_shapes(hitboxes.at("shapes"), rules);
    read_rig(hitboxes.at("rig"), rules);
    read_attachments(hitboxes.at("attachments"), rules);
    check_shot_clips(rules);
    return rules;
}

}  // namespace qz::sim
