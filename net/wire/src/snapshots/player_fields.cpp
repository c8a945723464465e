#include "net/wire/src/snapshots/player_fields.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <type_traits>
#include <utility>

namespace qz::net::snapshots {

// Fields are copied between the record and the wire with memcpy, which is
// the little-endian wire order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the snapshot codec assumes a little-endian host");
static_assert(std::is_standard_layout_v<WirePlayer> && std::is_trivially_copyable_v<WirePlayer>);

namespace {

template <class T>
constexpr FieldKind kind_of() {
    if constexpr (std::is_same_v<T, double>) return FieldKind::Float;
    else if constexpr (std::is_signed_v<T>) return FieldKind::Signed;
    else return FieldKind::Unsigned;
}

}  // namespace

#define QZ_FIELD(name) \
    PlayerField { offsetof(WirePlayer, name), sizeof(WirePlayer::name), kind_of<decltype(WirePlayer::name)>() }
#define QZ_FLAG(name) \
    PlayerField { offsetof(WirePlayer, name), sizeof(WirePlayer::name), FieldKind::Flag }

constexpr PlayerField kPlayerFields[kSnapshotPlayerFields] = {
    QZ_FIELD(player_id),        // 0
    QZ_FIELD(position_x),       // 1
    QZ_FIELD(position_y),       // 2
    QZ_FIELD(position_z),       // 3
    QZ_FIELD(velocity_x),       // 4
    QZ_FIELD(velocity_y),       // 5
    QZ_FIELD(velocity_z),       // 6
    QZ_FIELD(yaw),              // 7
    QZ_FIELD(pitch),            // 8
    QZ_FIELD(crouch),           // 9
    QZ_FLAG(on_ground),         // 10
    QZ_FIELD(still_ticks),      // 11
    QZ_FIELD(jump_start_y),     // 12
    QZ_FIELD(apex_y),           // 13
    QZ_FIELD(since_landing),    // 14
    QZ_FIELD(landing_slow),     // 15
    QZ_FIELD(tag_kind),         // 16
    QZ_FIELD(tag_time),         // 17
    QZ_FLAG(in_kill_volume),    // 18
    QZ_FIELD(rope),             // 19
    QZ_FIELD(rope_distance),    // 20
    QZ_FIELD(rope_ticks),       // 21
    QZ_FIELD(rope_offset_x),    // 22
    QZ_FIELD(rope_offset_y),    // 23
    QZ_FIELD(rope_offset_z),    // 24
    QZ_FIELD(rope_speed),       // 25
    QZ_FIELD(rope_convergence), // 26
    QZ_FIELD(spread_state),     // 27
    QZ_FIELD(weapon_slot),      // 28
    QZ_FIELD(zoom_level),       // 29
    QZ_FIELD(burst_left),       // 30
    QZ_FIELD(ammo),             // 31
    QZ_FIELD(zoom_blend),       // 32
    QZ_FIELD(reload_ticks),     // 33
    QZ_FIELD(ready_ticks),      // 34
    QZ_FIELD(zoom_lock_ticks),  // 35
    QZ_FIELD(health),           // 36
    QZ_FIELD(armor),            // 37
    QZ_FIELD(slot_ammo),        // 38
    QZ_FIELD(shot_age),         // 39
};

#undef QZ_FIELD
#undef QZ_FLAG

namespace {

// Ties the table to the record: every member appears once, in declaration
// order, and the widths add up to the largest player on the wire.
constexpr bool table_matches_record() {
    std::size_t total = 0;
    for (std::size_t i = 0; i < kSnapshotPlayerFields; ++i) {
        total += kPlayerFields[i].width;
        if (i > 0 && kPlayerFields[i].offset <= kPlayerFields[i - 1].offset) return false;
    }
    return total == kSnapshotPlayerWireMax &&
           kPlayerFields[kSnapshotPlayerFields - 1].offset + kPlayerFields[kSnapshotPlayerFields - 1].width <=
               sizeof(WirePlayer);
}

double read_double(const WirePlayer& player, const PlayerField& field) {
    double value;
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&player) + field.offset, sizeof value);
    return value;
}

}  // namespace

WirePlayer default_wire_player() {
    WirePlayer player{};
    player.on_ground = 1;
    player.tag_kind = -1;
    player.rope = -1;
    player.rope_ticks = 0x1000000u;
    return player;
}

