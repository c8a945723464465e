#pragma once
// Counts the heap allocations of the whole program, so a test or a benchmark
// can check that a tick or a warm query allocates nothing. Include it from
// exactly one file of a program: it replaces the global operator new.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qz::test {

inline std::atomic<std::size_t> allocation_count{0};

inline std::size_t allocations() { return allocation_count.load(std::memory_order_relaxed); }

}  // namespace qz::test

// Out of line, so the compiler does not pair the inlined malloc and free
// with the new and delete expressions and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    qz::test::allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms too (std::stable_sort's temporary buffer uses them and
// frees with the plain delete): otherwise the sanitizer's own nothrow new
// meets the free() below as a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    qz::test::allocation_count.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
