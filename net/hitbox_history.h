#pragma once
// The hit-box history of a room and the rewind of a shot: a client fires at
// what it saw, an interpolated view between two snapshots; the room keeps
// both seats' hit-box frames of the last 32 ticks and rebuilds, for a shot
// with a rewind reference, the frame the shooter saw. A reference that
// cannot be honoured is logged (warning level) and the shot is judged
// against the current frame.
//
// Fixed storage inside the room for the frames' players and movement (the
// fields that keep a fresh state's values written only when they differ
// from them); the hit-shape slots get storage of their own only once a
// stored frame holds a slot that is not all zero (the duel room's capture
// leaves them empty), so a history of frames without shapes takes less than
// a quarter of the room of whole frames. A rewind copies one frame and
// allocates nothing (unless a reason string is asked for); the one store
// that first meets shapes allocates their storage. Never throws but for
// exhausted memory in that store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/compact_snapshot_ring.h"
#include "net/move_batch.h"
#include "net/prefetch.h"
#include "net/snapshot_ring.h"
#include "sim/math/vec3.h"
#include "sim/movement/movement_state.h"

namespace qz::net {

inline constexpr std::string_view kRewindOutsidePair = "Rewind rejected: shot time outside snapshot pair";
inline constexpr std::string_view kRewindInFuture = "Rewind rejected: snapshot pair in the future";
inline constexpr std::string_view kRewindTooOld = "Rewind rejected: snapshot pair older than rewind window";
inline constexpr std::string_view kRewindMissingFrame = "Rewind rejected: snapshot pair missing from hitbox history";
inline constexpr std::string_view kRewindMissingSnapshot =
    "Rewind rejected: shot snapshot sequence missing from peer history";

// The rewind window in ticks, the same as the history's length.
inline constexpr std::uint64_t kRewindWindowTicks = 32;

struct HitShapeSlot {
    sim::Vec3 p0;
    sim::Vec3 p1;
};

// One seat's half of a frame. A half is filled only for a player alive in
// the fight phase; an empty half has player_id 0.
struct PlayerHitboxes {
    std::uint64_t player_id = 0;
    std::array<HitShapeSlot, 16> shapes{};
    std::uint64_t shape_count = 0;  // slots in use, at most 16
    sim::MovementState movement;
    std::uint8_t valid = 0;
};

struct HitboxFrame {
    std::array<PlayerHitboxes, 2> seats{};  // seat 0, seat 1
};

// The ticks of the two snapshots a rewind reference names.
struct RewindTicks {
    std::uint64_t older = 0;
    std::uint64_t newer = 0;
};

class HitboxHistory {
public:
    static constexpr std::size_t kSize = 32;

    HitboxHistory() = default;
    HitboxHistory(const HitboxHistory& other);
    HitboxHistory& operator=(const HitboxHistory& other);
    HitboxHistory(HitboxHistory&&) noexcept = default;
    HitboxHistory& operator=(HitboxHistory&&) noexcept = default;
    ~HitboxHistory() = default;

    // Entry tick mod 32 := {tick, frame}, valid. `shapes_zero` is the
    // caller's word that every shape slot of the frame is all zero bits (as
    // in every frame of a capture that leaves the shapes empty): the store
    // then need not look at them. Wrongly given, the slots read back zero.
    void store(std::uint64_t tick, const HitboxFrame& frame, bool shapes_zero = false);

    // Every entry invalid: after a new simulation, a new round or a new map
    // generation, so that no shot rewinds into the old one.
    void clear();

    // Cache hints for store(tick) (no other effect), in two steps, so that
    // the second reads what the first brought in: the entry and the pointer
    // to the shapes, then the entry's shapes.
    void prefetch_store(std::uint64_t tick) const;
    void prefetch_shapes(std::uint64_t tick) const;

    // The frame the shooter saw at the shot's tick and fraction, between the
    // snapshots of the older and newer ticks, with `now` the current tick and
    // `current` its frame (not yet stored). Players are matched by id, not
    // seat. A rejection (see the kRewind* texts) logs its reason, writes it
    // to `reason` when given, and returns a copy of the current frame.
    HitboxFrame rewind(std::uint64_t now, const ShotRewind& shot, RewindTicks ticks, const HitboxFrame& current,
                       std::string* reason = nullptr) const;

private:
    struct FrameRef;  // a stored entry or the current frame, read in place
    bool frame_at(std::uint64_t tick, std::uint64_t now, const HitboxFrame& current, FrameRef& out) const;

