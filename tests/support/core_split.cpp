/*
 * Splits the allowed CPUs by setting the affinity of threads found under /proc. The constructor
 * moves the server first and touches its own process after that worked; server_cpu_ records the
 * success and tells the destructor whether there is anything to undo.
 */
#include "tests/support/core_split.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qz::test {
namespace {

// Sets every thread of a process to the CPU set; false when none took it.
bool pin_threads(pid_t process, const cpu_set_t& cpus) {
    bool any = false;
    std::error_code error;
    // With the error code, a process that is gone gives an empty range, so the result is false.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", error)) {
        const auto thread = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        if (thread > 0 && ::sched_setaffinity(thread, sizeof cpus, &cpus) == 0) any = true;
    }
    return any;
}

}  // namespace

CoreSplit::CoreSplit(pid_t server) {
    CPU_ZERO(&original_);
    if (::sched_getaffinity(0, sizeof original_, &original_) != 0 || CPU_COUNT(&original_) < 2) return;
    // With CPUs 0 to 7 allowed, last ends at 7: the server gets 7 and this process 0 to 6.
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &original_)) last = cpu;
    }
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(last, &own);
    if (!pin_threads(server, own)) return;
    server_cpu_ = last;
    cpu_set_t rest = original_;
    CPU_CLR(last, &rest);
    pin_threads(::getpid(), rest);
}

CoreSplit::~CoreSplit() {
    if (server_cpu_ >= 0) pin_threads(::getpid(), original_);
}

int CoreSplit::other_cpus() const { return server_cpu_ >= 0 ? CPU_COUNT(&original_) - 1 : CPU_COUNT(&original_); }

}  // namespace qz::test
