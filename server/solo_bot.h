#pragma once
// make_solo_bot: the bot factory the room registry is given. A room that the
// lobby creates with a bot rank seats what it returns.

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string_view>

namespace qz::net {
class DuelBot;
}

namespace qz::server {

inline const std::filesystem::path kBotRanksFile = "data/duels/bot-ranks.json";

// A DuelBot of the rank's profile (read from the rank file every time, so an
// edited file takes effect for the next room), seeded from the system's
// non-deterministic random device. A profile that cannot be loaded prints
// "Solo bot load failed: " + the reason on `errors` (standard error by
// default) and gives none: the room then goes on without a bot.
std::unique_ptr<net::DuelBot> make_solo_bot(std::string_view rank, const std::filesystem::path& ranks_file,
                                            std::ostream& errors);
std::unique_ptr<net::DuelBot> make_solo_bot(std::string_view rank);

}  // namespace qz::server
