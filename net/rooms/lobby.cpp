// Rooms::handle_lobby: the lobby control protocol's checks, the eight
// request kinds, the reply cache and the replies.
#include "net/rooms/lobby.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "net/bot/duel_bot.h"
#include "net/datagram_seal.h"
#include "net/duel/duel_rules.h"
#include "net/duel/map_signals.h"
#include "net/handshake_cookie.h"
#include "net/rooms/join.h"
#include "net/rooms/lobby_request.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms_impl.h"
#include "net/wire/message_kind.h"
#include "server/hex_id.h"

namespace qz::net {
namespace {

using nlohmann::json;

// Answers the lobby's control requests over single datagrams. The handler replies to a hello with
// a cookie; any other request must decode, carry a cookie valid for its sender and a matching tag,
// and is then run by a short-lived call object that picks the method for its kind. Requests that
// create or change something go through a reply cache keyed by request id, so that a repeated
// datagram gets the first answer instead of a second effect. Queries skip the cache and read the
// current rooms, then the recently closed ones where they apply. Room code that may throw runs
// under a guard that can close the room, so a room is looked up again afterwards.
constexpr int kLogError = 3;
constexpr std::uint8_t kLobbyHello = kind_byte(MessageKind::LobbyHello);
constexpr std::uint64_t kLobbyReplyTicks = 1'024;
constexpr std::uint32_t kNoDeadline = 0xFFFF'FFFF;
// Taken off the datagram limit when the room list is measured, so it has to match the layout that
// make_lobby_reply produces.
constexpr std::size_t kReplyOverhead = 4 + 16 + kLobbyTagSize;  // header, request id, tag

// The create-failure codes of kind 19.
constexpr std::uint8_t kNoPlayableScenesCode = 1;
constexpr std::uint8_t kMapBusyCode = 2;
constexpr std::uint8_t kRulesetMissingCode = 3;

// Compact, with any text that is not UTF-8 replaced rather than thrown on:
// names come from content and scene files.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::uint64_t count_lobby_rooms(const Rooms::Impl& impl) {
    // The arena is left out, so it does not use up a place under the room limit.
    return static_cast<std::uint64_t>(std::count_if(impl.rooms.begin(), impl.rooms.end(),
                                                    [](const auto& entry) { return !entry.second->arena; }));
}

// The arena's list entry while an arena is configured, which also makes the
// reserved "ARENA" id one that a lookup finds.
std::optional<json> configured_arena_entry(const Rooms::Impl& impl) {
    if (!impl.arena) return std::nullopt;
    return arena_room_entry(impl.arena->settings, impl.arena->players.size());
}

// One verified request on its way through the handler.
class LobbyCall {
public:
    // Keeps references to the request and the send function, so the object must not outlive the
    // handler call that made it.
    LobbyCall(Rooms::Impl& impl, const LobbyRequest& request, UdpEndpoint sender, std::uint64_t now,
              const SendFunction& send)
        : impl_(impl), request_(request), sender_(sender), now_(now), send_(send) {}

    void run() {
        switch (static_cast<MessageKind>(request_.kind)) {
            case MessageKind::CreateRoom:
                create_room();
                return;
            case MessageKind::FindRoom:
                find_room();
                return;
            case MessageKind::RoomStatus:
                // Asking for the status and finishing the room share one method and one reply; the
                // flag alone makes the difference.
                room_status(false);
                return;
            case MessageKind::FinishRoom:
                room_status(true);
                return;
            case MessageKind::ChangeMap:
            case MessageKind::RefreshScenes:
                change_map_or_refresh();
                return;
            case MessageKind::GetResult:
                result();
                return;
            case MessageKind::ListRooms:
                list_rooms();
                return;
            default:
                return;
        }
    }

private:
    Rooms::Impl& impl_;
    const LobbyRequest& request_;
    UdpEndpoint sender_;
    std::uint64_t now_;
    const SendFunction& send_;

