/*
 * Builds each diagnostic line in a local string before taking the lock, so the mutex is held only
 * for the single platform call.
 */
#include "common/log.h"

#include <mutex>
#include <string>

#include "platform/debug_output.h"

namespace qz {

std::string_view log_level_name(int level) {
    switch (level) {
        case 0: return "debug";
        case 1: return "info";
        case 2: return "warning";
        case 3: return "error";
        default: return "unknown";
    }
}

void log_message(int level, std::string_view text) {
    const std::string_view name = log_level_name(level);
    std::string line;
    // The 4 counts "[", "] " and the newline, so the appends never reallocate.
    line.reserve(name.size() + text.size() + 4);
    line += '[';
    line += name;
    line += "] ";
    line += text;
    line += '\n';
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    platform::debug_output(line);
}

}  // namespace qz
