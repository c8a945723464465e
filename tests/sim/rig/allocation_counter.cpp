// Counts heap allocations of the rig test program (operator new replaced),
// so a test can check that a shot pose allocates nothing once warm.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "allocation_counter.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

namespace qz::sim::test {
std::uint64_t rig_allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace qz::sim::test

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
