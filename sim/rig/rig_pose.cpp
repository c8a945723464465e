/*
 * Turns a target's stance, movement and weapon into joint matrices and places the hit shapes on
 * them. evaluate_into does the work: it names a primary clip and perhaps a neighbouring direction,
 * samples and blends them, mixes in the crouching counterpart, then walks the joint hierarchy from
 * the root. pose_for_shot runs it on per-thread buffers and evaluate_pose on local ones. Yaw and
 * position stay out of the joint matrices and are applied when the shapes are placed.
 */
#include "sim/rig/rig_pose.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sim/rig/pose_request.h"

namespace qz::sim {
namespace {

constexpr double kPi = 3.141592653589793;

// The rig's root turn: -90 degrees about y after -90 degrees about x.
constexpr Quat kRootRotation{-0.5, -0.5, -0.5, 0.5};

// For clips a pose cannot do without: a missing name throws. Optional blend partners go through
// clip_or_null, where a missing name just skips the blend.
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
    // The fallback drops the whole suffix at once: if walkNW:raider:ads is missing the result is
    // walkNW, even when walkNW:raider exists.
    if (clips.find(out) == clips.end()) out.assign(name);
}

// Crouch walking has clips for four directions only, so the last letter of the prefix decides:
// walkWSW gives crouchWalkW, while walk and run end in other letters and give plain crouchWalk.
// Whatever follows the colon is carried over. out must not alias name, which is still read after
// out is assigned.
void crouch_name_into(std::string_view name, std::string& out) {
    const std::size_t colon = name.find(':');
    const std::string_view prefix = name.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? std::string_view{}
                                                                  : name.substr(colon);
    if (prefix == "stand" || prefix == "crouch") {
        out.assign("crouch");
    } else {
        out.assign("crouchWalk");
        if (!prefix.empty()) {
            const char last = prefix.back();
            if (last == 'E' || last == 'S' || last == 'W') out.push_back(last);
        }
    }
    out.append(rest);
}

// fmod keeps the sign of the time, so the duration is added and the remainder taken again to land
// in [0, duration). With duration 1, a time of -0.25 becomes 0.75 and 1.25 becomes 0.25.
double cycle_phase(double time, double duration) {
    return std::fmod(std::fmod(time, duration) + duration, duration);
}

void sample_into(const RigClip& clip, double time, std::vector<JointPose>& out) {
    // Starting from the base pose gives slots without a track their value, and is the whole result
    // for a clip with no usable track.
    out.assign(clip.base_pose->begin(), clip.base_pose->end());
    if (clip.frames < 2 || !(clip.duration > 0.0) || clip.track == nullptr) return;
    const RigTrack& track = *clip.track;
    // A moving track cycles over one frame fewer. With 5 frames, duration 1 and time 0.5, a still
    // track has n = 5 and phase 2.5, halfway between frames 2 and 3; a moving one has n = 4 and
    // lands on frame 2. At least two frames are ensured above, so n is never 0.
    const std::uint32_t n = track.moving ? clip.frames - 1 : clip.frames;
    double phase = cycle_phase(time, clip.duration) / clip.duration * static_cast<double>(n);
    // A non-finite time would make the frame index an undefined conversion.
    if (!std::isfinite(phase)) phase = 0.0;
    const double whole = std::floor(phase);
    const std::uint32_t k = static_cast<std::uint32_t>(whole) % n;
    // The last interval wraps and blends frame n - 1 back into frame 0, which closes the loop.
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
        const JointPose& p = track.poses[static_cast<std::size_t>(k) * slots + i];
        const JointPose& q = track.poses[static_cast<std::size_t>(k2) * slots + i];
        out[slot].translation = p.translation + (q.translation - p.translation) * f;
        out[slot].rotation = quat_nlerp(p.rotation, q.rotation, f);
    }
}

// Works in place: u = 0 keeps a and u = 1 gives b. Slots beyond the shorter pose keep their value
// from a.
void blend_toward(std::vector<JointPose>& a, const std::vector<JointPose>& b, double u) {
    const std::size_t count = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i) {
        a[i].translation = a[i].translation + (b[i].translation - a[i].translation) * u;
        a[i].rotation = quat_nlerp(a[i].rotation, b[i].rotation, u);
    }
}

// Buffers of one thread's pose evaluations; they grow to the rig on the
// first shots and are reused afterwards, so a shot allocates nothing.
struct PoseScratch {
    std::vector<JointPose> primary_pose;
    // Used twice in one evaluation, for the second direction and then for the crouching clip; the
    // first must be blended in before the second is sampled.
    std::vector<JointPose> other_pose;
    std::vector<JointPose> skeleton;
    RigPose pose;
    std::string primary;
    std::string secondary;
    std::string crouch;
    // Holds the direction name before the weapon suffix, in a buffer of its own because
    // with_suffix_into must not write to its input.
    std::string candidate;
};

