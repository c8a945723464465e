// The shot pose as it was first written: every joint's matrix through the
// scalar 4x4 products, every clip looked up by name. Kept word for word (its
// functions renamed) so the tests can hold the faster pose to it bit for bit.

#include "tests/sim/rig/pose_reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sim/rig/pose_request.h"
#include "sim/rig/rig_pose.h"

namespace qz::sim::reference {
namespace {


// Returns q at unit length. The zero quaternion gives the default Quat, the identity, so callers
// need no check of their own before dividing.
Quat ref_normalized_or_identity(const Quat& q) {
    const double len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Also catches NaN: a degenerate rotation never fails, it becomes identity.
    if (!(len > 0.0)) return Quat{};
    return {q.x / len, q.y / len, q.z / len, q.w / len};
}


// Hamilton product: the result applies b first and then a, so swapping the arguments changes the
// rotation. The order of the sums matters too, since regrouped floating-point terms can round
// differently and break a bit for bit comparison.
Quat ref_quat_mul(const Quat& a, const Quat& b) {
    return {
        a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
        a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
        a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
        a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
    };
}

// Blends componentwise and renormalizes, so m = 0 gives from and m = 1 gives to, up to sign and
// length. m is not clamped here.
Quat ref_quat_nlerp(const Quat& from, const Quat& to, double m) {
    Quat t = to;
    if (from.x * t.x + from.y * t.y + from.z * t.z + from.w * t.w < 0.0) {
        // q and -q are the same rotation, so flipping the sign takes the shorter arc. Without it,
        // (0, 1, 0, 0) and (0, -1, 0, 0) would cancel to zero at m = 0.5 and come back as the
        // identity instead of the half turn.
        t = {-t.x, -t.y, -t.z, -t.w};
    }
    const Quat r{from.x + (t.x - from.x) * m, from.y + (t.y - from.y) * m,
                 from.z + (t.z - from.z) * m, from.w + (t.w - from.w) * m};
    return ref_normalized_or_identity(r);
}

// Expands q v q* into two cross products and holds only for a unit q. For the half turn (0, 1, 0,
// 0) and v = (-0.2, 0.25, 0.1), c is (0.1, 0, 0.2), cross(u, c) is (0.2, 0, -0.1), and the result
// is (0.2, 0.25, -0.1).
Vec3 ref_rotate(const Quat& q, const Vec3& v) {
    const Vec3 u{q.x, q.y, q.z};
    const Vec3 c = cross(u, v);
    return v + (q.w * c + cross(u, c)) * 2.0;
}

// Expects a column-major rotation matrix. For one, the candidates equal 4c² - 1 for c = w, x, y, z
// in that order, while the returned Quat lists x, y, z, w.
Quat ref_quat_from_mat3(const Mat3& r) {
    const auto at = [&](int row, int col) { return r[col * 3 + row]; };
    const double candidates[4] = {
        at(0, 0) + at(1, 1) + at(2, 2),
        at(0, 0) - at(1, 1) - at(2, 2),
        at(1, 1) - at(0, 0) - at(2, 2),
        at(2, 2) - at(0, 0) - at(1, 1),
    };
    // The strict comparison keeps the earlier candidate on a tie, w before x, y and z. NaN
    // candidates never win, so an all-NaN matrix ends in case 0.
    int winner = 0;
    for (int i = 1; i < 4; ++i) {
        if (candidates[i] > candidates[winner]) winner = i;
    }
    // The largest component of a unit quaternion is at least 0.5, so the division below stays well
    // conditioned. A half turn about x, diag(1, -1, -1), has candidates -1, 3, -1, -1: s = 1, f =
    // 0.25 and the result is (1, 0, 0, 0).
    const double s = std::sqrt(candidates[winner] + 1.0) * 0.5;
    const double f = 0.25 / s;
    switch (winner) {
        case 0:
            return {(at(2, 1) - at(1, 2)) * f, (at(0, 2) - at(2, 0)) * f,
                    (at(1, 0) - at(0, 1)) * f, s};
        case 1:
            return {s, (at(0, 1) + at(1, 0)) * f, (at(0, 2) + at(2, 0)) * f,
                    (at(2, 1) - at(1, 2)) * f};
        case 2:
            return {(at(0, 1) + at(1, 0)) * f, s, (at(1, 2) + at(2, 1)) * f,
                    (at(0, 2) - at(2, 0)) * f};
        default:
            return {(at(0, 2) + at(2, 0)) * f, (at(1, 2) + at(2, 1)) * f, s,
                    (at(1, 0) - at(0, 1)) * f};
    }
}

// Splits m into translation and rotation and drops the scale, taken as the lengths of the first
// three columns. Shear is not separated out.
Transform ref_decompose_transform(const Mat4& m) {
    Transform out;
    out.translation = {m.at(0, 3), m.at(1, 3), m.at(2, 3)};
    const Vec3 c0{m.at(0, 0), m.at(1, 0), m.at(2, 0)};
    const Vec3 c1{m.at(0, 1), m.at(1, 1), m.at(2, 1)};
    const Vec3 c2{m.at(0, 2), m.at(1, 2), m.at(2, 2)};
    double sx = length(c0);
    const double sy = length(c1);
    const double sz = length(c2);
    // A negative determinant means a mirror, which no quaternion can hold, so it is charged to the
    // x scale. Columns scaled by (-100, 100, 100) give sx = -100, and the division restores the
    // unmirrored x column.
    if (dot(c0, cross(c1, c2)) < 0.0) sx = -sx;
    // A zero column divides 0 by 0 here; the NaN reaches all four candidates and finally becomes
    // the identity rotation.
    const Vec3 r0 = c0 / sx;
    const Vec3 r1 = c1 / sy;
    const Vec3 r2 = c2 / sz;
    const Mat3 rot{r0.x, r0.y, r0.z, r1.x, r1.y, r1.z, r2.x, r2.y, r2.z};
    out.rotation = ref_normalized_or_identity(ref_quat_from_mat3(rot));
    return out;
}

// Needs a unit q. The initializer is column-major: each of its lines is one column of the matrix,
// not a row.
Mat4 ref_mat4_from_quat(const Quat& q) {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    Mat4 r;
    r.m = {
        1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y), 0.0,
        2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x), 0.0,
        2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y), 0.0,
        0.0, 0.0, 0.0, 1.0,
    };
    return r;
}

