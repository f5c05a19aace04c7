// What only tests, fuzz targets and benchmarks reach in the run's frame: the program itself
// includes stop.h alone.
#pragma once

#include <cstdint>

#include "run/stop.h"

namespace run {

// Back to the state before StartRun, signal handling untouched.
void ResetForTests();

// The cause noted last (NoteCause), before any stop, and the code it stands for in *code; null
// (and 0) when none was.
const char* NotedCause(uint16_t* code);

}  // namespace run
