// Heap allocations made by the calling thread, counted by the replacements of
// the global operator new in thread_allocations.cpp. A benchmark links them
// (CMake target tessera_thread_allocations) to show what one call allocates
// on its own thread; the threads of the ROS client library do not show.
#pragma once

#include <cstddef>

namespace tessera_test
{
// Allocations of this thread since it started.
size_t threadAllocations();
}  // namespace tessera_test
