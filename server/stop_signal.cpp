/*
 * Routes SIGINT and SIGTERM to one handler, whose single atomic store is what the tick loop polls.
 */
#include "server/stop_signal.h"

#include <csignal>
#include <stdexcept>

namespace qz::server {

std::atomic<bool> g_stop_requested{false};

void stop_signal_handler(int) { g_stop_requested.store(true, std::memory_order_relaxed); }

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = stop_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGTERM is tried only after SIGINT succeeded, so a throw can leave the SIGINT handler
    // installed.
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
        throw std::runtime_error("Could not install signal handlers");
    }
}

}  // namespace qz::server