    void answer(MessageKind kind, ByteView body) const {
        const Bytes reply = make_lobby_reply(impl_.lobby_key, kind_byte(kind), request_.request_id, body);
        // A reply that could not be built or is too long for a datagram is dropped, and the client
        // hears nothing.
        if (reply.empty() || reply.size() > kWireMaxDatagram) return;
        send_(sender_, reply);
    }

    void answer_id(MessageKind kind, const Bytes16& id) const { answer(kind, id); }

    void answer_create(const Bytes16& room_id, std::uint8_t code) const {
        // Code 0 is not proof of success. A refusal without a code of its own also goes out as
        // RoomCreated, carrying the zero id.
        if (code != 0) {
            const std::array<std::uint8_t, 1> body{code};
            answer(MessageKind::CreateFailed, body);
        } else {
            answer_id(MessageKind::RoomCreated, room_id);
        }
    }

    // --- The reply cache ---

    // What identifies a request beyond its id: its kind and its body. The
    // cookie is left out, since a repeat may carry a newer one.
    Bytes16 body_digest() const {
        Bytes message;
        message.reserve(1 + request_.body.size());
        // With the kind in front, equal bodies sent under two kinds give different digests.
        message.push_back(request_.kind);
        message.insert(message.end(), request_.body.begin(), request_.body.end());
        return mac16(impl_.lobby_key, message);
    }

    // Miss means do the work, Hit means send the stored answer again, and Refused means stay
    // silent.
    enum class Cached { Miss, Hit, Refused };

    // Drops expired entries, then looks the request id up.
    Cached probe_cache(const Bytes16& digest, CachedLobbyReply& hit) const {
        // An entry stored at tick 5000 expires at 6024 and is gone for a lookup at that very tick.
        // A hit does not renew it. Sweeping here also makes room before cache_full is asked.
        std::erase_if(impl_.lobby_replies, [&](const auto& entry) { return entry.second.expiry_tick <= now_; });
        const auto found = impl_.lobby_replies.find(request_.request_id);
        if (found == impl_.lobby_replies.end()) return Cached::Miss;
        // A request id used again for a different request gets neither the old answer nor a new
        // one.
        if (found->second.kind != request_.kind || !tags_equal(found->second.body_digest, digest)) {
            return Cached::Refused;
        }
        hit = found->second;
        return Cached::Hit;
    }

    void remember(const Bytes16& answer, std::uint8_t code, const Bytes16& digest) const {
        // Stores the id and code rather than the finished datagram, so a hit builds its reply
        // anew.
        impl_.lobby_replies[request_.request_id] =
            CachedLobbyReply{now_ + kLobbyReplyTicks, answer, code, request_.kind, digest};
    }

    bool cache_full() const { return impl_.lobby_replies.size() >= kMaxLobbyReplies; }

    // --- Kind 10 ---

    void create_room() {
        const Bytes16 digest = body_digest();
        CachedLobbyReply hit;
        switch (probe_cache(digest, hit)) {
            case Cached::Refused:
                return;
            case Cached::Hit:
                answer_create(hit.answer, hit.error_code);
                return;
            case Cached::Miss:
                break;
        }
        // Tested after the lookup, so repeats are still served from a full cache. New work is
        // refused, since a room whose answer could not be remembered would be created again by a
        // repeat. The refusal itself is not cached, and a later try may succeed.
        if (cache_full()) {
            answer_create(Bytes16{}, 0);
            return;
        }

        Bytes16 room_id{};
        std::uint8_t code = 0;
        const bool wants_bot = !request_.bot_rank.empty();
        // When the limit is reached or no bot can be made, the zero id with code 0 is cached like
        // any other outcome. The same request id then gets that refusal until the entry expires,
        // even if a place becomes free.
        if (count_lobby_rooms(impl_) < impl_.room_limit && (!wants_bot || impl_.make_bot)) {
            std::unique_ptr<RoomSimulation> simulation;
            try {
                // The specific catches have to stay ahead of the general ones, which would
                // otherwise take their exceptions and lose the code sent to the client.
                simulation = impl_.make_room(request_.map, request_.mode);
            } catch (const MapLoading&) {
                return;  // neither answered nor cached: the repeat is handled afresh
            } catch (const NoPlayableScenes&) {
                code = kNoPlayableScenesCode;
            } catch (const MapBusy&) {
                code = kMapBusyCode;
            } catch (const RulesetMissing& missing) {
                code = kRulesetMissingCode;
                log_message(kLogError, missing.what());
            } catch (const std::exception& error) {
                log_failure(error.what());
            } catch (...) {
                log_failure("unknown error");
            }
            // Still null after a caught failure, which leaves the zero id in place.
            if (simulation) room_id = install(std::move(simulation));
        }
        // Failures are remembered too, so a repeat does not build the simulation a second time.
        remember(room_id, code, digest);
        answer_create(room_id, code);
    }

