// Fuzzes the lobby control protocol's intake: the request decoder on raw
// input, and Rooms::handle_lobby behind it. Byte 0 picks the form of the
// rest of the input:
//   0: the datagram as it is, decoded and handed to the lobby (unsigned,
//      so it must be dropped unless it is a hello);
//   1: byte 1 the kind, the rest a body, signed with the lobby secret and a
//      valid cookie, so that every request's handling is reached (several
//      records of {u8 kind, u8 length, body} in one input, with ticks
//      between them);
//   2: a sound create request built from the bytes: it must decode to the
//      fields it was built from, and with any one byte changed it must no
//      longer decode or no longer carry a valid tag.
// Every decoded request must keep within the protocol's rules; nothing may
// crash or throw, and no reply may exceed 1,024 bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/bot/bot_profile.h"
#include "net/datagram_seal.h"
#include "net/duel/map_signals.h"
#include "net/handshake_cookie.h"
#include "net/rooms/lobby_request.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "tests/support/fake_room_simulation.h"
#include "tests/support/lobby_messages.h"

using namespace qz;
using namespace qz::net;

namespace {

const Bytes kSecret(32, 0x51);
constexpr UdpEndpoint kBackend{0x0100007F, 47'000};

// The rules every decoded request keeps.
void check(const LobbyRequest& r, ByteView datagram) {
    if (!is_lobby_request_kind(r.kind)) std::abort();
    if (r.signed_bytes.size() + kLobbyTagSize != datagram.size()) std::abort();
    if (r.body.data() < datagram.data() || r.body.data() + r.body.size() > datagram.data() + datagram.size()) {
        std::abort();
    }
    const auto kind = static_cast<MessageKind>(r.kind);
    if ((kind == MessageKind::CreateRoom || kind == MessageKind::ChangeMap || kind == MessageKind::RefreshScenes) &&
        !valid_lobby_name(r.map)) {
        std::abort();
    }
    if (kind != MessageKind::CreateRoom) return;
    if (!valid_lobby_name(r.mode)) std::abort();
    if (r.freeze_override != kNoRoundOverride && r.freeze_override > kMaxFreezeOverrideTicks) std::abort();
    if (r.time_limit_override != kNoRoundOverride && r.time_limit_override > kMaxTimeLimitOverrideTicks) std::abort();
    if (!r.bot_rank.empty() && (!is_bot_rank(r.bot_rank) || !lobby_mode_allows_bot(r.mode))) std::abort();
    const bool keys = !all_zero(r.seat_keys[0]) || !all_zero(r.seat_keys[1]);
    if (keys && (all_zero(r.seat_keys[0]) || r.seat_keys[0] == r.seat_keys[1] ||
                 all_zero(r.seat_keys[1]) != !r.bot_rank.empty())) {
        std::abort();
    }
}

std::optional<LobbyRequest> decode_checked(ByteView datagram) {
    std::optional<LobbyRequest> r = decode_lobby_request(datagram);
    if (r) check(*r, datagram);
    return r;
}

// A name of the protocol's alphabet from the bytes.
std::string name_from(const std::uint8_t*& in, const std::uint8_t* end) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    const std::size_t length = in < end ? 1 + *in++ % 32 : 1;
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name.push_back(kAlphabet[(in < end ? *in++ : i) % 64]);
    return name;
}

std::uint32_t u32_from(const std::uint8_t*& in, const std::uint8_t* end) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4 && in < end; ++i) value |= static_cast<std::uint32_t>(*in++) << (8 * i);
    return value;
}

