#pragma once

// Shared by the engine tests: the common test support, and a guard for the
// faults that tests inject into the file layer.

#include "TestSupport.h"
#include "TiffWriter.h"
#include "tiff/Faults.h"
#include "tiff/FileOps.h"

#include <gtest/gtest.h>

namespace korvane::fixtures {

namespace fs = std::filesystem;

// Clears injected faults and read records when a test ends, however it ends.
struct FaultGuard {
    FaultGuard() { korvane::faults::clear(); }
    explicit FaultGuard(const korvane::faults::Plan& plan) { korvane::faults::set(plan); }
    ~FaultGuard() { korvane::faults::clear(); }
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;
};

} // namespace korvane::fixtures