    // The timing, the bot and the room itself; the zero id when any of them
    // is refused or fails.
    Bytes16 install(std::unique_ptr<RoomSimulation> simulation) {
        try {
            RoundTiming timing;
            // kNoRoundOverride leaves the default that RoundTiming starts with. The two spans are
            // overridden independently.
            if (request_.freeze_override != kNoRoundOverride) timing.freeze = request_.freeze_override;
            if (request_.time_limit_override != kNoRoundOverride) timing.fight = request_.time_limit_override;
            // Timing and bot are settled before create_room, so a refusal here only discards the
            // simulation and leaves no room behind.
            if (!simulation->set_round_timing(timing)) return {};
            std::unique_ptr<DuelBot> bot;
            if (!request_.bot_rank.empty()) {
                bot = impl_.make_bot(request_.bot_rank);
                if (!bot) return {};
                simulation->set_solo(true);
            }
            Room* room =
                impl_.create_room(std::move(simulation), request_.map, request_.mode, request_.seat_keys, now_);
            // The room takes ownership of the bot, which it can do only once it exists.
            room->bot = std::move(bot);
            return room->id;
        } catch (const std::exception& error) {
            log_failure(error.what());
        } catch (...) {
            log_failure("unknown error");
        }
        return {};
    }

    void log_failure(std::string_view what) const {
        log_message(kLogError, "Room creation failed for map " + request_.map + " and mode " + request_.mode + ": " +
                                   std::string(what));
    }

    // --- Kind 12 ---

    void find_room() const {
        Bytes16 answer{};
        const Room* room = impl_.find_room(request_.room_id);
        // A live room is tried first. The arena id is also answered while an arena is merely
        // configured, whatever the lookup found.
        if (room != nullptr && !room->finished()) {
            answer = room->id;
        } else if (request_.room_id == kArenaRoomId && configured_arena_entry(impl_)) {
            answer = kArenaRoomId;
        }
        answer_id(MessageKind::RoomAnswer, answer);
    }

    // --- Kinds 14, 16 and 20 ---

    // The room (finished rooms included) after an optional finish and the
    // collection of its results; null for an unknown room. A simulation or
    // hook that throws closes the room (guard_room), which then answers as a
    // finished one.
    Room* settled_room(bool finish) const {
        Room* room = impl_.find_room(request_.room_id);
        if (room == nullptr) return nullptr;
        // Copied because the guard may close the room and leave the pointer dangling. For the same
        // reason the end of this method searches by id instead of returning the earlier pointer.
        const Bytes16 id = room->id;
        impl_.guard_room(id, now_, [&] {
            // Finishing comes before collecting, so that results the finish produces are part of
            // the same answer.
            if (finish) room->finish(now_);
            room->collect_results(impl_.on_duel_state);
        });
        return impl_.find_room(id);
    }

