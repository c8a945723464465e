// The snapshot encoder against the encoder it replaced, kept below literally
// as the reference: the callback form (wire_encode_snapshot) and the form
// with a prepared baseline written into a caller's buffer
// (wire_encode_snapshot_into with wire_make_baseline) must give the
// reference's bytes and event count on random and adversarial snapshots,
// baselines and events.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "net/snapshot_wire.h"
#include "net/wire/src/events/event_block.h"
#include "net/wire/src/snapshots/duel_block.h"
#include "net/wire/src/snapshots/fixed_writer.h"
#include "net/wire/src/snapshots/player_fields.h"
#include "net/wire/wire_snapshot.h"
#include "net/wire/wire_writer.h"
#include "tests/net/wire/src/snapshots/snapshot_record_reference.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

using Payload = std::vector<std::uint8_t>;

// The encoder as it was, with the helpers it changed (the duel block writer
// among them, which has since copied its texts whole); the helpers it kept
// (field_changed, player_acceptable, normalize_duel, write_event_block) are
// called from the library.
namespace reference {

using namespace snapshot_reference;
using snapshots::default_wire_player;
using snapshots::FieldKind;
using snapshots::kPlayerFields;
using snapshots::PlayerField;

// Goes through memcpy because the table gives only a byte offset into the player, and a copy is
// valid whatever the type or alignment at that offset. It reads a full double, so it is meant only
// for fields of kind Float.
double read_double(const WirePlayer& player, const PlayerField& field) {
    double value;
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&player) + field.offset, sizeof value);
    return value;
}

void write_double(WirePlayer& player, const PlayerField& field, double value) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(&player) + field.offset, &value, sizeof value);
}

