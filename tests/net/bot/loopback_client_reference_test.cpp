// The loopback client against its earlier form, kept in
// loopback_client_reference.h: one random stream drives both, with lost,
// late, repeated, reordered, forged and cut snapshots, baselines the client
// never held, stale and wrapped sequence numbers, round and generation
// changes, phases outside the fight and opponents that come and go. Every
// datagram each sends and everything each shows (its counters, both snapshot
// records, the events, the own player, the opponent view at many fractions)
// must come out the same, doubles compared as bits.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "net/bot/loopback_client.h"
#include "net/byte_reader.h"
#include "net/datagram_header.h"
#include "net/datagram_seal.h"
#include "net/game_event.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "net/wire/message_kind.h"
#include "tests/net/bot/loopback_client_reference.h"
#include "tests/net/bot/scripted_server.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::ByteView;
using net::InputFrame;
using net::MessageKind;
using net::ServerSnapshot;

constexpr std::uint64_t kSession = ScriptedServer::kSessionId;
constexpr std::uint64_t kOpponent = 5;

// The server end for one client: its session key and handshake replies.
struct End {
    net::Bytes16 cookie{};
    net::Bytes16 key{};

    // Runs the handshake in the order hello, cookie, join, welcome. A failed ASSERT leaves only
    // this function, so the caller has to ask for fatal failures before it goes on.
    template <typename Client>
    void connect(Client& client, std::uint64_t now, std::uint8_t seat) {
        cookie.fill(0xC7);
        // The key depends on the client's nonce, so each client needs its own End, and what the
        // two send can be compared only after it is opened.
        key = net::session_key(client.client_nonce(), cookie, client.ticket());
        InputFrame frame;
        ASSERT_EQ(kind_of(client.next_datagram(now, frame)), net::kind_byte(MessageKind::Hello));
        client.receive(cookie_reply(client.client_nonce()), now);
        ASSERT_EQ(kind_of(client.next_datagram(now + 1, frame)), net::kind_byte(MessageKind::Join));
        client.receive(welcome(now + 1, seat), now + 1);
        ASSERT_EQ(client.state(), net::LoopbackState::Connected);
    }

    // Goes out unsealed. It repeats the client's nonce and hands over the cookie that both ends
    // put into the key.
    Bytes cookie_reply(const net::Bytes16& nonce) const {
        Bytes reply = net::make_header(MessageKind::Cookie);
        reply.insert(reply.end(), nonce.begin(), nonce.end());
        reply.insert(reply.end(), cookie.begin(), cookie.end());
        return reply;
    }

    Bytes welcome(std::uint64_t join_tick, std::uint8_t seat) const {
        Bytes payload;
        // The join tick goes out as eight bytes, lowest first: 101 is 0x65 and then seven zeros.
        for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(join_tick >> (8 * i)));
        payload.push_back(seat);
        net::append_profile(payload, net::PlayerProfile{});
        net::append_profile(payload, net::PlayerProfile{});
        // Sealed as sequence 1 of the session and acknowledging nothing.
        return net::seal_datagram(MessageKind::Welcome, net::PacketStamp{kSession, 1, 0}, payload, key);
    }

    // The stamp and payload of a move datagram, or nothing (empty or not
    // one that opens).
    std::optional<std::pair<net::PacketStamp, Bytes>> open(ByteView datagram) const {
        net::PacketStamp stamp{};
        ByteView payload;
        if (!net::open_datagram(net::kind_byte(MessageKind::Moves), datagram, key, stamp, payload)) {
            return std::nullopt;
        }
        // The payload is copied into its own buffer, so the result does not depend on how long the
        // datagram lives.
        return std::make_pair(stamp, Bytes(payload.begin(), payload.end()));
    }
};

