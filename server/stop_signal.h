#pragma once
// The process-wide stop flag of the tick loop. SIGINT (Ctrl+C on a
// terminal) and SIGTERM (a service manager, kill) both only set it; the tick
// loop reads it once at the top of every tick, so a tick that has begun
// always finishes and the server then shuts down in order.
//
// The flag is a lock-free atomic: a signal handler may touch nothing else.
// Relaxed ordering suffices, since nothing is published through it.

#include <atomic>

namespace qz::server {

static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

extern std::atomic<bool> g_stop_requested;

// Sets the stop flag; async-signal-safe.
void stop_signal_handler(int signal_number);

// Installs stop_signal_handler for SIGINT and SIGTERM. Interrupted system
// calls of other threads restart; a sleep of the tick loop returns early and
// is resumed by the loop. Raises std::runtime_error "Could not install
// signal handlers" when either fails.
void install_stop_handlers();

inline bool stop_requested() { return g_stop_requested.load(std::memory_order_relaxed); }

}  // namespace qz::server
