// The arena's pure pieces: the pod command decoder, the agent check of a
// configuration, the generator's uniform draw, and the scoreboard and
// seat-state encoders.
#include <algorithm>
#include <cmath>
#include <limits>

#include "net/rooms/arena.h"
#include "sim/abilities/agent.h"

namespace qz::net {
namespace {

// Turns arena state into compact byte payloads and turns two kinds of input, a pod command and a
// list of agent names, into checked values. The encoders clear the caller's buffer and append
// fields in a fixed order with neither names nor separators, so a reader depends on position
// alone. Numbers go through the small helpers first, which cut or round them to a fixed width, low
// byte first. The two checks return either a complete result or a refusal. No state is kept
// between calls; the uniform draw only advances the generator it is given.
constexpr std::size_t kPodCommandSize = 9;

void put_u8(Bytes& out, std::uint8_t value) { out.push_back(value); }

void put_u16(Bytes& out, std::uint16_t value) {
    // Low byte first, like the wider fields: 0x1234 goes out as 34 12.
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The low byte of a count, as the payload carries counts.
std::uint8_t low_byte(std::int32_t value) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value)); }

// Converting a value outside the 64-bit range is undefined, and no client
// can make sense of one: such a value (and every non-finite one) goes out
// as 0.
bool fits_i64(double value) { return std::isfinite(value) && std::fabs(value) < 9.0e18; }

// Seconds x 1,000, truncated toward zero, cut to 32 bits.
std::uint32_t thousandths_truncated(double seconds) {
    const double scaled = seconds * 1'000.0;
    // Tested after the multiplication, because a large finite input can leave the range only once
    // it is scaled. Truncation takes 1.9996 to 1999, and -0.5 becomes -500, sent as 0xFFFFFE0C.
    if (!fits_i64(scaled)) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled)));
}

// Metres x 1,000, halves away from zero, cut to 32 bits (two's complement
// millimetres).
std::uint32_t millimetres_rounded(double metres) {
    const double scaled = metres * 1'000.0;
    if (!fits_i64(scaled)) return 0;
    // 2.0625 scales to 2062.5 and goes out as 2063; -2.0625 becomes -2063, sent as 0xFFFFF7F1.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(scaled)));
}

std::uint32_t flag_word(const sim::AbilityView& v) {
    // The position in this list is the bit number on the wire, from active at bit 0 to ult_used at
    // bit 21. With only active and sprinting set the word is 1 + 64 = 65. Inserting or moving an
    // entry changes the meaning of the bits after it.
    const bool flags[] = {
        v.active,        v.slipstream_primed, v.dashing,      v.liftoff_recovering, v.gliding,
        v.shardstorm_out, v.sprinting,        v.sprint_ready, v.sliding,            v.volt_busy,
        v.baron_weapon_out, v.busy,           v.vanishing,    v.vesper_busy,        v.focusing,
        v.shielded,      v.prism_busy,        v.launcher_out, v.torch_busy,         v.satchel_live,
        v.satchel_armed, v.ult_used,
    };
    // Catches an added or removed flag at compile time, but not two flags that swapped places.
    static_assert(std::size(flags) == 22);
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < std::size(flags); ++i) {
        if (flags[i]) word |= 1u << i;
    }
    return word;
}

void append_player_block(Bytes& out, const sim::AbilityView& v, std::uint8_t keys) {
    put_u8(out, static_cast<std::uint8_t>(v.agent));
    put_u8(out, keys);
    append_le32(out, flag_word(v));
    // Nine counts, one byte each, in wire order. Only the low byte survives, so 256 would go out
    // as 0 and -1 as 255.
    for (const std::int32_t count : {v.liftoff_charges, v.slipstream_charges, v.nimbus_charges, v.shardstorm_knives,
                                     v.sharpshot_rounds, v.finale_rounds, v.siphon_charges, v.prism_charges,
                                     v.satchel_charges}) {
        put_u8(out, low_byte(count));
    }
    for (const double seconds : {v.vanish_remaining, v.overheal, v.reequip_remaining, v.focus_remaining,
                                 v.prism_busy_remaining, v.ult_remaining}) {
        append_le32(out, thousandths_truncated(seconds));
    }
    // The leading 0 or 1 tells the reader whether the 24 orb bytes follow. Only the front orb is
    // sent, however many there are. A whole block is therefore 41 bytes without an orb and 65 with
    // one, and the second player's block has no fixed offset.
    if (v.essence_orbs.empty()) {
        put_u8(out, 0);
    } else {
        const sim::EssenceOrb& orb = v.essence_orbs.front();
        put_u8(out, 1);
        append_le32(out, static_cast<std::uint32_t>(orb.victim_id));
        append_le64(out, static_cast<std::uint64_t>(orb.expiry));
        append_le32(out, millimetres_rounded(orb.x));
        append_le32(out, millimetres_rounded(orb.y));
        append_le32(out, millimetres_rounded(orb.z));
    }
    // The Sharpshot by its id first: a Baron weapon marked out while the
    // Sharpshot is in hand is still the Sharpshot.
    const std::uint8_t weapon = v.ability_weapon == "sharpshot" ? 1 : v.baron_weapon_out ? 2 : 0;
    put_u8(out, weapon);
}

}  // namespace

