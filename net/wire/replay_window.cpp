#include "net/wire/replay_window.h"

namespace qz::net {

bool wire_replay_accept(ReplayWindow* window, std::uint64_t sequence) noexcept {
    if (window == nullptr || sequence == 0) {
        return false;
    }
    if (sequence > window->highest) {
        const std::uint64_t shift = sequence - window->highest;
        // A shift of 64 or more would be undefined as a C++ shift; it empties
        // the window instead.
        window->bitmap = shift < 64 ? (window->bitmap << shift) | 1u : 1u;
        window->highest = sequence;
        return true;
    }
    const std::uint64_t distance = window->highest - sequence;
    if (distance >= 64) {
        return false;
    }
    const std::uint64_t bit = std::uint64_t{1} << distance;
    if ((window->bitmap & bit) != 0) {
        return false;
    }
    window->bitmap |= bit;
    return true;
}

}  // namespace qz::net
