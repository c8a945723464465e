/*
 * Keeps recent hitbox frames of two seats in a ring indexed by tick and rebuilds, for one shot,
 * the frame lying between the two snapshots the shot names. store splits each frame into a head,
 * hot movement fields, rarely needed cold fields and shapes. frame_for_shot turns the snapshot
 * sequences into ticks; HitboxHistory::rewind checks them, fetches both frames through frame_at
 * and blends each player found in them. When a shot cannot be rewound as a whole, reject_rewind
 * logs why and the current frame is used instead.
 */
#include "net/hitbox_history.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "net/prefetch.h"
#include "sim/math/turn_angle.h"

namespace qz::net {
namespace {

constexpr int kWarning = 2;

// One half as the rewind reads it, wherever it is kept; `shapes` is null for
// sixteen all-zero slots.
struct HalfRef {
    std::uint64_t player_id;
    std::uint64_t shape_count;
    // Borrowed from the current frame or from FrameRef::rebuilt; assign and blend dereference it
    // without a null check.
    const sim::MovementState* movement;
    std::uint8_t valid;
    const HitShapeSlot* shapes;
};

const HitShapeSlot kZeroSlot{};

// Lets callers read slots the same way whether or not shapes were ever stored. The index must be
// below 16, as it is not checked.
const HitShapeSlot& slot_of(const HalfRef& half, std::size_t i) {
    return half.shapes == nullptr ? kZeroSlot : half.shapes[i];
}

void assign(PlayerHitboxes& out, const HalfRef& half) {
    out.player_id = half.player_id;
    for (std::size_t i = 0; i < out.shapes.size(); ++i) out.shapes[i] = slot_of(half, i);
    out.shape_count = half.shape_count;
    out.movement = *half.movement;
    out.valid = half.valid;
}

// Used for a player who cannot be placed at the shot's time. Identity and current movement stay;
// only the shapes are withdrawn.
void drop_shapes(PlayerHitboxes& half) {
    half.shape_count = 0;
    half.valid = 0;
}

sim::Vec3 lerp(const sim::Vec3& a, const sim::Vec3& b, double t) {
    return {std::lerp(a.x, b.x, t), std::lerp(a.y, b.y, t), std::lerp(a.z, b.z, t)};
}

// The blend of one player between its older and newer half at t (0 < t).
void blend(PlayerHitboxes& result, const HalfRef& older, const HalfRef& newer, double t) {
    // Starting from the older half means that whatever is not blended below, such as velocity,
    // pitch and ground contact, keeps its older value.
    assign(result, older);
    // If either half is invalid, the movement stays the older one's, but the shape end points are
    // still blended.
    if (older.valid != 0 && newer.valid != 0) {
        const sim::MovementState& a = *older.movement;
        const sim::MovementState& b = *newer.movement;
        sim::MovementState& m = result.movement;
        // The position blends as older + (newer - older) x t, which at t = 1
        // may miss the newer value in its last bit; crouch and the shapes use
        // the exact interpolation.
        m.position.x = a.position.x + (b.position.x - a.position.x) * t;
        m.position.y = a.position.y + (b.position.y - a.position.y) * t;
        m.position.z = a.position.z + (b.position.z - a.position.z) * t;
        m.crouch = std::lerp(a.crouch, b.crouch, t);
        // The IEEE remainder lies in [-pi, pi], so the turn takes the short
        // way round; the result is deliberately not wrapped.
        m.yaw = a.yaw + sim::short_turn(b.yaw - a.yaw) * t;
    }
    // The count is capped at the sixteen slots that exist. rewind has already made sure both
    // halves have the same count, so the older one serves for both.
    const std::uint64_t count = older.shape_count < 16 ? older.shape_count : 16;
    for (std::uint64_t i = 0; i < count; ++i) {
        result.shapes[i].p0 = lerp(slot_of(older, i).p0, slot_of(newer, i).p0, t);
        result.shapes[i].p1 = lerp(slot_of(older, i).p1, slot_of(newer, i).p1, t);
    }
}

// Whether any of the frame's shape slots has a bit set (-0.0 counts).
bool has_shape_bits(const HitboxFrame& frame) {
    for (const PlayerHitboxes& half : frame.seats) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(half.shapes.data());
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < sizeof half.shapes; i += sizeof bits) {
            std::uint64_t word;
            // Copying into a word avoids alignment and aliasing trouble. The loop steps by eight
            // bytes, so the size of the shapes array must be a multiple of eight.
            std::memcpy(&word, bytes + i, sizeof word);
            bits |= word;
        }
        if (bits != 0) return true;
    }
    return false;
}

}  // namespace

