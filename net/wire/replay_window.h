#pragma once
// The per-seat replay window: accepts each packet sequence at most once, in
// any order, within the last 64 sequences.

#include <cstdint>

namespace qz::net {

struct ReplayWindow;

// Accepts `sequence` and records it in the window, or refuses it (0, older
// than 64 behind the highest, or already seen) and leaves the window as it
// was. False for a null window.
bool wire_replay_accept(ReplayWindow* window, std::uint64_t sequence) noexcept;

// Highest sequence accepted (0 when new) and a bitmap whose bit d is set when
// sequence highest - d has been accepted. Starts at {0, 0}.
struct ReplayWindow {
    std::uint64_t highest = 0;
    std::uint64_t bitmap = 0;

    bool accept(std::uint64_t sequence) noexcept { return wire_replay_accept(this, sequence); }
};

}  // namespace qz::net
