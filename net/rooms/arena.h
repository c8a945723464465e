#pragma once
// The arena: one shared room code ("ARENA") whose players each wait in a
// room of their own (a pod) and are paired into duel matches by the
// registry's tick. This header holds the arena's records (ArenaPlayer, the
// arena block that Rooms::Impl keeps once configured), its limits, and the
// two server-to-client payloads only arena players receive: the scoreboard
// page (kind 24) and the seat state (kind 29). The operations on rooms and
// seats are Rooms::Impl members (net/rooms/arena.cpp).
//
// The encoders are pure and never fail; decode_pod_command is safe for
// untrusted input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/byte_string.h"
#include "net/rooms/room.h"
#include "server/arena_settings.h"
#include "sim/abilities/ability_view.h"

namespace qz::net {

// Arena timers and limits, in ticks of 1/128 s unless named otherwise.
inline constexpr std::uint64_t kArenaMatchWaitTicks = 128;     // after a join or a split, and after a failed match
inline constexpr std::uint64_t kArenaSilenceTicks = 640;       // a player silent this long leaves
inline constexpr std::uint64_t kArenaErrorLogTicks = 7'680;    // between two "Arena pod unavailable" lines
inline constexpr std::uint64_t kScoreboardEveryTicks = 64;
// One pod command per player in this many ticks: a command builds rooms, so
// a client must not be able to make one every datagram.
inline constexpr std::uint64_t kPodCommandEveryTicks = 32;
inline constexpr std::size_t kScoreboardPageEntries = 12;
inline constexpr std::size_t kMinArenaCapacity = 2;
inline constexpr std::size_t kMaxArenaCapacity = 64;
inline constexpr std::size_t kMaxArenaMapName = 32;
inline constexpr std::size_t kMaxArenaModeName = 32;
inline constexpr std::size_t kMaxArenaNameBytes = 18;
// The mode of a pod; match rooms and bot pods play the arena's own mode.
inline constexpr std::string_view kArenaPodMode = "pvp";
// The rank of the bot a pod may ask to play.
inline constexpr std::string_view kArenaBotRank = "skilled";

// What a pod command (kind 25) asks of the player's pod.
enum class PodCommand : std::uint8_t {
    Queue = 0,   // back to a plain practice pod, waiting for a match
    PlayBot = 1,  // play a bot in the arena's mode
    Follow = 2,   // watch the match of another session
};

struct PodCommandRequest {
    PodCommand command = PodCommand::Queue;
    std::uint64_t argument = 0;  // the session to follow (command 2)
};

// The kind-25 payload: exactly 9 bytes, u8 command 0 to 2 and u64 argument
// (little-endian). Nothing for anything else.
std::optional<PodCommandRequest> decode_pod_command(ByteView payload);

// One arena player, kept from the join until the player leaves.
struct ArenaPlayer {
    std::uint64_t last_match_tick = 0;    // the join or the last split; matchmaking waits 128 ticks after it
    std::uint64_t previous_opponent = 0;  // session id; 0 = none
    std::uint32_t kills = 0;              // results won by elimination
    std::uint32_t deaths = 0;             // results lost by elimination
    std::uint32_t streak = 0;             // elimination wins in a row
    std::uint32_t headshots = 0;
    std::uint32_t hits = 0;
    std::uint32_t wins = 0;
    std::uint32_t losses = 0;
    std::uint32_t draws = 0;
    std::uint16_t ping = 0;  // milliseconds, 65,535 when larger; 0 until measured
    std::string name;        // set once by kind 27; empty until then
    std::optional<std::uint64_t> last_pod_command_tick;  // of the last pod command taken
};

// The agent mask of an arena configuration, or the text of its refusal:
// every allowedAgents entry must name an agent exactly (parse_agent and back
// through agent_name), at most once; with abilities on at least one agent
// is needed. The mask is 0 when abilities are off.
struct ArenaAgentCheck {
    std::uint8_t mask = 0;
    std::string_view error;  // empty when accepted
};
ArenaAgentCheck check_arena_agents(const server::ArenaSettings& settings);

// A uniformly distributed integer in [0, bound) from 32-bit draws, without
// modulo bias (draws in the incomplete last stretch are drawn again).
// Precondition: bound >= 1.
std::uint32_t uniform_below(std::mt19937& generator, std::uint32_t bound);

// --- Scoreboard (kind 24) ---

// One player's line on the scoreboard.
struct ScoreboardEntry {
    std::uint64_t session = 0;
    std::uint64_t opponent = 0;  // the other seat of a match room; 0 in a pod
    std::uint64_t linked = 0;    // the session the player's pod follows; 0 none
    std::uint32_t kills = 0;
    std::uint32_t deaths = 0;
    std::uint32_t streak = 0;
    std::uint32_t headshots = 0;
    std::uint32_t hits = 0;
    std::uint32_t wins = 0;
    std::uint32_t losses = 0;
    std::uint32_t draws = 0;
    std::uint16_t ping = 0;
    std::string_view name;  // at most 18 bytes are written
};

// A scoreboard page: u8 index of its first entry, u8 number of arena players,
// then each entry: u64 session, u64 opponent, u64 linked, eight u32 counts,
// u16 ping, u8 name length and the name (little-endian). With at most 12
// entries a page stays within the sealing limit. Replaces `out`.
void encode_scoreboard_page(std::uint8_t first_index, std::uint8_t player_count,
                            std::span<const ScoreboardEntry> entries, Bytes& out);

// --- Seat state (kind 29) ---

// What the seat state shows one seat.
struct SeatStateInput {
    std::uint8_t ability_agent_mask = 0;
    std::uint8_t force_default_model = 0;
    std::uint8_t agent = 0;  // the receiving seat's agent choice
    std::array<sim::AbilityView, 2> views{};  // seat 0, seat 1
    std::array<std::uint8_t, 2> ability_keys{};
};

// Largest seat-state payload: 3 + two blocks of 41 bytes and an orb each.
inline constexpr std::size_t kMaxSeatStatePayload = 133;

// The seat state: mask, forceDefaultModel, agent, and only when the mask is
// not 0 one block per seat (agent, key bits, flag word, nine counts, six
// times in thousandths, the first essence orb, the Baron weapon code).
// Non-finite times and coordinates are sent as 0. Replaces `out`.
void encode_seat_state(const SeatStateInput& input, Bytes& out);
Bytes encode_seat_state(const SeatStateInput& input);

// A waiting pod player as matchmaking sees it.
struct ArenaCandidate {
    Bytes16 room{};
    std::uint64_t session = 0;
    std::uint64_t last_match_tick = 0;
    std::uint64_t previous_opponent = 0;
};

// The arena block of Rooms::Impl, present once Rooms::configure_arena ran.
struct ArenaBlock {
    server::ArenaSettings settings;
    std::uint8_t ability_agent_mask = 0;  // bit (1 << agent) per allowed agent; 0 while abilities are off
    std::mt19937 generator;               // matchmaking's draws
    std::uint64_t next_match_tick = 0;
    std::uint64_t last_pod_error_tick = 0;  // 0 = no error logged yet
    std::uint32_t arena_generation = 0;     // highest generation given to an arena room
    std::uint64_t event_sequence_floor = 0;  // highest event sequence an arena room started from
    std::map<std::uint64_t, ArenaPlayer> players;  // by session id; no bots
    // Match rooms waiting to be split. A set, so that a match whose split
    // keeps failing is listed once however many ticks it waits, and a
    // closed room leaves it: the list stays bounded by the rooms.
    std::set<Bytes16, RoomIdLess> requeue;

    // Scratch of the arena's tick, kept so that a steady tick allocates
    // nothing once they have grown.
    std::vector<std::uint64_t> leavers;
    std::vector<Bytes16> ended_matches;
    std::vector<std::uint64_t> followers;
    std::vector<ArenaCandidate> candidates;
    std::vector<std::size_t> eligible;
    std::vector<ScoreboardEntry> scoreboard;
    Bytes page;
    Bytes seat_state;
};

}  // namespace qz::net