bool field_changed(const PlayerField& field, const WirePlayer& current, const WirePlayer& baseline) {
    if (field.kind == FieldKind::Float) {
        const double a = read_double(current, field);
        const double b = read_double(baseline, field);
        return !(a == b);  // true for a NaN on either side
    }
    return std::memcmp(reinterpret_cast<const std::uint8_t*>(&current) + field.offset,
                       reinterpret_cast<const std::uint8_t*>(&baseline) + field.offset, field.width) != 0;
}

static_assert(table_matches_record(), "the field table must list every WirePlayer member in order");

namespace {

// Where each field sits in the packed form: the sum of the widths before it.
constexpr std::array<std::size_t, kSnapshotPlayerFields> packed_offsets() {
    std::array<std::size_t, kSnapshotPlayerFields> offsets{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < kSnapshotPlayerFields; ++i) {
        offsets[i] = at;
        at += kPlayerFields[i].width;
    }
    return offsets;
}

constexpr std::array<std::size_t, kSnapshotPlayerFields> kPackedOffset = packed_offsets();

template <std::size_t Width>
using UnsignedOfWidth = std::conditional_t<
    Width == 1, std::uint8_t,
    std::conditional_t<Width == 2, std::uint16_t, std::conditional_t<Width == 4, std::uint32_t, std::uint64_t>>>;

using FieldSequence = std::make_index_sequence<kSnapshotPlayerFields>;

// The walks below run once per field with the field's offset, width and kind
// as constants, so each becomes straight-line code with plain loads and
// compares in place of a loop over the table with a memcmp per field.

// The packed form copied in runs: fields that lie side by side in the record,
// with no padding between them, lie side by side in the packed form too, so
// each run is one copy of fixed size (a few wide moves) in place of a load
// and a store per field.
struct PackRun {
    std::size_t from;  // in the record
    std::size_t to;    // in the packed form
    std::size_t size;
};

constexpr std::size_t count_pack_runs() {
    std::size_t runs = 1;
    for (std::size_t i = 1; i < kSnapshotPlayerFields; ++i) {
        if (kPlayerFields[i].offset != kPlayerFields[i - 1].offset + kPlayerFields[i - 1].width) ++runs;
    }
    return runs;
}

constexpr std::size_t kPackRuns = count_pack_runs();

constexpr std::array<PackRun, kPackRuns> pack_runs() {
    std::array<PackRun, kPackRuns> runs{};
    std::size_t run = 0;
    runs[0] = PackRun{kPlayerFields[0].offset, 0, kPlayerFields[0].width};
    for (std::size_t i = 1; i < kSnapshotPlayerFields; ++i) {
        if (kPlayerFields[i].offset == runs[run].from + runs[run].size) {
            runs[run].size += kPlayerFields[i].width;
        } else {
            runs[++run] = PackRun{kPlayerFields[i].offset, kPackedOffset[i], kPlayerFields[i].width};
        }
    }
    return runs;
}

constexpr std::array<PackRun, kPackRuns> kPackRun = pack_runs();

// Ties the runs to the table: together they cover the packed form once, in
// order, each field's bytes going to its packed place.
constexpr bool runs_match_table() {
    std::size_t at = 0;
    for (const PackRun& run : kPackRun) {
        if (run.to != at) return false;
        at += run.size;
    }
    for (std::size_t i = 0; i < kSnapshotPlayerFields; ++i) {
        bool placed = false;
        for (const PackRun& run : kPackRun) {
            const std::size_t offset = kPlayerFields[i].offset;
            if (offset >= run.from && offset + kPlayerFields[i].width <= run.from + run.size) {
                placed = run.to + (offset - run.from) == kPackedOffset[i];
            }
        }
        if (!placed) return false;
    }
    return at == kSnapshotPlayerWireMax;
}
static_assert(runs_match_table(), "the pack runs must place every field where the packed form keeps it");

template <std::size_t... R>
void pack_fields(const std::uint8_t* player, std::uint8_t* out, std::index_sequence<R...>) {
    (std::memcpy(out + kPackRun[R].to, player + kPackRun[R].from, kPackRun[R].size), ...);
}

template <std::size_t I>
void zero_non_finite(std::uint8_t* player) {
    constexpr PlayerField field = kPlayerFields[I];
    if constexpr (field.kind == FieldKind::Float) {
        double value;
        std::memcpy(&value, player + field.offset, sizeof value);
        if (!std::isfinite(value)) {
            value = 0.0;
            std::memcpy(player + field.offset, &value, sizeof value);
        }
    }
}

template <std::size_t... I>
void zero_non_finite_fields(std::uint8_t* player, std::index_sequence<I...>) {
    (zero_non_finite<I>(player), ...);
}

// Whether every float field is finite, two fields a load and without a
// branch: a float's exponent bits plus one step of the exponent set bit 63
// exactly when the exponent is all ones (an infinity or a NaN). The 20
// floats lie in twelve 16-byte spans of the record, eight of them two
// floats, four one float beside other fields, whose lane the exponent mask
// clears (a cleared lane plus the step never reaches bit 63).
struct FloatSpan {
    std::size_t offset;
    bool low;   // the span's first eight bytes are a float
    bool high;  // its last eight are
};

constexpr FloatSpan kFloatSpans[] = {
    {offsetof(WirePlayer, position_x), true, true},     // position_x, position_y
    {offsetof(WirePlayer, position_z), true, true},     // position_z, velocity_x
    {offsetof(WirePlayer, velocity_y), true, true},     // velocity_y, velocity_z
    {offsetof(WirePlayer, yaw), true, true},            // yaw, pitch
    {offsetof(WirePlayer, crouch), true, false},        // crouch, on_ground
    {offsetof(WirePlayer, jump_start_y), true, true},   // jump_start_y, apex_y
    {offsetof(WirePlayer, since_landing), true, true},  // since_landing, landing_slow
    {offsetof(WirePlayer, tag_time) - 8, false, true},  // tag_kind, tag_time
    {offsetof(WirePlayer, rope_distance) - 8, false, true},  // in_kill_volume and rope, rope_distance
    {offsetof(WirePlayer, rope_offset_x), true, true},  // rope_offset_x, rope_offset_y
    {offsetof(WirePlayer, rope_offset_z), true, true},  // rope_offset_z, rope_speed
    {offsetof(WirePlayer, rope_convergence), true, false},  // rope_convergence, spread_state on
};

// Ties the spans to the table: every float field in exactly one marked lane,
// no other field in one, and every span inside the record.
constexpr bool spans_match_table() {
    std::size_t floats = 0;
    for (const PlayerField& field : kPlayerFields) {
        if (field.kind != FieldKind::Float) continue;
        ++floats;
        std::size_t lanes = 0;
        for (const FloatSpan& span : kFloatSpans) {
            if (span.low && span.offset == field.offset) ++lanes;
            if (span.high && span.offset + 8 == field.offset) ++lanes;
        }
        if (lanes != 1) return false;
    }
    std::size_t marked = 0;
    for (const FloatSpan& span : kFloatSpans) {
        if (span.offset + 16 > sizeof(WirePlayer)) return false;
        marked += (span.low ? 1 : 0) + (span.high ? 1 : 0);
    }
    return floats == marked;
}
static_assert(spans_match_table(), "the float spans must cover exactly the float fields");

bool all_finite_lanes(const std::uint8_t* player) {
    constexpr long long kExponent = 0x7FF0000000000000;
    const __m128i step = _mm_set1_epi64x(1LL << 52);
    __m128i carries = _mm_setzero_si128();
    for (const FloatSpan& span : kFloatSpans) {
        const __m128i mask = _mm_set_epi64x(span.high ? kExponent : 0, span.low ? kExponent : 0);
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(player + span.offset));
        carries = _mm_or_si128(carries, _mm_add_epi64(_mm_and_si128(bits, mask), step));
    }
    return _mm_movemask_pd(_mm_castsi128_pd(carries)) == 0;
}

