#pragma once
// The duel record files: a history line for every finished duel round and a
// queued report for every scene flag a player raises. Tools outside the server
// read them; the server never reads them back.
//
// Files (paths relative to the working folder unless the records below are
// given others):
// - "duel-history.jsonl": one history object per line, appended; the file is
//   opened on the first finished round and kept open for the run.
// - "duel-flag-outbox/<id>.json": one flag object and one LF, complete
//   whenever it exists (it is only ever created by renaming "<id>.tmp").
// - "duel-flags.jsonl": every queued flag object, one per line, appended.
// Every object is compact JSON with its keys in sorted order; strings are
// UTF-8 without escapes of non-ASCII characters (bytes that are not UTF-8 are
// written as U+FFFD, so no input can make a writer throw). Lines end with LF.
//
// Both writers run on the tick thread inside the room registry's calls, take
// no locks and never throw for file problems: a failure is reported on the
// error stream (standard error by default) and counted, and never leaves half
// a line in a file.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/byte_string.h"
#include "net/duel_records.h"
#include "server/record_file.h"

namespace qz::server {

// The history writer's state, owned by the server loop for the whole run and
// closed after the room registry is gone.
struct DuelHistory {
    std::filesystem::path path = "duel-history.jsonl";
    RecordFile file;          // opened by the first append
    bool failed = false;      // set by the first failed open or write; stays set
    std::uint64_t lost = 0;   // history lines not written: the failed one and every later one
};

// Where the flag writer puts its files, and how many list lines it lost.
struct DuelFlagFiles {
    std::filesystem::path outbox = "duel-flag-outbox";
    std::filesystem::path list = "duel-flags.jsonl";
    std::uint64_t lost_list_lines = 0;  // "duel-flags.jsonl" lines that could not be appended
};

// The history object of the round that just ended (the state's last_result)
// with the state's score: 16 keys, seat 0 first in every array.
nlohmann::json duel_history_json(const net::Bytes16& room_id, std::string_view map,
                                 std::string_view scene_id, const net::DuelState& state);

// Appends the round's history line. Does nothing once the history has failed.
// The first failure to open or write prints "Could not append
// duel-history.jsonl" once and turns the history off for the rest of the run;
// every line from then on counts as lost.
void append_duel_history(DuelHistory& history, const net::Bytes16& room_id, std::string_view map,
                         std::string_view scene_id, const net::DuelState& state,
                         std::ostream& errors = std::cerr);

// hex_id(room) + "-" + map generation + "-" + round + "-" + seat, in decimal.
// The id names the outbox files, so a second flag of the same room,
// generation, round and seat replaces the first one's file.
std::string duel_flag_id(const net::Bytes16& room_id, const net::DuelFlag& flag);

// The flag object: 10 keys, "time" being the given Unix seconds.
nlohmann::json duel_flag_json(const net::Bytes16& room_id, std::string_view map,
                              const net::DuelFlag& flag, std::int64_t time);

// Writes the flag's outbox file and appends it to the flag list. True when the
// outbox file was written. False, silently, when the outbox folder cannot be
// created; false with "Could not queue Duel scene flag" when the ".tmp" file
// cannot be written or renamed to its ".json" name (no ".tmp" file is left).
// A list line that cannot be appended prints "Could not append
// duel-flags.jsonl" and is counted, but does not change the result.
bool queue_duel_flag(DuelFlagFiles& files, const net::Bytes16& room_id, std::string_view map,
                     const net::DuelFlag& flag, std::ostream& errors = std::cerr);

// Compact JSON text that never throws: invalid UTF-8 becomes U+FFFD.
std::string record_text(const nlohmann::json& object);

}  // namespace qz::server