void round_trip(const std::uint8_t* in, const std::uint8_t* end) {
    test::LobbyCreate c;
    c.map = name_from(in, end);
    c.mode = in < end && (*in++ & 1) ? "duels-" + name_from(in, end).substr(0, 26) : "pvp";
    const std::uint32_t freeze = u32_from(in, end);
    c.freeze = freeze % 2 ? kNoRoundOverride : freeze % (kMaxFreezeOverrideTicks + 1);
    const std::uint32_t limit = u32_from(in, end);
    c.time_limit = limit % 2 ? kNoRoundOverride : limit % (kMaxTimeLimitOverrideTicks + 1);
    const std::uint8_t options = in < end ? *in++ : 0;
    const bool bot = (options & 1) && c.mode != "pvp";
    if (bot) c.bot_rank = options & 2 ? "legend" : "rookie";
    if (options & 4) {
        std::array<Bytes16, 2> keys{};
        keys[0].fill(0x11);
        if (!bot) keys[1].fill(0x22);
        if (in < end) keys[0][0] = *in++;
        c.seat_keys = keys;
    }
    Bytes16 id{};
    Bytes16 cookie{};
    id[0] = in < end ? *in++ : 0;
    const Bytes datagram =
        test::signed_lobby_request(kSecret, MessageKind::CreateRoom, id, cookie, test::create_room_body(c));
    const std::optional<LobbyRequest> r = decode_checked(datagram);
    if (!r) std::abort();
    if (r->map != c.map || r->mode != c.mode || r->freeze_override != c.freeze ||
        r->time_limit_override != c.time_limit || r->bot_rank != c.bot_rank || r->request_id != id) {
        std::abort();
    }
    if (c.seat_keys && r->seat_keys != *c.seat_keys) std::abort();
    if (!tags_equal(r->tag, mac16(kSecret, r->signed_bytes))) std::abort();

    // One byte changed anywhere: refused, or at least not signed any more.
    const std::size_t at = in < end ? *in++ % datagram.size() : 0;
    Bytes corrupt = datagram;
    corrupt[at] ^= static_cast<std::uint8_t>(in < end && *in != 0 ? *in : 0x01);
    if (const std::optional<LobbyRequest> c2 = decode_checked(corrupt)) {
        if (tags_equal(c2->tag, mac16(kSecret, c2->signed_bytes))) std::abort();
    }
}

std::unique_ptr<RoomSimulation> fake_room(std::string_view map, std::string_view mode) {
    if (map.starts_with("l")) throw MapLoading{};
    if (map.starts_with("b")) throw MapBusy{};
    if (map.starts_with("n")) throw NoPlayableScenes{};
    if (map.starts_with("x")) return nullptr;
    auto sim = std::make_unique<test::FakeRoomSimulation>(mode != "pvp");
    sim->record = false;
    return sim;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const ByteView rest(data + 1, size - 1);
    const SendFunction send = [](UdpEndpoint, ByteView bytes) {
        if (bytes.size() > 1'024) std::abort();
    };

    switch (data[0] % 3) {
        case 0: {
            decode_checked(rest);
            Rooms rooms(2, kSecret, fake_room, 0, nullptr, nullptr, nullptr);
            rooms.handle_lobby(kBackend, rest, 600, send);
            return 0;
        }
        case 1: {
            Rooms rooms(2, kSecret, fake_room, 0, nullptr, [](std::string_view) { return true; }, nullptr);
            std::uint64_t now = 600;
            std::uint8_t request = 0;
            for (std::size_t at = 0; at + 2 <= rest.size();) {
                const std::uint8_t kind = rest[at];
                const std::size_t length = std::min<std::size_t>(rest[at + 1], rest.size() - at - 2);
                const ByteView body = rest.subspan(at + 2, length);
                at += 2 + length;
                if (kind == 0xFF) {
                    now += 1 + length * 64;
                    rooms.step(now, send);
                    continue;
                }
                Bytes16 id{};
                id[0] = static_cast<std::uint8_t>(request++ % 4);  // some ids come again
                const Bytes16 cookie = make_cookie(rooms.impl().cookie_secret, kBackend, id, now,
                                                   kind_byte(MessageKind::LobbyHello));
                const Bytes datagram = test::signed_lobby_request(kSecret, kind, id, cookie, body);
                if (datagram.size() > 1'024) continue;
                decode_checked(datagram);
                rooms.handle_lobby(kBackend, datagram, now, send);
            }
            return 0;
        }
        default:
            round_trip(rest.data(), rest.data() + rest.size());
            return 0;
    }
}