// A snapshot payload on its way, sealed for each client as it is delivered.
struct InFlight {
    net::PacketStamp stamp{};
    // Kept unsealed because the two clients have different keys; sealing at delivery gives both
    // the same content.
    Bytes payload;
    int spoil = 0;  // 0 as sent, 1 a flipped byte after sealing, 2 the payload cut short
    // The first tick at which it may be delivered; the tick it was made in for anything not held
    // back.
    std::uint64_t due = 0;
};

Bytes seal_for(const InFlight& sent, const net::Bytes16& key, std::size_t flip) {
    Bytes payload = sent.payload;
    // Cut before sealing, so the datagram still opens and it is the snapshot decoder that meets
    // the short payload.
    if (sent.spoil == 2 && !payload.empty()) payload.pop_back();
    Bytes datagram = net::seal_datagram(MessageKind::Snapshot, sent.stamp, payload, key);
    // Changed after sealing, so the fault sits in the sealed datagram itself. The remainder keeps
    // any random number inside it, and the same number hits the same byte for both clients.
    if (sent.spoil == 1) datagram[flip % datagram.size()] ^= 0x20;
    return datagram;
}

void expect_same_view(const net::OpponentView& a, const net::OpponentView& b, std::uint64_t now, std::uint16_t f) {
    EXPECT_EQ(a.valid, b.valid) << now << " " << f;
    EXPECT_EQ(a.tick, b.tick) << now << " " << f;
    EXPECT_EQ(a.fraction, b.fraction) << now << " " << f;
    EXPECT_EQ(a.newer_sequence, b.newer_sequence) << now << " " << f;
    EXPECT_EQ(a.older_sequence, b.older_sequence) << now << " " << f;
    EXPECT_EQ(a.player_id, b.player_id) << now << " " << f;
    // Bits are stricter than ==, which takes -0.0 and 0.0 as equal, and they let two equal NaNs
    // match, which == would not.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.position.x), std::bit_cast<std::uint64_t>(b.position.x)) << now;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.position.y), std::bit_cast<std::uint64_t>(b.position.y)) << now;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.position.z), std::bit_cast<std::uint64_t>(b.position.z)) << now;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.crouch), std::bit_cast<std::uint64_t>(b.crouch)) << now;
}

// Turns a snapshot and its events into bytes, so that one comparison covers every field the
// encoder writes and no field list has to be kept here.
Bytes record_bytes(const ServerSnapshot& snapshot, const net::SnapshotEvents& events) {
    // With an empty ring and baseline 0 the snapshot is coded whole, so the bytes depend on
    // nothing sent earlier.
    static const net::SnapshotRing nothing;
    std::uint64_t written = 0;
    Bytes out = net::encode_server_snapshot(snapshot, 0, nothing, events.base_sequence, events.events, written);
    // The encoder's count goes in as well, as its low byte, so a difference there shows too.
    out.push_back(static_cast<std::uint8_t>(written));
    return out;
}

