#include "net/hitbox_history.h"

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
    const sim::MovementState* movement;
    std::uint8_t valid;
    const HitShapeSlot* shapes;
};

const HitShapeSlot kZeroSlot{};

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

void drop_shapes(PlayerHitboxes& half) {
    half.shape_count = 0;
    half.valid = 0;
}

sim::Vec3 lerp(const sim::Vec3& a, const sim::Vec3& b, double t) {
    return {std::lerp(a.x, b.x, t), std::lerp(a.y, b.y, t), std::lerp(a.z, b.z, t)};
}

// The blend of one player between its older and newer half at t (0 < t).
void blend(PlayerHitboxes& result, const HalfRef& older, const HalfRef& newer, double t) {
    assign(result, older);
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
            std::memcpy(&word, bytes + i, sizeof word);
            bits |= word;
        }
        if (bits != 0) return true;
    }
    return false;
}

}  // namespace

struct HitboxHistory::FrameRef {
    HalfRef seats[2];

    const HalfRef* half_with_id(std::uint64_t player_id) const {
        for (const HalfRef& half : seats) {
            if (half.player_id == player_id) return &half;
        }
        return nullptr;
    }
};

HitboxHistory::HitboxHistory(const HitboxHistory& other)
    : entries_(other.entries_), shapes_(other.shapes_ ? std::make_unique<ShapeStore>(*other.shapes_) : nullptr) {}

HitboxHistory& HitboxHistory::operator=(const HitboxHistory& other) {
    if (this != &other) {
        entries_ = other.entries_;
        shapes_ = other.shapes_ ? std::make_unique<ShapeStore>(*other.shapes_) : nullptr;
    }
    return *this;
}

HitboxFrame reject_rewind(std::string_view reason, const HitboxFrame& current, std::string* out) {
    if (out != nullptr) out->assign(reason);
    log_message(kWarning, reason);
    return current;
}

void HitboxHistory::prefetch_store(std::uint64_t tick) const {
    prefetch_write(&entries_[tick % kSize], sizeof(Entry));
    prefetch_read(&shapes_, sizeof shapes_);
}

void HitboxHistory::prefetch_shapes(std::uint64_t tick) const {
    if (shapes_ != nullptr) prefetch_write(&(*shapes_)[tick % kSize], sizeof(*shapes_)[0]);
}

void HitboxHistory::store(std::uint64_t tick, const HitboxFrame& frame, bool shapes_zero) {
    const std::size_t index = tick % kSize;
    Entry& entry = entries_[index];
    entry.tick = tick;
    for (std::size_t seat = 0; seat < 2; ++seat) {
        const PlayerHitboxes& half = frame.seats[seat];
        StoredHalf& stored = entry.seats[seat];
        stored.player_id = half.player_id;
        stored.shape_count = half.shape_count;
        stored.movement = half.movement;
        stored.valid = half.valid;
    }
    entry.valid = 1;
    if (shapes_ == nullptr) {
        // Without any stored shapes, a frame of zero slots needs nothing more.
        if (shapes_zero || !has_shape_bits(frame)) return;
        shapes_ = std::make_unique<ShapeStore>();  // value-initialised: every slot zero
    }
    if (shapes_zero) {
        (*shapes_)[index] = {};
        return;
    }
    for (std::size_t seat = 0; seat < 2; ++seat) (*shapes_)[index][seat] = frame.seats[seat].shapes;
}

void HitboxHistory::clear() {
    for (Entry& entry : entries_) entry.valid = 0;
}

bool HitboxHistory::frame_at(std::uint64_t tick, std::uint64_t now, const HitboxFrame& current, FrameRef& out) const {
    if (tick == now) {
        for (std::size_t seat = 0; seat < 2; ++seat) {
            const PlayerHitboxes& half = current.seats[seat];
            out.seats[seat] = HalfRef{half.player_id, half.shape_count, &half.movement, half.valid, half.shapes.data()};
        }
        return true;
    }
    const std::size_t index = tick % kSize;
    const Entry& entry = entries_[index];
    if (entry.valid == 0 || entry.tick != tick) return false;
    for (std::size_t seat = 0; seat < 2; ++seat) {
        const StoredHalf& half = entry.seats[seat];
        const HitShapeSlot* shapes = shapes_ == nullptr ? nullptr : (*shapes_)[index][seat].data();
        out.seats[seat] = HalfRef{half.player_id, half.shape_count, &half.movement, half.valid, shapes};
    }
    return true;
}

HitboxFrame HitboxHistory::rewind(std::uint64_t now, const ShotRewind& shot, RewindTicks ticks,
                                  const HitboxFrame& current, std::string* reason) const {
    const std::uint64_t s = shot.shot_tick;
    const std::uint64_t o = ticks.older;
    const std::uint64_t n = ticks.newer;
    if (s < o || s > n || (s == n && shot.fraction != 0)) return reject_rewind(kRewindOutsidePair, current, reason);
    if (n > now) return reject_rewind(kRewindInFuture, current, reason);
    // o <= n <= now here, so the difference cannot wrap.
    if (now - o > kRewindWindowTicks) return reject_rewind(kRewindTooOld, current, reason);
    FrameRef older;
    FrameRef newer;
    if (!frame_at(o, now, current, older) || !frame_at(n, now, current, newer)) {
        return reject_rewind(kRewindMissingFrame, current, reason);
    }

    const double t = o == n ? 0.0
                            : (static_cast<double>(shot.fraction) / 65'536.0 + static_cast<double>(s - o)) /
                                  static_cast<double>(n - o);
    HitboxFrame result = current;
    for (PlayerHitboxes& half : result.seats) {
        if (half.player_id == 0) continue;
        const HalfRef* old_half = older.half_with_id(half.player_id);
        if (old_half == nullptr) {
            drop_shapes(half);
            continue;
        }
        if (t == 0.0) {
            assign(half, *old_half);
            continue;
        }
        const HalfRef* new_half = newer.half_with_id(half.player_id);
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
    if (rewind_disabled || !shot.has_value()) return current;
    const ServerSnapshot* older = shooter_ring.find(shot->older_sequence);
    const ServerSnapshot* newer = shooter_ring.find(shot->newer_sequence);
    if (older == nullptr || newer == nullptr) {
        ++missing_snapshots;
        return reject_rewind(kRewindMissingSnapshot, current);
    }
    return history.rewind(now, *shot, RewindTicks{older->tick, newer->tick}, current);
}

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
