/*
 * Turns finished duel rounds and player flags into JSON lines and stores them. A round goes
 * through duel_history_json and record_text into one file that stays open, and a failure there
 * switches the history off. A flag is written to a temporary file, renamed into the outbox and
 * then appended to a list that is opened and closed for each flag. The outbox file decides the
 * flag's result; the list is secondary.
 */
#include "server/duel_record_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "server/hex_id.h"

namespace qz::server {
namespace {

// Values widen to 64 bits here, so a negative one has to be cast to its own width first: -1 passed
// directly would become 18446744073709551615.
nlohmann::json seat_pair(std::uint64_t seat0, std::uint64_t seat1) {
    return nlohmann::json::array({seat0, seat1});
}

// Writes the whole text to a fresh or truncated file and closes it; false on
// any failure, including one that close reports.
bool write_new_file(const std::filesystem::path& path, std::string_view text) {
    int handle = -1;
    do {
        // O_CLOEXEC keeps the handle out of child processes the server starts. An open interrupted
        // by a signal is tried again.
        handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        return false;
    }
    bool ok = true;
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take less than it was given: if 300 of 500 bytes go out, the next pass
        // starts at offset 300 with 200 left. A return of 0 counts as failure, so the loop cannot
        // spin without progress.
        const ssize_t n = ::write(handle, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ok = false;
            break;
        }
    }
    // close is not retried, since the descriptor may already be released and its number reused. On
    // failure the partial file stays for the caller to remove.
    if (::close(handle) != 0) {
        ok = false;
    }
    return ok;
}

}  // namespace