// Takes any two clients with the same accessors. It is called after every delivery and every tick,
// so a difference shows at the step that made it.
template <typename A, typename B>
void expect_same_state(const A& a, const B& b, std::uint64_t now, std::mt19937_64& rng) {
    ASSERT_EQ(a.state(), b.state()) << now;
    ASSERT_EQ(a.accepted_snapshots(), b.accepted_snapshots()) << now;
    ASSERT_EQ(a.latest_snapshot_sequence(), b.latest_snapshot_sequence()) << now;
    ASSERT_EQ(a.event_ack(), b.event_ack()) << now;
    ASSERT_EQ(a.packet_sequence(), b.packet_sequence()) << now;
    ASSERT_EQ(a.next_input_tick(), b.next_input_tick()) << now;
    ASSERT_EQ(a.pending_inputs(), b.pending_inputs()) << now;
    ASSERT_EQ(a.history_size(), b.history_size()) << now;
    ASSERT_EQ(a.batch_count(), b.batch_count()) << now;
    ASSERT_EQ(a.has_prediction(), b.has_prediction()) << now;
    ASSERT_EQ(a.profile_acknowledged(), b.profile_acknowledged()) << now;
    ASSERT_EQ(a.own_seat(), b.own_seat()) << now;
    ASSERT_EQ(a.session_id(), b.session_id()) << now;
    // Only presence is compared here; what the duel state holds is covered by the snapshot bytes
    // below.
    ASSERT_EQ(a.duel_state() == nullptr, b.duel_state() == nullptr) << now;
    ASSERT_EQ(a.latest_events().events, b.latest_events().events) << now;
    ASSERT_EQ(record_bytes(a.latest_snapshot(), a.latest_events()), record_bytes(b.latest_snapshot(), b.latest_events()))
        << now;
    ASSERT_EQ(record_bytes(a.previous_snapshot(), a.latest_events()),
              record_bytes(b.previous_snapshot(), b.latest_events()))
        << now;
    ServerSnapshot own_a;
    ServerSnapshot own_b;
    // The own player is put into an otherwise empty snapshot so that the encoder can serve as the
    // comparison for it as well.
    own_a.players[0] = a.own_state();
    own_b.players[0] = b.own_state();
    ASSERT_EQ(record_bytes(own_a, {}), record_bytes(own_b, {})) << now;
    // The ends of the 16 bit range, values next to them, a quarter, a half and one random
    // fraction. The random one comes from a generator of its own, so the number of checks never
    // shifts the stream.
    for (const std::uint16_t f : {0, 1, 127, 16'384, 32'768, 65'535, static_cast<int>(rng() & 0xFFFF)}) {
        expect_same_view(a.extrapolate_opponent(f), b.extrapolate_opponent(f), now, f);
    }
}

struct StreamShape {
    std::uint64_t seed = 1;
    std::uint64_t first_sequence = 1;  // the server's first snapshot sequence
    bool walking = false;              // a movement function that replays, rather than keep_player_state
    std::uint64_t ticks = 2'500;
};

// Drives a client and its reference through one stream; returns how many
// snapshots were accepted.
std::uint64_t compare_stream(const StreamShape& shape) {
    std::unique_ptr<net::LoopbackClient> client;
    std::unique_ptr<reference::ReferenceLoopbackClient> old;
    const auto walk = [](net::PlayerState state, const sim::PlayerInput& in) {
        state.movement.position.x += 0.01 * in.move_x;
        state.movement.velocity.z = 0.5 * in.move_y;
        return state;
    };
    if (shape.walking) {
        client = std::make_unique<net::LoopbackClient>(scripted_ticket(), walk);
        old = std::make_unique<reference::ReferenceLoopbackClient>(scripted_ticket(), walk);
    } else {
        client = net::make_loopback_client(scripted_ticket());
        old = std::make_unique<reference::ReferenceLoopbackClient>(scripted_ticket(), &net::keep_player_state);
    }
    End new_end;
    End old_end;
    new_end.connect(*client, 100, 1);
    old_end.connect(*old, 100, 1);
    if (::testing::Test::HasFatalFailure()) return 0;

    std::mt19937_64 rng(shape.seed);
    std::mt19937_64 view_rng_a(shape.seed + 1);
    // The server's memory of what it coded, by sequence, from which the encoder takes its
    // baselines.
    net::SnapshotRing ring;
    std::deque<InFlight> flying;
    std::uint64_t sequence = shape.first_sequence;
    std::uint64_t tick = 102;
    std::uint32_t round = 1;
    std::uint32_t generation = 1;
    std::uint64_t event_sequence = 0;
    // Starts with 0, meaning no baseline, so there is an entry to read even before the first
    // datagram has been opened.
    std::vector<std::uint64_t> acks{0};
    std::vector<std::uint64_t> lost;
    double opponent_x = 0;

    for (std::uint64_t now = 102; now < 102 + shape.ticks; ++now) {
        // The clients' batches.
        InputFrame frame;
        // The remainder 0 to 254 less 127 gives the full range from -127 to 127 without ever
        // reaching -128.
        frame.input.move_x = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
        frame.input.move_y = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
        frame.input.yaw = static_cast<std::uint16_t>(rng());
        if (rng() % 4 == 0) {
            frame.shot_count = static_cast<std::uint8_t>(1 + rng() % 4);
            // All four codes are filled even when fewer shots are fired, so a client that sends
            // codes beyond the count would differ from the other.
            for (std::size_t k = 0; k < 4; ++k) frame.shot_codes[k] = static_cast<std::uint16_t>(rng());
        }
        net::FrameRewinds given{};
        const bool give = rng() % 6 == 0;
        if (give) given[0] = net::ShotRewind{rng() % 3'000, static_cast<std::uint16_t>(rng()), rng() % 50, rng() % 50};
        if (rng() % 9 == 0) {
            const auto count = static_cast<std::uint32_t>(rng() % 3);
            client->set_map_change_ack(count, 1);
            old->set_map_change_ack(count, 1);
        }
        // Sending writes the input tick into the frame it is given, so each client needs its own;
        // the two ticks are compared further down.
        InputFrame frame_copy = frame;
        // The client offers its datagram as bytes or as a view. A third of the ticks take the
        // first and the rest the second, and both are held against the same reference.
        const bool as_bytes = rng() % 3 == 0;
        const Bytes sent_new = as_bytes ? client->next_datagram(now, frame, give ? &given : nullptr)
                                        : [&] {
                                              const ByteView v = client->next_datagram_view(now, frame, give ? &given : nullptr);
                                              return Bytes(v.begin(), v.end());
                                          }();
        const Bytes sent_old = old->next_datagram(now, frame_copy, give ? &given : nullptr);
        EXPECT_EQ(sent_new.empty(), sent_old.empty()) << now;
        const auto opened_new = new_end.open(sent_new);
        const auto opened_old = old_end.open(sent_old);
        EXPECT_EQ(opened_new.has_value(), opened_old.has_value()) << now;
        if (opened_new && opened_old) {
            EXPECT_EQ(opened_new->first.session_id, opened_old->first.session_id);
            EXPECT_EQ(opened_new->first.sequence, opened_old->first.sequence);
            EXPECT_EQ(opened_new->first.ack, opened_old->first.ack);
            EXPECT_EQ(opened_new->second, opened_old->second) << now;
            EXPECT_EQ(sent_new.size(), sent_old.size());
            // What the client really acknowledged steers the server's later choice of baselines,
            // so the stream answers the client as a server would.
            acks.push_back(opened_new->first.ack);
        }
        EXPECT_EQ(frame.input.tick, frame_copy.input.tick);

        // The server's snapshot of this tick, most ticks.
        if (rng() % 12 != 0) {
            const std::uint64_t step = rng() % 30;
            // Of 30 draws one keeps the tick, one jumps 2 to 21 ahead, one goes back 3 and the
            // rest add 1. From 200 that gives 200, 202 to 221, 197 or 201.
            tick = step == 0 ? tick : step == 1 ? tick + 2 + rng() % 20 : step == 2 && tick > 5 ? tick - 3 : tick + 1;
            if (rng() % 180 == 0) ++round;
            if (rng() % 400 == 0) ++generation;
            const bool duel = rng() % 25 != 0;
            ServerSnapshot snapshot = two_player_snapshot(tick, kSession, kOpponent, duel, round);
            snapshot.generation = generation;
            if (duel) {
                const std::uint64_t phase = rng() % 10;
                snapshot.duel->phase = phase == 0   ? net::DuelPhase::Freeze
                                       : phase == 1 ? net::DuelPhase::Loading
                                       : phase == 2 ? net::DuelPhase::Death
                                                    : net::DuelPhase::Fight;
                snapshot.duel->map_changes = static_cast<std::uint32_t>(rng() % 3);
                snapshot.duel->deadline = tick + rng() % 700;
            }
            // A random walk in steps of a sixteenth, at most a quarter either way. Sixteenths are
            // exact in a double, so adding them up brings in no rounding.
            opponent_x += static_cast<double>(static_cast<int>(rng() % 9) - 4) / 16.0;
            net::PlayerState& opponent = snapshot.players[0];
            // Thirds are not exact in binary and -0.0 differs from 0.0 only in its sign bit, so
            // both would reveal a change in how values are coded or computed.
            opponent.movement.position = {opponent_x, static_cast<double>(rng() % 5) / 8.0,
                                          rng() % 7 == 0 ? -0.0 : static_cast<double>(rng() % 100) / 3.0};
            opponent.movement.velocity = {static_cast<double>(rng() % 11) - 5.0, 0, 1.25};
            opponent.movement.crouch = static_cast<double>(rng() % 5) / 4.0;
            net::PlayerState& own = snapshot.players[1];
            own.movement.position = {static_cast<double>(rng() % 40) / 8.0, 0, rng() % 3 == 0 ? -0.0 : 2.0};
            own.movement.velocity.x = static_cast<double>(rng() % 3);
            own.weapon.ammo = static_cast<std::uint16_t>(rng() % 3);
            const std::uint64_t who = rng() % 40;
            if (who == 0) opponent.player_id = 0;            // the opponent's seat empty
            if (who == 1) opponent.player_id = kOpponent + 1;  // another opponent
            // The players trade slots although the welcome gave the client seat 1, so slot and
            // player id no longer agree with it.
            if (who == 2) std::swap(snapshot.players[0], snapshot.players[1]);
            if (who == 3) own.player_id = 0;                 // no own player

            // Coded against what the client acknowledged, mostly its latest,
            // now and then an older acknowledgement, nothing, or a snapshot
            // it never held.
            const std::uint64_t pick = rng() % 10;
            std::uint64_t baseline = acks.back();
            if (pick == 0) baseline = 0;
            // Up to 39 entries back, held at the oldest: with 3 entries and a draw of 10 the step
            // is 2, which lands on the 0 at the start.
            if (pick == 1) baseline = acks[acks.size() - 1 - std::min<std::size_t>(acks.size() - 1, rng() % 40)];
            if (pick == 2 && !lost.empty()) baseline = lost[rng() % lost.size()];
            std::vector<net::GameEvent> events;
            // Taken before new events raise the counter. At 7, two new events get 8 and 9 and the
            // base stays 7.
            const std::uint64_t event_base = event_sequence;
            if (rng() % 5 == 0) {
                // The bound is drawn again at each check. The first event always passes and a
                // fourth never can, so there are 1 to 3.
                for (std::uint64_t e = 0; e < 1 + rng() % 3; ++e) {
                    net::GameEvent event;
                    event.sequence = ++event_sequence;
                    event.start_tick = tick;
                    event.generation = generation;
                    event.body = net::PhaseEvent{static_cast<std::uint8_t>(rng() % 4)};
                    events.push_back(event);
                }
            }
            std::uint64_t written = 0;
            Bytes payload = net::encode_server_snapshot(snapshot, baseline, ring, event_base, events, written);
            // Stored only after the encoding, so a snapshot cannot be its own baseline. Lost ones
            // are stored too, which is what lets the server code against a snapshot the client
            // never got.
            ring.store(sequence, snapshot);
            const std::uint64_t ack = acks[acks.size() - 1 - std::min<std::size_t>(acks.size() - 1, rng() % 3)];
            // One in 60 carries a foreign session id under the right key, so it is the id alone
            // that is wrong.
            InFlight sent{net::PacketStamp{rng() % 60 == 0 ? kSession + 1 : kSession, sequence, ack}, std::move(payload),
                          0, now};
            // Sequences move on, now and then one is used twice or skipped.
            const std::uint64_t next = rng() % 40;
            // Adding 0 gives the next snapshot the same number with other content, and adding 2
            // leaves a gap.
            sequence += next == 0 ? 0 : next == 1 ? 2 : 1;
            const std::uint64_t fate = rng() % 20;
            if (fate == 0) {  // lost
                lost.push_back(sent.stamp.sequence);
                // This skips the delivery below for the whole tick, so anything already held back
                // waits for a later tick, for both clients alike.
                continue;
            }
            if (fate == 1) sent.spoil = 1;
            if (fate == 2) sent.spoil = 2;
            if (fate == 3 || fate == 4) sent.due = now + 1 + rng() % 6;  // late, maybe behind newer ones
            // The copy must be queued before the move on the next line empties the original.
            if (fate == 5) flying.push_back(sent);                       // repeated
            flying.push_back(std::move(sent));
        }

        // Deliver what is due, in the order it went out unless held back.
        for (std::size_t k = 0; k < flying.size();) {
            // k moves on only past an entry that is not due yet; erasing one brings the next into
            // its place.
            if (flying[k].due > now) {
                ++k;
                continue;
            }
            // Drawn once and used for both, as two draws would spoil different bytes in the two
            // copies.
            const std::size_t flip = static_cast<std::size_t>(rng());
            client->receive(seal_for(flying[k], new_end.key, flip), now);
            old->receive(seal_for(flying[k], old_end.key, flip), now);
            flying.erase(flying.begin() + static_cast<std::ptrdiff_t>(k));
            expect_same_state(*client, *old, now, view_rng_a);
            if (::testing::Test::HasFatalFailure()) return client->accepted_snapshots();
        }
        // Checked even when nothing arrived, because sending alone changes the packet sequence and
        // the waiting inputs.
        expect_same_state(*client, *old, now, view_rng_a);
        if (::testing::Test::HasFatalFailure()) return client->accepted_snapshots();
    }
    // Lets the tests demand a minimum, since two clients that refused everything would match as
    // well.
    return client->accepted_snapshots();
}

TEST(LoopbackClientReferenceTest, KeptStateClientMatchesOnSpoiledStreams) {
    for (const std::uint64_t seed : {3, 17, 256}) {
        const std::uint64_t accepted = compare_stream(StreamShape{seed, 1, false});
        if (HasFatalFailure()) return;
        // About 11 of 12 ticks send a snapshot, near 2'290 in 2'500 ticks, so more than 1'000
        // accepted shows that the stream still got through.
        EXPECT_GT(accepted, 1'000u) << seed;
    }
}

TEST(LoopbackClientReferenceTest, ReplayingClientMatchesOnSpoiledStreams) {
    for (const std::uint64_t seed : {5, 99}) {
        // With the walking function the own player depends on which inputs are replayed after a
        // snapshot, which a function that keeps the state could not show.
        const std::uint64_t accepted = compare_stream(StreamShape{seed, 1, true});
        if (HasFatalFailure()) return;
        EXPECT_GT(accepted, 1'000u) << seed;
    }
}

// Sequences that pass the top of their range: past the wrap every snapshot
// is stale to both, whatever it holds.
TEST(LoopbackClientReferenceTest, WrappedSequencesMatch) {
    // From UINT64_MAX - 700 there are 701 numbers left to the top. They advance by about one a
    // snapshot, and 1'200 ticks send near 1'100, so the wrap falls inside the run.
    const std::uint64_t accepted = compare_stream(StreamShape{41, UINT64_MAX - 700, false, 1'200});
    if (HasFatalFailure()) return;
    EXPECT_GT(accepted, 300u);
    // Were snapshots still taken after the wrap, the count could go on growing; with only 701
    // numbers before it, it has to stay below this.
    EXPECT_LT(accepted, 800u);
}

}  // namespace
}  // namespace qz::test