// The halves of a stored frame point into rebuilt of the same object, so a copied FrameRef would
// still point into the original. frame_at therefore fills one in place.
struct HitboxHistory::FrameRef {
    HalfRef seats[2];
    sim::MovementState rebuilt[2];  // a stored entry's movement, put back together

    // Players are matched by id rather than by seat, so one who changed seats between two ticks is
    // still found.
    const HalfRef* half_with_id(std::uint64_t player_id) const {
        for (const HalfRef& half : seats) {
            if (half.player_id == player_id) return &half;
        }
        return nullptr;
    }
};

// The shape store is held by a unique pointer, so copying needs its own deep copy; a history
// without shapes stays without them.
HitboxHistory::HitboxHistory(const HitboxHistory& other)
    : heads_(other.heads_),
      hot_(other.hot_),
      cold_(other.cold_),
      shapes_(other.shapes_ ? std::make_unique<ShapeStore>(*other.shapes_) : nullptr) {}

HitboxHistory& HitboxHistory::operator=(const HitboxHistory& other) {
    if (this != &other) {
        heads_ = other.heads_;
        hot_ = other.hot_;
        cold_ = other.cold_;
        shapes_ = other.shapes_ ? std::make_unique<ShapeStore>(*other.shapes_) : nullptr;
    }
    return *this;
}

// out may be null, in which case the reason is only logged.
HitboxFrame reject_rewind(std::string_view reason, const HitboxFrame& current, std::string* out) {
    if (out != nullptr) out->assign(reason);
    log_message(kWarning, reason);
    return current;
}

// hot_part, cold_part and rebuild name every field of the movement state: a
// field added to it must be kept by one of them.
static_assert(sizeof(sim::MovementState) == 224);

HitboxHistory::HotHalf HitboxHistory::hot_part(const PlayerHitboxes& half) {
    const sim::MovementState& m = half.movement;
    HotHalf hot;
    hot.player_id = half.player_id;
    hot.position = m.position;
    hot.velocity = m.velocity;
    hot.yaw = m.yaw;
    hot.pitch = m.pitch;
    hot.crouch = m.crouch;
    hot.still_ticks = m.still_ticks;
    hot.jump_start_y = m.jump_start_y;
    hot.apex_y = m.apex_y;
    hot.since_landing = m.since_landing;
    hot.land_slow = m.land_slow;
    hot.rope_ticks = m.rope_ticks;
    hot.on_ground = m.on_ground;
    hot.tag_kind = m.tag_kind;
    hot.in_kill_volume = m.in_kill_volume;
    hot.contact = m.contact;
    return hot;
}

// constexpr so that fresh_cold can work out a fresh state's cold part at compile time.
constexpr HitboxHistory::ColdHalf HitboxHistory::cold_part(const sim::MovementState& m) {
    ColdHalf cold;
    cold.tag_time = m.tag_time;
    cold.rope_distance = m.rope_distance;
    cold.rope_speed = m.rope_speed;
    cold.rope_offset = m.rope_offset;
    cold.rope_offset_speed = m.rope_offset_speed;
    cold.contact_normal = m.contact_normal;
    cold.rope = m.rope;
    return cold;
}

bool HitboxHistory::fresh_cold(const ColdHalf& cold) {
    // Compared as bits, so that -0.0 and NaNs are kept as they are; the
    // fresh state's words are constants of the code rather than a record
    // the comparison would read.
    using Words = std::array<std::uint64_t, sizeof(ColdHalf) / 8>;
    // The cast needs ColdHalf to be a whole number of eight-byte words without padding, since
    // padding bits have no defined value to compare.
    static constexpr Words kFresh = std::bit_cast<Words>(cold_part(sim::MovementState{}));
    const Words words = std::bit_cast<Words>(cold);
    std::uint64_t differ = 0;
    // XOR leaves a bit set wherever two words differ, and OR gathers those bits, so zero at the
    // end means identical.
    for (std::size_t i = 0; i < words.size(); ++i) differ |= words[i] ^ kFresh[i];
    return differ == 0;
}

