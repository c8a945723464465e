#include "net/wire/src/snapshots/duel_block.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <emmintrin.h>
#include <type_traits>

#include "net/wire/src/snapshots/fixed_writer.h"

namespace qz::net::snapshots {
namespace {

// The runs below are copied field by field from the wire as they lie, which
// is the wire's little-endian order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the duel block reader assumes a little-endian host");

constexpr std::size_t kSmokeWireSize = 17;

std::uint8_t flag(std::uint8_t value) { return value != 0 ? 1 : 0; }

void cut(std::uint8_t& length, std::size_t max) {
    length = static_cast<std::uint8_t>(std::min<std::size_t>(length, max));
}

// A normalized text's length byte and its bytes. The whole array is copied,
// a copy of fixed size and no loop, and the cursor moves by the length only,
// so the next field overwrites the rest: a block whose earlier texts all had
// their largest lengths would reach this far, so the copy stays within the
// room the writer asks for, and nothing past the block's end is sent.
template <std::size_t N>
void write_text(FixedWriter& out, const char (&text)[N], std::uint8_t length) {
    out.u8(length);
    std::memcpy(out.cursor(), text, N);
    out.advance(length);
}

void write_shots(FixedWriter& out, const WireShotStats& shots) {
    out.u8(shots.fired);
    out.u8(shots.hit);
    out.u8(shots.counterStrafe);
    for (std::uint16_t hits : shots.zoneHits) out.u16(hits);
}

bool read_flag(WireReader& in, std::uint8_t& out) { return in.u8(out) && out <= 1; }

// A length-prefixed text into its array, which the block's reader cleared:
// the same verdict, bytes and zeros as the reader's prefixed_text. Where the
// input holds the whole array's worth after the length byte, the array is
// filled by fixed 16- and 8-byte moves with the bytes at and past the
// length masked to zero, rather than by a copy of variable size (which the
// compiler makes a string instruction with a costly start).
template <std::size_t N>
bool read_text(WireReader& in, char (&text)[N], std::uint8_t& length) {
    static_assert(N % 8 == 0 && N < 128, "the masks compare byte indices as signed bytes");
    if (in.remaining() < 1 + N) return in.prefixed_text(text, length, N);
    const std::uint8_t* at = in.position();
    const std::uint8_t n = at[0];
    if (n > N) return false;
    const __m128i limit = _mm_set1_epi8(static_cast<char>(n));
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::size_t k = 0;
    for (; k + 16 <= N; k += 16) {
        const __m128i index = _mm_add_epi8(lanes, _mm_set1_epi8(static_cast<char>(k)));
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1 + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text + k), _mm_and_si128(bytes, _mm_cmplt_epi8(index, limit)));
    }
    if (k < N) {
        const __m128i index = _mm_add_epi8(lanes, _mm_set1_epi8(static_cast<char>(k)));
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 1 + k));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(text + k), _mm_and_si128(bytes, _mm_cmplt_epi8(index, limit)));
    }
    in.skip(1 + std::size_t{n});
    length = n;
    return true;
}

}  // namespace

bool duel_enumerations_valid(const WireDuelState& duel) { return duel.phase < 8 && duel.last_result.reason < 4; }

bool normalize_duel(WireDuelState& duel) {
    if (!duel_enumerations_valid(duel)) return false;
    WireDuelResult& result = duel.last_result;
    cut(result.scene_length, kDuelSceneMax);
    cut(result.map_length, kDuelMapMax);
    cut(duel.map_length, kDuelMapMax);
    cut(duel.next_map_length, kDuelMapMax);
    cut(duel.own_weapon_length, kDuelWeaponMax);
    cut(duel.opponent_weapon_length, kDuelWeaponMax);
    cut(duel.smoke_count, kDuelSmokesMax);

    duel.viewer_seat = flag(duel.viewer_seat);
    duel.viewer_attacker = flag(duel.viewer_attacker);
    if (result.round > duel.round) result.round = duel.round;
    if (result.winner >= 3) result.winner = 0;
    for (WireShotStats& shots : result.shots) {
        shots.fired = flag(shots.fired);
        shots.hit = flag(shots.hit);
        shots.counterStrafe = flag(shots.counterStrafe);
    }
    duel.paused = flag(duel.paused);
    duel.skip_mask &= 3;
    duel.flagged_mask &= 3;
    duel.flag_failed_mask &= 3;
    duel.free_weapon_choice = flag(duel.free_weapon_choice);
    for (std::uint8_t& zone : duel.kill_zone) {
        if (zone > 2) zone = 1;
    }
    return true;
}