// Appends each changed field's whole current value, not a difference, in table order, and sets
// that field's bit. The bits of both seats share one run over the two mask words: bit 70, for
// instance, falls in mask[1] (70 >> 6 is 1) as bit 6 (70 & 63). Bits are only ORed in, so the
// caller must zero the mask first. The return value is the bytes written, which the caller adds to
// its offset before the next seat.
std::size_t write_player_delta(const WirePlayer& current, const WirePlayer& baseline, unsigned first_bit,
                               std::uint64_t mask[2], std::uint8_t* out) {
    std::size_t written = 0;
    const auto* source = reinterpret_cast<const std::uint8_t*>(&current);
    for (unsigned i = 0; i < kSnapshotPlayerFields; ++i) {
        const PlayerField& field = kPlayerFields[i];
        if (!snapshots::field_changed(field, current, baseline)) continue;
        std::memcpy(out + written, source + field.offset, field.width);
        written += field.width;
        const unsigned bit = first_bit + i;
        mask[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    return written;
}

// Mends single fields first and judges the whole player last, so player_acceptable sees values
// already in range. A tag_kind of 5 becomes -1 and a weapon_slot of 4 becomes 0, while the rest of
// the player survives. A player still not acceptable after that is replaced entirely by the
// default one. Negative zero is finite, so the float loop leaves its sign alone.
void sanitize_player(WirePlayer& player) {
    for (const PlayerField& field : kPlayerFields) {
        if (field.kind == FieldKind::Float) {
            if (!std::isfinite(read_double(player, field))) write_double(player, field, 0.0);
        }
    }
    player.on_ground = player.on_ground != 0 ? 1 : 0;
    player.in_kill_volume = player.in_kill_volume != 0 ? 1 : 0;
    if (player.tag_kind < -1 || player.tag_kind > 2) player.tag_kind = -1;
    if (player.weapon_slot > 3) player.weapon_slot = 0;
    if (!snapshots::player_acceptable(player)) player = default_wire_player();
}

// Writes the length and then just that many characters, with no terminator. The length is not
// checked here, so it must already lie within the text's array.
void write_text(snapshots::FixedWriter& out, const char* text, std::uint8_t length) {
    out.u8(length);
    out.bytes(text, length);
}

void write_shots(snapshots::FixedWriter& out, const WireShotStats& shots) {
    out.u8(shots.fired);
    out.u8(shots.hit);
    out.u8(shots.counterStrafe);
    for (std::uint16_t hits : shots.zoneHits) out.u16(hits);
}

// The order of these calls is the byte layout being compared, so no two of them can be swapped,
// even where fields of the duel and of its last result alternate. The writer is given no capacity:
// the caller supplies the room, and the text lengths and smoke_count must already be within their
// arrays. The block's size varies with the texts and the number of smokes, hence the returned
// size.
std::size_t write_duel_block(const WireDuelState& duel, std::uint8_t* buffer) {
    const WireDuelResult& result = duel.last_result;
    snapshots::FixedWriter out(buffer);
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

// Gives the bytes left for event entries once both heads and the delta are counted. The comparison
// comes before the subtraction because the sizes are unsigned: a delta too large would otherwise
// wrap to a huge budget instead of giving 0.
std::size_t event_budget(std::size_t delta_size) {
    constexpr std::size_t kHeadAndBlockHead = kSnapshotHeadSize + kEventBlockHeadSize;  // 30
    if (delta_size + kHeadAndBlockHead > kSnapshotPayloadWithEventsMax) return 0;
    return kSnapshotPayloadWithEventsMax - kHeadAndBlockHead - delta_size;
}

// Builds the delta in a local buffer before writing any output, because the events stand ahead of
// the delta in the payload and their budget depends on the delta's size. A null snapshot, or one
// that does not convert, yields empty bytes and a count of 0.
WireBytes wire_encode_snapshot(const WireSnapshot* snapshot, std::uint64_t baseline_sequence, BaselineFetch fetch,
                               void* user, std::uint64_t event_base, const WireEvent* events,
                               std::uint64_t event_count, std::uint64_t* events_written) noexcept {
    if (events_written != nullptr) *events_written = 0;
    if (snapshot == nullptr) return WireBytes{};
    SnapshotRecord current;
    if (!record_from_wire(*snapshot, current, sanitize_player)) return WireBytes{};

    // The baseline serves only if a sequence was asked for, the fetch succeeds and both records
    // have the same generation. In every other case the delta is taken against the default record
    // and used_sequence stays 0, which tells the reader of the payload that no held snapshot is
    // needed.
    SnapshotRecord baseline;
    std::uint64_t used_sequence = 0;
    if (baseline_sequence != 0 && fetch_record(fetch, user, baseline_sequence, baseline, sanitize_player) &&
        baseline.generation == current.generation) {
        used_sequence = baseline_sequence;
    } else {
        default_record(baseline);
    }

    std::uint8_t delta[kSnapshotDeltaMax];
    std::uint64_t mask[2] = {0, 0};
    // Starts past the room for the two mask words, whose values are known only after both players
    // have been compared. They are filled in at the front of the buffer afterwards.
    std::size_t delta_size = kSnapshotMaskSize;
    for (unsigned seat = 0; seat < 2; ++seat) {
        delta_size += write_player_delta(current.players[seat], baseline.players[seat],
                                         seat * static_cast<unsigned>(kSnapshotPlayerFields), mask,
                                         delta + delta_size);
    }
    {
        snapshots::FixedWriter head(delta);
        head.u64(mask[0]);
        head.u64(mask[1]);
    }
    // The duel state is not coded against the baseline: when present it is written in full behind
    // the player fields, and it sets no bit in the mask.
    if (current.has_duel) {
        delta_size += write_duel_block(current.duel, delta + delta_size);
    }

    const std::size_t budget = event_budget(delta_size);
    // While the budget is above zero, this capacity always comes to kSnapshotPayloadWithEventsMax,
    // since the budget is whatever the heads and the delta leave of it. A larger delta just moves
    // bytes from the events' share to its own.
    WireWriter out(kSnapshotHeadSize + kEventBlockHeadSize + budget + delta_size);
    out.u64(current.tick);
    out.u64(used_sequence);
    out.u32(current.generation);
    out.u8(current.pod);
    // A null event pointer counts as no events, whatever event_count says. An empty vector may
    // well hand over such a pointer from data().
    const std::size_t offered = events == nullptr ? 0 : static_cast<std::size_t>(event_count);
    const std::size_t written =
        write_event_block(out, event_base, events, offered, budget, current.tick, current.generation);
    out.bytes(delta, delta_size);
    if (events_written != nullptr) *events_written = written;
    return out.release();
}

}  // namespace reference

// A store of a single snapshot standing in for a sender's history. Sequence 0 means that nothing
// is held, matching the encoder, where 0 asks for no baseline.
struct OneBaseline {
    std::uint64_t sequence = 0;
    WireSnapshot snapshot{};
};

// The fetch callback, with the store passed through the user pointer. It answers only for the
// exact sequence held and leaves the output untouched otherwise. It does not check the pointer, so
// the helpers below pass a null callback whenever there is no store.
bool fetch_one(void* user, std::uint64_t sequence, WireSnapshot* out) {
    const auto* store = static_cast<const OneBaseline*>(user);
    if (store->sequence == 0 || sequence != store->sequence) return false;
    *out = store->snapshot;
    return true;
}

// Copies the encoder's result into a vector and gives the original back through wire_free_bytes,
// so callers have nothing to release. A refused encoding has null data and comes out as an empty
// payload, which the tests read as a refusal.
Payload take(WireBytes bytes) {
    Payload out;
    if (bytes.data != nullptr) out.assign(bytes.data, bytes.data + bytes.size);
    wire_free_bytes(bytes);
    return out;
}

// Random records with every kind of value the encoder must mend or refuse:
// non-finite and signed-zero floats, flags and enumerations out of range,
// empty seats that are not the default, duel presence other than 0 or 1,
// impossible phases and end reasons, string lengths and smoke counts beyond
// their arrays.
class AdversarialSnapshots {
public:
    // All random choices, including those the tests make through sampler(), come from one
    // generator. An added or removed draw therefore shifts every later case, along with the counts
    // that the first test compares with its thresholds.
    explicit AdversarialSnapshots(std::uint64_t seed) : sampler_(seed) {}

    // Four draws in ten give a special value and the others an ordinary finite one. Negative zero
    // is among them because it equals 0.0 in a comparison but differs in its bytes, which is what
    // the payload carries.
    double awkward_double() {
        switch (sampler_.below(10)) {
            case 0: return std::numeric_limits<double>::quiet_NaN();
            case 1: return std::numeric_limits<double>::infinity();
            case 2: return -std::numeric_limits<double>::infinity();
            case 3: return -0.0;
            default: return sampler_.finite_double();
        }
    }

    void spoil_player(WirePlayer& p) {
        auto& rng = sampler_.rng();
        std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(&p);
        for (const snapshots::PlayerField& field : snapshots::kPlayerFields) {
            if (!sampler_.chance(15)) continue;
            if (field.kind == snapshots::FieldKind::Float) {
                const double v = awkward_double();
                std::memcpy(bytes + field.offset, &v, sizeof v);
            } else {
                // Takes the first bytes of a random 64-bit value, as many as the field is wide, so
                // a field of this kind can hold any bit pattern, in range or not.
                const std::uint64_t v = rng();
                std::memcpy(bytes + field.offset, &v, field.width);
            }
        }
        // Comes after the loop so that no field write can undo it. The other fields keep their
        // contents, which is what makes the seat empty without being the default.
        if (sampler_.chance(10)) p.player_id = 0;
    }

    // Begins with a snapshot from the sampler and damages it piece by piece. Each defect outside
    // the players has its own one-in-ten chance, so many cases carry a single one and show its
    // effect alone. The ranges straddle the limits: phase runs from 0 to 9, for example, while 8
    // is already refused in a present duel.
    WireSnapshot next() {
        WireSnapshot s = snapshot_to_wire(sampler_.snapshot());
        if (sampler_.chance(70)) {
            for (WirePlayer& p : s.players) spoil_player(p);
        }
        if (sampler_.chance(10)) s.pod = static_cast<std::uint8_t>(sampler_.below(4));
        if (sampler_.chance(10)) s.duel_present = static_cast<std::uint8_t>(sampler_.below(3));
        if (sampler_.chance(10)) s.duel.phase = static_cast<std::uint8_t>(sampler_.below(10));
        if (sampler_.chance(10)) s.duel.last_result.reason = static_cast<std::uint8_t>(sampler_.below(6));
        if (sampler_.chance(10)) s.duel.map_length = static_cast<std::uint8_t>(sampler_.rng()());
        if (sampler_.chance(10)) s.duel.smoke_count = static_cast<std::uint8_t>(sampler_.below(12));
        if (sampler_.chance(10)) s.duel.kill_zone[0] = static_cast<std::uint8_t>(sampler_.rng()());
        return s;
    }

    // The next tick of `s`: what a baseline and its successor usually are.
    WireSnapshot successor(const WireSnapshot& s) {
        WireSnapshot next = s;
        next.tick += 1;
        if (sampler_.chance(60)) next.players[0].position_x += 0.03;
        if (sampler_.chance(30)) next.players[1].yaw = awkward_double();
        if (sampler_.chance(20)) next.players[1].ammo = static_cast<std::uint16_t>(sampler_.rng()());
        if (sampler_.chance(10)) spoil_player(next.players[sampler_.below(2)]);
        // A new generation makes the previous snapshot useless as a baseline, so the encoder has
        // to fall back to the default record although the sequence was found.
        if (sampler_.chance(10)) next.generation += 1;
        return next;
    }

    // Events offered to the block: a consecutive run after the base, with a
    // gap, an event the decoder would refuse or a long one now and then.
    std::vector<WireEvent> events(const WireSnapshot& s, std::uint64_t base) {
        std::vector<WireEvent> out(sampler_.below(8));
        for (std::size_t i = 0; i < out.size(); ++i) {
            WireEvent& e = out[i];
            std::memset(&e, 0, sizeof e);
            // The occasional extra 1 makes both a gap and, usually, a repeat. With base 4, the
            // event at index 1 gets 7 instead of 6, and the one at index 2 then gets 7 as well
            // unless it is shifted too.
            e.sequence = base + 1 + i + (sampler_.chance(5) ? 1 : 0);
            e.start_tick = s.tick - sampler_.below(3);
            e.generation = s.generation;
            switch (sampler_.below(3)) {
                case 0:
                    e.type = static_cast<std::uint8_t>(WireEventType::Cue);
                    e.end_tick = e.start_tick + 1 + sampler_.below(40);
                    e.body.cue = WireCueEvent{static_cast<std::uint8_t>(sampler_.below(3)), 1, {1.0f, 2.0f, 3.0f}};
                    break;
                case 1:
                    e.type = static_cast<std::uint8_t>(WireEventType::Phase);
                    e.body.phase.phase = static_cast<std::uint8_t>(sampler_.below(9));
                    break;
                default:
                    e.type = static_cast<std::uint8_t>(WireEventType::Flag);
                    e.body.flag.flagged_mask = 1;
                    // Lengths run from 0 to 64, so flag entries differ widely in size and the
                    // budget can run out at different places in the list.
                    e.body.flag.scene_id_length = static_cast<std::uint8_t>(sampler_.below(65));
                    break;
            }
        }
        return out;
    }

    test::SnapshotSampler& sampler() { return sampler_; }

private:
    test::SnapshotSampler sampler_;
};

struct Encoded {
    Payload bytes;
    std::uint64_t events_written = 0;
};

// Calls the function in the nested reference namespace by its qualified name. The same name
// without the qualifier, as in callback_encode, is the library's encoder.
Encoded reference_encode(const WireSnapshot& snapshot, std::uint64_t sequence, OneBaseline* store,
                         std::uint64_t base, const std::vector<WireEvent>& events) {
    Encoded e;
    e.bytes = take(reference::wire_encode_snapshot(&snapshot, sequence, store ? &fetch_one : nullptr, store, base,
                                                   events.data(), events.size(), &e.events_written));
    return e;
}

Encoded callback_encode(const WireSnapshot& snapshot, std::uint64_t sequence, OneBaseline* store,
                        std::uint64_t base, const std::vector<WireEvent>& events) {
    Encoded e;
    e.bytes = take(wire_encode_snapshot(&snapshot, sequence, store ? &fetch_one : nullptr, store, base,
                                        events.data(), events.size(), &e.events_written));
    return e;
}

// The prepared form as a sender's ring gives it: the baseline made from the
// snapshot held under the sequence, or none.
Encoded prepared_encode(const WireSnapshot& snapshot, std::uint64_t sequence, const OneBaseline* store,
                        std::uint64_t base, const std::vector<WireEvent>& events,
                        std::size_t capacity = kSnapshotPayloadMax) {
    WireBaseline made;
    const WireBaseline* baseline = nullptr;
    if (store != nullptr && store->sequence != 0 && store->sequence == sequence) {
        wire_make_baseline(&store->snapshot, &made);
        baseline = &made;
    }
    std::vector<std::uint8_t> buffer(capacity);
    Encoded e;
    // Starts from a count the encoder should never report here, so a call that forgets to set it,
    // on refusal too, shows up as a difference.
    e.events_written = 99;
    WireBaseline own;
    // Filled with a pattern because the whole object is compared below: any byte the encoder
    // leaves unwritten would keep 0xA5 and fail the comparison.
    std::memset(&own, 0xA5, sizeof own);
    const std::uint64_t size =
        wire_encode_snapshot_into(&snapshot, sequence, baseline, base, events.data(), events.size(),
                                  &e.events_written, buffer.data(), capacity, &own);
    e.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    // What the encoding hands out of the snapshot is its baseline form,
    // byte for byte, whether or not it could be encoded.
    WireBaseline expected;
    wire_make_baseline(&snapshot, &expected);
    // An EXPECT rather than an ASSERT, because the fatal form returns without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(std::memcmp(&own, &expected, sizeof own), 0);
    return e;
}

// The fatal assertions leave only this helper, not the test that called it, so a loop goes on
// after a mismatch. The form and case number in the message identify which comparison failed.
void expect_same(const Encoded& got, const Encoded& want, int i, const char* form) {
    ASSERT_EQ(got.bytes, want.bytes) << form << " case " << i;
    ASSERT_EQ(got.events_written, want.events_written) << form << " case " << i;
}

TEST(SnapshotEncoderReference, RandomAndAdversarialSnapshotsEncodeAsTheReferenceDoes) {
    AdversarialSnapshots source(2024);
    int with_baseline = 0;
    int refused = 0;
    for (int i = 0; i < 6000; ++i) {
        OneBaseline store;
        store.snapshot = source.next();
        store.sequence = 1 + source.sampler().below(300);
        // Six in ten snapshots follow from the held one and give small deltas, mostly within one
        // generation. The rest are drawn independently, so nearly everything may differ from the
        // baseline.
        const WireSnapshot snapshot = source.sampler().chance(60) ? source.successor(store.snapshot) : source.next();
        // The held sequence, another one, or none.
        const std::uint64_t pick = source.sampler().below(10);
        // Six picks in ten name the held sequence, two name one that is not held (133 when 5 is
        // held), and two ask for no baseline. The last two kinds must both end with the default
        // record.
        const std::uint64_t sequence = pick < 6 ? store.sequence : pick < 8 ? store.sequence + 128 : 0;
        const std::uint64_t base = source.sampler().below(5);
        const std::vector<WireEvent> events = source.events(snapshot, base);
        OneBaseline* held = source.sampler().chance(90) ? &store : nullptr;

        const Encoded want = reference_encode(snapshot, sequence, held, base, events);
        expect_same(callback_encode(snapshot, sequence, held, base, events), want, i, "callback");
        expect_same(prepared_encode(snapshot, sequence, held, base, events), want, i, "prepared");
        // The used sequence follows the 8-byte tick, so its low bytes are at 8 and 9. Held
        // sequences run from 1 to 300 and need both: 256 has a zero low byte and would be missed
        // by a test of byte 8 alone.
        if (want.bytes.empty()) {
            ++refused;
        } else if (want.bytes[8] != 0 || want.bytes[9] != 0) {
            ++with_baseline;
        }
    }
    // Both paths of the baseline rule and the refusal were exercised.
    EXPECT_GT(with_baseline, 1000);
    EXPECT_GT(refused, 100);
}

// The library's sanitizer (its shortcut for a player with nothing to mend
// included) leaves every byte as the reference's does, on players with and
// without something to mend, each float field non-finite on its own, flags
// of 2 and 255, and empty seats.
TEST(SnapshotEncoderReference, SanitizedPlayersMatchTheReferenceByteForByte) {
    AdversarialSnapshots source(0x5A71);
    // Compares raw memory instead of members, so that NaN values can match and a lost sign on a
    // zero is noticed.
    const auto check = [](const WirePlayer& player) {
        WirePlayer expected = player;
        reference::sanitize_player(expected);
        WirePlayer sanitized = player;
        snapshots::sanitize_player(sanitized);
        ASSERT_EQ(std::memcmp(&sanitized, &expected, sizeof expected), 0);
    };
    for (int i = 0; i < 4'000; ++i) {
        const WireSnapshot s = source.next();
        for (const WirePlayer& player : s.players) {
            check(player);
            for (const snapshots::PlayerField& field : snapshots::kPlayerFields) {
                WirePlayer one = player;
                auto* bytes = reinterpret_cast<std::uint8_t*>(&one);
                if (field.kind == snapshots::FieldKind::Float) {
                    // The last two values are finite and must not be mended as floats. They catch
                    // a shortcut that treats a very large exponent or a set sign bit as something
                    // to repair.
                    for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                                             -std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<double>::max(), -0.0}) {
                        std::memcpy(bytes + field.offset, &bad, sizeof bad);
                        check(one);
                    }
                } else if (field.width == 1) {
                    // The values sit around the small limits and at both ends of the byte. In a
                    // signed field, 0x80, 0xFE and 0xFF read as -128, -2 and -1, on either side of
                    // a lower bound of -1.
                    for (const std::uint8_t value : {0, 1, 2, 3, 4, 0x7F, 0x80, 0xFE, 0xFF}) {
                        bytes[field.offset] = value;
                        check(one);
                    }
                }
            }
        }
    }
}

