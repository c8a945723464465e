#pragma once
// Heap allocations made so far by the rig test program.

#include <cstdint>

namespace qz::sim::test {

std::uint64_t rig_allocation_count();

}  // namespace qz::sim::test