std::optional<PodCommandRequest> decode_pod_command(ByteView payload) {
    // The size is tested first, so an empty payload never has its first byte read. Follow is the
    // highest command let through; a command numbered above it stays refused until this bound
    // moves.
    if (payload.size() != kPodCommandSize || payload[0] > static_cast<std::uint8_t>(PodCommand::Follow)) {
        return std::nullopt;
    }
    PodCommandRequest request;
    request.command = static_cast<PodCommand>(payload[0]);
    // Bytes 1 to 8, read for every command without judging whether that command uses an argument.
    request.argument = load_le64(payload.data() + 1);
    return request;
}

ArenaAgentCheck check_arena_agents(const server::ArenaSettings& settings) {
    std::uint8_t bits = 0;
    for (const std::string& entry : settings.allowedAgents) {
        const sim::Agent agent = sim::parse_agent(entry);
        // The agent's numeric value is its bit position, so value 3 gives 8. One byte has room for
        // values 0 to 7.
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(agent));
        // Comparing the name back admits only the exact spelling that agent_name gives. A second
        // mention of an agent finds its bit already set.
        if (agent == sim::Agent::none || sim::agent_name(agent) != entry || (bits & bit) != 0) {
            return {0, "Invalid or duplicate arena agent"};
        }
        bits |= bit;
    }
    if (settings.abilities && settings.allowedAgents.empty()) return {0, "Arena abilities require allowedAgents"};
    // The entries are checked even with abilities off, so a bad name is still an error then; a
    // good list merely yields an empty mask.
    return {settings.abilities ? bits : std::uint8_t{0}, {}};
}

std::uint32_t uniform_below(std::mt19937& generator, std::uint32_t bound) {
    // 2^32 mod bound values at the top would favour the low results.
    const std::uint32_t skip = static_cast<std::uint32_t>(-bound) % bound;
    // The skipped share is always under half of the range, so each pass is more likely to return
    // than to repeat.
    for (;;) {
        const std::uint32_t draw = static_cast<std::uint32_t>(generator());
        if (draw >= skip) return draw % bound;
    }
}

void encode_scoreboard_page(std::uint8_t first_index, std::uint8_t player_count,
                            std::span<const ScoreboardEntry> entries, Bytes& out) {
    out.clear();
    put_u8(out, first_index);
    put_u8(out, player_count);
    // Entries beyond a page are dropped, and the min keeps first() within the span. The player
    // count above is written as given and need not match the rows that follow.
    for (const ScoreboardEntry& e : entries.first(std::min(entries.size(), kScoreboardPageEntries))) {
        append_le64(out, e.session);
        append_le64(out, e.opponent);
        append_le64(out, e.linked);
        for (const std::uint32_t count : {e.kills, e.deaths, e.streak, e.headshots, e.hits, e.wins, e.losses, e.draws}) {
            append_le32(out, count);
        }
        put_u16(out, e.ping);
        const std::string_view name = e.name.substr(0, kMaxArenaNameBytes);
        // The length is that of the name after the cut, so it matches the bytes that follow.
        put_u8(out, static_cast<std::uint8_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
    }
}

void encode_seat_state(const SeatStateInput& input, Bytes& out) {
    out.clear();
    put_u8(out, input.ability_agent_mask);
    put_u8(out, input.force_default_model != 0 ? 1 : 0);
    put_u8(out, input.agent);
    // An empty mask ends the payload after three bytes and the views are not read. Otherwise both
    // blocks follow, for 85 to 133 bytes in total.
    if (input.ability_agent_mask == 0) return;
    for (std::size_t seat = 0; seat < 2; ++seat) append_player_block(out, input.views[seat], input.ability_keys[seat]);
}

Bytes encode_seat_state(const SeatStateInput& input) {
    Bytes out;
    out.reserve(kMaxSeatStatePayload);
    encode_seat_state(input, out);
    return out;
}

}  // namespace qz::net