std::size_t write_duel_block(const WireDuelState& duel, std::uint8_t* buffer) {
    const WireDuelResult& result = duel.last_result;
    FixedWriter out(buffer);
    out.u8(duel.phase);
    out.u32(duel.round);
    out.u64(duel.deadline);
    out.u8(duel.viewer_seat);
    out.u8(duel.viewer_attacker);
    out.i32(duel.sight_point_mm[0]);
    out.i32(duel.sight_point_mm[1]);
    out.i32(duel.hint_point_mm[0]);
    out.i32(duel.hint_point_mm[1]);
    out.u32(duel.score[0]);
    out.u32(duel.score[1]);
    out.u32(result.round);
    out.u16(result.setup);
    out.u8(result.winner);
    out.u16(result.damage[0]);
    out.u16(result.damage[1]);
    out.i32(result.reaction[0]);
    out.i32(result.reaction[1]);
    out.u32(result.duration);
    write_shots(out, result.shots[0]);
    write_shots(out, result.shots[1]);
    out.u8(duel.paused);
    out.u8(duel.skip_mask);
    out.u8(duel.flagged_mask);
    out.u8(duel.flag_failed_mask);
    out.u8(result.reason);
    write_text(out, result.scene, result.scene_length);
    write_text(out, result.map, result.map_length);
    out.u32(result.mapGeneration);
    out.u32(duel.map_generation);
    out.u32(duel.map_changes);
    out.u16(duel.round_limit);
    out.u64(duel.kill_tick);
    out.u64(duel.result_end_tick);
    write_text(out, duel.map, duel.map_length);
    write_text(out, duel.next_map, duel.next_map_length);
    write_text(out, duel.own_weapon, duel.own_weapon_length);
    out.u8(duel.free_weapon_choice);
    write_text(out, duel.opponent_weapon, duel.opponent_weapon_length);
    for (int seat = 0; seat < 2; ++seat) {
        out.u8(duel.kill_zone[seat]);
        out.u8(duel.kill_damage[seat]);
        out.i8(duel.kill_bearing[seat]);
    }
    out.u8(duel.smoke_count);
    for (std::size_t i = 0; i < duel.smoke_count; ++i) {
        const WireSmokeView& smoke = duel.smokes[i];
        out.u8(smoke.agent);
        out.i32(smoke.x);
        out.i32(smoke.y);
        out.i32(smoke.z);
        out.u32(smoke.start_tick);
    }
    return out.size();
}

namespace {

// The block's runs of fixed-width fields, in bytes: the head up to the last
// result's scene, the numbers between the result's map and the duel's map,
// and the kill fields with the smoke count before the smokes.
constexpr std::size_t kHeadRun = 1 + 4 + 8 + 1 + 1 + 4 * 4 + 2 * 4 + 4 + 2 + 1 + 2 * 2 + 2 * 4 + 4 + 2 * 9 + 5;
constexpr std::size_t kNumberRun = 4 + 4 + 4 + 2 + 8 + 8;
constexpr std::size_t kKillRun = 2 * 3 + 1;

// Loads from a run whose length the caller checked once, each field in its
// wire width (little-endian, as the host is).
class RunReader {
public:
    explicit RunReader(const std::uint8_t* at) : at_(at) {}
    template <class T>
    RunReader& operator>>(T& out) {
        static_assert(std::is_arithmetic_v<T>);
        std::memcpy(&out, at_, sizeof out);
        at_ += sizeof out;
        return *this;
    }

private:
    const std::uint8_t* at_;
};

RunReader& operator>>(RunReader& in, WireShotStats& shots) {
    return in >> shots.fired >> shots.hit >> shots.counterStrafe >> shots.zoneHits[0] >> shots.zoneHits[1] >>
           shots.zoneHits[2];
}

}  // namespace

