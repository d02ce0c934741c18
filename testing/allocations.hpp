#pragma once
// Counts every operator new of the test program that calls allocation_count or
// live_allocation_bytes:
// linking this in replaces the global allocation functions for the whole program.
#include <cstdint>

namespace tovrek::testing {

// Allocations since the program started.
uint64_t allocation_count();
// Bytes operator new handed out and delete has not taken back yet.
int64_t live_allocation_bytes();

}  // namespace tovrek::testing