// The buffers are overwritten by the next shot on the same thread, so nothing handed to a caller
// may point into them.
PoseScratch& scratch() {
    thread_local PoseScratch s;
    return s;
}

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
    // w is the share of the crouching clip blended in later. It is zeroed wherever the primary
    // clip already shows the crouch, or the target is in the air, so that the crouch is not
    // applied twice.
    double w = c;
    s.secondary.clear();

    if (request.airborne != 0) {
        const bool crouched = c > 0.5;
        const std::string_view name = request.airborne == 1 ? (crouched ? "crouchJump" : "jump")
                                                            : (crouched ? "crouchFall" : "fall");
        with_suffix_into(clips, name, weapon_suffix, s.primary);
        const double d = find_clip(clips, s.primary).duration;
        // Sampling wraps around, so a jump time is held just short of the clip's end to keep it
        // from restarting: a 0.1 s clip is sampled at 0.099. A fall is not held and loops.
        t = request.airborne == 1 ? std::min(std::max(d - 0.001, 0.0), request.airborne_time + 0.05)
                                  : request.airborne_time;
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
        // The second argument is the speed along the rig's facing (sin yaw, cos yaw), the first
        // the speed to its side. At yaw 0, velocity z = 3 gives 0, straight ahead, and velocity x
        // = -3 gives pi / 2, the E row.
        const double theta = std::atan2(vz * sy - vx * cy, vz * cy + vx * sy);
        const std::span<const DirectionRow> table =
            locomotion == "walk" ? std::span<const DirectionRow>(kWalkDirections)
                                 : std::span<const DirectionRow>(kRunDirections);
        const DirectionChoice choice = choose_direction(table, theta);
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

    if (!s.secondary.empty() && m > 0.001) {
        if (const RigClip* secondary = clip_or_null(clips, s.secondary)) {
            // With dp = 1.0, ds = 0.8 and t = 2.5, the primary is halfway through its cycle and ts
            // becomes 0.4, halfway through the other.
            const double dp = primary.duration;
            const double ds = secondary->duration;
            // The same phase of the other clip's cycle.
            const double ts = dp > 0.0 && ds > 0.0 ? cycle_phase(t, dp) / dp * ds : t;
            sample_into(*secondary, ts, s.other_pose);
            blend_toward(s.primary_pose, s.other_pose, m);
        }
    }

    // Shifts the rig by the clip's ground height. The root applies g outside its 0.01 scale, so it
    // is in metres, unlike the joint translations. Heights of 0.1 and 0.3 at w = 0.25 give g =
    // -0.15.
    double g = -primary.ground;
    if (w > 0.0) {
        crouch_name_into(s.primary, s.crouch);
        if (const RigClip* crouched = clip_or_null(clips, s.crouch)) {
            sample_into(*crouched, t, s.other_pose);
            blend_toward(s.primary_pose, s.other_pose, w);
            g = -((1.0 - w) * primary.ground + w * crouched->ground);
        }
    }

    // Joints that no animation slot names keep their bind pose; the loop below maps slot k to
    // joint animated[k].
    s.skeleton.assign(rules.bind_pose.begin(), rules.bind_pose.end());
    const std::size_t slots = std::min(rules.animated.size(), s.primary_pose.size());
    for (std::size_t k = 0; k < slots; ++k) {
        const std::uint16_t joint = rules.animated[k];
        if (joint < s.skeleton.size()) s.skeleton[joint] = s.primary_pose[k];
    }

    // Rig centimetres to metres, with the rig's y axis flipped.
    const Mat4 root = mat4_mul(mat4_mul(mat4_translate(Mat4{}, {0.0, g, 0.0}),
                                        mat4_from_quat(kRootRotation)),
                               mat4_scale(0.01, -0.01, 0.01));
    auto& world = s.pose.joint_world;
    world.resize(s.skeleton.size());
    // A joint reads its parent's finished matrix, so parents must come before their children in
    // the joint order. The buffer still holds the matrices of the previous shot, which a child
    // listed first would pick up.
    for (std::size_t j = 0; j < s.skeleton.size(); ++j) {
        const std::int32_t parent = j < rules.parents.size() ? rules.parents[j] : -1;
        const Mat4& base = parent < 0 ? root : world[static_cast<std::size_t>(parent)];
        world[j] = mat4_translate_rotate(base, s.skeleton[j].translation, s.skeleton[j].rotation);
    }
    // A turn about y takes half the angle: a yaw of pi gives y = 1 and w = 0, up to rounding.
    s.pose.yaw_rotation = {0.0, std::sin(request.yaw / 2.0), 0.0, std::cos(request.yaw / 2.0)};
}