    // An entry is kept in three parts, so that a store writes four and a
    // half cache lines rather than eight: the head every rewind checks; each
    // half's player with the movement fields that change from tick to tick
    // (two whole lines a half); and the movement fields that stay at a fresh
    // state's values but on ropes, while slowed by a hit or against a wall,
    // written only when they differ from those values.
    struct EntryHead {
        std::uint64_t tick = 0;
        std::array<std::uint64_t, 2> shape_count{};
        std::uint8_t valid = 0;
        std::array<std::uint8_t, 2> half_valid{};
        std::array<std::uint8_t, 2> cold_stored{};  // 0: the half's cold fields are a fresh state's
    };
    struct HotHalf {
        std::uint64_t player_id = 0;
        sim::Vec3 position;
        sim::Vec3 velocity;
        double yaw = 0;
        double pitch = 0;
        double crouch = 0;
        std::uint64_t still_ticks = 0;
        double jump_start_y = 0;
        double apex_y = 0;
        double since_landing = 0;
        double land_slow = 0;
        std::int32_t rope_ticks = 0;
        std::uint8_t on_ground = 0;
        std::int8_t tag_kind = 0;
        std::uint8_t in_kill_volume = 0;
        std::uint8_t contact = 0;
    };
    // No padding, so that a comparison of its words is one of its fields' bits.
    struct ColdHalf {
        double tag_time = 0;
        double rope_distance = 0;
        double rope_speed = 0;
        sim::Vec3 rope_offset;
        double rope_offset_speed = 0;
        sim::Vec3 contact_normal;
        std::int32_t rope = 0;
        std::int32_t unused = 0;
    };
    static_assert(sizeof(EntryHead) == 32 && sizeof(HotHalf) == 128 && sizeof(ColdHalf) == 88);

    static HotHalf hot_part(const PlayerHitboxes& half);
    static constexpr ColdHalf cold_part(const sim::MovementState& movement);
    static bool fresh_cold(const ColdHalf& cold);
    static void rebuild(const HotHalf& hot, const ColdHalf* cold, sim::MovementState& out);

    using Shapes = std::array<HitShapeSlot, 16>;
    using ShapeStore = std::array<std::array<Shapes, 2>, kSize>;  // by entry, then seat

    alignas(kCacheLineBytes) std::array<EntryHead, kSize> heads_{};
    alignas(kCacheLineBytes) std::array<std::array<HotHalf, 2>, kSize> hot_{};
    std::array<std::array<ColdHalf, 2>, kSize> cold_{};
    // Null while every stored shape slot has been all zero; then every
    // entry's slots, zero where nothing was stored.
    std::unique_ptr<ShapeStore> shapes_;
};

// Writes the reason into `out` when given, logs it at warning level and
// returns a copy of the current frame.
HitboxFrame reject_rewind(std::string_view reason, const HitboxFrame& current, std::string* out = nullptr);

// The frame one shot is traced against, by the room step's rule: the current
// frame when rewinding is switched off or the shot has no reference; when
// the shooter's own snapshot ring no longer holds the reference's older or
// newer snapshot, the current frame, with `missing_snapshots` counted up and
// kRewindMissingSnapshot logged; otherwise HitboxHistory::rewind with the
// ticks of the two snapshots.
HitboxFrame frame_for_shot(const HitboxHistory& history, std::uint64_t now, const std::optional<ShotRewind>& shot,
                           const SnapshotRing& shooter_ring, const HitboxFrame& current, bool rewind_disabled,
                           std::uint64_t& missing_snapshots);

// The same rule with the shooter's CompactSnapshotRing.
HitboxFrame frame_for_shot(const HitboxHistory& history, std::uint64_t now, const std::optional<ShotRewind>& shot,
                           const CompactSnapshotRing& shooter_ring, const HitboxFrame& current, bool rewind_disabled,
                           std::uint64_t& missing_snapshots);

}  // namespace qz::net
