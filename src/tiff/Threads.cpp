/*
 * Turns a failed thread start into an empty std::thread, which callers detect with joinable().
 */
#include "Threads.h"

#include "Faults.h"

#include <system_error>

namespace korvane {

std::thread tryStartThread(std::function<void()> work) {
    if (faults::threadRefused())
        return {};
    try {
        return std::thread(std::move(work));
    } catch (const std::system_error&) {
        // Only std::system_error ends here; std::bad_alloc would still reach the caller.
        return {};
    }
}

} // namespace korvane