    void room_status(bool finish) const {
        Bytes body;
        // 1 live flag, 4 for the map generation, 24 for six tallies, 4 for the result count and 4
        // for the remaining ticks. All three branches below fill exactly these 37 bytes.
        body.reserve(37);
        const auto put_tallies = [&](const std::array<SeatTally, 2>& tallies) {
            for (const SeatTally& seat : tallies) {
                append_le32(body, seat.wins);
                append_le32(body, seat.losses);
                append_le32(body, seat.draws);
            }
        };
        if (const Room* room = settled_room(finish)) {
            const bool live = !room->finished();
            body.push_back(live ? 1 : 0);
            append_le32(body, room->map_generation);
            put_tallies(room->results_per_seat);
            append_le32(body, static_cast<std::uint32_t>(room->results.size()));
            std::uint32_t until = kNoDeadline;
            if (const std::optional<std::uint64_t> deadline = room->deadline(); live && deadline) {
                // Ticks left, not an absolute tick: a deadline of 5000 seen at 4872 gives 128, and
                // one already passed gives 0. The cap one below kNoDeadline keeps a very distant
                // deadline from reading as none.
                until = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(*deadline > now_ ? *deadline - now_ : 0, kNoDeadline - 1));
            }
            append_le32(body, until);
        } else if (const RecentRoom* recent = impl_.find_recent_room(request_.room_id)) {
            // A room found only among the recent ones is reported as not live, with its last
            // tallies and no deadline.
            body.push_back(0);
            append_le32(body, recent->map_generation);
            put_tallies(recent->results_per_seat);
            append_le32(body, static_cast<std::uint32_t>(recent->results.size()));
            append_le32(body, kNoDeadline);
        } else {
            // An unknown room gets the same layout: 33 zero bytes, then the no-deadline mark.
            body.assign(1 + 4 + 6 * 4 + 4, 0);
            append_le32(body, kNoDeadline);
        }
        answer(MessageKind::RoomStatusReply, body);
    }