// The packed form (copied in runs of fields that lie side by side) against
// the field-by-field packing it replaced: every byte, for players of any
// content, padding filled with each byte value in turn.
TEST(SnapshotEncoderReference, PackedPlayersMatchTheFieldByFieldPacking) {
    AdversarialSnapshots source(0xBACC);
    // Puts the fields one after another in table order with no gaps, whatever padding lies between
    // them in the struct.
    const auto reference_pack = [](const WirePlayer& player, std::uint8_t* out) {
        std::size_t at = 0;
        for (const snapshots::PlayerField& field : snapshots::kPlayerFields) {
            std::memcpy(out + at, reinterpret_cast<const std::uint8_t*>(&player) + field.offset, field.width);
            at += field.width;
        }
    };
    for (int i = 0; i < 2'000; ++i) {
        WireSnapshot s;
        std::memset(&s, i & 0xFF, sizeof s);
        const WireSnapshot made = source.next();
        s.players[0] = made.players[0];
        s.players[1] = made.players[1];
        for (WirePlayer& player : s.players) {
            // The members over a record whose padding holds i's byte.
            WirePlayer padded;
            // Sets the padding first and then copies only the listed fields over it. If a run
            // copied by the library spanned a padding byte, that byte would carry i's value into
            // the output, and as i changes it cannot keep matching by chance.
            std::memset(&padded, i & 0xFF, sizeof padded);
            for (const snapshots::PlayerField& field : snapshots::kPlayerFields) {
                std::memcpy(reinterpret_cast<std::uint8_t*>(&padded) + field.offset,
                            reinterpret_cast<const std::uint8_t*>(&player) + field.offset, field.width);
            }
            // The 8 extra bytes are a guard. Both arrays start as 0xEE and are compared over their
            // full size, so a write just past the packed player is caught as well as a wrong byte
            // within it.
            std::uint8_t want[kSnapshotPlayerWireMax + 8];
            std::uint8_t got[kSnapshotPlayerWireMax + 8];
            std::memset(want, 0xEE, sizeof want);
            std::memset(got, 0xEE, sizeof got);
            reference_pack(padded, want);
            snapshots::pack_player(padded, got);
            ASSERT_EQ(std::memcmp(got, want, sizeof got), 0) << i;
        }
    }
}