std::string record_text(const nlohmann::json& object) {
    // An indent of -1 gives a single line, and line breaks inside strings are escaped, so one
    // object never spans two lines of a record file.
    return object.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json duel_history_json(const net::Bytes16& room_id, std::string_view map,
                                 std::string_view scene_id, const net::DuelState& state) {
    // Everything about the round comes from last_result, except the score, which is the state's
    // current one. The call therefore has to come before another round replaces either.
    const net::DuelResult& r = state.last_result;
    const std::string reason(net::duel_end_reason_name(r.reason));
    nlohmann::json zones = nlohmann::json::array();
    for (const net::ShotStats& stats : r.shots) {
        zones.push_back(nlohmann::json::array({static_cast<std::uint64_t>(stats.zoneHits[0]),
                                               static_cast<std::uint64_t>(stats.zoneHits[1]),
                                               static_cast<std::uint64_t>(stats.zoneHits[2])}));
    }
    return nlohmann::json{
        {"counterStrafe", nlohmann::json::array({r.shots[0].counterStrafe, r.shots[1].counterStrafe})},
        {"damageHundredths", seat_pair(r.damage[0], r.damage[1])},
        {"durationTicks", static_cast<std::uint64_t>(r.duration)},
        {"firstShotFired", nlohmann::json::array({r.shots[0].fired, r.shots[1].fired})},
        {"firstShotHit", nlohmann::json::array({r.shots[0].hit, r.shots[1].hit})},
        {"hitsByZone", std::move(zones)},
        {"map", std::string(map)},
        {"mapGeneration", static_cast<std::uint64_t>(r.mapGeneration)},
        {"outcome", reason},
        // No reaction (-1) is written as its unsigned 32-bit pattern, 4294967295,
        // which is what the tools reading the history expect.
        {"reactionTicks", seat_pair(static_cast<std::uint32_t>(r.reaction[0]),
                                    static_cast<std::uint32_t>(r.reaction[1]))},
        {"reason", reason},
        {"room", hex_id(room_id)},
        {"round", static_cast<std::uint64_t>(r.round)},
        {"score", seat_pair(state.score[0], state.score[1])},
        {"setup", std::string(scene_id)},
        {"winner", static_cast<std::uint64_t>(r.winner)},
    };
}

void append_duel_history(DuelHistory& history, const net::Bytes16& room_id, std::string_view map,
                         std::string_view scene_id, const net::DuelState& state, std::ostream& errors) {
    if (history.failed) {
        ++history.lost;
        return;
    }
    bool ok = history.file.is_open() || history.file.open(history.path);
    if (ok) {
        // Object and LF are joined first so that they reach the file in one append.
        std::string line = record_text(duel_history_json(room_id, map, scene_id, state));
        line += '\n';
        ok = history.file.append(line);
    }
    if (!ok) {
        // The history stays off for the run: one message, and no reopening of
        // a file that has just failed on every later round.
        history.failed = true;
        // If round 3 of 10 fails, this counts round 3 and the early return above counts rounds 4
        // to 10, so lost ends at 8.
        ++history.lost;
        history.file.close();
        errors << "Could not append duel-history.jsonl\n" << std::flush;
    }
}

// Generation 2, round 7, seat 1 gives the 32 hex digits followed by "-2-7-1". The dashes keep
// generation 1, round 23 apart from generation 12, round 3.
std::string duel_flag_id(const net::Bytes16& room_id, const net::DuelFlag& flag) {
    std::string id = hex_id(room_id);
    id += '-';
    id += std::to_string(flag.map_generation);
    id += '-';
    id += std::to_string(flag.round);
    id += '-';
    id += std::to_string(flag.seat);
    return id;
}

nlohmann::json duel_flag_json(const net::Bytes16& room_id, std::string_view map,
                              const net::DuelFlag& flag, std::int64_t time) {
    return nlohmann::json{
        {"id", duel_flag_id(room_id, flag)},
        {"map", std::string(map)},
        {"mapGeneration", static_cast<std::uint64_t>(flag.map_generation)},
        {"reason", std::string(net::duel_flag_reason_name(flag.reason))},
        {"room", hex_id(room_id)},
        {"round", static_cast<std::uint64_t>(flag.round)},
        {"scene", flag.scene},
        {"seat", static_cast<std::uint64_t>(flag.seat)},
        {"tick", flag.tick},
        // A clock set before 1970 is written as 0 rather than as a wrapped value.
        {"time", static_cast<std::uint64_t>(std::max<std::int64_t>(time, 0))},
    };
}

bool queue_duel_flag(DuelFlagFiles& files, const net::Bytes16& room_id, std::string_view map,
                     const net::DuelFlag& flag, std::ostream& errors) {
    const std::string id = duel_flag_id(room_id, flag);
    // Both names lie in the same folder, so the rename stays within one file system, which rename
    // requires.
    const std::filesystem::path final_path = files.outbox / (id + ".json");
    const std::filesystem::path temp_path = files.outbox / (id + ".tmp");

    std::error_code error;
    // Done for each flag, so an outbox deleted while the server runs is created again. The
    // error_code forms keep file problems from throwing.
    std::filesystem::create_directories(files.outbox, error);
    if (error || !std::filesystem::is_directory(files.outbox, error)) {
        return false;
    }

    std::string text = record_text(duel_flag_json(room_id, map, flag, unix_seconds()));
    text += '\n';

    // Readers see the ".json" name only once it is complete: it appears by
    // the rename alone, which replaces an older flag's file atomically.
    if (!write_new_file(temp_path, text) || std::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        errors << "Could not queue Duel scene flag\n" << std::flush;
        // The removal is best effort: its error is overwritten into the same variable and not
        // reported, as the flag has already failed.
        std::filesystem::remove(temp_path, error);
        return false;
    }

    RecordFile list;
    // The chain stops at the first failing step, and a failing close loses the line as well. A
    // repeated flag replaces its outbox file but adds a second line here.
    if (!list.open(files.list) || !list.append(text) || !list.close()) {
        ++files.lost_list_lines;
        errors << "Could not append duel-flags.jsonl\n" << std::flush;
    }
    return true;
}

}  // namespace qz::server
