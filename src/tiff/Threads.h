#pragma once

#include <functional>
#include <thread>

namespace korvane {

// Starts a thread for work, or returns a thread that is not joinable when
// the system has none to give (a process limit, little address space) or a
// test refuses it (faults::Plan::refuseThreads). Every caller has a way to
// do the work without it: a refused thread is never an abort.
std::thread tryStartThread(std::function<void()> work);

} // namespace korvane