// One field of the delta: floats numerically unequal (a NaN always is),
// everything else any bit different.
template <std::size_t I>
void delta_field(const std::uint8_t* current, const std::uint8_t* baseline, std::uint8_t* out, std::size_t& written,
                 std::uint64_t& bits) {
    constexpr PlayerField field = kPlayerFields[I];
    bool changed;
    if constexpr (field.kind == FieldKind::Float) {
        double a;
        double b;
        std::memcpy(&a, current + field.offset, sizeof a);
        std::memcpy(&b, baseline + kPackedOffset[I], sizeof b);
        changed = !(a == b);
    } else {
        UnsignedOfWidth<field.width> a;
        UnsignedOfWidth<field.width> b;
        std::memcpy(&a, current + field.offset, field.width);
        std::memcpy(&b, baseline + kPackedOffset[I], field.width);
        changed = a != b;
    }
    if (changed) {
        std::memcpy(out + written, current + field.offset, field.width);
        written += field.width;
        bits |= std::uint64_t{1} << I;
    }
}

template <std::size_t... I>
void delta_fields(const std::uint8_t* current, const std::uint8_t* baseline, std::uint8_t* out, std::size_t& written,
                  std::uint64_t& bits, std::index_sequence<I...>) {
    (delta_field<I>(current, baseline, out, written, bits), ...);
}