// The duel block writer (which copies each text's whole array and moves on
// by its length) gives the reference's bytes, for texts of every length with
// junk past them, into a buffer of exactly the room it asks for (so that the
// sanitizer sees a write past it).
TEST(SnapshotEncoderReference, DuelBlocksMatchTheReferenceWithinTheirRoom) {
    AdversarialSnapshots source(0xB10C);
    std::mt19937_64 rng(3);
    for (int i = 0; i < 6'000; ++i) {
        WireSnapshot s = source.next();
        WireDuelState& duel = s.duel;
        // Fills the whole array with junk before choosing a length, so characters past the length
        // are never conveniently zero. A quarter of the texts are full, a quarter are empty, and
        // the rest have any length from 0 to the array's size.
        const auto text = [&](char* bytes, std::size_t size, std::uint8_t& length) {
            for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(rng());
            const std::uint64_t pick = rng() % 4;
            length = static_cast<std::uint8_t>(pick == 0 ? size : pick == 1 ? 0 : rng() % (size + 1));
        };
        text(duel.last_result.scene, kDuelSceneMax, duel.last_result.scene_length);
        text(duel.last_result.map, kDuelMapMax, duel.last_result.map_length);
        text(duel.map, kDuelMapMax, duel.map_length);
        text(duel.next_map, kDuelMapMax, duel.next_map_length);
        text(duel.own_weapon, kDuelWeaponMax, duel.own_weapon_length);
        text(duel.opponent_weapon, kDuelWeaponMax, duel.opponent_weapon_length);
        duel.smoke_count = static_cast<std::uint8_t>(rng() % (kDuelSmokesMax + 1));
        // Both writers rely on lengths and counts that are already within bounds, so a state that
        // normalization refuses is skipped rather than written.
        if (!snapshots::normalize_duel(duel)) continue;
        std::vector<std::uint8_t> expected(kDuelBlockMax, 0);
        const std::size_t expected_size = reference::write_duel_block(duel, expected.data());
        std::vector<std::uint8_t> written(kDuelBlockMax, 0);
        const std::size_t size = snapshots::write_duel_block(duel, written.data());
        ASSERT_EQ(size, expected_size);
        // Compares only the bytes that count. Past the returned size the buffers may differ,
        // because the library's whole-array copy can leave junk there that the reference never
        // writes.
        ASSERT_EQ(std::memcmp(written.data(), expected.data(), size), 0) << i;
    }
}

