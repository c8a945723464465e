#pragma once
// CoreSplit: a server process on a CPU of its own and the calling process's
// threads on the others, the way a load run keeps its scripted players off
// the server's core, as remote players would be. The server's threads go to
// the last CPU the calling process may use; the calling process's threads,
// and the ones they start later, to the rest. Destroying the split gives the
// calling process its CPUs back (the server keeps its own). Nothing happens
// when fewer than two CPUs are allowed or the kernel refuses the server's.

#include <sched.h>
#include <sys/types.h>

namespace qz::test {

class CoreSplit {
public:
    explicit CoreSplit(pid_t server);
    CoreSplit(const CoreSplit&) = delete;
    CoreSplit& operator=(const CoreSplit&) = delete;
    ~CoreSplit();

    // The server's CPU; -1 when the split did not happen.
    int server_cpu() const { return server_cpu_; }
    // How many CPUs the calling process keeps.
    int other_cpus() const;

private:
    cpu_set_t original_;
    int server_cpu_ = -1;
};

}  // namespace qz::test
