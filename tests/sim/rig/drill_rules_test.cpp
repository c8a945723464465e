/*
 * Feeds documents to parse_drill_rules through a temporary file and checks the parsed record, the
 * refusals and the poses made from it. Most tests start from the valid document, change it through
 * the hitboxes and rig helpers, and parse the result. The record holds pointers from clips to base
 * poses and tracks, so several checks compare addresses and not contents. The last tests go on to
 * pose_for_shot, for the shape positions and for heap use, which relies on the counting operator
 * new of this test program.
 */
#include "sim/rig/drill_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "drill_document.h"
#include "sim/rig/pose_request.h"
#include "tests/support/temp_dir.h"

namespace qz::sim {
namespace {

using nlohmann::json;
using test::joint_at;
using test::joint_pair;
using test::RawJoint;

// The file is gone once this returns, so the rules have to hold all they need by then.
DrillRules parse_document(const json& document) {
    qz::test::TempDir dir;
    return parse_drill_rules(dir.write("upstream-drills.json", document.dump()));
}

// Returns a reference into the document, so changes act in place. On a missing key operator[] adds
// it.
json& hitboxes(json& d) { return d["hitboxes"]; }
json& rig(json& d) { return d["hitboxes"]["rig"]; }

TEST(DrillRules, ParsesAValidDocument) {
    const DrillRules rules = parse_document(test::valid_drills_document());
    EXPECT_EQ(rules.sphere_radius, 0.35);
    EXPECT_EQ(rules.joint_names, (std::vector<std::string>{"root", "spine", "head"}));
    EXPECT_EQ(rules.parents, (std::vector<std::int32_t>{-1, 0, 1}));
    EXPECT_EQ(rules.animated, (std::vector<std::uint16_t>{1}));
    ASSERT_EQ(rules.bind_pose.size(), 3u);
    EXPECT_EQ(rules.bind_pose[0].translation, (Vec3{0, 0, 90}));
    // The stored 32767 is divided by 32767, so the identity comes out as exactly 1.
    EXPECT_EQ(rules.bind_pose[0].rotation, (Quat{0, 0, 0, 1}));
    ASSERT_EQ(rules.base_poses.count("idle"), 1u);
    // Compares addresses: the clip has to refer to the pose stored in the record, not to a copy.
    EXPECT_EQ(rules.clips.at("stand").base_pose, &rules.base_poses.at("idle"));
    EXPECT_EQ(rules.clips.at("stand").track, nullptr);
    ASSERT_EQ(rules.pitch_bones.size(), 1u);
    EXPECT_EQ(rules.pitch_bones[0].joint, 1);
    EXPECT_EQ(rules.pitch_bones[0].weight, 0.5);
    EXPECT_EQ(rules.shapes[0].zone, HitZone::Head);
    EXPECT_EQ(rules.shapes[1].zone, HitZone::Body);
    EXPECT_EQ(rules.shapes[0].kind, HitShapeKind::Sphere);
    EXPECT_EQ(rules.shapes[0].radius, 0.1);
    EXPECT_EQ(rules.shapes[0].center, (Vec3{}));
    EXPECT_EQ(rules.shapes[0].rotation, (Quat{}));
    EXPECT_EQ(rules.attachments[5].joint, 2);
    // offset = T(c) R(q) diag(-100, 100, 100, 1)
    EXPECT_EQ(rules.attachments[5].offset.at(0, 0), -100);
    EXPECT_EQ(rules.attachments[5].offset.at(1, 1), 100);
    // The centre is in the last column and is not touched by the scale, so attachment 5 keeps its
    // 5 cm.
    EXPECT_EQ(rules.attachments[5].offset.at(2, 3), 5);
    // Clips keep pointing into the record after it moves.
    DrillRules moved = parse_document(test::valid_drills_document());
    // The address is taken before the move. Moving a std::map hands over its nodes, so the entry
    // stays where it was and the clip pointers remain valid.
    const auto* base = &moved.base_poses.at("idle");
    DrillRules target = std::move(moved);
    EXPECT_EQ(target.clips.at("walk").base_pose, base);
}

TEST(DrillRules, ShapeKindsZonesAndDefaults) {
    json d = test::valid_drills_document();
    json& shapes = hitboxes(d)["shapes"];
    // The kind is matched with its case, so "Sphere" counts as unknown and becomes a box. Fields
    // that are left out read as zero.
    shapes[0] = {{"kind", "Sphere"}, {"zone", "legs"}};
    shapes[1] = {{"kind", "capsule"}, {"zone", "arm"}, {"radius", 0.2}, {"halfLength", 0.3}};
    // Neither a number as the kind nor a null zone is an error: they fall back to box and legs, as
    // unknown text does.
    shapes[2] = {{"kind", 3}, {"zone", nullptr}, {"half", {0.1, 0.2, 0.3}}};
    shapes[3] = {{"kind", "box"}, {"zone", "body"}};
    const DrillRules rules = parse_document(d);
    EXPECT_EQ(rules.shapes[0].kind, HitShapeKind::Box);
    EXPECT_EQ(rules.shapes[0].zone, HitZone::Legs);
    EXPECT_EQ(rules.shapes[0].radius, 0);
    EXPECT_EQ(rules.shapes[0].half_extents, (Vec3{}));
    EXPECT_EQ(rules.shapes[1].kind, HitShapeKind::Capsule);
    EXPECT_EQ(rules.shapes[1].zone, HitZone::Legs);
    EXPECT_EQ(rules.shapes[1].half_length, 0.3);
    EXPECT_EQ(rules.shapes[2].kind, HitShapeKind::Box);
    EXPECT_EQ(rules.shapes[2].zone, HitZone::Legs);
    EXPECT_EQ(rules.shapes[2].half_extents, (Vec3{0.1, 0.2, 0.3}));
    EXPECT_EQ(rules.shapes[3].kind, HitShapeKind::Box);
    EXPECT_EQ(rules.shapes[3].zone, HitZone::Body);
}

TEST(DrillRules, DecodesJointArrays) {
    // Covers both ends of the 16-bit range. The divisor is 32767, so -32768 gives slightly less
    // than -1 and is not clamped.
    const json pair = joint_pair({RawJoint{{-5, 7, 32767}, {32767, -32767, -32768, 0}},
                                  RawJoint{{1, 2, 3}, {0, 16384, 0, 1}}});
    const auto poses = decode_joint_arrays(pair["t"].get<std::string>(), pair["q"].get<std::string>());
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_EQ(poses[0].translation, (Vec3{-5, 7, 32767}));
    EXPECT_EQ(poses[0].rotation.x, 1.0);
    EXPECT_EQ(poses[0].rotation.y, -1.0);
    EXPECT_LT(poses[0].rotation.z, -1.0);
    EXPECT_EQ(poses[0].rotation.z, -32768 / 32767.0);
    EXPECT_EQ(poses[1].rotation.y, 16384 / 32767.0);  // not renormalised
    // Two empty arrays mean no joints and are accepted, while an empty array beside one joint is
    // refused below.
    EXPECT_TRUE(decode_joint_arrays("", "").empty());

    // 1 joint against 2; byte counts that are no whole joint.
    const std::string t6 = test::encode_base64(std::vector<std::uint8_t>(6));
    const std::string q8 = test::encode_base64(std::vector<std::uint8_t>(8));
    const std::string q16 = test::encode_base64(std::vector<std::uint8_t>(16));
    const std::string t5 = test::encode_base64(std::vector<std::uint8_t>(5));
    const std::string q7 = test::encode_base64(std::vector<std::uint8_t>(7));
    EXPECT_EQ(decode_joint_arrays(t6, q8).size(), 1u);
    for (const auto& [t, q] : {std::pair{t6, q16}, std::pair{t5, q8}, std::pair{t6, q7},
                               std::pair{std::string(), q8}}) {
        try {
            decode_joint_arrays(t, q);
            ADD_FAILURE() << t << " / " << q;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid rig joint arrays");
        }
    }
}

struct Refusal {
    const char* name;
    std::function<void(json&)> damage;
    const char* message;
};

// Found by the test library through the argument's namespace, so a failing case shows its name and
// not the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class DrillRulesRefuses : public ::testing::TestWithParam<Refusal> {};

// Catches std::exception, since the table also holds the text of a failed map lookup, which is not
// one of the rig messages. The comparison is exact, so rewording a message means changing the
// table.
TEST_P(DrillRulesRefuses, WithItsMessage) {
    json d = test::valid_drills_document();
    GetParam().damage(d);
    try {
        parse_document(d);
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

// The slots index the list of animated joints, not the skeleton: with joint 1 alone animated, slot
// 0 means the spine and slot 1 is out of range. Poses are expected to number frames times slots.
json track_with(std::vector<std::uint16_t> slots, std::vector<RawJoint> poses) {
    json t = joint_pair(poses);
    t["moving"] = slots;
    return t;
}

// Each case damages one rule of an otherwise valid document, so the message shows which check
// fired. A parent has to come before its child, with -1 for a root, so {-1, 2, 1} fails at joint
// 1. An animated index of -1 is read as an unsigned 16-bit number, becomes 65535 and fails the
// same range check as 3.
INSTANTIATE_TEST_SUITE_P(
    Table, DrillRulesRefuses,
    ::testing::Values(
        Refusal{"shapes21", [](json& d) { hitboxes(d)["shapes"].erase(0); },
                "Invalid humanoid hitbox count"},
        Refusal{"shapes23",
                [](json& d) { hitboxes(d)["shapes"].push_back(hitboxes(d)["shapes"][0]); },
                "Invalid humanoid hitbox count"},
        Refusal{"bindBase64", [](json& d) { rig(d)["bind"]["t"] = "AAAA AAAA"; },
                "Invalid rig base64"},
        Refusal{"bindArrays",
                [](json& d) { rig(d)["bind"]["q"] = joint_pair({joint_at(0, 0, 0)})["q"]; },
                "Invalid rig joint arrays"},
        Refusal{"skeletonSizes", [](json& d) { rig(d)["parents"] = {-1, 0}; },
                "Invalid rig skeleton sizes"},
        Refusal{"namesSize", [](json& d) { rig(d)["names"].push_back("extra"); },
                "Invalid rig skeleton sizes"},
        Refusal{"laterParent", [](json& d) { rig(d)["parents"] = {-1, 2, 1}; },
                "Invalid rig parent index"},
        Refusal{"selfParent", [](json& d) { rig(d)["parents"] = {-1, 1, 1}; },
                "Invalid rig parent index"},
        Refusal{"parentBelowRoot", [](json& d) { rig(d)["parents"] = {-2, 0, 1}; },
                "Invalid rig parent index"},
        Refusal{"animatedRange", [](json& d) { rig(d)["animated"] = {3}; },
                "Invalid rig animated bone index"},
        Refusal{"animatedNegativeWraps", [](json& d) { rig(d)["animated"] = {-1}; },
                "Invalid rig animated bone index"},
        Refusal{"baseSize",
                [](json& d) { rig(d)["bases"]["idle"] = joint_pair({joint_at(0, 0, 0), joint_at(0, 0, 0)}); },
                "Invalid rig base pose size"},
        Refusal{"trackSlot",
                [](json& d) { rig(d)["tracks"]["walkCycle"] = track_with({1}, {joint_at(0, 0, 0)}); },
                "Invalid rig track bone index"},
        Refusal{"trackFrames",
                [](json& d) {
                    // One slot with two poses makes two frames, but the clip below asks for three.
                    rig(d)["tracks"]["walkCycle"] = track_with({0}, {joint_at(0, 0, 0), joint_at(1, 0, 0)});
                    rig(d)["clips"]["walk"] = {{"frames", 3}, {"duration", 1}, {"ground", 0},
                                               {"base", "idle"}, {"track", "walkCycle"}};
                },
                "Invalid rig track frame count"},
        // 2^31 frames x 2 slots is 2^32: a 32-bit product would wrap to the
        // track's 0 poses and accept the clip.
        Refusal{"trackFramesWrap",
                [](json& d) {
                    rig(d)["animated"] = {1, 2};
                    // Two animated joints need a base pose of two joints, otherwise its size would
                    // be at fault as well.
                    rig(d)["bases"]["idle"] = joint_pair({joint_at(0, 0, 40), joint_at(0, 0, 30)});
                    rig(d)["tracks"]["big"] = track_with({0, 1}, {});
                    rig(d)["clips"]["walk"] = {{"frames", 2147483648u}, {"duration", 1}, {"ground", 0},
                                               {"base", "idle"}, {"track", "big"}};
                },
                "Invalid rig track frame count"},
        Refusal{"clipBase", [](json& d) { rig(d)["clips"]["stand"]["base"] = "nope"; },
                "invalid map<K, T> key"},
        Refusal{"clipTrack", [](json& d) { rig(d)["clips"]["stand"]["track"] = "nope"; },
                "invalid map<K, T> key"},
        Refusal{"pitchBone", [](json& d) { rig(d)["pitchBones"] = {{3, 0.5}}; },
                "Invalid rig pitch bone index"},
        Refusal{"attachments21", [](json& d) { hitboxes(d)["attachments"].erase(3); },
                "Invalid hitbox attachment count"},
        Refusal{"unknownBone", [](json& d) { hitboxes(d)["attachments"][4]["bone"] = "Head"; },
                "Unknown attachment bone"},
        Refusal{"missingClip", [](json& d) { rig(d)["clips"].erase("walkNE"); },
                "Missing rig clips: walkNE"},
        Refusal{"missingClips",
                [](json& d) {
                    // The message names stand before crouchWalkE, so the missing clips are not
                    // listed alphabetically.
                    rig(d)["clips"].erase("stand");
                    rig(d)["clips"].erase("crouchWalkE");
                },
                "Missing rig clips: stand, crouchWalkE"}));

// Covers missing keys and values of the wrong type or length. The JSON library's own exception has
// to come out unchanged, and only its type is checked, not its text.
TEST(DrillRules, LibraryErrorsPassThrough) {
    const std::vector<std::function<void(json&)>> damages{
        [](json& d) { hitboxes(d).erase("sphereRadius"); },
        [](json& d) { hitboxes(d)["shapes"][0]["half"] = {0.1, 0.2}; },
        [](json& d) { rig(d)["tracks"]["t"] = {{"moving", 1}, {"t", ""}, {"q", ""}}; },
        [](json& d) { rig(d)["bases"] = json::array(); },
        [](json& d) { hitboxes(d)["attachments"][0]["bone"] = 2; },
        [](json& d) { hitboxes(d)["attachments"][0].erase("kind"); },
        [](json& d) { d.erase("hitboxes"); },
    };
    for (const auto& damage : damages) {
        // A fresh document for each case, so that earlier damage cannot cause the error.
        json d = test::valid_drills_document();
        damage(d);
        EXPECT_THROW(parse_document(d), json::exception);
    }
}

TEST(DrillRules, FileErrors) {
    qz::test::TempDir dir;
    const auto missing = dir.path() / "upstream-drills.json";
    try {
        parse_drill_rules(missing);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open drill rules: " + missing.string());
    }
    // A directory instead of a file. The JSON exceptions do not derive from std::runtime_error, so
    // failing while parsing empty text would not satisfy this.
    EXPECT_THROW(parse_drill_rules(dir.path()), std::runtime_error);
    // Strict JSON: no comments.
    const auto commented =
        dir.write("c.json", "// note\n" + test::valid_drills_document().dump());
    EXPECT_THROW(parse_drill_rules(commented), json::parse_error);
}

TEST(DrillRules, AcceptedEdgeCases) {
    json d = test::valid_drills_document();
    // Names may repeat. An attachment to "head" then goes to joint 1, as checked further down.
    rig(d)["names"] = {"root", "head", "head"};  // first "head" wins
    rig(d)["parents"] = {-1, 0, 0};
    // The five tracks have the same content and differ only in name, so the name alone decides the
    // moving flag checked below.
    rig(d)["tracks"]["runForward"] = track_with({0}, {joint_at(0, 0, 0)});
    rig(d)["tracks"]["walkE"] = track_with({0}, {joint_at(0, 0, 0)});
    rig(d)["tracks"]["crouchWalkS"] = track_with({0}, {joint_at(0, 0, 0)});
    rig(d)["tracks"]["idleWalk"] = track_with({0}, {joint_at(0, 0, 0)});
    rig(d)["tracks"]["crouch"] = track_with({0}, {joint_at(0, 0, 0)});
    // An empty name and a number both count as having no track and leave the pointer null, whereas
    // an unknown name is refused.
    rig(d)["clips"]["stand"]["track"] = "";
    rig(d)["clips"]["crouch"]["track"] = 5;
    // 1.9 is cut to one frame, which matches the single pose of walkE. Rounding up to two would
    // fail the frame count check.
    rig(d)["clips"]["walk"] = {{"frames", 1.9}, {"duration", 1}, {"ground", 0}, {"base", "idle"},
                               {"track", "walkE"}};
    hitboxes(d)["attachments"][0] = {{"bone", "head"}, {"centerCm", {1, 2, 3}},
                                     {"quaternion", {0, 0, 0, 1}}, {"kind", "capsule"}};
    const DrillRules rules = parse_document(d);
    // This flag is not the "moving" entry of the JSON, which lists the slots. The word has to be
    // in the right place: "idleWalk" does not count, and neither does "crouch" without a walk.
    EXPECT_TRUE(rules.tracks.at("runForward").moving);
    EXPECT_TRUE(rules.tracks.at("walkE").moving);
    EXPECT_TRUE(rules.tracks.at("crouchWalkS").moving);
    EXPECT_FALSE(rules.tracks.at("idleWalk").moving);
    EXPECT_FALSE(rules.tracks.at("crouch").moving);
    EXPECT_EQ(rules.clips.at("stand").track, nullptr);
    EXPECT_EQ(rules.clips.at("crouch").track, nullptr);
    EXPECT_EQ(rules.clips.at("walk").frames, 1u);  // truncated
    EXPECT_EQ(rules.clips.at("walk").track, &rules.tracks.at("walkE"));
    EXPECT_EQ(rules.attachments[0].joint, 1);
    // Two roots are valid.
    json two_roots = test::valid_drills_document();
    rig(two_roots)["parents"] = {-1, -1, 1};
    EXPECT_NO_THROW(parse_document(two_roots));

    // The capsule's orientation is turned by +90 degrees about x: the
    // offset's rotation columns are those of (0.7071, 0, 0, 0.7071), scaled.
    const Mat4& m = rules.attachments[0].offset;
    // The sine of half of 90 degrees: a quaternion holds half the angle.
    const double h = std::sin(3.141592653589793 / 4.0);
    // Translation, then rotation, then scale, in the order the parser has to use. The attachment's
    // own rotation is the identity, so only the added turn remains.
    const Mat4 expected = mat4_mul(mat4_mul(mat4_translate(Mat4{}, {1, 2, 3}),
                                            mat4_from_quat({h, 0, 0, std::cos(3.141592653589793 / 4.0)})),
                                   mat4_scale(-100, 100, 100));
    // Compared without tolerance, so the parser's arithmetic has to give the same bits. Regrouping
    // the products could break this.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.m[i], expected.m[i]) << i;
    EXPECT_NEAR(m.at(2, 1), 100, 1e-9);  // local y now points along z
    EXPECT_EQ(m.at(0, 3), 1);
}

}  // namespace
}  // namespace qz::sim

namespace qz::sim {
namespace {

TEST(DrillRules, ParsedRigPosesItsShapes) {
    // root 90 cm + spine 40 cm (its base pose) + head 30 cm, shape i another
    // i cm up the head: standing at the origin the rig's z is the world's y.
    const DrillRules rules = parse_document(test::valid_drills_document());
    PoseInput in;
    in.position = {2, 0.5, -1};
    in.time = 10;
    std::array<HitShape, kHitShapeCount> storage{};
    const auto shapes = rules.pose_for_shot({}, make_pose_request(in), storage);
    for (int i = 0; i < kHitShapeCount; ++i) {
        EXPECT_NEAR(shapes[i].center.x, 2, 1e-12);
        // The joints add up to 160 cm and the result is in metres, so shape 5 sits at 0.5 + 1.6 +
        // 0.05 = 2.15.
        EXPECT_NEAR(shapes[i].center.y, 0.5 + 1.6 + 0.01 * i, 1e-12);
        EXPECT_NEAR(shapes[i].center.z, -1, 1e-12);
        EXPECT_EQ(shapes[i].radius, 0.1);
    }
}

}  // namespace
}  // namespace qz::sim

#include "allocation_counter.h"

namespace qz::sim {
namespace {

TEST(DrillRules, ShotPosesAllocateNothingOnceWarm) {
    json d = test::valid_drills_document();
    // Rifle variants with names past the short-string buffer.
    for (const char* name : {"walkNE:raider:ads", "crouchWalkE:raider:ads", "stand:raider"}) {
        rig(d)["clips"][name] = {{"frames", 1}, {"duration", 1.0}, {"ground", 0.0}, {"base", "idle"}};
    }
    const DrillRules rules = parse_document(d);
    // With these settings the lookup can reach the variants added above. "walkNE:raider:ads" has
    // 17 characters, so building it as a new string for a pose would typically show up as an
    // allocation.
    const HitTargetSettings settings{"raider", "ads"};
    // Made once outside the measured runs, and the same room is used again for each pose.
    std::array<HitShape, kHitShapeCount> storage{};
    // Eight fixed inputs vary direction, jumping, crouch, yaw and time, so that different clips
    // are chosen. Both runs use the same inputs, so the second needs nothing the first did not
    // already prepare.
    const auto pose_all = [&] {
        for (int i = 0; i < 8; ++i) {
            PoseInput in;
            in.velocity = {i * 0.9 - 3.0, i % 3 == 0 ? 2.0 : 0.0, 1.5};
            // False for i = 0 and 4, so poses in the air are measured too.
            in.on_ground = i % 4 != 0;
            in.crouch = i * 0.15;
            in.yaw = i * 0.8;
            in.time = i * 0.3;
            rules.pose_for_shot(settings, make_pose_request(in), storage);
        }
    };
    // Were operator new not replaced, both counts below would stay 0 and the final comparison
    // would prove nothing.
    ASSERT_GT(test::rig_allocation_count(), 0u);  // the counter sees the parse
    // The first run may allocate, for example to grow buffers that are kept, and so is not
    // measured.
    pose_all();
    // The counter covers the whole program, so nothing else that allocates may be placed between
    // this line and the comparison.
    const std::uint64_t before = test::rig_allocation_count();
    pose_all();
    EXPECT_EQ(test::rig_allocation_count(), before);
}

}  // namespace
}  // namespace qz::sim
