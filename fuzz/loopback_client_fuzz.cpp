// Fuzzes the loopback client's intake: a client that holds a cookie takes a
// stream of datagrams, raw or sealed with its session key (so that the
// welcome and snapshot payloads, sequences and acknowledgements are reached,
// not only the tag check), and well-formed snapshots with one byte changed,
// interleaved with the ticks on which it sends. Nothing may crash or throw,
// its queues stay within their bounds, and every batch it sends decodes.
//
// Input: records of {u8 op, u8 length, length bytes}. op % 7: 0 raw; 1 a
// sealed welcome with the bytes as payload; 2 the proper welcome; 3 a sealed
// snapshot (bytes 0-1 the sequence step, byte 2 the acknowledgement, the rest
// the payload); 4 an encoded snapshot of both players (fields from the
// bytes) against a baseline the server holds, one byte then changed; 5 a
// send tick (byte 0 the ticks to advance); 6 the opponent view at a fraction.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net/bot/loopback_client.h"
#include "net/byte_reader.h"
#include "net/datagram_header.h"
#include "net/datagram_seal.h"
#include "net/move_batch.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "net/wire/message_kind.h"

using namespace qz;
using namespace qz::net;

namespace {

constexpr std::uint64_t kSession = 9;

void require(bool condition) {
    if (!condition) std::abort();
}

double field(const std::uint8_t* bytes, std::size_t size, std::size_t at) {
    return at < size ? (static_cast<double>(bytes[at]) - 128.0) * 0.25 : 0.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RoomTicket ticket;
    ticket.room_id.fill(1);
    ticket.ticket_id.fill(2);
    ticket.expiry = 100;
    ticket.room_token.fill(3);
    auto client = make_loopback_client(ticket);
    auto server_ring = std::make_unique<SnapshotRing>();

    std::uint64_t now = 1;
    InputFrame frame;
    (void)client->next_datagram(now, frame);  // the hello
    Bytes16 cookie{};
    cookie.fill(0x5C);
    Bytes reply = make_header(MessageKind::Cookie);
    reply.insert(reply.end(), client->client_nonce().begin(), client->client_nonce().end());
    reply.insert(reply.end(), cookie.begin(), cookie.end());
    client->receive(reply, now);
    const Bytes16 key = session_key(client->client_nonce(), cookie, ticket);

    std::uint64_t sequence = 1;
    std::uint64_t server_tick = 0;
    std::uint64_t stored = 0;  // the last sequence the server ring holds
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t op = data[at] % 7;
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::uint8_t* bytes = data + at + 2;
        at += 2 + length;
        const ByteView body(bytes, length);

        switch (op) {
            case 0:
                client->receive(body, now);
                break;
            case 1:
                client->receive(seal_datagram(MessageKind::Welcome, PacketStamp{kSession, 1, 0}, body, key), now);
                break;
            case 2: {
                Bytes payload;
                for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
                payload.push_back(length > 0 ? bytes[0] % 2 : 1);
                append_profile(payload, PlayerProfile{});
                append_profile(payload, PlayerProfile{});
                client->receive(seal_datagram(MessageKind::Welcome, PacketStamp{kSession, 1, 0}, payload, key), now);
                break;
            }
            case 3: {
                if (length < 3) break;
                sequence += static_cast<std::uint64_t>(bytes[0] | (bytes[1] << 8)) % 300;
                client->receive(seal_datagram(MessageKind::Snapshot, PacketStamp{kSession, sequence, bytes[2]},
                                              body.subspan(3), key),
                                now);
                break;
            }
            case 4: {
                ServerSnapshot snapshot;
                server_tick += 1 + (length > 0 ? bytes[0] % 4 : 0);
                snapshot.tick = server_tick;
                snapshot.players[0].player_id = length > 1 ? bytes[1] % 3 : 0;
                snapshot.players[1].player_id = kSession;
                snapshot.players[0].movement.position = {field(bytes, length, 2), field(bytes, length, 3),
                                                         field(bytes, length, 4)};
                snapshot.players[0].movement.velocity = {field(bytes, length, 5), 0, field(bytes, length, 6)};
                snapshot.players[1].movement.position.x = field(bytes, length, 7);
                snapshot.generation = length > 8 ? bytes[8] % 2 : 0;
                if (length > 9 && bytes[9] % 2 == 1) {
                    snapshot.duel.emplace();
                    snapshot.duel->phase = static_cast<DuelPhase>(bytes[9] % 8);
                    snapshot.duel->round = length > 10 ? bytes[10] % 3 : 0;
                    snapshot.duel->map_changes = 1;
                }
                std::uint64_t written = 0;
                const Bytes payload = encode_server_snapshot(snapshot, stored, *server_ring, 0, {}, written);
                require(!payload.empty());
                server_ring->store(++sequence, snapshot);
                stored = sequence;
                Bytes sealed_payload = payload;
                if (length > 12) sealed_payload[bytes[11] % sealed_payload.size()] ^= bytes[12];
                const std::uint64_t ack = length > 0 ? bytes[0] : 0;
                client->receive(
                    seal_datagram(MessageKind::Snapshot, PacketStamp{kSession, sequence, ack}, sealed_payload, key),
                    now);
                break;
            }
            case 5: {
                now += length > 0 ? bytes[0] % 8 : 1;
                InputFrame sent;
                sent.input.move_x = length > 1 ? static_cast<std::int8_t>(bytes[1] % 255 - 127) : 0;
                sent.shot_count = length > 2 ? bytes[2] % 5 : 0;
                client->set_map_change_ack(1, 1);
                const Bytes datagram = client->next_datagram(now, sent);
                if (client->state() == LoopbackState::Connected && !datagram.empty()) {
                    PacketStamp stamp{};
                    ByteView payload;
                    require(open_datagram(kind_byte(MessageKind::Moves), datagram, key, stamp, payload));
                    ByteReader reader(payload);
                    require(decode_move_batch(reader).has_value());
                }
                break;
            }
            case 6: {
                const std::uint16_t fraction = length > 1 ? static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)) : 0;
                const OpponentView view = client->extrapolate_opponent(fraction);
                if (view.valid) require(std::isfinite(view.position.x) && std::isfinite(view.crouch));
                break;
            }
            default:
                break;
        }
        require(client->pending_inputs() <= LoopbackClient::kMaxPendingInputs);
        require(client->history_size() <= LoopbackClient::kHistorySize);
        require(client->batch_count() <= 4);
    }
    return 0;
}