// Full 4x4 product; with column vectors, b acts first and a second.
Mat4 ref_mat4_mul(const Mat4& a, const Mat4& b) {
    Mat4 r;
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            r.at(row, col) = a.at(row, 0) * b.at(0, col) + a.at(row, 1) * b.at(1, col) +
                             a.at(row, 2) * b.at(2, col) + a.at(row, 3) * b.at(3, col);
        }
    }
    return r;
}

// Equals m times a translation by v, so v is measured in m's own frame and is turned and scaled by
// m. Only the last column changes.
Mat4 ref_mat4_translate(const Mat4& m, const Vec3& v) {
    Mat4 r = m;
    for (int row = 0; row < 4; ++row) {
        r.at(row, 3) = m.at(row, 0) * v.x + m.at(row, 1) * v.y + m.at(row, 2) * v.z + m.at(row, 3);
    }
    return r;
}

// Only the diagonal is written; the rest relies on a default Mat4 being the identity.
Mat4 ref_mat4_scale(double sx, double sy, double sz) {
    Mat4 r;
    r.at(0, 0) = sx;
    r.at(1, 1) = sy;
    r.at(2, 2) = sz;
    return r;
}



constexpr double kPi = 3.141592653589793;

// The rig's root turn: -90 degrees about y after -90 degrees about x.
constexpr Quat kRootRotation{-0.5, -0.5, -0.5, 0.5};

// Angles must ascend, and "S" stands at both ends so that the circle closes at ±pi. The steps are
// uneven: pi/8 from SW to WSW, but pi/4 from W to NW. The empty suffix is straight ahead.
const std::array<DirectionRow, 11> ref_kWalkDirections{{
    {-kPi, "S"},
    {-3.0 * kPi / 4.0, "SW"},
    {-5.0 * kPi / 8.0, "WSW"},
    {-kPi / 2.0, "W"},
    {-kPi / 4.0, "NW"},
    {0.0, ""},
    {kPi / 4.0, "NE"},
    {kPi / 2.0, "E"},
    {5.0 * kPi / 8.0, "ESE"},
    {3.0 * kPi / 4.0, "SE"},
    {kPi, "S"},
}};

// Coarser table, used for crouchWalk as well as run.
const std::array<DirectionRow, 5> ref_kRunDirections{{
    {-kPi, "S"},
    {-kPi / 2.0, "W"},
    {0.0, ""},
    {kPi / 2.0, "E"},
    {kPi, "S"},
}};

