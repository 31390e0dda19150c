#pragma once
// Heap bytes in use, counted by the global allocator that heap_count.cpp replaces for the
// bench programs linked with it.

#include <cstddef>

namespace bench::heap {

// Starts a new peak at the bytes in use now and returns them.
std::size_t restart_peak();
// The most bytes in use since the last restart.
std::size_t peak();

}  // namespace bench::heap