TEST(SnapshotEncoderReference, StreamOfTicksAgainstEachOthersBaselines) {
    // Consecutive ticks, each coded against the one before: small deltas,
    // the shape of a running seat.
    AdversarialSnapshots source(77);
    OneBaseline store{1, source.next()};
    for (int i = 0; i < 3000; ++i) {
        const WireSnapshot snapshot = source.successor(store.snapshot);
        const std::vector<WireEvent> events = source.events(snapshot, 0);
        const Encoded want = reference_encode(snapshot, store.sequence, &store, 0, events);
        expect_same(callback_encode(snapshot, store.sequence, &store, 0, events), want, i, "callback");
        expect_same(prepared_encode(snapshot, store.sequence, &store, 0, events), want, i, "prepared");
        // Keeps the snapshot as it was made, with any spoiled values still in it, so the next
        // round must mend the baseline as well as the current record. The sequence moves with it,
        // so the held one is always the one asked for.
        store.snapshot = snapshot;
        ++store.sequence;
    }
}

TEST(SnapshotEncoderReference, WorstCaseWithEventsFitsTheLargestPayload) {
    // The largest delta with events filling what the budget leaves.
    const WireSnapshot snapshot = snapshot_to_wire(test::SnapshotSampler::worst_case());
    // Six events with consecutive sequences from 1 fit a base of 0, so none is left out for a gap.
    // Only the budget can stop them: two entries take 30 of the 44 bytes, while a third would need
    // 45.
    std::vector<WireEvent> events(6);
    for (std::size_t i = 0; i < events.size(); ++i) {
        WireEvent& e = events[i];
        std::memset(&e, 0, sizeof e);
        e.sequence = 1 + i;
        e.start_tick = snapshot.tick;
        e.generation = snapshot.generation;
        e.type = static_cast<std::uint8_t>(WireEventType::Phase);
        e.body.phase.phase = 3;
    }
    const Encoded want = reference_encode(snapshot, 0, nullptr, 0, events);
    ASSERT_FALSE(want.bytes.empty());
    // The 44 bytes the largest delta leaves take two 15-byte entries.
    ASSERT_EQ(want.events_written, 2u);
    ASSERT_LE(want.bytes.size(), kSnapshotPayloadMax);
    expect_same(prepared_encode(snapshot, 0, nullptr, 0, events, kSnapshotPayloadMax), want, 0, "prepared");
}