// Finds the pair of rows around theta and how far theta lies between them. An angle equal to a row
// ends the lower pair: theta = 0 in the walk table gives row 4 (NW) with weight 1, not row 5 with
// weight 0. Stopping at size - 2 keeps i + 1 in range, even for NaN.
DirectionChoice ref_choose_direction(std::span<const DirectionRow> table, double theta) {
    const std::size_t count = table.size() - 2;
    std::size_t i = 0;
    while (i < count && !(theta <= table[i + 1].angle)) ++i;
    return {i, (theta - table[i].angle) / (table[i + 1].angle - table[i].angle)};
}


// For clips the pose cannot do without: a missing name throws. Optional blends go through
// clip_or_null instead.
const RigClip& find_clip(const RigTable<RigClip>& clips, std::string_view name) {
    const auto it = clips.find(name);
    if (it == clips.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

const RigClip* clip_or_null(const RigTable<RigClip>& clips, std::string_view name) {
    const auto it = clips.find(name);
    return it == clips.end() ? nullptr : &it->second;
}

// name + suffix into out when the table has it, else name. out must not
// alias name.
void with_suffix_into(const RigTable<RigClip>& clips, std::string_view name,
                      std::string_view suffix, std::string& out) {
    out.assign(name);
    if (suffix.empty()) return;
    out.append(suffix);
    // The fallback drops the whole suffix: if "stand:raider:ads" is missing the result is "stand",
    // even when "stand:raider" exists.
    if (clips.find(out) == clips.end()) out.assign(name);
}

// Maps a standing or moving clip name to its crouched counterpart and keeps everything from the
// colon on. Only a final E, S or W survives, matching the coarser direction table: "walkNW:raider"
// becomes "crouchWalkW:raider", and "run" becomes "crouchWalk".
void crouch_name_into(std::string_view name, std::string& out) {
    const std::size_t colon = name.find(':');
    const std::string_view prefix = name.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? std::string_view{}
                                                                  : name.substr(colon);
    if (prefix == "stand" || prefix == "crouch") {
        out.assign("crouch");
    } else {
        out.assign("crouchWalk");
        // back() on an empty view is undefined, and a name such as ":x" has an empty prefix.
        if (!prefix.empty()) {
            const char last = prefix.back();
            if (last == 'E' || last == 'S' || last == 'W') out.push_back(last);
        }
    }
    out.append(rest);
}

// Wraps time into [0, duration), negative times included: -0.25 in a 1 s cycle gives 0.75. The
// outer fmod brings a sum that reaches duration back to 0. duration must be positive.
double cycle_phase(double time, double duration) {
    return std::fmod(std::fmod(time, duration) + duration, duration);
}

// Starts from the clip's base pose, so slots without a track entry keep it, as does the whole pose
// when the clip has nothing to play.
void sample_into(const RigClip& clip, double time, std::vector<JointPose>& out) {
    out.assign(clip.base_pose->begin(), clip.base_pose->end());
    if (clip.frames < 2 || !(clip.duration > 0.0) || clip.track == nullptr) return;
    const RigTrack& track = *clip.track;
    // A moving track's last frame repeats its first, so it is left out of the cycle. Having at
    // least two frames keeps n above zero for the modulo below.
    const std::uint32_t n = track.moving ? clip.frames - 1 : clip.frames;
    // Position in the cycle counted in frames. With 3 frames, no movement and time 0.75 of 1 s,
    // phase is 2.25: frame 2 blends a quarter of the way back to frame 0.
    double phase = cycle_phase(time, clip.duration) / clip.duration * static_cast<double>(n);
    // A non-finite time would make the frame index an undefined conversion.
    if (!std::isfinite(phase)) phase = 0.0;
    const double whole = std::floor(phase);
    const std::uint32_t k = static_cast<std::uint32_t>(whole) % n;
    const std::uint32_t k2 = (k + 1) % n;
    const double f = phase - whole;
    const std::size_t slots = track.slots.size();
    if (slots == 0) return;
    // The parser ties frames x slots to the pose count; a hand-made record
    // that breaks it samples nothing rather than reading past the track.
    if ((static_cast<std::uint64_t>(std::max(k, k2)) + 1) * slots > track.poses.size()) return;
    for (std::size_t i = 0; i < slots; ++i) {
        const std::uint16_t slot = track.slots[i];
        if (slot >= out.size()) continue;
        // Poses are stored frame by frame, each frame holding one entry per slot.
        const JointPose& p = track.poses[static_cast<std::size_t>(k) * slots + i];
        const JointPose& q = track.poses[static_cast<std::size_t>(k2) * slots + i];
        out[slot].translation = p.translation + (q.translation - p.translation) * f;
        out[slot].rotation = ref_quat_nlerp(p.rotation, q.rotation, f);
    }
}

// Blends b into a in place; entries of a beyond the end of b stay as they were.
void blend_toward(std::vector<JointPose>& a, const std::vector<JointPose>& b, double u) {
    const std::size_t count = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i) {
        a[i].translation = a[i].translation + (b[i].translation - a[i].translation) * u;
        a[i].rotation = ref_quat_nlerp(a[i].rotation, b[i].rotation, u);
    }
}

// Buffers of one thread's pose evaluations; they grow to the rig on the
// first shots and are reused afterwards, so a shot allocates nothing.
struct PoseScratch {
    std::vector<JointPose> primary_pose;
    // Holds the secondary clip first and the crouch clip later, so each must be blended into
    // primary_pose before the next is sampled.
    std::vector<JointPose> other_pose;
    std::vector<JointPose> skeleton;
    RigPose pose;
    std::string primary;
    std::string secondary;
    std::string crouch;
    // Kept apart from primary and secondary because with_suffix_into must not write over the name
    // it reads.
    std::string candidate;
};

// One instance per thread, so threads do not disturb each other; the next call on the same thread
// overwrites the contents.
PoseScratch& scratch() {
    thread_local PoseScratch s;
    return s;
}

// Picks clip names and times, samples and blends them per animated slot, spreads the result over
// the skeleton, then chains the joint matrices. Target position and yaw are left out of
// joint_world; pose_for_shot applies them.
void evaluate_into(const DrillRules& rules, const HitTargetSettings& settings,
                   const PoseRequest& request, PoseScratch& s) {
    const auto& clips = rules.clips;

    std::string_view weapon_suffix;
    if (settings.weapon && !settings.weapon->empty() && *settings.weapon != "melee") {
        // Every held weapon other than the knife shares the rifle clips.
        weapon_suffix = settings.zoom && *settings.zoom == "ads" ? ":raider:ads" : ":raider";
    }

    const double c = std::clamp(request.crouch, 0.0, 1.0);
    double t = request.time;
    double m = 0.0;
    double w = c;
    // The buffer still holds the name from this thread's previous shot, and only the moving branch
    // sets it again.
    s.secondary.clear();

    if (request.airborne != 0) {
        const bool crouched = c > 0.5;
        const std::string_view name = request.airborne == 1 ? (crouched ? "crouchJump" : "jump")
                                                            : (crouched ? "crouchFall" : "fall");
        with_suffix_into(clips, name, weapon_suffix, s.primary);
        const double d = find_clip(clips, s.primary).duration;
        // The jump clip stops 1 ms before its end, since sampling at the full duration would wrap
        // to its first frame. With d = 0.1 and airborne_time = 0.15, t is min(0.099, 0.2) = 0.099.
        t = request.airborne == 1 ? std::min(std::max(d - 0.001, 0.0), request.airborne_time + 0.05)
                                  : request.airborne_time;
        // The clip name already carries the crouch, so no crouch blend follows.
        w = 0.0;
    } else if (!request.moving) {
        if (c >= 1.0) w = 0.0;
        with_suffix_into(clips, c >= 1.0 ? "crouch" : "stand", weapon_suffix, s.primary);
    } else {
        std::string_view locomotion = "walk";
        if (c >= 1.0) {
            locomotion = "crouchWalk";
            w = 0.0;
        } else if (request.running) {
            locomotion = "run";
        }
        const double vx = request.velocity.x;
        const double vz = request.velocity.z;
        const double sy = std::sin(request.yaw);
        const double cy = std::cos(request.yaw);
        // Angle of travel relative to the facing, within ±pi. With yaw = pi, velocity (0, 0, -2)
        // gives about 0, straight ahead, and (2, 0, 0) gives pi/2, the E row.
        const double theta = std::atan2(vz * sy - vx * cy, vz * cy + vx * sy);
        const std::span<const DirectionRow> table =
            locomotion == "walk" ? std::span<const DirectionRow>(ref_kWalkDirections)
                                 : std::span<const DirectionRow>(ref_kRunDirections);
        const DirectionChoice choice = ref_choose_direction(table, theta);
        s.candidate.assign(locomotion);
        s.candidate.append(table[choice.row].suffix);
        with_suffix_into(clips, s.candidate, weapon_suffix, s.primary);
        s.candidate.assign(locomotion);
        s.candidate.append(table[choice.row + 1].suffix);
        with_suffix_into(clips, s.candidate, weapon_suffix, s.secondary);
        m = choice.weight;
    }

    const RigClip& primary = find_clip(clips, s.primary);
    sample_into(primary, t, s.primary_pose);

    // A negligible weight skips the second sampling; a NaN weight fails the test and skips it too.
    if (!s.secondary.empty() && m > 0.001) {
        if (const RigClip* secondary = clip_or_null(clips, s.secondary)) {
            const double dp = primary.duration;
            const double ds = secondary->duration;
            // The same phase of the other clip's cycle.
            const double ts = dp > 0.0 && ds > 0.0 ? cycle_phase(t, dp) / dp * ds : t;
            sample_into(*secondary, ts, s.other_pose);
            blend_toward(s.primary_pose, s.other_pose, m);
        }
    }

    // Ground height comes from the primary clip even when the secondary one dominates the pose;
    // only the crouch blend below mixes it.
    double g = -primary.ground;
    if (w > 0.0) {
        crouch_name_into(s.primary, s.crouch);
        if (const RigClip* crouched = clip_or_null(clips, s.crouch)) {
            sample_into(*crouched, t, s.other_pose);
            blend_toward(s.primary_pose, s.other_pose, w);
            // Grounds 0.1 and 0.3 at w = 0.5 give g = -0.2.
            g = -((1.0 - w) * primary.ground + w * crouched->ground);
        }
    }

    // Joints that are not animated keep the bind pose; the loop below maps slot k to joint
    // animated[k].
    s.skeleton.assign(rules.bind_pose.begin(), rules.bind_pose.end());
    const std::size_t slots = std::min(rules.animated.size(), s.primary_pose.size());
    for (std::size_t k = 0; k < slots; ++k) {
        const std::uint16_t joint = rules.animated[k];
        if (joint < s.skeleton.size()) s.skeleton[joint] = s.primary_pose[k];
    }

    // Rig centimetres to metres, with the rig's y axis flipped.
    const Mat4 root = ref_mat4_mul(ref_mat4_mul(ref_mat4_translate(Mat4{}, {0.0, g, 0.0}),
                                        ref_mat4_from_quat(kRootRotation)),
                               ref_mat4_scale(0.01, -0.01, 0.01));
    auto& world = s.pose.joint_world;
    world.resize(s.skeleton.size());
    // Parents must come before their children, because world[parent] is read as already computed
    // for this shot. A joint with a negative or absent parent entry hangs from root.
    for (std::size_t j = 0; j < s.skeleton.size(); ++j) {
        const std::int32_t parent = j < rules.parents.size() ? rules.parents[j] : -1;
        const Mat4& base = parent < 0 ? root : world[static_cast<std::size_t>(parent)];
        world[j] = ref_mat4_mul(ref_mat4_translate(base, s.skeleton[j].translation),
                            ref_mat4_from_quat(s.skeleton[j].rotation));
    }
    s.pose.yaw_rotation = {0.0, std::sin(request.yaw / 2.0), 0.0, std::cos(request.yaw / 2.0)};
}

}  // namespace