    void result() const {
        const std::vector<DuelResult>* results = nullptr;
        // Goes through settled_room so that results still waiting in the simulation are collected
        // before the index is compared.
        if (const Room* room = settled_room(false)) {
            results = &room->results;
        } else if (const RecentRoom* recent = impl_.find_recent_room(request_.room_id)) {
            results = &recent->results;
        }
        // The index counts from 0, so with three results index 3 is already past the end. That
        // case and an unknown room both answer with the JSON text null.
        const std::string text = results != nullptr && request_.result_index < results->size()
                                     ? compact(duel_result_json((*results)[request_.result_index]))
                                     : std::string("null");
        answer(MessageKind::ResultReply, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    // --- Kinds 17 and 18 ---

    void change_map_or_refresh() {
        const Bytes16 digest = body_digest();
        CachedLobbyReply hit;
        switch (probe_cache(digest, hit)) {
            case Cached::Refused:
                return;
            case Cached::Hit:
                answer_id(MessageKind::RoomAnswer, hit.answer);
                return;
            case Cached::Miss:
                break;
        }
        Bytes16 answer{};
        // As in create_room, a full cache means no work, a zero answer and nothing remembered.
        if (!cache_full()) {
            if (request_.kind == kind_byte(MessageKind::ChangeMap)) {
                Room* room = impl_.find_room(request_.room_id);
                if (room != nullptr && !room->finished()) {
                    // Copied for use inside the guard, which may close the room. The answer stays
                    // zero when the simulation declines the map or throws.
                    const Bytes16 id = room->id;
                    impl_.guard_room(id, now_, [&] {
                        if (room->simulation->request_map(request_.map)) answer = id;
                    });
                }
            } else if (impl_.on_scene_refresh_request) {
                try {
                    // A refresh concerns a map and not a room, so success is acknowledged with the
                    // request's own id.
                    if (impl_.on_scene_refresh_request(request_.map)) answer = request_.request_id;
                } catch (const std::exception& error) {
                    // The zero answer is cached below, so a repeat of this request does not call
                    // the hook again before the entry expires.
                    log_message(kLogError, "Scene refresh request failed for map " + request_.map + ": " + error.what());
                }
            }
            remember(answer, 0, digest);
        }
        answer_id(MessageKind::RoomAnswer, answer);
    }

    // --- Kind 22 ---

    void list_rooms() const {
        // The array is joined by hand so that its exact length is known before each room is added.
        std::string text = "[";
        std::size_t entries = 0;
        const auto append = [&](const std::string& entry) {
            if (entries++ != 0) text += ',';
            text += entry;
        };
        // Placed first, so that the cut below falls on the other rooms.
        if (const std::optional<json> arena = configured_arena_entry(impl_)) append(compact(*arena));
        for (const auto& [id, held] : impl_.rooms) {
            // The arena is already listed by the entry above and must not appear twice.
            if (held->arena) continue;
            const std::string entry = compact(lobby_room_entry(*held, now_));
            // The array with this entry and its closing bracket must fit.
            const std::size_t length = text.size() + (entries != 0 ? 1 : 0) + entry.size() + 1;
            // With 100-byte entries the first gives 1 + 0 + 100 + 1 = 102 bytes and the second 101
            // + 1 + 100 + 1 = 203. The loop stops at the first entry that does not fit, without
            // trying shorter ones after it, and the reply does not say that it was cut.
            if (kReplyOverhead + length > kWireMaxDatagram) break;
            append(entry);
        }
        text += ']';
        answer(MessageKind::RoomList, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
};

}  // namespace

json lobby_room_entry(const Room& room, std::uint64_t now) {
    std::uint64_t humans = 0;
    std::uint64_t bots = 0;
    if (room.has_bot()) {
        // In a bot room only seat 0 counts as human. The bot is counted by bot_client, not by
        // whether seat 1 is occupied.
        humans = room.seats[0].occupied() ? 1 : 0;
        bots = room.bot_client ? 1 : 0;
    } else {
        humans = static_cast<std::uint64_t>(room.seats[0].occupied()) + static_cast<std::uint64_t>(room.seats[1].occupied());
    }
    // The age is whole seconds at 128 ticks each: 1,000 ticks give 7. A creation tick later than
    // now gives 0 instead of wrapping.
    return json{{"id", server::hex_id(room.id)},
                {"map", room.map},
                {"mode", room.mode},
                {"humans", humans},
                {"bots", bots},
                {"ageSeconds", (now >= room.created_tick ? now - room.created_tick : 0) / 128}};
}

json arena_room_entry(const server::ArenaSettings& arena, std::uint64_t players) {
    // Mode, bots and age are constants here; the player count comes from the caller and the rest
    // from the settings.
    return json{{"id", server::hex_id(kArenaRoomId)},
                {"map", arena.map},
                {"mode", "arena"},
                {"gameUdpVersion", "QZ20"},
                {"weapon", arena.weapon},
                {"humans", players},
                {"capacity", arena.capacity},
                {"abilities", arena.abilities},
                {"allowedAgents", arena.allowedAgents},
                {"forceDefaultModel", arena.forceDefaultModel},
                {"bots", 0},
                {"ageSeconds", 0}};
}

void Rooms::handle_lobby(UdpEndpoint sender, ByteView datagram, std::uint64_t now, const SendFunction& send) {
    impl_->handle_lobby(sender, datagram, now, send);
}

void Rooms::Impl::handle_lobby(UdpEndpoint sender, ByteView datagram, std::uint64_t now, const SendFunction& send) {
    // Without a lobby secret the whole protocol stays silent, the hello included.
    if (lobby_secret.empty()) return;
    ByteReader reader(datagram);
    const std::optional<std::uint8_t> kind = reader.read_header();
    if (!kind) return;
    // Handled ahead of the request decoder, because a client asking for its cookie cannot present
    // one yet.
    if (*kind == kLobbyHello) {
        send_cookie_reply(cookie_secret, sender, *kind, reader, now, send);
        return;
    }
    const std::optional<LobbyRequest> request = decode_lobby_request(datagram);
    if (!request) return;
    Bytes32 nonce_and_cookie{};
    // The request id takes the place of the hello's nonce. A client must therefore send its hello
    // with the id it means to use, and the cookie covers that id only.
    std::copy(request->request_id.begin(), request->request_id.end(), nonce_and_cookie.begin());
    std::copy(request->cookie.begin(), request->cookie.end(), nonce_and_cookie.begin() + 16);
    if (!verify_cookie(cookie_secret, sender, nonce_and_cookie, now, kLobbyHello)) return;
    // Cookie and tag must both hold before the call runs, since its methods act on the request
    // without checking them again.
    if (!tags_equal(request->tag, mac16(lobby_key, request->signed_bytes))) return;
    LobbyCall(*this, *request, sender, now, send).run();
}

}  // namespace qz::net