// One field of a delta being read: nothing when its bit is clear, else its
// bytes with the field's own check, then stored over the baseline's value.
template <std::size_t I>
bool read_field(WireReader& in, std::uint64_t bits, std::uint8_t* player) {
    constexpr PlayerField field = kPlayerFields[I];
    if (((bits >> I) & 1u) == 0) return true;
    std::uint8_t raw[field.width];
    if (!in.bytes(raw, field.width)) return false;
    if constexpr (field.kind == FieldKind::Float) {
        double value;
        std::memcpy(&value, raw, sizeof value);
        if (!std::isfinite(value)) return false;
    } else if constexpr (field.kind == FieldKind::Flag) {
        if (raw[0] > 1) return false;
    }
    std::memcpy(player + field.offset, raw, field.width);
    return true;
}

// In field order, stopping at the first refusal (the fold of && stops there).
template <std::size_t... I>
bool read_fields(WireReader& in, std::uint64_t bits, std::uint8_t* player, std::index_sequence<I...>) {
    return (read_field<I>(in, bits, player) && ...);
}

}  // namespace

void pack_player(const WirePlayer& player, std::uint8_t* out) {
    pack_fields(reinterpret_cast<const std::uint8_t*>(&player), out, std::make_index_sequence<kPackRuns>{});
}

const std::uint8_t* default_packed_player() {
    static const std::array<std::uint8_t, kSnapshotPlayerWireMax> packed = [] {
        std::array<std::uint8_t, kSnapshotPlayerWireMax> bytes{};
        pack_player(default_wire_player(), bytes.data());
        return bytes;
    }();
    return packed.data();
}

std::size_t write_player_delta(const WirePlayer& current, const std::uint8_t* baseline, unsigned first_bit,
                               std::uint64_t mask[2], std::uint8_t* out) {
    std::size_t written = 0;
    std::uint64_t bits = 0;  // bit i = field i
    delta_fields(reinterpret_cast<const std::uint8_t*>(&current), baseline, out, written, bits, FieldSequence{});
    if (first_bit == 0) {
        mask[0] |= bits;
    } else {
        // Seat 1's 40 bits straddle the two words.
        mask[0] |= bits << first_bit;
        mask[1] |= bits >> (64 - first_bit);
    }
    return written;
}

bool player_acceptable(const WirePlayer& player) {
    if (player.tag_kind < -1 || player.tag_kind > 2) return false;
    if (player.weapon_slot > 3) return false;
    if (player.player_id != 0) return true;
    const WirePlayer empty = default_wire_player();
    for (const PlayerField& field : kPlayerFields) {
        if (field_changed(field, player, empty)) return false;
    }
    return true;
}

bool read_player_delta(WireReader& in, const std::uint64_t mask[2], unsigned first_bit, WirePlayer& player) {
    // The seat's 40 bits as bit i = field i (seat 1's straddle the two words).
    const unsigned word = first_bit >> 6;
    const unsigned shift = first_bit & 63;
    std::uint64_t bits = mask[word] >> shift;
    if (shift != 0 && word == 0) bits |= mask[1] << (64 - shift);
    bits &= (std::uint64_t{1} << kSnapshotPlayerFields) - 1;
    if (!read_fields(in, bits, reinterpret_cast<std::uint8_t*>(&player), FieldSequence{})) return false;
    return player_acceptable(player);
}

namespace {

// The mending itself, kept out of line: inlined, the compiler loads every
// float for it ahead of the test below and spills them, slowing the common
// case that needs none of it.
[[gnu::noinline]] void mend_player(WirePlayer& player) {
    zero_non_finite_fields(reinterpret_cast<std::uint8_t*>(&player), FieldSequence{});
    player.on_ground = player.on_ground != 0 ? 1 : 0;
    player.in_kill_volume = player.in_kill_volume != 0 ? 1 : 0;
    if (player.tag_kind < -1 || player.tag_kind > 2) player.tag_kind = -1;
    if (player.weapon_slot > 3) player.weapon_slot = 0;
    if (!player_acceptable(player)) player = default_wire_player();
}

}  // namespace

void sanitize_player(WirePlayer& player) {
    // What the encoder and a fetched baseline nearly always hold: a seated
    // player the decoder would accept, which every step of the mending
    // leaves as it is.
    if (player.player_id != 0 && (player.on_ground | player.in_kill_volume) <= 1 && player.tag_kind >= -1 &&
        player.tag_kind <= 2 && player.weapon_slot <= 3 &&
        all_finite_lanes(reinterpret_cast<const std::uint8_t*>(&player))) {
        return;
    }
    mend_player(player);
}

}  // namespace qz::net::snapshots