// Fills the caller's storage and returns a view of it, so the result lives only as long as storage
// does. A missing primary clip throws before anything is written there.
std::span<const HitShape> pose_for_shot(const DrillRules& rules, const HitTargetSettings& settings,
                                        const PoseRequest& request,
                                        std::span<HitShape, kHitShapeCount> storage) {
    PoseScratch& s = scratch();
    evaluate_into(rules, settings, request, s);
    // Copies kind and sizes along with the rest; the loop then replaces only center and rotation.
    std::copy(rules.shapes.begin(), rules.shapes.end(), storage.begin());
    const auto& world = s.pose.joint_world;
    for (std::size_t i = 0; i < kHitShapeCount; ++i) {
        const HitAttachment& a = rules.attachments[i];
        // Attachments name existing joints (the parser checks it); a hand-made
        // record that does not places the shape by its offset alone.
        const Mat4 joint = a.joint < world.size() ? world[a.joint] : Mat4{};
        const Transform placed = ref_decompose_transform(ref_mat4_mul(joint, a.offset));
        // The yaw turns the shape about the target's origin before position is added; the reverse
        // order would swing the target around the world origin.
        storage[i].center = request.position + ref_rotate(s.pose.yaw_rotation, placed.translation);
        storage[i].rotation = ref_quat_mul(s.pose.yaw_rotation, placed.rotation);
    }
    return storage;
}

}  // namespace qz::sim::reference