// The inverse of hot_part and cold_part: a field added to either must also be put back here, or a
// rewind returns its fresh value.
void HitboxHistory::rebuild(const HotHalf& hot, const ColdHalf* cold, sim::MovementState& m) {
    // Without a cold part the fields keep a fresh state's values, the ones
    // the store found there.
    m = sim::MovementState{};
    m.position = hot.position;
    m.velocity = hot.velocity;
    m.yaw = hot.yaw;
    m.pitch = hot.pitch;
    m.crouch = hot.crouch;
    m.on_ground = hot.on_ground;
    m.still_ticks = hot.still_ticks;
    m.jump_start_y = hot.jump_start_y;
    m.apex_y = hot.apex_y;
    m.since_landing = hot.since_landing;
    m.land_slow = hot.land_slow;
    m.tag_kind = hot.tag_kind;
    m.in_kill_volume = hot.in_kill_volume;
    m.rope_ticks = hot.rope_ticks;
    m.contact = hot.contact;
    if (cold == nullptr) return;
    m.tag_time = cold->tag_time;
    m.rope = cold->rope;
    m.rope_distance = cold->rope_distance;
    m.rope_speed = cold->rope_speed;
    m.rope_offset = cold->rope_offset;
    m.rope_offset_speed = cold->rope_offset_speed;
    m.contact_normal = cold->contact_normal;
}

void HitboxHistory::prefetch_store(std::uint64_t tick) const {
    const std::size_t index = tick % kSize;
    prefetch_write(&heads_[index], sizeof heads_[index]);
    prefetch_write(&hot_[index], sizeof hot_[index]);
    // Fetches the pointer itself, which prefetch_shapes has to read before it can reach the entry.
    // The cold part is left out because store writes it only for a state that is not fresh.
    prefetch_read(&shapes_, sizeof shapes_);
}

void HitboxHistory::prefetch_shapes(std::uint64_t tick) const {
    if (shapes_ != nullptr) prefetch_write(&(*shapes_)[tick % kSize], sizeof(*shapes_)[0]);
}

// Overwrites whatever tick last used this slot. shapes_zero is the caller's word that all slots
// are zero; when it is true the frame's shapes are not looked at.
void HitboxHistory::store(std::uint64_t tick, const HitboxFrame& frame, bool shapes_zero) {
    const std::size_t index = tick % kSize;
    EntryHead& head = heads_[index];
    head.tick = tick;
    head.valid = 1;
    for (std::size_t seat = 0; seat < 2; ++seat) {
        const PlayerHitboxes& half = frame.seats[seat];
        head.shape_count[seat] = half.shape_count;
        head.half_valid[seat] = half.valid;
        hot_[index][seat] = hot_part(half);
        const ColdHalf cold = cold_part(half.movement);
        const bool fresh = fresh_cold(cold);
        head.cold_stored[seat] = fresh ? 0 : 1;
        // When skipped, the slot keeps an older tick's cold part; cold_stored at 0 stops frame_at
        // from reading it.
        if (!fresh) cold_[index][seat] = cold;
    }
    if (shapes_ == nullptr) {
        // Without any stored shapes, a frame of zero slots needs nothing more.
        if (shapes_zero || !has_shape_bits(frame)) return;
        // Entries stored before this point had only zero shapes, so a store that begins as zeros
        // still describes them correctly.
        shapes_ = std::make_unique<ShapeStore>();  // value-initialised: every slot zero
    }
    // The slot may still hold shapes from an earlier tick, so zeros must be written rather than
    // skipped.
    if (shapes_zero) {
        (*shapes_)[index] = {};
        return;
    }
    for (std::size_t seat = 0; seat < 2; ++seat) (*shapes_)[index][seat] = frame.seats[seat].shapes;
}

// Clearing the valid marks is enough, because frame_at tests them before it reads anything else.
// An allocated shape store is kept for reuse.
void HitboxHistory::clear() {
    for (EntryHead& head : heads_) head.valid = 0;
}

bool HitboxHistory::frame_at(std::uint64_t tick, std::uint64_t now, const HitboxFrame& current, FrameRef& out) const {
    // The present tick is read from the caller's frame, so it need not have been stored yet. The
    // references point into current, which must outlive out.
    if (tick == now) {
        for (std::size_t seat = 0; seat < 2; ++seat) {
            const PlayerHitboxes& half = current.seats[seat];
            out.seats[seat] = HalfRef{half.player_id, half.shape_count, &half.movement, half.valid, half.shapes.data()};
        }
        return true;
    }
    const std::size_t index = tick % kSize;
    const EntryHead& head = heads_[index];
    // Ticks kSize apart share a slot, so the stored tick must match: once tick T + kSize is
    // stored, a request for T fails here.
    if (head.valid == 0 || head.tick != tick) return false;
    for (std::size_t seat = 0; seat < 2; ++seat) {
        const HotHalf& hot = hot_[index][seat];
        rebuild(hot, head.cold_stored[seat] != 0 ? &cold_[index][seat] : nullptr, out.rebuilt[seat]);
        const HitShapeSlot* shapes = shapes_ == nullptr ? nullptr : (*shapes_)[index][seat].data();
        out.seats[seat] = HalfRef{hot.player_id, head.shape_count[seat], &out.rebuilt[seat], head.half_valid[seat],
                                  shapes};
    }
    return true;
}

