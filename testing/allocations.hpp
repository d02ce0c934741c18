#pragma once
// Counts every operator new of the test program that calls allocation_count:
// linking this in replaces the global allocation functions for the whole program.
#include <cstdint>

namespace tovrek::testing {

// Allocations since the program started.
uint64_t allocation_count();

}  // namespace tovrek::testing
