// The player delta reader against the loop over the field table it
// replaced, kept below literally as the reference: on random and adversarial
// masks, field bytes and baselines (non-finite floats, flags above 1,
// truncated input, empty seats, bad tagging kinds and weapon slots) both
// must agree on the answer, the bytes consumed and every byte of the player.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "net/wire/src/snapshots/player_fields.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_snapshot.h"

namespace qz::net {
namespace {

namespace reference {

using snapshots::FieldKind;
using snapshots::kPlayerFields;
using snapshots::PlayerField;

// The mask is two 64-bit words: bit 70 is found in word 1 at position 6.
bool bit_set(const std::uint64_t mask[2], unsigned bit) { return (mask[bit >> 6] >> (bit & 63)) & 1u; }

// Walks the fields in table order, taking bytes from the input for each set bit and leaving the
// others at their baseline value. A refusal part way keeps the fields already stored, and the test
// compares the player after refusals too, so both readers must stop at the same field.
bool read_player_delta(WireReader& in, const std::uint64_t mask[2], unsigned first_bit, WirePlayer& player) {
    auto* target = reinterpret_cast<std::uint8_t*>(&player);
    for (unsigned i = 0; i < kSnapshotPlayerFields; ++i) {
        if (!bit_set(mask, first_bit + i)) continue;
        const PlayerField& field = kPlayerFields[i];
        std::uint8_t raw[8];
        // The bytes are taken before their value is checked, so a refused field still counts as
        // consumed.
        if (!in.bytes(raw, field.width)) return false;
        if (field.kind == FieldKind::Float) {
            double value;
            std::memcpy(&value, raw, sizeof value);
            if (!std::isfinite(value)) return false;
        } else if (field.kind == FieldKind::Flag && raw[0] > 1) {
            return false;
        }
        // Stored after the checks, so the refused value itself does not reach the player.
        std::memcpy(target + field.offset, raw, field.width);
    }
    // Judges the whole player, baseline fields included: even an empty mask can end in a refusal
    // if the baseline breaks a rule.
    return snapshots::player_acceptable(player);
}

}  // namespace reference

using snapshots::FieldKind;
using snapshots::kPlayerFields;

// A field's bytes: mostly acceptable values, now and then one a check refuses.
void append_field(std::mt19937_64& rng, const snapshots::PlayerField& field, std::vector<std::uint8_t>& out) {
    std::uint8_t raw[8] = {};
    const std::uint64_t draw = rng() % 16;
    if (field.kind == FieldKind::Float) {
        double value = static_cast<double>(static_cast<std::int64_t>(rng() % 2'000'001) - 1'000'000) / 1'000.0;
        if (draw == 0) value = std::numeric_limits<double>::quiet_NaN();
        if (draw == 1) value = -std::numeric_limits<double>::infinity();
        if (draw == 2) value = -0.0;
        std::memcpy(raw, &value, sizeof value);
    } else if (field.kind == FieldKind::Flag) {
        // A refused flag is 2 to 255; otherwise it is 0 or 1.
        raw[0] = draw == 0 ? static_cast<std::uint8_t>(2 + rng() % 254) : static_cast<std::uint8_t>(rng() % 2);
    } else {
        // A quarter of the draws stay within 0 to 3, because a full random value would seldom hit
        // the small ranges that tagging kind and weapon slot accept.
        const std::uint64_t value = draw < 4 ? rng() % 4 : rng();
        std::memcpy(raw, &value, sizeof value);
        if (draw == 5) std::memset(raw, 0xFF, sizeof raw);  // -1 of any width
    }
    // Appends the first width bytes of raw, which on a little-endian host are the low bytes of the
    // value.
    out.insert(out.end(), raw, raw + field.width);
}

// One time in three this is the plain default player. Otherwise the id may be 0 while other fields
// differ from the default, which gives baselines that are refused until a delta repairs them.
WirePlayer random_baseline(std::mt19937_64& rng) {
    WirePlayer player = snapshots::default_wire_player();
    if (rng() % 3 == 0) return player;
    player.player_id = rng() % 4 == 0 ? 0 : 1 + rng() % 1'000;
    player.position_x = static_cast<double>(rng() % 1'000) / 7.0;
    player.tag_kind = static_cast<std::int8_t>(static_cast<int>(rng() % 4) - 1);
    player.weapon_slot = static_cast<std::uint8_t>(rng() % 4);
    player.health = static_cast<std::uint16_t>(rng());
    return player;
}

TEST(PlayerDeltaReaderReference, AgreesOnRandomAndAdversarialDeltas) {
    std::mt19937_64 rng(40'080);
    int accepted = 0;
    int refused = 0;
    for (int round = 0; round < 40'000; ++round) {
        std::uint64_t mask[2] = {0, 0};
        const std::uint64_t pattern = rng() % 4;
        for (unsigned bit = 0; bit < 2 * kSnapshotPlayerFields; ++bit) {
            // Pattern 0 sends every field, pattern 1 about one in eight, and patterns 2 and 3
            // about half.
            const bool set = pattern == 0 ? true : pattern == 1 ? rng() % 8 == 0 : rng() % 2 == 0;
            if (set) mask[bit >> 6] |= std::uint64_t{1} << (bit & 63);
        }
        if (rng() % 10 == 0) mask[1] |= rng() << 16;  // bits above the 80 fields
        // Reads either the first player's bits 0 to 39 or the second's 40 to 79; the latter cross
        // from one mask word into the next.
        const unsigned first_bit = rng() % 2 == 0 ? 0 : kSnapshotPlayerFields;

        std::vector<std::uint8_t> bytes;
        for (unsigned i = 0; i < kSnapshotPlayerFields; ++i) {
            const unsigned bit = first_bit + i;
            if ((mask[bit >> 6] >> (bit & 63)) & 1u) append_field(rng, kPlayerFields[i], bytes);
        }
        // The new size is 0 to one less than before, so at least one byte is missing.
        if (rng() % 6 == 0 && !bytes.empty()) bytes.resize(rng() % bytes.size());  // cut short
        if (rng() % 6 == 0) bytes.push_back(0x5A);                                 // one more than read

        const WirePlayer baseline = random_baseline(rng);
        WirePlayer want;
        WirePlayer got;
        // memcpy also carries over any padding bytes, which plain assignment need not do; the
        // memcmp below compares them too.
        std::memcpy(&want, &baseline, sizeof baseline);
        std::memcpy(&got, &baseline, sizeof baseline);
        WireReader want_in(bytes.data(), bytes.size());
        WireReader got_in(bytes.data(), bytes.size());
        const bool want_ok = reference::read_player_delta(want_in, mask, first_bit, want);
        const bool got_ok = snapshots::read_player_delta(got_in, mask, first_bit, got);
        ASSERT_EQ(got_ok, want_ok) << round;
        ASSERT_EQ(got_in.consumed(), want_in.consumed()) << round;
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << round;
        (want_ok ? accepted : refused) += 1;
    }
    // These floors keep the comparison from passing on deltas that nearly all end the same way.
    EXPECT_GT(accepted, 3'000);
    EXPECT_GT(refused, 5'000);
}

}  // namespace
}  // namespace qz::net
