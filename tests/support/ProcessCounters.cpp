/*
 * Asks the operating system what the process holds at this moment, through /proc on Linux and the
 * process API on Windows. Nothing is kept between calls, so a test takes one reading before a run
 * and one after, and compares them.
 */
#include "ProcessCounters.h"

#include <filesystem>
#include <fstream>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>
#else
#include <unistd.h>
#endif

namespace korvane::fixtures {

#if defined(__linux__)
// Listing the folder itself opens a descriptor, which each count includes, so it cancels out when
// two counts are compared.
std::size_t openDescriptors() {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The second field of statm counts resident pages, not bytes: 1000 pages of 4096 bytes give 4000.
std::size_t residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * std::size_t(::sysconf(_SC_PAGESIZE)) / 1024;
}
#elif defined(_WIN32)
std::size_t openDescriptors() {
    DWORD handles = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &handles) ? handles : 0;
}

std::size_t residentKilobytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    return ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)
               ? counters.WorkingSetSize / 1024
               : 0;
}
#endif

} // namespace korvane::fixtures
