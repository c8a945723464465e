/*
 * Loads the rank's profile and wraps it in a newly seeded bot, turning any standard exception on
 * the way into one line on the error stream and a null pointer, so callers must test the result.
 */
#include "server/solo_bot.h"

#include <exception>
#include <iostream>
#include <random>

#include "net/bot/bot_profile.h"
#include "net/bot/duel_bot.h"

namespace qz::server {

std::unique_ptr<net::DuelBot> make_solo_bot(std::string_view rank, const std::filesystem::path& ranks_file,
                                            std::ostream& errors) {
    try {
        const net::BotProfile profile = net::load_bot_profile(rank, ranks_file);
        // Kept inside the try because the random device can throw as well.
        std::random_device entropy;
        return std::make_unique<net::DuelBot>(profile, static_cast<std::uint32_t>(entropy()));
    } catch (const std::exception& error) {
        errors << "Solo bot load failed: " << error.what() << '\n' << std::flush;
        return nullptr;
    }
}

std::unique_ptr<net::DuelBot> make_solo_bot(std::string_view rank) {
    return make_solo_bot(rank, kBotRanksFile, std::cerr);
}

}  // namespace qz::server