// These are the unsuffixed names evaluate_into can build for a primary clip. A row added to a
// direction table needs its clips here too, since the primary lookup throws on a missing one.
constexpr std::string_view kRequiredClips[] = {
    "stand", "crouch", "jump", "crouchJump", "fall", "crouchFall",
    "walkS", "walkSW", "walkWSW", "walkW", "walkNW", "walk", "walkNE", "walkE", "walkESE", "walkSE",
    "runS", "runW", "run", "runE",
    "crouchWalkS", "crouchWalkW", "crouchWalk", "crouchWalkE",
};

}  // namespace

// Angles must rise strictly, because choose_direction divides by their differences. S stands at
// both ends so that walking backwards blends smoothly on either side of the jump from pi to -pi.
const std::array<DirectionRow, 11> kWalkDirections{{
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

const std::array<DirectionRow, 5> kRunDirections{{
    {-kPi, "S"},
    {-kPi / 2.0, "W"},
    {0.0, ""},
    {kPi / 2.0, "E"},
    {kPi, "S"},
}};

// Needs at least two rows. The search stops at the last interval, so row + 1 stays in range even
// for a NaN theta. In the run table, pi / 8 falls between 0 and pi / 2: row 2 with weight 0.25, so
// three quarters run and one quarter runE.
DirectionChoice choose_direction(std::span<const DirectionRow> table, double theta) {
    const std::size_t count = table.size() - 2;
    std::size_t i = 0;
    while (i < count && !(theta <= table[i + 1].angle)) ++i;
    return {i, (theta - table[i].angle) / (table[i + 1].angle - table[i].angle)};
}

std::span<const std::string_view> required_shot_clips() { return kRequiredClips; }

PoseRequest make_pose_request(const PoseInput& input) {
    PoseRequest r;
    r.position = input.position;
    r.velocity = input.velocity;
    r.crouch = input.crouch;
    r.time = input.time;
    // The sum is not wrapped to one turn; the pose code uses it only through sine and cosine.
    r.yaw = input.yaw + kPi;
    const double speed = std::hypot(input.velocity.x, input.velocity.z);
    r.moving = speed > 0.2;
    r.running = input.on_ground && speed >= 4.4;
    if (input.on_ground) {
        r.airborne = 0;
        r.airborne_time = 0.0;
    } else if (input.velocity.y > 0.25) {
        r.airborne = 1;
        // Airborne times are fixed sample points, not measured ones: rising at 0.15 reads the jump
        // clip at 0.2 after the 0.05 added in evaluate_into.
        r.airborne_time = 0.15;
    } else {
        r.airborne = 2;  // also for a NaN vertical speed
        r.airborne_time = 0.35;
    }
    return r;
}

RigPose evaluate_pose(const DrillRules& rules, const HitTargetSettings& settings,
                      const PoseRequest& request) {
    // A local scratch lets the pose be moved out to the caller without emptying the thread's
    // reusable buffers.
    PoseScratch local;
    evaluate_into(rules, settings, request, local);
    return std::move(local.pose);
}

std::vector<JointPose> sample_clip(const DrillRules& rules, std::string_view name, double time) {
    std::vector<JointPose> out;
    sample_into(find_clip(rules.clips, name), time, out);
    return out;
}

std::string clip_with_suffix(const RigTable<RigClip>& clips, std::string_view name,
                             std::string_view suffix) {
    std::string out;
    with_suffix_into(clips, name, suffix, out);
    return out;
}

std::string crouch_state_name(std::string_view name) {
    std::string out;
    crouch_name_into(name, out);
    return out;
}

std::span<const HitShape> DrillRules::pose_for_shot(const HitTargetSettings& settings,
                                                    const PoseRequest& request,
                                                    std::span<HitShape, kHitShapeCount> storage) const {
    PoseScratch& s = scratch();
    evaluate_into(*this, settings, request, s);
    // The copy supplies kind, zone and dimensions. The loop then replaces centre and rotation
    // outright, which is right only because rest shapes sit at the origin unrotated. The returned
    // span views the caller's storage and lives no longer than it.
    std::copy(shapes.begin(), shapes.end(), storage.begin());
    const auto& world = s.pose.joint_world;
    for (std::size_t i = 0; i < kHitShapeCount; ++i) {
        const HitAttachment& a = attachments[i];
        // Attachments name existing joints (the parser checks it); a hand-made
        // record that does not places the shape by its offset alone.
        const Mat4 joint = a.joint < world.size() ? world[a.joint] : Mat4{};
        const Transform placed = place_product(s.pose.yaw_rotation, request.position, joint, a.offset);
        storage[i].center = placed.translation;
        storage[i].rotation = placed.rotation;
    }
    return storage;
}

}  // namespace qz::sim
