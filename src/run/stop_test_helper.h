// What only tests, fuzz targets and benchmarks reach in the run's frame: the program itself
// includes stop.h alone.
#pragma once

#include <cstdint>

#include "run/stop.h"

namespace run {

// Back to the state before StartRun, signal handling untouched.
void ResetForTests();

}  // namespace run