TEST(SnapshotEncoderReference, PreparedFormRefusesTooSmallABufferAndNulls) {
    const WireSnapshot snapshot = snapshot_to_wire(test::SnapshotSampler::typical());
    const Encoded want = reference_encode(snapshot, 0, nullptr, 0, {});
    // Without events the room needed is the payload plus its unused budget.
    const std::size_t room = kSnapshotPayloadWithEventsMax;
    EXPECT_EQ(prepared_encode(snapshot, 0, nullptr, 0, {}, room).bytes, want.bytes);
    // One byte less is refused outright, even though the finished payload without events may be
    // much shorter. The requirement covers the room set aside for events, so a caller must size
    // its buffer by the limit and not by the expected result.
    const Encoded small = prepared_encode(snapshot, 0, nullptr, 0, {}, room - 1);
    EXPECT_TRUE(small.bytes.empty());
    EXPECT_EQ(small.events_written, 0u);
    std::uint8_t buffer[kSnapshotPayloadMax];
    std::uint64_t written = 5;
    // A refusal still resets the count: it goes in as 5 and must come back as 0, so a caller never
    // takes a stale count for events sent.
    EXPECT_EQ(wire_encode_snapshot_into(nullptr, 0, nullptr, 0, nullptr, 0, &written, buffer, sizeof buffer), 0u);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(wire_encode_snapshot_into(&snapshot, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 947), 0u);
    // The count pointer is null and the baseline output is left out, so both are optional. The
    // size must still equal the reference's.
    EXPECT_EQ(wire_encode_snapshot_into(&snapshot, 0, nullptr, 0, nullptr, 0, nullptr, buffer, sizeof buffer),
              want.bytes.size());
}