HitboxFrame HitboxHistory::rewind(std::uint64_t now, const ShotRewind& shot, RewindTicks ticks,
                                  const HitboxFrame& current, std::string* reason) const {
    const std::uint64_t s = shot.shot_tick;
    const std::uint64_t o = ticks.older;
    const std::uint64_t n = ticks.newer;
    // The shot must lie within the pair, and at the newer tick no fraction may remain, since that
    // would reach past the last known frame.
    if (s < o || s > n || (s == n && shot.fraction != 0)) return reject_rewind(kRewindOutsidePair, current, reason);
    if (n > now) return reject_rewind(kRewindInFuture, current, reason);
    // o <= n <= now here, so the difference cannot wrap.
    if (now - o > kRewindWindowTicks) return reject_rewind(kRewindTooOld, current, reason);
    FrameRef older;
    FrameRef newer;
    if (!frame_at(o, now, current, older) || !frame_at(n, now, current, newer)) {
        return reject_rewind(kRewindMissingFrame, current, reason);
    }

    // The fraction counts 65536ths of a tick. With older 100, newer 104, shot tick 102 and
    // fraction 32768, t is (0.5 + 2) / 4 = 0.625. Equal ticks would divide by zero, so they give
    // 0.
    const double t = o == n ? 0.0
                            : (static_cast<double>(shot.fraction) / 65'536.0 + static_cast<double>(s - o)) /
                                  static_cast<double>(n - o);
    HitboxFrame result = current;
    for (PlayerHitboxes& half : result.seats) {
        // An id of 0 is left as it is now; otherwise it could match a half with id 0 in the older
        // frame.
        if (half.player_id == 0) continue;
        const HalfRef* old_half = older.half_with_id(half.player_id);
        if (old_half == nullptr) {
            drop_shapes(half);
            continue;
        }
        // The shot falls exactly on the older frame, so its half is taken unchanged and the player
        // need not appear in the newer one.
        if (t == 0.0) {
            assign(half, *old_half);
            continue;
        }
        const HalfRef* new_half = newer.half_with_id(half.player_id);
        // Slots are paired by index, so differing counts leave no reliable pairing to blend.
        if (new_half == nullptr || new_half->shape_count != old_half->shape_count) {
            drop_shapes(half);
            continue;
        }
        blend(half, *old_half, *new_half, t);
    }
    return result;
}

HitboxFrame frame_for_shot(const HitboxHistory& history, std::uint64_t now, const std::optional<ShotRewind>& shot,
                           const SnapshotRing& shooter_ring, const HitboxFrame& current, bool rewind_disabled,
                           std::uint64_t& missing_snapshots) {
    // Not an error: the shot is judged on the current frame with nothing logged or counted.
    if (rewind_disabled || !shot.has_value()) return current;
    const ServerSnapshot* older = shooter_ring.find(shot->older_sequence);
    const ServerSnapshot* newer = shooter_ring.find(shot->newer_sequence);
    if (older == nullptr || newer == nullptr) {
        // Counts once per shot, even if both snapshots are gone. Rejections inside rewind are
        // logged but do not raise this counter.
        ++missing_snapshots;
        return reject_rewind(kRewindMissingSnapshot, current);
    }
    return history.rewind(now, *shot, RewindTicks{older->tick, newer->tick}, current);
}

// Follows the same steps as the overload above, but this ring hands back just the tick, which is
// all that rewind needs from a snapshot.
HitboxFrame frame_for_shot(const HitboxHistory& history, std::uint64_t now, const std::optional<ShotRewind>& shot,
                           const CompactSnapshotRing& shooter_ring, const HitboxFrame& current, bool rewind_disabled,
                           std::uint64_t& missing_snapshots) {
    if (rewind_disabled || !shot.has_value()) return current;
    const std::optional<std::uint64_t> older = shooter_ring.tick_of(shot->older_sequence);
    const std::optional<std::uint64_t> newer = shooter_ring.tick_of(shot->newer_sequence);
    if (!older.has_value() || !newer.has_value()) {
        ++missing_snapshots;
        return reject_rewind(kRewindMissingSnapshot, current);
    }
    return history.rewind(now, *shot, RewindTicks{*older, *newer}, current);
}

}  // namespace qz::net