bool read_duel_block(WireReader& in, WireDuelState& duel) {
    std::memset(&duel, 0, sizeof duel);
    WireDuelResult& result = duel.last_result;
    // Each run is read whole after one length check and its rules are tested
    // together: any refusal refuses the block, so their order does not show.
    if (in.remaining() < kHeadRun) return false;
    RunReader head(in.position());
    head >> duel.phase >> duel.round >> duel.deadline >> duel.viewer_seat >> duel.viewer_attacker >>
        duel.sight_point_mm[0] >> duel.sight_point_mm[1] >> duel.hint_point_mm[0] >> duel.hint_point_mm[1] >>
        duel.score[0] >> duel.score[1] >> result.round >> result.setup >> result.winner >> result.damage[0] >>
        result.damage[1] >> result.reaction[0] >> result.reaction[1] >> result.duration >> result.shots[0] >>
        result.shots[1] >> duel.paused >> duel.skip_mask >> duel.flagged_mask >> duel.flag_failed_mask >>
        result.reason;
    in.skip(kHeadRun);
    const WireShotStats* shots = result.shots;
    const unsigned flags = duel.viewer_seat | duel.viewer_attacker | shots[0].fired | shots[0].hit |
                           shots[0].counterStrafe | shots[1].fired | shots[1].hit | shots[1].counterStrafe |
                           duel.paused;
    const unsigned masks = duel.skip_mask | duel.flagged_mask | duel.flag_failed_mask;
    if (duel.phase >= 8 || flags > 1 || result.round > duel.round || result.winner >= 3 || masks >= 4 ||
        result.reason >= 4) {
        return false;
    }

    if (!read_text(in, result.scene, result.scene_length) ||
        !read_text(in, result.map, result.map_length) || in.remaining() < kNumberRun) {
        return false;
    }
    RunReader numbers(in.position());
    numbers >> result.mapGeneration >> duel.map_generation >> duel.map_changes >> duel.round_limit >>
        duel.kill_tick >> duel.result_end_tick;
    in.skip(kNumberRun);
    const bool texts = read_text(in, duel.map, duel.map_length) &&
                       read_text(in, duel.next_map, duel.next_map_length) &&
                       read_text(in, duel.own_weapon, duel.own_weapon_length) &&
                       read_flag(in, duel.free_weapon_choice) &&
                       read_text(in, duel.opponent_weapon, duel.opponent_weapon_length);
    if (!texts || in.remaining() < kKillRun) return false;

    RunReader kills(in.position());
    kills >> duel.kill_zone[0] >> duel.kill_damage[0] >> duel.kill_bearing[0] >> duel.kill_zone[1] >>
        duel.kill_damage[1] >> duel.kill_bearing[1] >> duel.smoke_count;
    in.skip(kKillRun);
    if (duel.kill_zone[0] > 2 || duel.kill_zone[1] > 2 || duel.smoke_count > kDuelSmokesMax ||
        in.remaining() < duel.smoke_count * kSmokeWireSize) {
        return false;
    }
    RunReader smokes(in.position());
    for (std::size_t i = 0; i < duel.smoke_count; ++i) {
        WireSmokeView& smoke = duel.smokes[i];
        smokes >> smoke.agent >> smoke.x >> smoke.y >> smoke.z >> smoke.start_tick;
    }
    in.skip(duel.smoke_count * kSmokeWireSize);
    return true;
}

}  // namespace qz::net::snapshots