TEST(SnapshotEncoderReference, BaselineFormKeepsOnlyWhatServes) {
    WireSnapshot snapshot = snapshot_to_wire(test::SnapshotSampler::worst_case());
    WireBaseline made;
    wire_make_baseline(&snapshot, &made);
    EXPECT_EQ(made.usable, 1);
    EXPECT_EQ(made.generation, snapshot.generation);
    // A duel state that does not convert makes the snapshot unfit, as the
    // callback form finds when it converts the fetched record.
    snapshot.duel.phase = 8;
    wire_make_baseline(&snapshot, &made);
    EXPECT_EQ(made.usable, 0);
    snapshot.duel_present = 2;  // absent: the phase no longer matters
    wire_make_baseline(&snapshot, &made);
    EXPECT_EQ(made.usable, 1);
    // The flag was 1 after the previous call, so this also shows that a null snapshot overwrites
    // it instead of leaving the old baseline marked usable.
    wire_make_baseline(nullptr, &made);
    EXPECT_EQ(made.usable, 0);
    // With no output object there is nothing to check afterwards. The call only has to return.
    wire_make_baseline(&snapshot, nullptr);
}

// Holds the two functions to each other over 64 combinations, not to a fixed answer. A change to
// which duel states convert must reach both, or a sender asking only for the flag would disagree
// with the baseline actually made.
TEST(SnapshotEncoderReference, UsableFlagAloneIsTheBaselineFormsFlag) {
    WireSnapshot snapshot = snapshot_to_wire(test::SnapshotSampler::worst_case());
    WireBaseline made;
    // Each enumeration at and around its edge, with the duel state present,
    // absent and flagged by a value other than 0 or 1.
    for (const std::uint8_t present : {0, 1, 2, 255}) {
        for (const std::uint8_t phase : {0, 7, 8, 255}) {
            for (const std::uint8_t reason : {0, 3, 4, 255}) {
                snapshot.duel_present = present;
                snapshot.duel.phase = phase;
                snapshot.duel.last_result.reason = reason;
                wire_make_baseline(&snapshot, &made);
                EXPECT_EQ(wire_baseline_usable(&snapshot), made.usable)
                    << int{present} << " " << int{phase} << " " << int{reason};
            }
        }
    }
    EXPECT_EQ(wire_baseline_usable(nullptr), 0);
}

}  // namespace
}  // namespace qz::net
