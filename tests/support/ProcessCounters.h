#pragma once

// What this process holds, for tests that prove a long run leaks nothing: open
// descriptors (handles on Windows) and resident memory (the working set on
// Windows). Only where the system tells: KORVANE_PROCESS_COUNTERS is 1. No
// test framework here, so that Qt tests can use it too.

#include <cstddef>

namespace korvane::fixtures {

#if defined(__linux__) || defined(_WIN32)
#define KORVANE_PROCESS_COUNTERS 1
// Both return 0 when the system does not answer.
std::size_t openDescriptors();
std::size_t residentKilobytes();
#else
#define KORVANE_PROCESS_COUNTERS 0
#endif

} // namespace korvane::fixtures
