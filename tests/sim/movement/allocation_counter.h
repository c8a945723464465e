#pragma once
// Counts heap allocations made by this test program (operator new is
// replaced in allocation_counter.cpp), so a test can assert that a tick
// allocates nothing.

#include <cstdint>

namespace qz::sim::test {

std::uint64_t allocation_count();

}  // namespace qz::sim::test
